#include <pthread.h>
#include <csignal>
#include <cstdlib>
#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <cerrno>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/linux/InstanceLock.h"
#include "platform/ServiceHost.h"
#include "platform/linux/ControlSignals.h"

namespace koravel {
namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, SIGPWR}) sigaddset(&set, s);
  return set;
}

// Every section ticking at once holds a connection, and the soft limit of open
// files is 1024 where nobody raised it (systemd's default). The hard limit is
// the administrator's bound, so the soft one goes up to it; a failure is said
// on standard error and the service runs with the limit it has.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  }
  std::cerr << "Service keeps its open-files limit: it cannot be raised to the hard limit: " << SystemErrorText(errno)
            << std::endl;
}

}  // namespace

void SdNotifyReporter::Report(ServiceState state) {
  std::string text;
  // A unit of Type=notify counts as started only after READY=1; the other states, apart from the
  // stop below, change just the STATUS line.
  if (state == ServiceState::kRunning) text += "READY=1\n";
  if (state == ServiceState::kStopPending) text += "STOPPING=1\n";
  text += "STATUS=";
  text += ServiceStateName(state);
  int r = sd_notify(0, text.c_str());
  // sd_notify returns a negative errno on failure. Without a notify socket, as in a run from a
  // shell, it returns 0 and nothing is raised.
  if (r < 0) throw std::runtime_error(SystemErrorText(-r));
}

void SdNotifyReporter::StopWaiting(std::chrono::milliseconds more) {
  const std::string text = "STOPPING=1\nEXTEND_TIMEOUT_USEC=" +
                           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(more).count());
  int r = sd_notify(0, text.c_str());
  if (r < 0) throw std::runtime_error(SystemErrorText(-r));
}

uint32_t ControlCodeForSignal(int signo) {
  switch (signo) {
    case SIGTERM:
    case SIGINT:
      return kControlStop;
    case SIGUSR1:
      return kControlPause;
    case SIGUSR2:
      return kControlContinue;
    case SIGHUP:
      return kControlInterrogate;
    case SIGPWR:
      return kControlShutdown;
    default:
      return 0;
  }
}

void BlockControlSignals() {
  sigset_t set = ControlSignals();
  int r = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (r != 0) throw std::system_error(r, std::generic_category(), "pthread_sigmask");
}

ControlSignalThread::ControlSignalThread(std::function<void(uint32_t)> post)
    : post_(std::move(post)) {
  BlockControlSignals();
  thread_ = std::thread([this] { Main(); });
}

ControlSignalThread::~ControlSignalThread() {
  // Set before the signal is sent, so the thread finds it when sigwait returns.
  ending_ = true;
  // Any signal of the set wakes sigwait; the flag tells the thread to end
  // rather than post it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void ControlSignalThread::Main() {
  const sigset_t set = ControlSignals();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    if (ending_) return;
    uint32_t code = ControlCodeForSignal(signo);
    if (code == 0) continue;
    try {
      post_(code);
    } catch (...) {
      // Nothing to do on this thread; the request is lost.
    }
  }
}

StatusReporter* DefaultStatusReporter() {
  static SdNotifyReporter reporter;
  return &reporter;
}

void PrepareServiceProcess() {
  BlockControlSignals();
  // A closed standard error (the state lines) must fail a write, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
}

// The signals stay blocked in every other thread: the client library's own
// handlers would close the connections from a thread of theirs, and while a
// statement runs they may wait for it to end instead.
void EndProcessOnControlSignals() {
  std::thread([] {
    const sigset_t set = ControlSignals();
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    // Ended by the signal itself, as a program without a handler is.
    std::signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signo);
    std::_Exit(128 + signo);
  }).detach();
}

int RunAsService(HostedService& service) {
  RaiseOpenFilesLimit();
  std::unique_ptr<InstanceLock> lock;
  try {
    lock = std::make_unique<InstanceLock>(Env::Default()->ExecutableDirectory());
  } catch (const std::exception& e) {
    std::cerr << "Service did not start: " << e.what() << std::endl;
    return 1;
  }
  try {
    ServiceHost host(service);
    ControlSignalThread signals([&service](uint32_t code) { service.ServiceControlHandler(code); });
    return host.Run();
  } catch (...) {
    EventLog::Default()->Error(ExecutableFileName(), FailureText(std::current_exception()));
    return 1;
  }
}

}  // namespace koravel
