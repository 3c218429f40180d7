/*
 * Writes the new bytes to a temporary file and renames it over the target, so a reader opening the
 * path finds the old contents or the new, not a half-written mix. A failure before the rename
 * leaves the target as it was. The companion check changes nothing: it looks at the path and its
 * folder beforehand and returns the first obstacle as text, or an empty string when it finds none.
 */
#include "platform/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/EventLog.h"
#include "platform/InOutError.h"
#include "platform/linux/UniqueFd.h"

namespace koravel {

void ReplaceFileWhole(const std::string& path, std::string_view bytes) {
  const std::string temporary = ReplacementPath(path);
  mode_t mode = 0644;
  struct stat old {};
  // A regular file's permission bits carry over (0100640 gives 0640); a link is not followed, so
  // it leaves 0644 and is itself replaced.
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
  // O_NOFOLLOW: a link planted under the temporary's name is not written through.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) RaiseInOutError(errno);
  // The error number comes by value, since closing and unlinking may overwrite errno.
  const auto fail = [&](int errnum) {
    fd = UniqueFd();
    (void)::unlink(temporary.c_str());
    RaiseInOutError(errnum);
  };
  // Set explicitly because open's mode is cut by the umask; until here only the owner has access.
  if (::fchmod(fd.Get(), mode) != 0) fail(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) fail(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Released first, so that the destructor does not close the descriptor again.
  const int descriptor = fd.Release();
  if (::close(descriptor) != 0) fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
}

std::string ReplaceFileProblem(const std::string& path) {
  struct stat file {};
  const bool exists = ::lstat(path.c_str(), &file) == 0;
  if (exists && S_ISDIR(file.st_mode)) return path + " is a folder: name a file, in that folder or another";
  const std::string folder = FolderOf(path);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) {
    if (errno == ENOENT) return "the folder " + folder + " does not exist: create it, or name a file in a folder that does";
    return "the folder " + folder + " cannot be looked at (" + SystemErrorText(errno) + ")";
  }
  if (!S_ISDIR(dir.st_mode)) return folder + " is not a folder: name a file in a folder";
  // The temporary is made beside the file, and renamed over it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "this account may not create a file in " + folder + " (" + SystemErrorText(errno) +
           "): let it write there, or name a file in a folder it may write";
  }
  const uid_t self = ::geteuid();
  if (exists && (dir.st_mode & S_ISVTX) && self != 0 && file.st_uid != self && dir.st_uid != self) {
    return path + " belongs to another account (uid " + std::to_string(file.st_uid) + ") in a folder with the sticky "
           "bit, so this account may not replace it: remove it, or give it to this account";
  }
  return "";
}

}  // namespace koravel
