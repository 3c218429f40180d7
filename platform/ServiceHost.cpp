#include "platform/ServiceHost.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/ServiceCommand.h"
#include "platform/ShownText.h"
#include "KoravelVersion.h"

namespace koravel {
namespace {

// These texts are part of what administrators grep for in Log.txt and find in
// their tasks tables: keep them byte for byte, however odd they read
// in the system's log.
std::string RequestFailureText(uint32_t code, const std::string& message) {
  const char* request = nullptr;
  switch (code) {
    case kControlStop:
      request = "stop";
      break;
    case kControlPause:
      request = "pause";
      break;
    case kControlContinue:
      request = "continue";
      break;
    case kControlInterrogate:
      request = "interrogate";
      break;
    case kControlShutdown:
      request = "shutdown";
      break;
  }
  if (request) return std::string("Service failed on ") + request + ": " + message;
  return "Service failed in custom message(" + std::to_string(code) + "): " + message;
}

}  // namespace

const char* ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "start pending";
    case ServiceState::kStopPending:
      return "stop pending";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kContinuePending:
      return "continue pending";
    case ServiceState::kPausePending:
      return "pause pending";
    case ServiceState::kPaused:
      return "paused";
  }
  return "unknown";
}

ServiceHost::ServiceHost(HostedService& service, StatusReporter* reporter, EventLog* log,
                         std::ostream* console, ServiceHostOptions options)
    : service_(service),
      log_(log ? log : EventLog::Default()),
      console_(console ? console : &std::cerr),
      options_(options) {
  reporter_ = reporter ? reporter : DefaultStatusReporter();
  // Failures that escape timer handlers are logged under the executable's name, not under
  // kServiceName as failed requests are.
  loop_.SetErrorHandler([this](std::exception_ptr failure) {
    log_->Error(ExecutableFileName(), FailureText(failure));
  });
  // Comes last: once the pointer is stored, codes given to the service are posted to this host's
  // loop, so its members must be ready.
  service_.host_.store(this);
}

ServiceHost::~ServiceHost() {
  ServiceHost* self = this;
  // Clears the link only if it still names this host, so a host made later for the same service
  // keeps its own.
  service_.host_.compare_exchange_strong(self, nullptr);
}

void HostedService::ServiceControlHandler(uint32_t code) {
  if (ServiceHost* host = host_.load()) host->ServiceControlHandler(code);
}

int ServiceHost::Run() {
  Report(ServiceState::kStartPending);
  std::thread stop_thread([this] { StopThread(); });
  const auto end_stop_thread = [&] {
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      stop_thread_ending_ = true;
    }
    stop_changed_.notify_all();
    stop_thread.join();
  };
  std::thread service_thread;
  try {
    service_thread = std::thread([this] { ServiceThread(); });
  } catch (...) {
    // A joinable thread left behind would end the process on the way out.
    end_stop_thread();
    throw;
  }
  service_thread.join();
  end_stop_thread();
  if (options_.run_reports_stopped) Report(ServiceState::kStopped);
  return exit_status_;
}

void ServiceHost::ServiceControlHandler(uint32_t code) {
  loop_.Post(code);
  if (code != kControlStop && code != kControlShutdown) return;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (stop_waiting_) return;
    stop_waiting_ = true;
    stop_since_ = std::chrono::steady_clock::now();
  }
  stop_changed_.notify_all();
}

void ServiceHost::EndStopWait() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_waiting_ = false;
  }
  stop_changed_.notify_all();
}

// A stop never interrupts a running tick, so it may wait long; the service
// manager is told so, from this thread, since the service thread is busy.
void ServiceHost::StopThread() noexcept {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  for (;;) {
    stop_changed_.wait(lock, [this] { return stop_waiting_ || stop_thread_ending_; });
    if (stop_thread_ending_) return;
    const std::chrono::seconds bound = service_.StopWait();
    while (stop_waiting_ && !stop_thread_ending_) {
      const auto waited = std::chrono::steady_clock::now() - stop_since_;
      if (bound.count() > 0 && waited >= bound) {
        lock.unlock();
        try {
          const std::string text = "Service failed on stop: a running tick did not end within StopWait=" +
                                   std::to_string(bound.count()) + " seconds; the process ends without it";
          {
            std::lock_guard<std::mutex> report(report_mutex_);
            log_->Error(kServiceName, text);
            Say(text);
          }
          service_.OnStopAbandoned(bound);
        } catch (...) {
          // The process ends all the same.
        }
        if (!options_.end_process) std::_Exit(1);
        options_.end_process();
        lock.lock();
        stop_waiting_ = false;
        break;
      }
      auto ask = options_.stop_wait_ask;
      if (bound.count() > 0) {
        // Never past the bound (and a little for the ending): past it, only a
        // process that asks for nothing is taken as hung.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - waited) + options_.stop_wait_step;
        ask = std::min(ask, left);
      }
      lock.unlock();
      {
        std::lock_guard<std::mutex> report(report_mutex_);
        try {
          reporter_->StopWaiting(ask);
        } catch (...) {
          log_->Error(kServiceName, FailureText(std::current_exception()));
        }
      }
      lock.lock();
      auto until = std::chrono::steady_clock::now() + options_.stop_wait_step;
      if (bound.count() > 0) until = std::min(until, stop_since_ + bound);
      stop_changed_.wait_until(lock, until, [this] { return !stop_waiting_ || stop_thread_ending_; });
    }
  }
}

