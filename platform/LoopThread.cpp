#include "platform/LoopThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <utility>

#include "platform/MessageLoop.h"
#include "platform/TimerEntry.h"

namespace koravel {
namespace detail {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A moment at which a loop's timer comes due. Entries of timers since stopped
// or moved on stay until their moment and are then passed over.
struct Due {
  int64_t at;
  uint64_t timer;
  std::weak_ptr<PoolLoop> loop;
  bool operator>(const Due& other) const { return at > other.at; }
};

}  // namespace

// A worker waiting for a ready loop; each waits on its own, so that a ready
// loop wakes one worker and no other.
struct IdleWorker {
  std::condition_variable wake;
  bool woken = false;
};

// The pool's state; one mutex guards it and every loop's.
struct PoolCore {
  std::mutex mutex;
  // The workers waiting, the last to wait on top: it is woken first, its
  // memory still warm.
  std::vector<IdleWorker*> idle;
  // The earliest moment came forward, or the pool ends.
  std::condition_variable time;
  // Loops with an event to deliver, in the order they became ready.
  std::deque<std::shared_ptr<PoolLoop>> ready;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> schedule;
  uint64_t next_id = 1;
  bool ending = false;
  // Queued loops a woken worker is on its way to take; the busy workers take
  // only the others.
  std::size_t promised = 0;

  // A loop was queued: one waiting worker, if any, takes it. Otherwise the
  // first busy one to finish does.
  void WakeOne() {
    if (idle.empty()) return;
    IdleWorker* worker = idle.back();
    idle.pop_back();
    worker->woken = true;
    ++promised;
    worker->wake.notify_one();
  }
};

class PoolLoop final : public TimerHost, public std::enable_shared_from_this<PoolLoop> {
 public:
  PoolLoop(std::shared_ptr<PoolCore> core, std::function<void(std::exception_ptr)> on_failure)
      : core_(std::move(core)), on_failure_(std::move(on_failure)) {}

  uint64_t StartTimer(uint32_t interval_ms, std::function<void()> fire) override {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return Add(TimerEntry::Periodic(NowNanos(), interval_ms, std::move(fire)));
  }

  uint64_t StartOneShot(uint32_t delay_ms, std::function<void()> fire) override {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return Add(TimerEntry::OneShot(NowNanos(), delay_ms, std::move(fire)));
  }

  void StopTimer(uint64_t id) noexcept override {
    try {
      std::lock_guard<std::mutex> lock(core_->mutex);
      timers_.erase(id);
    } catch (...) {
      // The lock failed; the timer fires into a stopped loop at worst.
    }
  }

  // The rest with the pool's mutex held.

  // Raises the timer's pending flag when `at` is still its moment, moves a
  // periodic one to its next multiple of the interval after `now`, and queues
  // the loop when it can take the event.
  void MarkDue(uint64_t id, int64_t at, int64_t now) {
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.next_due != at) return;
    TimerEntry& t = it->second;
    t.MarkDue(now);
    if (t.interval > 0) core_->schedule.push({t.next_due, id, weak_from_this()});
    QueueIfReady();
  }

  void QueueIfReady() {
    if (queued_ || running_ || paused_ || stopped_) return;
    bool pending = false;
    for (const auto& [id, t] : timers_) pending = pending || t.pending;
    if (!pending) return;
    queued_ = true;
    core_->ready.push_back(shared_from_this());
    core_->WakeOne();
  }

  // The event to deliver now, from the timer pending longest, and the loop
  // marked running; null when there is none or the loop may take none.
  std::shared_ptr<const std::function<void()>> Take() {
    queued_ = false;
    if (paused_ || stopped_) return nullptr;
    const auto best = LongestPending(timers_, [](uint64_t) { return false; });
    if (best == timers_.end()) return nullptr;
    std::shared_ptr<const std::function<void()>> fire = best->second.fire;
    best->second.pending = false;
    if (best->second.interval == 0) timers_.erase(best);
    running_ = true;
    return fire;
  }

  void EndRunning() {
    running_ = false;
    idle_.notify_all();
    QueueIfReady();
  }

  // Runs the event with this loop as the thread's current one, the failure to
  // on_failure. No lock held.
  void Deliver(const std::function<void()>& fire) noexcept {
    CurrentHostScope scope(weak_from_this());
    try {
      fire();
    } catch (...) {
      if (!on_failure_) return;
      try {
        on_failure_(std::current_exception());
      } catch (...) {
        // The error path itself failed; the timer goes on.
      }
    }
  }

  PoolCore& Core() { return *core_; }
  void SetPaused(bool paused) {
    paused_ = paused;
    QueueIfReady();
  }
  void SetStopped() { stopped_ = true; }
  void SetRunning() { running_ = true; }
  void WaitIdle(std::unique_lock<std::mutex>& lock) {
    idle_.wait(lock, [this] { return !running_; });
  }
  // The owner let go: nothing of the loop runs again and no timer starts.
  void SetGone() {
    stopped_ = gone_ = true;
    timers_.clear();
  }

