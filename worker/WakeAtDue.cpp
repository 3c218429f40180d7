#include "worker/WakeAtDue.h"

#include <algorithm>
#include <climits>
#include <optional>

namespace koravel {
namespace {

// A floor that has doubled this far is longer than any Interval worth a one-shot.
constexpr int64_t kWakeFloorLimitMs = 3600000;

}  // namespace

WakePlan PlanWake(const TaskListing& listing, int64_t until_interval_ms, const WakePlan& previous,
                  const std::set<int32_t>& visited) {
  const TaskListing::Task* earliest = nullptr;
  int64_t earliest_due = 0;
  for (const TaskListing::Task& t : listing.tasks) {
    if (!t.id) continue;
    std::optional<int64_t> due = t.next_due;
    if (t.due_now) {
      const bool left = *t.id >= INT32_MIN && *t.id <= INT32_MAX && visited.count(static_cast<int32_t>(*t.id)) > 0;
      due = left ? std::nullopt : std::optional<int64_t>(listing.now);
    }
    if (!due) continue;
    if (!earliest || *due < earliest_due) {
      earliest = &t;
      earliest_due = *due;
    }
  }
  WakePlan plan;
  if (!earliest) return plan;
  plan.task = earliest->id;
  const int64_t wanted = earliest_due - listing.now + kWakeMarginMs;
  // A second one-shot in a row for the same task within the floor: the last
  // one found it not due, so the listing and the select disagree on it.
  const int64_t floor = previous.task == plan.task ? previous.floor_ms : kWakeFloorMs;
  if (wanted < floor) plan.floor_ms = std::min(floor * 2, kWakeFloorLimitMs);
  const int64_t delay = std::max(wanted, floor);
  if (delay < until_interval_ms) plan.delay_ms = delay;
  return plan;
}

}  // namespace koravel
