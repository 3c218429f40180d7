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
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

#include "platform/EventLog.h"
#include "platform/Failure.h"
#include "platform/ServiceHost.h"
#include "platform/windows/ServiceControl.h"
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
// Set when the process ends by a path of its own (StopWait passed, a crash)
// once stopped has been reported: the main thread, whose dispatcher call then
// returns, must not run the end of the process meanwhile.
std::atomic<bool> g_process_ending{false};

// The service-specific exit code of every end that is not a clean stop: the
// program's exit status on Linux for the same ends.
constexpr DWORD kFailedExitCode = 1;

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
// continue, shutdown and preshutdown in every other state, a wait hint of
// 5000 ms (while a stop waits for a running tick, the one StopWaiting gives).
// The exit codes are 0 but in the last report, Stopped, after an end that is
// not a clean stop. Reports come from one thread at a time (ServiceHost's
// promise), but for Stopped from a path that ends the process.
class ScmStatusReporter final : public StatusReporter {
 public:
  // Null: the handle of the running service main entry, looked up per report.
  // With a `service`, the first running report asks the manager to give a
  // reboot the time a stop of that service may wait (see AskForRebootTime).
  explicit ScmStatusReporter(SERVICE_STATUS_HANDLE handle, HostedService* service = nullptr)
      : handle_(handle), service_(service) {}

  void Report(ServiceState state) override {
    Send(state, 5000, 0);
    if (state == ServiceState::kRunning && service_ != nullptr) {
      HostedService* service = std::exchange(service_, nullptr);
      AskForRebootTime(service->StopWait());
    }
  }

  // Stop pending, with the next check point and a wait hint of `more`: the
  // manager waits as long as the check point keeps rising.
  void StopWaiting(std::chrono::milliseconds more) override {
    Send(ServiceState::kStopPending, static_cast<DWORD>(more.count()), 0);
  }

  // Stopped, with exit code 0 for `exit_status` 0, else
  // ERROR_SERVICE_SPECIFIC_ERROR and `exit_status` as the service's own code,
  // which sc query shows and net start reports.
  void ReportStopped(int exit_status) { Send(ServiceState::kStopped, 0, static_cast<DWORD>(exit_status)); }

 private:
  void Send(ServiceState state, DWORD wait_hint, DWORD exit_status) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = Win32State(state);
    status.dwControlsAccepted = state == ServiceState::kStartPending
                                    ? 0
                                    : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN |
                                          SERVICE_ACCEPT_PRESHUTDOWN;
    status.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exit_status;
    // The check point tells the manager that a pending state makes progress.
    const bool pending = state == ServiceState::kStartPending || state == ServiceState::kStopPending ||
                         state == ServiceState::kContinuePending || state == ServiceState::kPausePending;
    checkpoint_ = pending ? checkpoint_ + 1 : 0;
    status.dwCheckPoint = checkpoint_;
    status.dwWaitHint = wait_hint;
    SERVICE_STATUS_HANDLE handle = handle_ != nullptr ? handle_ : g_status_handle.load();
    if (!SetServiceStatus(handle, &status)) throw std::runtime_error(SystemMessageText(GetLastError()));
  }

  // A reboot sends preshutdown, which the service handles as a stop: it waits
  // for the running tick, asking for time as a stop does. The manager holds the
  // reboot for the service's preshutdown timeout only, so that is set to what
  // a stop may wait (PreshutdownTimeoutMs).
  static void AskForRebootTime(std::chrono::seconds stop_wait) noexcept {
    try {
      const DWORD ms = PreshutdownTimeoutMs(stop_wait);
      SERVICE_PRESHUTDOWN_INFO info{ms};
      DWORD error = NO_ERROR;
      {
        const ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
        const ServiceHandle service(
            manager.Get() != nullptr ? OpenServiceA(manager.Get(), kServiceName, SERVICE_CHANGE_CONFIG) : nullptr);
        if (service.Get() == nullptr || !ChangeServiceConfig2A(service.Get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) {
          error = GetLastError();
        }
      }
      if (error != NO_ERROR) {
        EventLog::Default()->Error(kServiceName, "Service failed on preshutdown time: the service's preshutdown "
                                                 "timeout could not be set to " + std::to_string(ms / 1000) +
                                                 " seconds: " + SystemMessageText(error) +
                                                 "; a reboot gives a running tick the system's default time");
      }
    } catch (...) {
      // Out of memory for the text; the default timeout stays.
    }
  }

  SERVICE_STATUS_HANDLE handle_;
  HostedService* service_;
  DWORD checkpoint_ = 0;
};

// The reporter of the running service main entry, for the ends that bypass it.
std::atomic<ScmStatusReporter*> g_reporter{nullptr};

