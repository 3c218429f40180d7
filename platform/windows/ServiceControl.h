// What the service control manager's requests become for the service host,
// how long a reboot is asked to wait for the service, and the manager's
// handles. Any thread.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "platform/ServiceHost.h"
#include "platform/windows/SystemMessage.h"

namespace koravel {

// A handle of the service control manager or of a service, closed with it.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE Get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// Raises the calling thread's last Win32 error, with the system's text.
[[noreturn]] inline void RaiseLastServiceError() { throw std::runtime_error(SystemMessageText(GetLastError())); }

// The host's control code for a code of the manager; 0 for one the service does
// not handle. Preshutdown, sent before a reboot or a shutdown to the services
// that accept it, is a stop: the running tick ends and the workers are freed,
// with the time a stop may wait, where shutdown gives the service seconds.
inline uint32_t HostControlCode(DWORD code) {
  if (code == SERVICE_CONTROL_PRESHUTDOWN) return kControlStop;
  if (code >= kControlStop && code <= kControlShutdown) return code;
  return 0;
}

// The preshutdown timeout for a service whose stop waits `stop_wait` (0: no
// limit): the manager holds a reboot for that long at most, whatever the
// service asks, so it is StopWait and 30 seconds for the end; without a limit,
// the longest the manager takes.
inline DWORD PreshutdownTimeoutMs(std::chrono::seconds stop_wait) {
  constexpr int64_t kLongestMs = 0x7FFFFFFF;
  if (stop_wait.count() <= 0) return static_cast<DWORD>(kLongestMs);
  return static_cast<DWORD>(std::min<int64_t>(kLongestMs, (std::min<int64_t>(stop_wait.count(), kLongestMs) + 30) * 1000));
}

}  // namespace koravel
