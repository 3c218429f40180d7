// Loops of their own for work that must not wait for the service thread, run
// by a bounded pool of threads. Each LoopThread is a loop with timers of its
// own: its events run on one of its pool's threads at a time, never two at
// once, so what they run waits for nothing else in the process until every
// thread of the pool is busy; one event holds one thread. A timer has at most
// one event pending, delivered once a thread is free: periods that pass while
// its loop is busy, paused or waiting for a thread are not made up.
//
// Threads: a LoopThread is made, paused, continued, stopped and destroyed by
// one thread, its owner; its events run on the pool's threads. A LoopPool is
// made and destroyed by one thread, after every LoopThread on it is gone.
// Timers reach a loop from any thread through LoopRef (MessageLoop.h).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace koravel {

namespace detail {
struct PoolCore;
class PoolLoop;
}  // namespace detail

class LoopPool {
 public:
  // Starts `threads` threads (at least one) to run the events of its loops,
  // and one more that keeps their timers' time and runs nothing of theirs.
  // Raises std::system_error when the system refuses a thread.
  explicit LoopPool(std::size_t threads);
  // Ends the threads and waits for them; every LoopThread on the pool must be
  // gone. Never throws.
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

 private:
  friend class LoopThread;
  void End() noexcept;

  std::shared_ptr<detail::PoolCore> core_;
  std::vector<std::thread> workers_;
  std::thread keeper_;
};

class LoopThread {
 public:
  // Makes a loop on `pool` (null: on a pool of one thread of its own) and runs
  // `start` on the calling thread as if on the loop, so that the timers it
  // starts or moves to the current loop are the loop's; no event of them runs
  // before `start` has returned. Raises what `start` raised, and the loop is
  // gone then. What escapes a timer event goes to `on_failure`, when given.
  // `pool` must outlive the loop.
  LoopThread(LoopPool* pool, const std::function<void()>& start, std::function<void(std::exception_ptr)> on_failure);
  // Stops the loop and waits for its running event; never throws. Its timers
  // cannot start again afterwards.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // No timer event is delivered from when what runs on the loop now has
  // returned until Continue or Stop; events due meanwhile are delivered once,
  // as soon as a thread is free, after Continue. Neither waits.
  void Pause();
  void Continue();
  // Nothing more is delivered after what runs on the loop now, not even a
  // timer event that is due. Does not wait.
  void Stop() noexcept;
  // Waits until nothing of the loop runs; call after Stop.
  void Join() noexcept;

 private:
  std::unique_ptr<LoopPool> own_pool_;
  std::shared_ptr<detail::PoolLoop> loop_;
};

}  // namespace koravel
