#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/InOutError.h"
#include "platform/linux/UniqueFd.h"

namespace koravel {

struct AppendFile::Handle {
  UniqueFd fd;
  off_t end = 0;  // the file's size when it was locked
};

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Splits `path` after its last '/': the folder ("." when there is none) and
// the name in it ("." when the path ends in '/', which then names a folder).
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Not `name = "."`: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
  if (name.empty()) name.push_back('.');
}

// Opens `folder` relative to `at` to look names up in, following links on the way.
UniqueFd OpenFolder(int at, const std::string& folder) {
  UniqueFd fd(::openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) RaiseInOutError(errno);
  return fd;
}

// Opens `path` to append, creating it when missing. The kernel never follows a
// link in the last component by itself: a link there is opened as itself
// (O_PATH | O_NOFOLLOW), and its owner and its text are read from that one
// inode, so what is checked is what is followed, whatever replaces the name
// meanwhile. A link is followed only when root or the process's own user made
// it: another account's link in a folder it may write would otherwise make
// root write wherever that account likes. O_NONBLOCK keeps the open of a FIFO
// from waiting for a reader; it changes nothing for a regular file, the only
// kind written.
UniqueFd OpenToAppend(const std::string& path) {
  std::string folder_path, name;
  SplitPath(path, folder_path, name);
  UniqueFd folder = OpenFolder(AT_FDCWD, folder_path);
  std::string where = path;
  for (int links = 0;;) {
    UniqueFd fd(::openat(folder.Get(), name.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644));
    if (fd.Valid()) return fd;
    // ENXIO: a FIFO without a reader, or a device or socket that cannot be
    // opened; either way not a file a line can go to.
    if (errno == ENXIO) RaiseInOutError(EACCES);
    // With O_NOFOLLOW, ELOOP says the name is a link.
    if (errno != ELOOP) RaiseInOutError(errno);
    if (++links > kMaxLinks) RaiseInOutError(ELOOP);
    UniqueFd link(::openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.Valid()) {
      if (errno == ENOENT) continue;  // removed meanwhile: created afresh
      RaiseInOutError(errno);
    }
    struct stat st {};
    if (::fstat(link.Get(), &st) != 0) RaiseInOutError(errno);
    if (!S_ISLNK(st.st_mode)) continue;  // replaced meanwhile by a file: opened as such
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      throw EInOutError(5, InOutErrorText(5) + ": symbolic link " + where + " is owned by uid " +
                               std::to_string(st.st_uid) + ", neither root nor the process's user, and is not followed");
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link.Get(), "", target.data(), target.size());
    if (n < 0) RaiseInOutError(errno);
    target.resize(static_cast<std::size_t>(n));
    SplitPath(target, folder_path, name);
    folder = OpenFolder(folder.Get(), folder_path);
    where = target;
  }
}

}  // namespace

AppendFile::AppendFile(const std::string& path) : file_(new Handle{OpenToAppend(path)}) {
  const int fd = file_->fd.Get();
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
