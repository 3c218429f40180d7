// A thread of its own running a MessageLoop of its own: timers started on it
// fire on it, so what they run waits for nothing else in the process and holds
// nothing else up. Made, paused, continued, stopped and destroyed by one
// thread, its owner; the work runs on the loop's thread.
#pragma once

#include <exception>
#include <functional>
#include <thread>

#include "platform/MessageLoop.h"

namespace koravel {

class LoopThread {
 public:
  // Starts the thread and runs `start` there (to start its timers) before the
  // loop runs; returns once `start` has returned, and raises what it raised
  // (the thread has ended then). What escapes a timer event on the thread goes
  // to `on_failure`.
  LoopThread(const std::function<void()>& start, std::function<void(std::exception_ptr)> on_failure);
  // Stops the thread and waits for it; never throws.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // No timer event is delivered from when what runs on the thread now has
  // returned until Continue or Stop; events due meanwhile are delivered once,
  // at once, after Continue. Neither waits.
  void Pause();
  void Continue();
  // Nothing more is delivered after what runs on the thread now, not even a
  // timer event that is due, and the thread ends. Does not wait.
  void Stop() noexcept;
  // Waits until the thread has ended; call after Stop.
  void Join() noexcept;

 private:
  MessageLoop loop_;
  std::thread thread_;
};

}  // namespace koravel
