/*
 * Answers the program's questions about its Windows surroundings: where the executable lies, the
 * local time and the time separator. SystemEnv hands out one shared WindowsEnv, which holds no
 * data, so each call asks the system afresh. ExecutableDirectory cuts its result from
 * ExecutablePath and passes on its exception.
 */
#include <windows.h>

#include <string>

#include "platform/Env.h"
#include "platform/InOutError.h"

namespace koravel {

const char kPathSeparators[] = "\\/:";

namespace {

class WindowsEnv final : public Env {
 public:
  std::string ExecutablePath() override {
    std::string buf(MAX_PATH, '\0');
    for (;;) {
      DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) throw EInOutError(static_cast<int>(GetLastError()));
      // A length equal to the buffer size means the path was cut: with 260 bytes, 259 characters
      // still fit, while 260 leads to another try with 520.
      if (n < buf.size()) {
        buf.resize(n);
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }
  std::string ExecutableDirectory() override {
    std::string path = ExecutablePath();
    // A drive-relative path (C:file) has its folder end at the colon.
    return path.substr(0, path.find_last_of("\\:") + 1);
  }
  std::tm LocalTime() override {
    SYSTEMTIME st;
    GetLocalTime(&st);
    std::tm tm{};
    // March 2024 becomes tm_year 124 and tm_mon 2.
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    tm.tm_wday = st.wDayOfWeek;
    return tm;
  }
  std::string TimeSeparator() override { return CurrentTimeSeparator(); }
};

}  // namespace

Env* SystemEnv() {
  static WindowsEnv env;
  return &env;
}

std::string SystemTimeSeparator() {
  char buf[8] = {};
  int n = GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, buf, sizeof buf);
  // n counts the terminating zero; more than one character, or none readable, means ':'.
  return (n == 1 || n == 2) ? std::string(buf, static_cast<std::size_t>(n - 1)) : ":";
}

}  // namespace koravel
