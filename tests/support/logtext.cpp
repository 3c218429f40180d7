/*
 * Reads a log file in binary and takes the timestamp off the start of its lines, so that tests can
 * compare what is left. LogText hands the whole file to StripStamps, which goes through it line by
 * line and asks StampAt, the same check that StartsWithStamp makes at position 0.
 */
#include "support/logtext.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace koravel::test {
namespace {

constexpr char kShape[] = "dddd.dd.dd_dd:dd:dd ";
constexpr std::size_t kStampLength = sizeof kShape - 1;

bool StampAt(const std::string& text, std::size_t at) {
  if (text.size() - at < kStampLength) return false;
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[at + i]);
    if (kShape[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(kShape[i])) return false;
  }
  return true;
}

}  // namespace

bool StartsWithStamp(const std::string& text) { return StampAt(text, 0); }

std::string StripStamps(const std::string& log) {
  std::string out;
  std::size_t at = 0;
  while (at < log.size()) {
    if (StampAt(log, at)) at += kStampLength;
    // A line ends at CR LF; the pair stays in the output, and a last line without it runs to the
    // end of the text.
    std::size_t end = log.find("\r\n", at);
    end = end == std::string::npos ? log.size() : end + 2;
    out.append(log, at, end - at);
    at = end;
  }
  return out;
}

int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string LogText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return StripStamps(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace koravel::test
