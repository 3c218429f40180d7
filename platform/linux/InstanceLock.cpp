#include "platform/linux/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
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

namespace {

// The process that holds an exclusive flock on the file `dev`:`ino`, from a
// /proc/locks of lines "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INO 0 EOF"
// (MAJ and MIN in hex; a waiter's line has "->" after N:).
std::optional<int64_t> FlockHolder(std::istream& locks, dev_t dev, ino_t ino) {
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(dev), minor(dev), static_cast<unsigned long long>(ino));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, where;
    fields >> number >> kind >> advisory >> mode >> pid >> where;
    if (kind != "FLOCK" || mode != "WRITE" || where != file) continue;
    try {
      return std::stoll(pid);
    } catch (...) {
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace

InstanceLock::Holder InstanceLock::Find(const std::string& folder) {
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
    throw std::runtime_error("Cannot open the folder " + folder + ": " + SystemErrorText(errno));
  }
  std::ifstream locks("/proc/locks");
  if (const std::optional<int64_t> pid = FlockHolder(locks, st.st_dev, st.st_ino)) return {true, *pid};
  // Where the list is not to be had, or names the file otherwise (a file
  // system whose devices the list does not show as stat does).
  while (flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return {true, 0};
    throw std::runtime_error("Cannot try the lock of the folder " + folder + ": " + SystemErrorText(errno));
  }
  return {false, 0};
}

}  // namespace koravel
