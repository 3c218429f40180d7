#include "platform/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/InOutError.h"
#include "platform/linux/UniqueFd.h"

namespace koravel {

void ReplaceFileWhole(const std::string& path, std::string_view bytes) {
  const std::string temporary = ReplacementPath(path);
  mode_t mode = 0644;
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
  // O_NOFOLLOW: a link planted under the temporary's name is not written through.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) RaiseInOutError(errno);
  const auto fail = [&](int errnum) {
    fd = UniqueFd();
    (void)::unlink(temporary.c_str());
    RaiseInOutError(errnum);
  };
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
  const int descriptor = fd.Release();
  if (::close(descriptor) != 0) fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
}

}  // namespace koravel
