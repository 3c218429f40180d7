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
      // Bytes above 127 are the text's own; control bytes are escaped, but
      // for the line breaks and tabs of a text that spans lines.
      {"S", "a\0b\xff\x80z"s, ts + " S: a\\x00b\xff\x80z\r\n"s},
      {"\xC4\xFF", "a\0b\x80\xFE"s, ts + " \xC4\xFF: a\\x00b\x80\xFE\r\n"s},
      {"S", "red \x1b[31mX\x1b[0m\a\x7f", ts + " S: red \\x1b[31mX\\x1b[0m\\x07\\x7f\r\n"},
      {"S", "over\rwritten\nnext\tcolumn", ts + " S: over\\x0dwritten\nnext\tcolumn\r\n"},
      {"S\x1b\n", "m", ts + " S\\x1b\\x0a: m\r\n"},
  };
}

// Texts and what ShownText makes of them.
struct ShownCase {
  const char* what;
  std::string text;
  bool lines;          // TextForm::kLines, else kOneLine
  std::size_t limit;   // std::string::npos: none
  std::string shown;
};

inline std::vector<ShownCase> ShownCases() {
  using namespace std::string_literals;
  const std::size_t all = std::string::npos;
  const std::string long_name(300, 'n');
  return {
      {"plain text stays", "insert into T values ('a\\b', 'caf\xc3\xa9')", true, all,
       "insert into T values ('a\\b', 'caf\xc3\xa9')"},
      {"a statement keeps its lines", "update T\r\nset A = 1\n\twhere B = 2", true, all,
       "update T\r\nset A = 1\n\twhere B = 2"},
      {"a lone CR would overwrite the line", "ok\rFAKE", true, all, "ok\\x0dFAKE"},
      {"CR at the very end", "text\r", true, all, "text\\x0d"},
      {"CR CR LF: the first CR is lone", "a\r\r\nb", true, all, "a\\x0d\r\nb"},
      {"escape, bell, DEL, NUL, 0x1f", "\x1b]0;title\a\x7f\0\x1f"s, true, all, "\\x1b]0;title\\x07\\x7f\\x00\\x1f"},
      {"one line escapes the breaks", "0 2\r\n* * *", false, all, "0 2\\x0d\\x0a* * *"},
      {"one line keeps a tab", "0\t2 * * *", false, all, "0\t2 * * *"},
      {"bytes above 0x7f stay", "\x80\x9b\xff", false, all, "\x80\x9b\xff"},
      {"an escaped text stays as it is", "\\x1b\\x0d", true, all, "\\x1b\\x0d"},
      {"within its limit", "abc", false, 3, "abc"},
      {"cut, with the length it had", long_name, false, 200, std::string(200, 'n') + " ... (cut: 300 bytes in all)"},
      {"cut before escaping", std::string(10, '\x1b'), false, 2, "\\x1b\\x1b ... (cut: 10 bytes in all)"},
      {"never inside a UTF-8 character", "ab\xc3\xa9\xe2\x82\xac", false, 3, "ab ... (cut: 7 bytes in all)"},
      {"after a whole one", "ab\xc3\xa9\xe2\x82\xac", false, 4, "ab\xc3\xa9 ... (cut: 7 bytes in all)"},
      {"bytes of another character set are cut where asked", "\x80\x80\x80\x80\x80", false, 2,
       "\x80\x80 ... (cut: 5 bytes in all)"},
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
