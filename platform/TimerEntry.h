// A timer of a loop that keeps its own (the portable loop on Linux, the
// loops of a LoopPool): its period, its next moment, whether an event of it
// waits to be delivered. A period that passes while one waits adds none, so
// a slow handler never sees its periods made up. The loop's lock guards it;
// the thread holding that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace koravel::detail {

struct TimerEntry {
  int64_t interval = 0;  // ns; 0 for a one-shot
  int64_t armed_at = 0;
  int64_t next_due = 0;
  bool pending = false;
  int64_t pending_since = 0;
  // Shared so that a handler that stops its own timer keeps running safely.
  std::shared_ptr<const std::function<void()>> fire;

  // A timer armed at `now` (ns) that comes every `interval_ms`.
  static TimerEntry Periodic(int64_t now, uint32_t interval_ms, std::function<void()> fire) {
    TimerEntry t;
    t.interval = static_cast<int64_t>(interval_ms) * 1000000;
    t.armed_at = now;
    t.next_due = now + t.interval;
    t.fire = std::make_shared<const std::function<void()>>(std::move(fire));
    return t;
  }

  // A timer armed at `now` that comes once, `delay_ms` later.
  static TimerEntry OneShot(int64_t now, uint32_t delay_ms, std::function<void()> fire) {
    TimerEntry t;
    t.armed_at = now;
    t.next_due = now + static_cast<int64_t>(delay_ms) * 1000000;
    t.fire = std::make_shared<const std::function<void()>>(std::move(fire));
    return t;
  }

  // Its moment has come at `now`: an event waits (since its moment, when none
  // did), and a periodic timer moves to the next multiple of its interval
  // after `now`; a one-shot keeps its moment until its event is taken.
  void MarkDue(int64_t now) {
    if (!pending) {
      pending = true;
      pending_since = next_due;
    }
    if (interval > 0) next_due = armed_at + ((now - armed_at) / interval + 1) * interval;
  }
};

// Of `timers` (id to TimerEntry), the one whose event has waited longest,
// passing over those `skip(id)` names; end() when none waits.
template <typename Map, typename Skip>
typename Map::iterator LongestPending(Map& timers, Skip skip) {
  auto best = timers.end();
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (!it->second.pending || skip(it->first)) continue;
    if (best == timers.end() || it->second.pending_since < best->second.pending_since) best = it;
  }
  return best;
}

}  // namespace koravel::detail