void ServiceHost::ServiceThread() noexcept {
  MessageLoop::ThreadScope scope(loop_);
  try {
    Report(ServiceState::kStartPending);
    bool started = true;
    try {
      service_.OnStart(started);
    } catch (...) {
      const std::string text = "Service failed on start: " + FailureText(std::current_exception());
      log_->Error(kServiceName, text);
      Say(text);
      exit_status_ = 1;
      return;
    }
    if (!started) {
      const std::string reason = service_.NotStartedReason();
      const std::string text = "Service did not start" + (reason.empty() ? std::string() : ": " + reason);
      Say(text);
      if (options_.log_not_started) log_->Error(kServiceName, text);
      exit_status_ = 1;
      return;
    }
    Report(ServiceState::kRunning);
    loop_.Run([this](uint32_t code) { HandleControl(code); });
  } catch (...) {
    exit_status_ = 1;
    try {
      const std::string text = "Service failed on execute: " + FailureText(std::current_exception());
      log_->Error(kServiceName, text);
      Say(text);
    } catch (...) {
      // Out of memory for the text; the thread ends all the same.
    }
  }
}

void ServiceHost::HandleControl(uint32_t code) {
  // Codes still queued when the end is set: the service is already ending, and
  // a pause now would block a thread nobody is going to wake.
  if (loop_.Quitting()) return;
  const ServiceState before = state_;
  try {
    switch (code) {
      case kControlStop: {
        Report(ServiceState::kStopPending);
        bool stopped = true;
        service_.OnStop(stopped);
        if (stopped) {
          loop_.Quit();
        } else {
          EndStopWait();
          Report(before);
        }
        break;
      }
      case kControlPause:
        Report(ServiceState::kPausePending);
        service_.OnPause();
        Report(ServiceState::kPaused);
        break;
      case kControlContinue:
        Report(ServiceState::kContinuePending);
        service_.OnContinue();
        Report(ServiceState::kRunning);
        break;
      case kControlInterrogate:
        Report(state_);
        break;
      case kControlShutdown:
        Report(ServiceState::kStopPending);
        loop_.Quit();
        break;
      default:
        break;
    }
  } catch (...) {
    const std::string message = FailureText(std::current_exception());
    if (code == kControlStop && state_ == ServiceState::kStopPending && options_.failed_stop_ends_service) {
      // OnStop has freed workers; a process that went on would claim to run
      // without them. It ends, and its exit status tells of the failure.
      log_->Error(kServiceName, RequestFailureText(code, message));
      Say(RequestFailureText(code, message));
      exit_status_ = 1;
      loop_.Quit();
      return;
    }
    if (code == kControlStop) EndStopWait();
    if (code != kControlShutdown) Report(before);
    log_->Error(kServiceName, RequestFailureText(code, message));
  }
  // Paused means no timer event and no request until the next request comes;
  // a request that leaves the service paused (interrogate, a failed stop)
  // blocks again.
  if (state_ == ServiceState::kPaused && !loop_.Quitting()) loop_.WaitForPost();
}

void ServiceHost::Report(ServiceState state) {
  std::lock_guard<std::mutex> report(report_mutex_);
  const ServiceState previous = std::exchange(state_, state);
  if (state != previous) {
    switch (state) {
      case ServiceState::kRunning:
        Say(previous == ServiceState::kContinuePending ? "Service continued" : "Service running");
        break;
      case ServiceState::kPaused:
        Say("Service paused");
        break;
      case ServiceState::kStopPending:
        Say("Service stopping");
        break;
      default:
        break;
    }
  }
  try {
    reporter_->Report(state);
  } catch (...) {
    log_->Error(kServiceName, FailureText(std::current_exception()));
  }
}

void ServiceHost::Say(const std::string& text) noexcept {
  try {
    std::string line = text;
    // Keeps each message on one line: a CR LF pair inside the text becomes two blanks.
    for (char& c : line) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    *console_ << line << std::endl;
  } catch (...) {
    // Standard error is gone; the exit status and syslog still tell.
  }
}

const char* ProgramVersion() { return KORAVEL_VERSION; }

int RunServiceApplication(HostedService& service, int argc, char** argv,
                          const std::function<int(const ServiceCommand&)>& check,
                          const std::function<int(const ServiceCommand&)>& status,
                          const std::function<int(const ServiceCommand&)>& run_task) {
  std::string complaint;
  const ServiceCommand command = ParseServiceCommand(argc, argv, &complaint);
  std::string program = "koravel";
  if (argc > 0) {
    program = argv[0];
    program.erase(0, program.find_last_of(kPathSeparators) + 1);
  }
  switch (command.action) {
    case ServiceCommand::kHelp:
      std::cout << ServiceUsageText(program) << std::flush;
      return 0;
    case ServiceCommand::kVersion:
      std::cout << program << " " << ProgramVersion() << std::endl;
      return 0;
    case ServiceCommand::kUsageError:
      std::cerr << program << ": " << complaint << "\n"
                << ServiceUsageText(program) << std::flush;
      return 2;
    case ServiceCommand::kInstall:
    case ServiceCommand::kUninstall:
      return ExecuteServiceInstaller(command);
    // A check or a status that waits on a silent server must yield to Ctrl-C.
    case ServiceCommand::kCheck:
      EndProcessOnControlSignals();
      return check(command);
    case ServiceCommand::kStatus:
      EndProcessOnControlSignals();
      return status ? status(command) : 3;
    case ServiceCommand::kRunTask:
      EndProcessOnControlSignals();
      return run_task ? run_task(command) : 2;
    case ServiceCommand::kRun:
      break;
  }
  return RunAsService(service);
}

}  // namespace koravel
