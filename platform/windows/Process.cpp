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

std::optional<std::chrono::system_clock::time_point> ProcessStartTime(int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
  CloseHandle(process);
  if (!known) return std::nullopt;
  // 100 ns units from 1601-01-01, which lies 11644473600 seconds before 1970.
  const int64_t since_1601 = (static_cast<int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  const auto unix_ms = std::chrono::milliseconds(since_1601 / 10000 - int64_t{11644473600} * 1000);
  return std::chrono::system_clock::time_point(unix_ms);
}

// Nothing names a Windows machine's boot and nothing else: a copy of a machine
// keeps its machine GUID and its host name.
std::string ProcessIdSpace() { return ""; }

}  // namespace koravel
