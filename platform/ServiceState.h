// Whether the service runs for the Koravel.ini beside this program, as -status
// asks it from outside the service: on Linux whether a process holds the
// instance lock of this program's folder, which only the service takes
// (platform/linux/InstanceLock.h); on Windows what the service control manager
// says of the service FirebirdVexoScheduler, when the program it starts is
// this one. The main thread of a run that does not serve as the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace koravel {

struct ServiceRunState {
  bool running = false;
  // The service's process; 0 when not known.
  int64_t pid = 0;
  // When that process started; nullopt when it cannot be told.
  std::optional<std::chrono::system_clock::time_point> since;
  // Not running: what was found instead, for a line after "service not
  // running: ".
  std::string why_not;
};

// Asks now. Raises std::runtime_error with the system's text when it cannot
// be told (the folder cannot be opened, the manager refuses).
ServiceRunState QueryServiceRunState();

}  // namespace koravel
