// The service thread's message loop: a FIFO of posted control codes and, per
// timer, a periodic schedule with one pending flag, or a single moment for a
// one-shot timer. A timer event is delivered only when no posted code waits; a
// timer has at most one event pending, so periods that pass while the thread
// is busy or blocked are not made up, and a one-shot due meanwhile fires once
// when the thread is free again.
//
// Threads: Post, Quit and LoopRef::StopTimer may be called from any thread.
// Run, RunReady and WaitForPost only on the thread the loop is bound to by a
// ThreadScope; timers are started from that thread too. A LoopPool's loops
// keep their timers apart from any MessageLoop (LoopThread.h), reached
// through the same LoopRef.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace koravel {

// The monotonic clock the loop schedules by. The seam that lets tests move time
// by hand; a fake clock is meant for RunReady, as Run waits in real time. On
// Windows the system's timers keep their own time and the clock is not used.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // The system's monotonic clock; never null.
  static MonotonicClock* Real();
  virtual int64_t NowNanos() = 0;
};

namespace detail {

// Where timers are kept and fired: a MessageLoop's core, or a loop of a
// LoopPool. Its operations are LoopRef's, called with the host alive.
class TimerHost {
 public:
  virtual ~TimerHost() = default;
  virtual uint64_t StartTimer(uint32_t interval_ms, std::function<void()> fire) = 0;
  virtual uint64_t StartOneShot(uint32_t delay_ms, std::function<void()> fire) = 0;
  virtual void StopTimer(uint64_t id) noexcept = 0;
};

// The platform's state of one loop; a TimerHost.
struct LoopCore;
// The core of the calling thread's current loop, or null.
LoopCore* CurrentCore();

// Makes `host` the loop LoopRef::Current gives on the calling thread for the
// scope's life, before any MessageLoop bound to it: a LoopPool's thread sets
// it while it runs an event of one of its loops.
class CurrentHostScope {
 public:
  explicit CurrentHostScope(std::weak_ptr<TimerHost> host);
  ~CurrentHostScope();
  CurrentHostScope(const CurrentHostScope&) = delete;
  CurrentHostScope& operator=(const CurrentHostScope&) = delete;

 private:
  const std::weak_ptr<TimerHost>* previous_;
  std::weak_ptr<TimerHost> host_;
};

}  // namespace detail

// A reference to a loop that may outlive it: timers keep one and fail to start,
// or stop as a no-op, once the loop is gone.
class LoopRef {
 public:
  LoopRef() = default;
  explicit LoopRef(std::weak_ptr<detail::TimerHost> host) : host_(std::move(host)), bound_(true) {}

  // The loop timers made on the calling thread belong to: the LoopPool loop
  // whose event or start runs there, else the MessageLoop bound to it, else none.
  static LoopRef Current();

  // True when this refers to a loop at all (alive or not).
  bool Bound() const { return bound_; }

  // Starts a periodic schedule of `interval_ms` (> 0) from now; `fire` runs on
  // the loop's thread for each delivered event. Returns the timer's id. Raises
  // std::runtime_error "Not enough timers available" when the loop is gone.
  uint64_t StartTimer(uint32_t interval_ms, std::function<void()> fire) const;
  // Starts a timer that fires once, `delay_ms` (0: at the next pass of the
  // loop) from now, and is then gone as if stopped; until then StopTimer
  // drops it. Returns its id; raises as StartTimer.
  uint64_t StartOneShot(uint32_t delay_ms, std::function<void()> fire) const;
  // Stops a timer and drops its pending event. Unknown ids and a loop that is
  // gone are ignored.
  void StopTimer(uint64_t id) const noexcept;

 private:
  std::weak_ptr<detail::TimerHost> host_;
  bool bound_ = false;
};

class MessageLoop {
 public:
  // `clock` must outlive the loop; null means the real clock.
  explicit MessageLoop(MonotonicClock* clock = nullptr);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Makes `loop` the current loop of the calling thread for the scope's life.
  class ThreadScope {
   public:
    explicit ThreadScope(MessageLoop& loop);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

   private:
    MessageLoop* previous_;
  };

  // The loop bound to the calling thread, or null.
  static MessageLoop* Current();
  LoopRef Ref() const;

  // Appends `code` to the queue and wakes the loop, also out of WaitForPost.
  void Post(uint32_t code);

  // Receives what escapes a timer's handler; the timer goes on. Without one,
  // such failures are dropped. A failure of the handler itself is dropped.
  void SetErrorHandler(std::function<void(std::exception_ptr)> handler);
  std::function<void(std::exception_ptr)> ErrorHandler() const;

  // Delivers posted codes to `on_message` in order, and timer events while no
  // code waits, blocking when there is nothing to do, until the end mark is set
  // (Quit); then, with `drain`, delivers what is ready without waiting
  // (RunReady) and returns. A failure of `on_message` leaves Run and propagates.
  void Run(const std::function<void(uint32_t)>& on_message, bool drain = true);
  // Delivers, without waiting, every posted code and every timer event that is
  // due, each timer at most once. Returns how many were delivered.
  int RunReady(const std::function<void(uint32_t)>& on_message);

  // Sets the end mark: Run returns after the current delivery and the drain.
  void Quit();
  bool Quitting() const;

  // Blocks until a code waits in the queue; returns at once when one already
  // does. No timer event is delivered meanwhile.
  void WaitForPost();

 private:
  friend detail::LoopCore* detail::CurrentCore();
  // The platform's part of binding the calling thread to the loop and of
  // letting it go again (ThreadScope).
  void BindThread();
  void UnbindThread() noexcept;
  void RequireCurrent() const;
  std::shared_ptr<detail::LoopCore> core_;
};

}  // namespace koravel
