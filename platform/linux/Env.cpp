#include <langinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "platform/Env.h"
#include "platform/InOutError.h"

namespace koravel {
namespace {

std::mutex g_separator_mutex;
std::string g_separator = ":";

}  // namespace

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
  std::string TimeSeparator() override {
    std::lock_guard<std::mutex> lock(g_separator_mutex);
    return g_separator;
  }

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

LinuxEnv g_linux_env;
std::atomic<Env*> g_default{&g_linux_env};

}  // namespace

Env* Env::Default() { return g_default.load(); }

Env* Env::SetDefault(Env* env) { return g_default.exchange(env ? env : &g_linux_env); }

void ReloadTimeSeparator() {
  std::string sep = TimeSeparatorFromFormat(nl_langinfo(T_FMT));
  std::lock_guard<std::mutex> lock(g_separator_mutex);
  g_separator = sep;
}

}  // namespace koravel
