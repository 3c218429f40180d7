#include "platform/ServiceState.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

#include "platform/Ascii.h"
#include "platform/Env.h"
#include "platform/Process.h"
#include "platform/ServiceHost.h"
#include "platform/windows/ServiceControl.h"
#include "platform/windows/SystemMessage.h"

namespace koravel {
namespace {

// As sc query names the states.
const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
  }
  return "in an unknown state";
}

// The program of a command line as -install writes it: the path in double
// quotes, or up to the first blank.
std::string ProgramOf(const std::string& command_line) {
  if (!command_line.empty() && command_line[0] == '"') {
    return command_line.substr(1, command_line.find('"', 1) - 1);
  }
  return command_line.substr(0, command_line.find(' '));
}

std::string ServiceProgram(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigA(service, nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) RaiseLastServiceError();
  std::vector<char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!QueryServiceConfigA(service, config, needed, &needed)) RaiseLastServiceError();
  return ProgramOf(config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : "");
}

}  // namespace

ServiceRunState QueryServiceRunState() {
  ServiceRunState state;
  const ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.Get() == nullptr) RaiseLastServiceError();
  const ServiceHandle service(OpenServiceA(manager.Get(), kServiceName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (service.Get() == nullptr) {
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) RaiseLastServiceError();
    state.why_not = std::string("the service ") + kServiceName + " is not installed";
    return state;
  }
  const std::string program = ServiceProgram(service.Get());
  const std::string self = Env::Default()->ExecutablePath();
  if (!EqualsIgnoringAsciiCase(program, self)) {
    state.why_not = std::string("the service ") + kServiceName + " runs " + program + ", not " + self;
    return state;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    RaiseLastServiceError();
  }
  state.running = status.dwCurrentState == SERVICE_RUNNING;
  if (!state.running) {
    state.why_not = std::string("the service ") + kServiceName + " is " + StateName(status.dwCurrentState);
    return state;
  }
  state.pid = status.dwProcessId;
  state.since = ProcessStartTime(state.pid);
  return state;
}

}  // namespace koravel
