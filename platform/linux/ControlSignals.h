// The Linux dispatcher: control signals turned into control codes, and status
// reports to systemd. RunAsService on Linux holds the InstanceLock of the
// executable's folder and runs a ServiceHost reporting through SdNotifyReporter,
// fed by a ControlSignalThread. Threads as each declaration says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/ServiceHost.h"

namespace koravel {

// Reports to systemd: READY=1 when running, STOPPING=1 when stop pending, and
// STATUS=<state name> on every report; while a stop waits, STOPPING=1 and
// EXTEND_TIMEOUT_USEC. Sends nothing when NOTIFY_SOCKET is unset.
class SdNotifyReporter final : public StatusReporter {
 public:
  void Report(ServiceState state) override;
  void StopWaiting(std::chrono::milliseconds more) override;
};

// The control code a signal stands for: SIGTERM and SIGINT stop, SIGUSR1 pause,
// SIGUSR2 continue, SIGHUP interrogate, SIGPWR shutdown; 0 for any other.
uint32_t ControlCodeForSignal(int signo);

// Blocks the control signals in the calling thread, so that threads started
// afterwards inherit the mask and only ControlSignalThread receives them.
// Raises std::system_error on failure.
void BlockControlSignals();

// The dispatcher thread: waits for the control signals (sigwait) and hands each
// one's code to `post`, and does nothing else. Blocks the signals in the calling
// thread before it starts. `post` must be safe to call from another thread.
class ControlSignalThread {
 public:
  explicit ControlSignalThread(std::function<void(uint32_t)> post);
  // Ends and joins the thread; never throws.
  ~ControlSignalThread();
  ControlSignalThread(const ControlSignalThread&) = delete;
  ControlSignalThread& operator=(const ControlSignalThread&) = delete;

 private:
  void Main();

  std::function<void(uint32_t)> post_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace koravel
