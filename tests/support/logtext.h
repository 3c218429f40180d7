// Test support: reading Log.txt back. Any thread.
#pragma once

#include <string>

namespace koravel::test {

// True when `text` begins with a "yyyy.mm.dd_hh:nn:ss" timestamp (':' separator).
bool StartsWithStamp(const std::string& text);

// The log with the timestamp and its blank removed from the start of every
// line that has one, so tests can compare the rest byte for byte.
std::string StripStamps(const std::string& log);

// The log at `path` as StripStamps gives it; empty while there is none.
std::string LogText(const std::string& path);

// How many times `piece` stands in `text`, overlaps counted.
int Count(const std::string& text, const std::string& piece);

}  // namespace koravel::test
