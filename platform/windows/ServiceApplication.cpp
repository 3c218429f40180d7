// The service under the Windows service control manager: the dispatcher
// (StartServiceCtrlDispatcherA) on the main thread, the service main entry
// that registers the control handler and runs the ServiceHost, and the status
// reports through SetServiceStatus.
//
// No folder lock here: the service control manager runs at most one process
// for the one service name FirebirdVexoScheduler, and a copy started any other
// way is refused by the dispatcher call before it reads a line of Koravel.ini.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "platform/EventLog.h"
#include "platform/Failure.h"
#include "platform/ServiceHost.h"
#include "platform/windows/SystemMessage.h"

namespace koravel {
namespace {

// The service RunAsService serves; set before the dispatcher starts.
HostedService* g_service = nullptr;
// The handle of the running service main entry, for DefaultStatusReporter.
std::atomic<SERVICE_STATUS_HANDLE> g_status_handle{nullptr};
// Held while the control handler posts, and by the service main entry while
// it takes the host away, so that no control reaches a host being destroyed.
std::mutex g_control_mutex;
bool g_accepting_controls = false;

DWORD Win32State(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return SERVICE_STOPPED;
    case ServiceState::kStartPending:
      return SERVICE_START_PENDING;
    case ServiceState::kStopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::kRunning:
      return SERVICE_RUNNING;
    case ServiceState::kContinuePending:
      return SERVICE_CONTINUE_PENDING;
    case ServiceState::kPausePending:
      return SERVICE_PAUSE_PENDING;
    case ServiceState::kPaused:
      return SERVICE_PAUSED;
  }
  return SERVICE_STOPPED;
}

// Status reports to the service control manager: a Win32 service in a process
// of its own, no controls accepted while start pending and stop, pause and
// continue and shutdown in every other state, a wait hint of 5000 ms (while a
// stop waits for a running tick, the one StopWaiting gives), exit codes 0. Reports come from one thread at a time (ServiceHost's promise).
class ScmStatusReporter final : public StatusReporter {
 public:
  // Null: the handle of the running service main entry, looked up per report.
  explicit ScmStatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  void Report(ServiceState state) override { Send(state, 5000); }

  // Stop pending, with the next check point and a wait hint of `more`: the
  // manager waits as long as the check point keeps rising.
  void StopWaiting(std::chrono::milliseconds more) override {
    Send(ServiceState::kStopPending, static_cast<DWORD>(more.count()));
  }

 private:
  void Send(ServiceState state, DWORD wait_hint) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = Win32State(state);
    status.dwControlsAccepted = state == ServiceState::kStartPending
                                    ? 0
                                    : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwServiceSpecificExitCode = 0;
    // The check point tells the manager that a pending state makes progress.
    const bool pending = state == ServiceState::kStartPending || state == ServiceState::kStopPending ||
                         state == ServiceState::kContinuePending || state == ServiceState::kPausePending;
    checkpoint_ = pending ? checkpoint_ + 1 : 0;
    status.dwCheckPoint = checkpoint_;
    status.dwWaitHint = wait_hint;
    SERVICE_STATUS_HANDLE handle = handle_ != nullptr ? handle_ : g_status_handle.load();
    if (!SetServiceStatus(handle, &status)) throw std::runtime_error(SystemMessageText(GetLastError()));
  }

  SERVICE_STATUS_HANDLE handle_;
  DWORD checkpoint_ = 0;
};

// A service has no console: the host's state lines go nowhere.
class NullBuffer final : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Called by the service control manager on the dispatcher's (the main)
// thread. Only posts the code to the service thread, which it wakes if paused.
VOID WINAPI ControlHandler(DWORD code) {
  try {
    std::lock_guard<std::mutex> lock(g_control_mutex);
    if (g_accepting_controls) g_service->ServiceControlHandler(code);
  } catch (...) {
    // The queue took no more messages; the request is lost, as the manager
    // will see from the state that follows none.
  }
}

VOID WINAPI ServiceMain(DWORD, LPSTR*) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(kServiceName, ControlHandler);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    EventLog::Default()->Error(kServiceName, SystemMessageText(error));
    return;
  }
  g_status_handle = handle;
  ScmStatusReporter reporter(handle);
  {
    NullBuffer discard;
    std::ostream console(&discard);
    ServiceHostOptions options;
    // The manager's rules: a failed stop leaves the service in its state before.
    options.failed_stop_ends_service = false;
    // Reported below, once the host is gone.
    options.run_reports_stopped = false;
    try {
      ServiceHost host(*g_service, &reporter, EventLog::Default(), &console, options);
      {
        std::lock_guard<std::mutex> lock(g_control_mutex);
        g_accepting_controls = true;
      }
      try {
        host.Run();
      } catch (...) {
        EventLog::Default()->Error(kServiceName,
                                   "Service failed on execute: " + FailureText(std::current_exception()));
      }
      std::lock_guard<std::mutex> lock(g_control_mutex);
      g_accepting_controls = false;
    } catch (...) {
      EventLog::Default()->Error(kServiceName,
                                 "Service failed on execute: " + FailureText(std::current_exception()));
    }
  }
  // The last step: once stopped is reported the dispatcher call returns and the
  // process may end, so nothing global may be touched after a report that took.
  try {
    reporter.Report(ServiceState::kStopped);
  } catch (...) {
    // Refused: the manager still counts the service as running, so the
    // process lives on and the record can still be written.
    EventLog::Default()->Error(kServiceName, FailureText(std::current_exception()));
  }
}

}  // namespace

StatusReporter* DefaultStatusReporter() {
  static ScmStatusReporter reporter(nullptr);
  return &reporter;
}

void PrepareServiceProcess() {
  // A service has no one to answer the system's "insert a disk" boxes (a
  // database on a drive without medium, for one): fail the call instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// A console run keeps Ctrl-C and the console's close as any program has them.
void EndProcessOnControlSignals() {}

int RunAsService(HostedService& service) {
  g_service = &service;
  char name[sizeof kServiceName];
  std::copy(std::begin(kServiceName), std::end(kServiceName), name);
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  // The main thread is the dispatcher thread: it has nothing else to do until
  // the call returns, and the control handler then runs on it too.
  if (!StartServiceCtrlDispatcherA(table)) {
    // Taken first: working out the file name sets the last error again.
    const DWORD error = GetLastError();
    EventLog::Default()->Error(ExecutableFileName(), SystemMessageText(error));
    return 1;
  }
  return 0;
}

}  // namespace koravel
