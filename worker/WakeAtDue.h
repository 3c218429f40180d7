// When a section with WakeAtDue=1 ticks next besides its Interval: the one-shot
// each tick sets from the task listing it read, at the moment the earliest of
// its tasks next falls due. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "worker/TasksTable.h"

namespace koravel {

// The one-shot fires this long after the due moment: the window opens only
// once the server's time has reached it, and a server's timestamp may step
// by a clock tick (15.6 ms on some systems) or run a little ahead of ours.
inline constexpr int64_t kWakeMarginMs = 50;
// The shortest delay of a one-shot, so that a task the listing calls due soon
// but the select does not take never makes the section tick in a loop; it
// doubles while one task stays the target of such one-shots.
inline constexpr int64_t kWakeFloorMs = 1000;

struct WakePlan {
  std::optional<int64_t> delay_ms;  // from the moment of the listing; nullopt: no one-shot
  std::optional<int64_t> task;      // the task it is set for
  int64_t floor_ms = kWakeFloorMs;  // the floor for the next plan
};

// The one-shot after a tick whose listing is `listing`: the earliest next due
// time of its tasks, plus the margin, at least the floor, and none when the
// Interval's next tick, `until_interval_ms` from the listing's moment, comes
// first. A task due now is due at once when the tick did not take it up (it
// fell due after the tick's select); one the tick took up (`visited`) and left
// undone, its row held or its result refused, waits for the Interval as
// without WakeAtDue. `previous` is the plan of the tick before.
WakePlan PlanWake(const TaskListing& listing, int64_t until_interval_ms, const WakePlan& previous,
                  const std::set<int32_t>& visited = {});

}  // namespace koravel
