#include "platform/Process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace koravel {

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

bool ProcessRunning(int64_t pid) {
  if (pid <= 0 || static_cast<int64_t>(static_cast<pid_t>(pid)) != pid) return true;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

}  // namespace koravel
