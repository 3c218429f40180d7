/*
 * Opens the given folder and asks for an exclusive flock on that descriptor without waiting, so a
 * second instance is refused at once instead of queueing.
 */
#include "platform/linux/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <stdexcept>

#include "platform/EventLog.h"

namespace koravel {

InstanceLock::InstanceLock(const std::string& folder)
    : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_.Valid()) {
    throw std::runtime_error("Cannot lock the folder " + folder + ": " + SystemErrorText(errno));
  }
  while (flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    // A signal can interrupt the call before it has an answer, so the request is made again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("Another instance already runs from " + folder +
                               "; stop it first (only -check may run beside it)");
    }
    throw std::runtime_error("Cannot lock the folder " + folder + ": " + SystemErrorText(errno));
  }
}

}  // namespace koravel
