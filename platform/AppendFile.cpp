/*
 * Appends bytes through a descriptor that holds an exclusive flock until it is closed; a second
 * opener fails at once instead of waiting.
 */
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/InOutError.h"

namespace koravel {

AppendFile::AppendFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) RaiseInOutError(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    RaiseInOutError(err);  // EWOULDBLOCK: another writer holds it, code 32
  }
  fd_ = fd;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

void AppendFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseInOutError(errno);
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AppendFile::Close() {
  int fd = fd_;
  // Cleared before closing, so the destructor won't close the same number again.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) RaiseInOutError(errno);
}

}  // namespace koravel
