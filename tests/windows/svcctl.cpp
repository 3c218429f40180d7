// svcctl <service> <control code>: sends the code to the service with
// ControlService and prints the state the service control manager answers
// with ("RUNNING", "PAUSE_PENDING", ...) on standard output. A refused control
// prints "error <code>: <text>" on standard error and exits 1; bad arguments
// exit 2. What Wine's sc cannot do: pause, continue, interrogate, shutdown.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/windows/support/service_state.h"

using koravel::StateName;

namespace {

struct ScHandle {
  SC_HANDLE handle;
  explicit ScHandle(SC_HANDLE h) : handle(h) {}
  ~ScHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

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
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return Fail("OpenSCManager");
  ScHandle service(OpenServiceA(manager.handle, argv[1], SERVICE_ALL_ACCESS));
  if (service.handle == nullptr) return Fail("OpenService");
  SERVICE_STATUS status{};
  if (!ControlService(service.handle, code, &status)) return Fail("ControlService");
  std::printf("%s\n", StateName(status.dwCurrentState));
  return 0;
}