// Ends the process with exit status 1 once the manager has been told, with the
// service's exit code 1, that the service stopped: StopWait passed, or a
// failure nothing catches. Any thread; the first caller ends the process.
[[noreturn]] void ReportStoppedAndEnd() noexcept {
  if (!g_process_ending.exchange(true)) {
    if (ScmStatusReporter* reporter = g_reporter.load()) {
      try {
        reporter->ReportStopped(static_cast<int>(kFailedExitCode));
      } catch (...) {
        // Nothing left to tell it with; the process ends all the same.
      }
    }
    std::_Exit(static_cast<int>(kFailedExitCode));
  }
  for (;;) Sleep(INFINITE);
}

// A failure that nothing catches (std::terminate, an access violation) ends the
// process: the event log and the manager are told first.
[[noreturn]] void TerminateService() noexcept {
  EventLog::Default()->Error(kServiceName, "Service failed on execute: the program ended on a failure it could not handle");
  ReportStoppedAndEnd();
}

LONG WINAPI UnhandledFailure(EXCEPTION_POINTERS* failure) {
  const DWORD code = failure != nullptr && failure->ExceptionRecord != nullptr ? failure->ExceptionRecord->ExceptionCode : 0;
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  EventLog::Default()->Error(kServiceName, std::string("Service failed on execute: the program ended on exception ") + text);
  ReportStoppedAndEnd();
}

// A service has no console: the host's state lines go nowhere.
class NullBuffer final : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Called by the service control manager on the dispatcher's (the main)
// thread. Only posts the code to the service thread, which it wakes if paused;
// preshutdown comes as a stop (HostControlCode).
DWORD WINAPI ControlHandler(DWORD scm_code, DWORD, LPVOID, LPVOID) {
  const uint32_t code = HostControlCode(scm_code);
  if (code == 0) return ERROR_CALL_NOT_IMPLEMENTED;
  try {
    std::lock_guard<std::mutex> lock(g_control_mutex);
    if (g_accepting_controls) g_service->ServiceControlHandler(code);
  } catch (...) {
    // The queue took no more messages; the request is lost, as the manager
    // will see from the state that follows none.
  }
  return NO_ERROR;
}

VOID WINAPI ServiceMain(DWORD, LPSTR*) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExA(kServiceName, ControlHandler, nullptr);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    EventLog::Default()->Error(kServiceName, SystemMessageText(error));
    return;
  }
  g_status_handle = handle;
  ScmStatusReporter reporter(handle, g_service);
  g_reporter = &reporter;
  int exit_status = static_cast<int>(kFailedExitCode);
  {
    NullBuffer discard;
    std::ostream console(&discard);
    ServiceHostOptions options;
    // The manager's rules: a failed stop leaves the service in its state before.
    options.failed_stop_ends_service = false;
    // Reported below, once the host is gone.
    options.run_reports_stopped = false;
    // A stop that gave up waiting ends the process, but not before the manager
    // knows; Windows' would see the process end, Wine's would not.
    options.end_process = [] { ReportStoppedAndEnd(); };
    // The console is nobody's: why the start failed goes to the event log.
    options.log_not_started = true;
    try {
      ServiceHost host(*g_service, &reporter, EventLog::Default(), &console, options);
      {
        std::lock_guard<std::mutex> lock(g_control_mutex);
        g_accepting_controls = true;
      }
      try {
        exit_status = host.Run();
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
  // A start that did not run, or a failure that ended the service, gives the
  // manager the exit code 1 as its own (ERROR_SERVICE_SPECIFIC_ERROR), so that
  // net start and sc query tell of it.
  try {
    if (g_process_ending.load()) return;
    g_reporter = nullptr;
    reporter.ReportStopped(exit_status);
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
  std::set_terminate(TerminateService);
  SetUnhandledExceptionFilter(UnhandledFailure);
  // The main thread is the dispatcher thread: it has nothing else to do until
  // the call returns, and the control handler then runs on it too.
  if (!StartServiceCtrlDispatcherA(table)) {
    // Taken first: working out the file name sets the last error again.
    const DWORD error = GetLastError();
    const std::string program = ExecutableFileName();
    EventLog::Default()->Error(program, SystemMessageText(error));
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      // Typed in a console: one line on what to type instead.
      std::cerr << program << " runs as the Windows service " << kServiceName
                << ", which the service control manager starts: register it with " << program
                << " -install, check Koravel.ini with -check, see the tasks with -status (-help lists every switch)"
                << std::endl;
    }
    return 1;
  }
  // A path of its own is ending the process; it must not end here meanwhile.
  if (g_process_ending.load()) {
    for (;;) Sleep(INFINITE);
  }
  return 0;
}

}  // namespace koravel
