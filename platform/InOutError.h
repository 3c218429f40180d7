// File failures in the terms the log texts use: the system error code of the
// failed step and the runtime's message for it. Any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace koravel {

// A failed file step; what() is the message chosen by ErrorCode.
class EInOutError : public std::runtime_error {
 public:
  explicit EInOutError(int code);
  EInOutError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int ErrorCode() const { return code_; }

 private:
  int code_;
};

// The system error code for an errno value (EACCES -> 5, ENOENT -> 2, ...);
// an errno without a counterpart keeps its own number.
int SystemErrorCode(int errnum);

// The message for a failed file step's errno. An errno without a counterpart is
// reported as "I/O error <errno>" even where its number equals a mapped code
// (EIO is 5, which must not read as "File access denied").
std::string ErrnoText(int errnum);

// The message for a system error code: "File not found", ..., "I/O error %d".
std::string InOutErrorText(int code);

// The code a writer gets when another process holds the file.
inline constexpr int kSharingViolation = 32;

// Raises EInOutError for a failed file step's errno.
[[noreturn]] void RaiseInOutError(int errnum);

}  // namespace koravel
