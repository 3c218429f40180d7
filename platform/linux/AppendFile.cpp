#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/InOutError.h"
#include "platform/linux/UniqueFd.h"

namespace koravel {

struct AppendFile::Handle {
  UniqueFd fd;
  off_t end = 0;  // the file's size when it was locked
};

// O_NONBLOCK keeps the open of a FIFO from waiting for a reader; it changes
// nothing for a regular file, the only kind written.
AppendFile::AppendFile(const std::string& path)
    : file_(new Handle{UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644))}) {
  const int fd = file_->fd.Get();
  if (fd < 0) {
    // ENXIO: a FIFO without a reader, or a device or socket that cannot be
    // opened; either way not a file a line can go to.
    RaiseInOutError(errno == ENXIO ? EACCES : errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) RaiseInOutError(errno);
  // A FIFO with a reader, a terminal or a device would take the line, or hold
  // it back, without keeping it.
  if (!S_ISREG(st.st_mode)) RaiseInOutError(EACCES);
  // EWOULDBLOCK: another writer holds it, code 32.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) RaiseInOutError(errno);
  file_->end = ::lseek(fd, 0, SEEK_END);
  if (file_->end < 0) RaiseInOutError(errno);
}

namespace {

// Lets go of the lock before the descriptor is closed. A close releases a flock
// only with the last reference to the open file, and a process that merely
// looks at our descriptors (lsof, monitoring agents resolving /proc/<pid>/fd)
// holds one for a moment: the next line's lock would find this one still held.
void Unlock(int fd) { (void)::flock(fd, LOCK_UN); }

}  // namespace

AppendFile::~AppendFile() {
  if (file_->fd.Valid()) Unlock(file_->fd.Get());
}

void AppendFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file_->fd.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // A full disk takes part of a line: the next line must not follow a fragment.
      // Should the truncation fail too, the write's own failure is still the one raised.
      if (::ftruncate(file_->fd.Get(), file_->end) != 0) {
      }
      RaiseInOutError(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AppendFile::Close() {
  Unlock(file_->fd.Get());
  if (::close(file_->fd.Release()) != 0 && errno != EINTR) RaiseInOutError(errno);
}

}  // namespace koravel
