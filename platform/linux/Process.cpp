#include "platform/Process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace koravel {

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

bool ProcessRunning(int64_t pid) {
  if (pid <= 0 || static_cast<int64_t>(static_cast<pid_t>(pid)) != pid) return true;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

// The start is field 22 of /proc/PID/stat, in clock ticks after the boot,
// which /proc/stat's btime gives in seconds of Unix time.
std::optional<std::chrono::system_clock::time_point> ProcessStartTime(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: the fields go on after the last ')'.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  std::ifstream boot_file("/proc/stat");
  long long boot = -1;
  for (std::string line; std::getline(boot_file, line);) {
    if (line.rfind("btime ", 0) == 0) boot = std::atoll(line.c_str() + 6);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (!fields || boot < 0 || ticks <= 0) return std::nullopt;
  const long long started = std::atoll(field.c_str());
  const auto ms = std::chrono::milliseconds(boot * 1000 + started * 1000 / ticks);
  return std::chrono::system_clock::time_point(ms);
}

std::string ProcessIdSpace() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string boot;
  if (!std::getline(file, boot)) return "";
  std::string id;
  for (char c : boot) {
    if (c != '-') id += c;
  }
  struct stat ns;
  if (id.size() != 32 || stat("/proc/self/ns/pid", &ns) != 0) return "";
  return id.substr(0, 16) + "/" + std::to_string(static_cast<unsigned long long>(ns.st_ino));
}

}  // namespace koravel
