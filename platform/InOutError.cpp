#include "platform/InOutError.h"

#include <cerrno>

namespace koravel {

EInOutError::EInOutError(int code) : std::runtime_error(InOutErrorText(code)), code_(code) {}

namespace {

// 0 when the errno has no counterpart among the system error codes.
int MappedCode(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return 5;
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return 112;
    case ENAMETOOLONG:
      return 206;
    case EWOULDBLOCK:
      return kSharingViolation;
    default:
      return 0;
  }
}

}  // namespace

int SystemErrorCode(int errnum) {
  int code = MappedCode(errnum);
  return code != 0 ? code : errnum;
}

std::string ErrnoText(int errnum) {
  int code = MappedCode(errnum);
  return code != 0 ? InOutErrorText(code) : "I/O error " + std::to_string(errnum);
}

// These texts are part of what administrators grep for in Log.txt and find in
// their tasks tables: keep them byte for byte, however odd they read.
std::string InOutErrorText(int code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

void RaiseInOutError(int errnum) { throw EInOutError(SystemErrorCode(errnum), ErrnoText(errnum)); }

}  // namespace koravel
