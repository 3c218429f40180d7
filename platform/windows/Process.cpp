#include "platform/Process.h"

#include <windows.h>

namespace koravel {

int64_t CurrentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool ProcessRunning(int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

// Nothing names a Windows machine's boot and nothing else: a copy of a machine
// keeps its machine GUID and its host name.
std::string ProcessIdSpace() { return ""; }

}  // namespace koravel
