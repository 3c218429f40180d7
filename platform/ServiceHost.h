// The service host: runs one service the way a service control manager
// expects. One service thread runs the start handler, every timer event and
// every control request, one at a time, through its MessageLoop; control codes
// reach it from the dispatcher (a signal thread on Linux, the service control
// manager's dispatcher on Windows); status reports go to the StatusReporter;
// failures that escape the handlers become event-log records.
//
// Threads: PrepareServiceProcess and RunServiceApplication on the main thread
// before any other thread starts; ServiceHost::Run on one thread (the main
// thread on Linux, the service main thread on Windows); ServiceControlHandler
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "platform/EventLog.h"
#include "platform/MessageLoop.h"
#include "platform/ServiceCommand.h"

namespace koravel {

class ServiceHost;
struct ServiceCommand;

inline constexpr char kServiceName[] = "FirebirdVexoScheduler";
inline constexpr char kServiceDisplayName[] = "Firebird-quenta-scheduler";

// Control codes, as posted to the service thread.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// The handlers the host calls, always on its service thread. A failure leaving
// one of them is an exception; the host reports it (see ServiceHost).
class HostedService {
 public:
  virtual ~HostedService() = default;
  // Runs once, while start pending, with `started` true. Clearing it ends the
  // service at once: no request loop, no timer event, no OnStop.
  virtual void OnStart(bool& started) = 0;
  // Runs for a stop request, with `stopped` true; the service ends unless it is
  // cleared.
  virtual void OnStop(bool& stopped) = 0;
  // Run for pause and continue requests, between the pending and the final
  // report; by default nothing. The host's own thread stays blocked while paused.
  virtual void OnPause() {}
  virtual void OnContinue() {}
  // Why the last OnStart cleared `started`, as one line; empty when it gives none.
  virtual std::string NotStartedReason() const { return ""; }
  // How long a stop may wait for the service thread (a running tick, then
  // OnStop) before the process ends without it; zero for no limit. Read on
  // the host's stop thread when a stop arrives.
  virtual std::chrono::seconds StopWait() const { return std::chrono::seconds(0); }
  // Called on the host's stop thread when StopWait has passed, just before the
  // process ends; `waited` is StopWait. Must not wait for the service thread.
  virtual void OnStopAbandoned(std::chrono::seconds /*waited*/) {}

  // Hands a control code to the service thread of the host running this
  // service, waking it when paused; touches nothing else. Any thread. A code
  // arriving while no host runs the service is dropped.
  void ServiceControlHandler(uint32_t code);

 private:
  friend class ServiceHost;
  std::atomic<ServiceHost*> host_{nullptr};
};

enum class ServiceState {
  kStopped,
  kStartPending,
  kStopPending,
  kRunning,
  kContinuePending,
  kPausePending,
  kPaused,
};

// "stopped", "start pending", "running", ...: the text of STATUS= reports.
const char* ServiceStateName(ServiceState state);

// Where status reports go. Called by the host on the thread running Run and on
// its service thread, never on two at once.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  // Raises std::runtime_error with the system's text when the report is refused.
  virtual void Report(ServiceState state) = 0;
  // A stop has arrived and waits for the service thread: the service manager
  // is asked to wait `more` from now (systemd: EXTEND_TIMEOUT_USEC; Windows:
  // stop pending with that wait hint and the next check point). Called again
  // before `more` runs out while the wait lasts; raises as Report does.
  virtual void StopWaiting(std::chrono::milliseconds /*more*/) {}
};

// Where the service managers want different things of the host. The
// defaults are what systemd gets on Linux.
struct ServiceHostOptions {
  // A stop whose OnStop fails ends the service with exit status 1, as the
  // workers it freed are gone. When false, the state before the request is
  // reported again and the service goes on (Windows: a further stop runs
  // OnStop again over what is left).
  bool failed_stop_ends_service = true;
  // Run reports stopped as its last step. When false the caller reports it,
  // after the host is gone: on Windows the process may end the moment stopped
  // is reported, so nothing may run after that report.
  bool run_reports_stopped = true;
  // How often the stop thread asks for more time while a stop waits, and how
  // much it asks for each time.
  std::chrono::milliseconds stop_wait_step{std::chrono::seconds(10)};
  std::chrono::milliseconds stop_wait_ask{std::chrono::seconds(30)};
  // Called once StopWait has passed, in place of ending the process with exit
  // status 1 (std::_Exit); the asks for more time end with it. Windows reports
  // stopped there first; tests record the call.
  std::function<void()> end_process;
  // The reason a start ended without running goes to the event log too, under
  // the service name, besides the console (a Windows service has none).
  bool log_not_started = false;
};

