#include "platform/Process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace koravel {

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

bool ProcessRunning(int64_t pid) {
  if (pid <= 0 || static_cast<int64_t>(static_cast<pid_t>(pid)) != pid) return true;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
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
