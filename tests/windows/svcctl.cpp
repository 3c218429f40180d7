// svcctl <service> <control code>: sends the code to the service with
// ControlService and prints the state the service control manager answers
// with ("RUNNING", "PAUSE_PENDING", ...) on standard output. A refused control
// prints "error <code>: <text>" on standard error and exits 1; bad arguments
// exit 2. What Wine's sc cannot do: pause, continue, interrogate, shutdown.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/windows/support/handles.h"
#include "tests/windows/support/service_state.h"

using koravel::ServiceHandle;
using koravel::StateName;

namespace {

int Fail(const char* step) {
  const DWORD error = GetLastError();
  char text[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                 sizeof text, nullptr);
  std::fprintf(stderr, "error %lu: %s: %s", static_cast<unsigned long>(error), step, text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: svcctl <service> <control code>\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long code = std::strtoul(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "bad control code %s\n", argv[2]);
    return 2;
  }
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.Get() == nullptr) return Fail("OpenSCManager");
  ServiceHandle service(OpenServiceA(manager.Get(), argv[1], SERVICE_ALL_ACCESS));
  if (service.Get() == nullptr) return Fail("OpenService");
  SERVICE_STATUS status{};
  if (!ControlService(service.Get(), code, &status)) return Fail("ControlService");
  std::printf("%s\n", StateName(status.dwCurrentState));
  return 0;
}