class ServiceHost {
 public:
  // `reporter` and `log` default to DefaultStatusReporter() and
  // EventLog::Default(), `console` to std::cerr; all four must outlive the host.
  explicit ServiceHost(HostedService& service, StatusReporter* reporter = nullptr,
                       EventLog* log = nullptr, std::ostream* console = nullptr,
                       ServiceHostOptions options = ServiceHostOptions());
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Runs the service to its end, once: reports start pending, runs OnStart on
  // the service thread, then (unless `started` was cleared) reports running and
  // handles control codes until stop or shutdown; reports stopped unless the
  // options leave that to the caller. Returns the exit status: 1 when the start
  // ended without running, a stop failed or a failure escaped the loop; else 0.
  //
  //   stop        stop pending, OnStop, end     pause     pause pending, paused,
  //   shutdown    stop pending, end (no OnStop)            wait for the next code
  //   interrogate the state again               continue  continue pending, running
  //
  // Failures go to the event log: under the service name "Service failed on
  // <request>: <message>" (start and stop end the service, unless the options
  // keep it running after a failed stop; any other request reports the state
  // before it again); under the executable's file name, the message alone for
  // a failure that escapes a timer event. The console gets one line for the
  // reason a start ended without running, a failed stop, and each of "Service
  // running", "Service paused", "Service continued", "Service stopping".
  // Raises std::system_error when the service thread cannot start.
  int Run();

  // Posts `code` to the service thread, waking it when paused. Any thread. A
  // stop or shutdown also starts the stop thread's asks for more time (see
  // StatusReporter::StopWaiting), until the service thread has handled it.
  void ServiceControlHandler(uint32_t code);

 private:
  void ServiceThread() noexcept;
  // The stop thread: while a stop waits, asks the reporter for more time and,
  // past the service's StopWait, ends the process.
  void StopThread() noexcept;
  // The service thread has handled the stop (or failed it): no more asks.
  void EndStopWait();
  void HandleControl(uint32_t code);
  void Report(ServiceState state);
  // Writes `text` as one line on the console, its line breaks made blanks.
  void Say(const std::string& text) noexcept;

  HostedService& service_;
  StatusReporter* reporter_;
  EventLog* log_;
  std::ostream* console_;
  ServiceHostOptions options_;
  int exit_status_ = 0;
  MessageLoop loop_;
  ServiceState state_ = ServiceState::kStopped;
  // Held by every report, from either thread.
  std::mutex report_mutex_;
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stop_waiting_ = false;
  bool stop_thread_ending_ = false;
  std::chrono::steady_clock::time_point stop_since_;
};

// The status reporter a host uses when given none: systemd's on Linux, the
// service control manager's on Windows.
StatusReporter* DefaultStatusReporter();

// Makes the process ready to serve before any thread starts: on Linux the
// control signals are blocked (only the signal thread takes them) and SIGPIPE
// is ignored. Main thread, first thing.
void PrepareServiceProcess();

// For a run that does not serve (-run): Ctrl-C or a kill ends the process at
// once, as it ends any program, whatever its main thread waits for, and the
// server undoes what its connection left uncommitted. On Linux a thread of
// its own takes the control signals that PrepareServiceProcess blocked, and
// ends the process by the signal it took. Main thread, after
// PrepareServiceProcess and before any other thread starts.
void EndProcessOnControlSignals();

// Serves `service` until it ends, as the system's service manager runs it, and
// returns the process exit status: a ServiceHost fed by the platform's
// dispatcher, with whatever the platform holds while it serves (on Linux, one
// instance per executable folder: when another process serves from there,
// one line on standard error and 1). A failure to set the host up goes to the
// event log under the executable's file name and gives 1. Main thread. See
// RunServiceApplication.
int RunAsService(HostedService& service);

// The program's version, as the build sets it (the project version in CMake,
// which the packages carry too).
const char* ProgramVersion();

// The service application. The command line (ParseServiceCommand) decides:
// help and version print to standard output and give 0; an argument not
// understood (shown as ShownText shows a name) prints the usage to standard
// error and gives 2; INSTALL and UNINSTALL install or remove the service
// (ServiceInstaller); CHECK runs `check` with the command (its TIMEOUT) and
// gives its result; STATUS runs `status` with the command (its
// section and JSON) and gives its result, 3 without one (both after
// EndProcessOnControlSignals, as RUN); RUN runs `run_task`
// with the command, after EndProcessOnControlSignals, and gives its result, 2
// without one. Otherwise `service` runs as RunAsService serves it. Main thread,
// after PrepareServiceProcess.
int RunServiceApplication(HostedService& service, int argc, char** argv,
                          const std::function<int(const ServiceCommand&)>& check,
                          const std::function<int(const ServiceCommand&)>& status = {},
                          const std::function<int(const ServiceCommand&)>& run_task = {});

}  // namespace koravel
