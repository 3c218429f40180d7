#include "worker/WakeAtDue.h"

#include <algorithm>

namespace koravel {
namespace {

// A floor that has doubled this far is longer than any Interval worth a one-shot.
constexpr int64_t kWakeFloorLimitMs = 3600000;

}  // namespace

WakePlan PlanWake(const TaskListing& listing, int64_t until_interval_ms, const WakePlan& previous) {
  const TaskListing::Task* earliest = nullptr;
  for (const TaskListing::Task& t : listing.tasks) {
    if (t.due_now || t.next_due_ms < 0 || !t.id) continue;
    if (!earliest || t.next_due_ms < earliest->next_due_ms) earliest = &t;
  }
  WakePlan plan;
  if (!earliest) return plan;
  plan.task = earliest->id;
  const int64_t wanted = earliest->next_due_ms - listing.now_ms + kWakeMarginMs;
  // A second one-shot in a row for the same task within the floor: the last
  // one found it not due, so the listing and the select disagree on it.
  const int64_t floor = previous.task == plan.task ? previous.floor_ms : kWakeFloorMs;
  if (wanted < floor) plan.floor_ms = std::min(floor * 2, kWakeFloorLimitMs);
  const int64_t delay = std::max(wanted, floor);
  if (delay < until_interval_ms) plan.delay_ms = delay;
  return plan;
}

}  // namespace koravel
