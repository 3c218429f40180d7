// When a section with WakeAtDue=1 ticks next besides its Interval: the one-shot
// each tick sets from the task listing it read, at the moment the earliest of
// its tasks next falls due, and the one a tick that read no listing (its
// connect failed, or the tick failed before the listing) sets from the last
// listing read. Moments are on this machine's monotonic clock, in milliseconds
// from any fixed origin; the listing's times are on the server's. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "worker/TasksTable.h"

namespace koravel {

// The shortest delay of a one-shot for a task the last one found not yet due
// although it had waited the difference, so that a task the listing calls due
// (or due within a moment) but the select does not take never makes the
// section tick in a loop; it doubles while one task stays the target of such
// one-shots.
inline constexpr int64_t kWakeFloorMs = 1000;
// A wait longer than this is cut in half: the tick at its middle (a look)
// reads the server's clock again, so that a step of that clock moves the wake
// (a step forward would otherwise make the task as late as the step). Halving
// costs a wait of an hour six looks where looking every minute would cost sixty.
inline constexpr int64_t kWakeLookMs = 60000;
// The shortest delay after a tick that read no listing: a section whose
// database cannot be reached tries at most once a second.
inline constexpr int64_t kWakeRetryMs = 1000;

struct WakePlan {
  std::optional<int64_t> delay_ms;  // from the moment planned at; nullopt: no one-shot
  std::optional<int64_t> task;      // the task it is set for
  // The wait planned when the task was due within the floor; nullopt otherwise.
  std::optional<int64_t> short_ms;
  int64_t floor_ms = kWakeFloorMs;  // the floor, should the next plan be such a wait again
  // The due moments of the last listing, earliest first, each once: what a
  // tick that reads no listing plans from.
  std::vector<int64_t> due_at;
  bool listed = false;                   // a listing was read
  std::optional<int64_t> failing_since;  // the first failed tick while none was
};

// The one-shot after a tick whose listing is `listing`, its server time `now`
// read at the monotonic moment `listed_at`: at the earliest next due time of
// its tasks, the server's time turned into this machine's; a wait longer than
// `look_ms` is cut to half of it, but not below `look_ms` (a look), unless
// floored; none when the Interval's next tick,
// `until_interval_ms` from `listed_at`, comes first. A task due now is due at
// once when the tick did not take it up (it fell due after the tick's
// select); one the tick took up (`visited`) and left undone, its row held or
// its result refused, waits for the Interval as without WakeAtDue. A task due
// within the floor gets the difference, and the floor only when the plan
// before was such a wait for it and the difference has not shrunk since.
// `previous` is the plan of the tick before.
WakePlan PlanWake(const TaskListing& listing, int64_t listed_at, int64_t until_interval_ms, const WakePlan& previous,
                  const std::set<int32_t>& visited = {}, int64_t look_ms = kWakeLookMs);

// The one-shot after a tick at the monotonic moment `now` that read no
// listing, from the plan of the tick before: when a due moment of the last
// listing has come (or none was ever read), a retry, its delay the time since
// that moment (or since the first such failure), so that it grows, and never
// later than the listing's next due moment; otherwise the wake the last
// listing set, a long wait cut as PlanWake cuts it. Never sooner than kWakeRetryMs; none
// when the Interval's next tick, `until_interval_ms` from `now`, comes first.
WakePlan PlanRetry(const WakePlan& previous, int64_t now, int64_t until_interval_ms, int64_t look_ms = kWakeLookMs);

}  // namespace koravel
