// Log lines and what WriteLog must make of them: the line each section and
// message give, and the timestamp each local time and time separator give. One
// table for every platform, so that the Linux and the Windows program are held
// to the same bytes; a test per platform writes each case through the real
// WriteLog and compares the file. Test threads only.
#pragma once

#include <string>
#include <vector>

namespace koravel::test {

// The local time and separator the line cases are written at, and the stamp
// they give.
struct LogClock {
  int year, month, day, hour, minute, second;
  // A plain pointer: strings nested in these tables trip GCC 12's
  // -Wmaybe-uninitialized with a false alarm.
  const char* separator;
};
inline const LogClock kLogLineClock{2009, 11, 30, 8, 5, 9, ":"};

struct LogLineCase {
  std::string section;
  std::string message;
  std::string line;  // the whole line, stamp and CR LF included
};

inline std::vector<LogLineCase> LogLineCases() {
  using namespace std::string_literals;
  const std::string ts = "2009.11.30_08:05:09";
  return {
      {"", "Start service", ts + " Start service\r\n"},
      {"Accounts", "X", ts + " Accounts: X\r\n"},
      {"", "", ts + " \r\n"},
      {"Accounts", "", ts + " Accounts: \r\n"},
      {" ", "m", ts + "  : m\r\n"},
      {"S", "one\r\ntwo", ts + " S: one\r\ntwo\r\n"},
      {"S", "first\r\nsecond", ts + " S: first\r\nsecond\r\n"},
      {"S", "a\0b\xff\x80z"s, ts + " S: a\0b\xff\x80z\r\n"s},
      {"\xC4\xFF", "a\0b\x80\xFE"s, ts + " \xC4\xFF: a\0b\x80\xFE\r\n"s},
  };
}

struct LogStampCase {
  LogClock clock;
  std::string stamp;
};

// Every field padded to its width; the separator between the time's fields,
// none when the locale defines none.
inline std::vector<LogStampCase> LogStampCases() {
  return {
      {{2009, 11, 30, 8, 5, 9, ":"}, "2009.11.30_08:05:09"},
      {{2009, 11, 30, 9, 5, 0, ":"}, "2009.11.30_09:05:00"},
      {{2026, 1, 2, 9, 5, 0, ":"}, "2026.01.02_09:05:00"},
      {{2026, 1, 2, 23, 59, 59, "."}, "2026.01.02_23.59.59"},
      {{2026, 12, 31, 23, 59, 59, "."}, "2026.12.31_23.59.59"},
      {{2026, 1, 2, 0, 0, 0, ""}, "2026.01.02_000000"},
      {{2026, 12, 31, 0, 0, 0, ""}, "2026.12.31_000000"},
  };
}

}  // namespace koravel::test
