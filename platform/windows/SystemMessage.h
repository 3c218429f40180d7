// The system's message text for a Win32 error code (FormatMessageA), for the
// failures whose text the user sees: event-log records, refused status
// reports, a queue that takes no more messages. Any thread.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace koravel {

// "The service process could not connect to the service controller." for
// 1063; "System error <code>" when the system has no text for the code.
inline std::string SystemMessageText(DWORD code) {
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return "System error " + std::to_string(code);
  struct Free {
    void operator()(char* p) const { LocalFree(p); }
  };
  const std::unique_ptr<char, Free> owned(buffer);
  std::string text(buffer, n);
  // The text ends with a line break, which a record or a line must not carry.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace koravel
