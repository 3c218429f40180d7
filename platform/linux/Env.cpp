#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "platform/Env.h"
#include "platform/InOutError.h"

namespace koravel {

const char kPathSeparators[] = "/";

namespace {

class LinuxEnv final : public Env {
 public:
  // Read afresh at every call: a folder moved or renamed while the program
  // runs is where its next log line goes. For a file replaced or deleted
  // meanwhile the kernel adds " (deleted)" to the name, which the folder cut
  // after the last '/' leaves out.
  std::string ExecutablePath() override { return ReadExecutablePath(); }
  std::string ExecutableDirectory() override {
    std::string path = ExecutablePath();
    return path.substr(0, path.rfind('/') + 1);
  }
  std::tm LocalTime() override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
  }
  std::string TimeSeparator() override { return CurrentTimeSeparator(); }

 private:
  static std::string ReadExecutablePath() {
    std::string buf(4096, '\0');
    for (;;) {
      ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) RaiseInOutError(errno);
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        // A program replaced on disk while it runs (an upgrade) still lives where it was.
        constexpr std::string_view kDeleted = " (deleted)";
        if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

Env* SystemEnv() {
  static LinuxEnv env;
  return &env;
}

std::string SystemTimeSeparator() { return TimeSeparatorFromFormat(nl_langinfo(T_FMT)); }

}  // namespace koravel
