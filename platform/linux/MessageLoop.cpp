#include "platform/MessageLoop.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/TimerEntry.h"

namespace koravel {
namespace detail {

struct LoopCore final : TimerHost {
  explicit LoopCore(MonotonicClock* c) : clock(c) {}

  uint64_t StartTimer(uint32_t interval_ms, std::function<void()> fire) override;
  uint64_t StartOneShot(uint32_t delay_ms, std::function<void()> fire) override;
  void StopTimer(uint64_t id) noexcept override;
  uint64_t Add(TimerEntry t);

  MonotonicClock* clock;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<uint32_t> posted;
  std::map<uint64_t, TimerEntry> timers;
  uint64_t next_id = 1;
  bool quit = false;
  std::function<void(std::exception_ptr)> on_error;
};

}  // namespace detail

namespace {

using detail::LoopCore;

class RealClock final : public MonotonicClock {
 public:
  int64_t NowNanos() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
};

// One thing to deliver, copied out of LoopCore so that it stays usable after the lock is released.
struct Item {
  enum Kind { kNone, kMessage, kTimer } kind = kNone;
  uint32_t code = 0;
  uint64_t timer = 0;
  std::shared_ptr<const std::function<void()>> fire;
};

// Raises the pending flag of every timer whose period has come and moves its
// schedule to the next multiple of its interval after `now`; a one-shot keeps
// its moment until its event is taken. Lock held.
void MarkDue(LoopCore& c, int64_t now) {
  for (auto& [id, t] : c.timers) {
    if (now >= t.next_due) t.MarkDue(now);
  }
}

// The next thing to deliver: the oldest posted code, else the timer that has
// been pending longest (skipping those in `skip`, and those started at or
// after the id `started_before`). Lock held.
Item TakeReady(LoopCore& c, const std::set<uint64_t>* skip, uint64_t started_before = UINT64_MAX) {
  Item item;
  if (!c.posted.empty()) {
    item.kind = Item::kMessage;
    item.code = c.posted.front();
    c.posted.pop_front();
    return item;
  }
  const auto best = detail::LongestPending(
      c.timers, [&](uint64_t id) { return id >= started_before || (skip && skip->count(id)); });
  if (best != c.timers.end()) {
    best->second.pending = false;
    item.kind = Item::kTimer;
    item.timer = best->first;
    item.fire = best->second.fire;
    if (best->second.interval == 0) c.timers.erase(best);
  }
  return item;
}

// Runs without the lock. An exception from on_message leaves through Run or RunReady; one from a
// timer goes to the error handler, or is dropped when none is set.
void Deliver(LoopCore& c, const Item& item, const std::function<void(uint32_t)>& on_message) {
  if (item.kind == Item::kMessage) {
    on_message(item.code);
    return;
  }
  try {
    (*item.fire)();
  } catch (...) {
    std::function<void(std::exception_ptr)> handler;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      handler = c.on_error;
    }
    if (!handler) return;
    try {
      handler(std::current_exception());
    } catch (...) {
      // The error path itself failed; the timer still goes on.
    }
  }
}

}  // namespace

MonotonicClock* MonotonicClock::Real() {
  static RealClock clock;
  return &clock;
}

uint64_t detail::LoopCore::StartTimer(uint32_t interval_ms, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mutex);
  return Add(TimerEntry::Periodic(clock->NowNanos(), interval_ms, std::move(fire)));
}

uint64_t detail::LoopCore::StartOneShot(uint32_t delay_ms, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mutex);
  return Add(TimerEntry::OneShot(clock->NowNanos(), delay_ms, std::move(fire)));
}

// Lock held.
uint64_t detail::LoopCore::Add(TimerEntry t) {
  const uint64_t id = next_id++;
  timers.emplace(id, std::move(t));
  wake.notify_all();
  return id;
}

void detail::LoopCore::StopTimer(uint64_t id) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  timers.erase(id);
}

MessageLoop::MessageLoop(MonotonicClock* clock)
    : core_(std::make_shared<LoopCore>(clock ? clock : MonotonicClock::Real())) {}

LoopRef MessageLoop::Ref() const { return LoopRef(core_); }

// The loop waits on its own condition variable: any thread may run it.
void MessageLoop::BindThread() {}
void MessageLoop::UnbindThread() noexcept {}

void MessageLoop::Post(uint32_t code) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->posted.push_back(code);
  core_->wake.notify_all();
}

void MessageLoop::SetErrorHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->on_error = std::move(handler);
}

std::function<void(std::exception_ptr)> MessageLoop::ErrorHandler() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->on_error;
}

// The quit flag is checked before an item is taken, so what is queued at Quit stays undelivered
// unless drain passes it to RunReady.
void MessageLoop::Run(const std::function<void(uint32_t)>& on_message, bool drain) {
  RequireCurrent();
  LoopCore& c = *core_;
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(c.mutex);
      while (!c.quit) {
        int64_t now = c.clock->NowNanos();
        MarkDue(c, now);
        item = TakeReady(c, nullptr);
        if (item.kind != Item::kNone) break;
        if (c.timers.empty()) {
          c.wake.wait(lock);
          continue;
        }
        int64_t earliest = c.timers.begin()->second.next_due;
        for (const auto& [id, t] : c.timers) earliest = std::min(earliest, t.next_due);
        // MarkDue has moved every next_due past now, so the wait is positive. Whatever ends it,
        // the loop looks at everything afresh.
        c.wake.wait_for(lock, std::chrono::nanoseconds(earliest - now));
      }
    }
    if (item.kind == Item::kNone) break;
    Deliver(c, item, on_message);
  }
  if (drain) RunReady(on_message);
}

int MessageLoop::RunReady(const std::function<void(uint32_t)>& on_message) {
  RequireCurrent();
  LoopCore& c = *core_;
  std::set<uint64_t> fired;
  int delivered = 0;
  // A timer started by a handler of this round waits for the next one, as a
  // timer fires at most once per round.
  uint64_t started_before;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    started_before = c.next_id;
  }
  for (;;) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      MarkDue(c, c.clock->NowNanos());
      item = TakeReady(c, &fired, started_before);
    }
    if (item.kind == Item::kNone) return delivered;
    if (item.kind == Item::kTimer) fired.insert(item.timer);
    Deliver(c, item, on_message);
    ++delivered;
  }
}

void MessageLoop::Quit() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->quit = true;
  core_->wake.notify_all();
}

bool MessageLoop::Quitting() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->quit;
}

void MessageLoop::WaitForPost() {
  RequireCurrent();
  std::unique_lock<std::mutex> lock(core_->mutex);
  core_->wake.wait(lock, [this] { return !core_->posted.empty(); });
}

}  // namespace koravel