 private:
  uint64_t Add(TimerEntry t) {
    if (gone_) throw std::runtime_error("Not enough timers available");
    const uint64_t id = core_->next_id++;
    const bool earliest = core_->schedule.empty() || t.next_due < core_->schedule.top().at;
    core_->schedule.push({t.next_due, id, weak_from_this()});
    timers_.emplace(id, std::move(t));
    if (earliest) core_->time.notify_one();
    return id;
  }

  const std::shared_ptr<PoolCore> core_;
  const std::function<void(std::exception_ptr)> on_failure_;
  std::map<uint64_t, TimerEntry> timers_;
  std::condition_variable idle_;
  bool queued_ = false;   // in the ready queue
  bool running_ = false;  // an event, or the start, runs
  bool paused_ = false;
  bool stopped_ = false;
  bool gone_ = false;
};

namespace {

// The keeper: marks the timers due at their moments, and nothing else.
void KeepTime(const std::shared_ptr<PoolCore>& core) {
  PoolCore& c = *core;
  std::unique_lock<std::mutex> lock(c.mutex);
  while (!c.ending) {
    const int64_t now = NowNanos();
    while (!c.schedule.empty() && c.schedule.top().at <= now) {
      Due due = c.schedule.top();
      c.schedule.pop();
      if (std::shared_ptr<PoolLoop> loop = due.loop.lock()) loop->MarkDue(due.timer, due.at, now);
    }
    if (c.schedule.empty()) {
      c.time.wait(lock);
    } else {
      c.time.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(c.schedule.top().at)));
    }
  }
}

// A worker: delivers the events of the ready loops, one at a time, in turn.
void Work(const std::shared_ptr<PoolCore>& core) {
  PoolCore& c = *core;
  IdleWorker me;
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    // The loops that woke a worker are that worker's: one whose wake-up is on
    // its way finds its loop still queued.
    if (!c.ending && c.ready.size() <= c.promised) {
      me.woken = false;
      c.idle.push_back(&me);
      me.wake.wait(lock, [&c, &me] { return c.ending || me.woken; });
      if (c.ending) return;
      --c.promised;
    }
    if (c.ending) return;
    std::shared_ptr<PoolLoop> loop = std::move(c.ready.front());
    c.ready.pop_front();
    std::shared_ptr<const std::function<void()>> fire = loop->Take();
    if (!fire) continue;
    lock.unlock();
    loop->Deliver(*fire);
    fire.reset();
    lock.lock();
    loop->EndRunning();
  }
}

}  // namespace
}  // namespace detail

LoopPool::LoopPool(std::size_t threads) : core_(std::make_shared<detail::PoolCore>()) {
  try {
    keeper_ = std::thread(detail::KeepTime, core_);
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) workers_.emplace_back(detail::Work, core_);
  } catch (...) {
    End();
    throw;
  }
}

LoopPool::~LoopPool() { End(); }

void LoopPool::End() noexcept {
  try {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->ending = true;
    for (detail::IdleWorker* worker : core_->idle) worker->wake.notify_one();
    core_->idle.clear();
    core_->time.notify_all();
  } catch (...) {
    // Without the lock the threads cannot be told; they end with the process.
  }
  if (keeper_.joinable()) keeper_.join();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  // Loops still queued, stopped since, go here rather than with the last thread.
  core_->ready.clear();
}

LoopThread::LoopThread(LoopPool* pool, const std::function<void()>& start,
                       std::function<void(std::exception_ptr)> on_failure) {
  if (pool == nullptr) {
    own_pool_ = std::make_unique<LoopPool>(1);
    pool = own_pool_.get();
  }
  loop_ = std::shared_ptr<detail::PoolLoop>(new detail::PoolLoop(pool->core_, std::move(on_failure)));
  std::mutex& mutex = loop_->Core().mutex;
  {
    // Marked running: what `start` arms waits for it to return.
    std::lock_guard<std::mutex> lock(mutex);
    loop_->SetRunning();
  }
  try {
    detail::CurrentHostScope scope(loop_);
    start();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    loop_->SetGone();
    throw;
  }
  std::lock_guard<std::mutex> lock(mutex);
  loop_->EndRunning();
}

LoopThread::~LoopThread() {
  Stop();
  Join();
  try {
    std::lock_guard<std::mutex> lock(loop_->Core().mutex);
    loop_->SetGone();
  } catch (...) {
    // Stopped all the same; its timers stay until the pool goes.
  }
}

void LoopThread::Pause() {
  std::lock_guard<std::mutex> lock(loop_->Core().mutex);
  loop_->SetPaused(true);
}

void LoopThread::Continue() {
  std::lock_guard<std::mutex> lock(loop_->Core().mutex);
  loop_->SetPaused(false);
}

void LoopThread::Stop() noexcept {
  try {
    std::lock_guard<std::mutex> lock(loop_->Core().mutex);
    loop_->SetStopped();
  } catch (...) {
    // The lock failed; nothing can be told to the pool's threads.
  }
}

void LoopThread::Join() noexcept {
  try {
    std::unique_lock<std::mutex> lock(loop_->Core().mutex);
    loop_->WaitIdle(lock);
  } catch (...) {
    // The lock failed; the running event, if any, ends on its own.
  }
}

}  // namespace koravel
