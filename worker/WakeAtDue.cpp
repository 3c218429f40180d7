#include "worker/WakeAtDue.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace koravel {
namespace {

// A floor that has doubled this far is longer than any Interval worth a one-shot.
constexpr int64_t kWakeFloorLimitMs = 3600000;

// When a listed task wants its tick, on the server's clock: its next due
// time, or now for one due now that the tick did not take up; nullopt for
// one it took up and left undone, and for one never due.
std::optional<int64_t> Wanted(const TaskListing& listing, const TaskListing::Task& t, const std::set<int32_t>& visited) {
  if (!t.id) return std::nullopt;
  if (!t.due_now) return t.next_due;
  const bool left = *t.id >= INT32_MIN && *t.id <= INT32_MAX && visited.count(static_cast<int32_t>(*t.id)) > 0;
  if (left) return std::nullopt;
  return listing.now;
}

// A wait, or the look that comes first: half of a wait longer than `look_ms`,
// never less than `look_ms`.
int64_t Looked(int64_t wait, int64_t look_ms) { return wait <= look_ms ? wait : std::max(look_ms, wait / 2); }

}  // namespace

WakePlan PlanWake(const TaskListing& listing, int64_t listed_at, int64_t until_interval_ms, const WakePlan& previous,
                  const std::set<int32_t>& visited, int64_t look_ms) {
  WakePlan plan;
  plan.listed = true;
  const TaskListing::Task* earliest = nullptr;
  int64_t earliest_due = 0;
  for (const TaskListing::Task& t : listing.tasks) {
    const std::optional<int64_t> due = Wanted(listing, t, visited);
    if (!due) continue;
    plan.due_at.push_back(listed_at + (*due - listing.now));
    if (!earliest || *due < earliest_due) {
      earliest = &t;
      earliest_due = *due;
    }
  }
  std::sort(plan.due_at.begin(), plan.due_at.end());
  plan.due_at.erase(std::unique(plan.due_at.begin(), plan.due_at.end()), plan.due_at.end());
  if (!earliest) return plan;
  plan.task = earliest->id;
  const int64_t wanted = std::max<int64_t>(earliest_due - listing.now, 0);
  int64_t delay = wanted;
  if (wanted < kWakeFloorMs) {
    plan.short_ms = wanted;
    // The one-shot before waited the difference for this task and the tick
    // still did not take it: the listing and the select disagree on it.
    if (previous.task == plan.task && previous.short_ms && wanted >= *previous.short_ms) {
      delay = std::max(wanted, previous.floor_ms);
      plan.floor_ms = std::min(previous.floor_ms * 2, kWakeFloorLimitMs);
    }
  }
  if (delay >= until_interval_ms) return plan;
  plan.delay_ms = delay > wanted ? delay : Looked(delay, look_ms);
  return plan;
}

WakePlan PlanRetry(const WakePlan& previous, int64_t now, int64_t until_interval_ms, int64_t look_ms) {
  WakePlan plan = previous;
  plan.delay_ms.reset();
  const auto next = std::upper_bound(plan.due_at.begin(), plan.due_at.end(), now);
  // The moment whose tick is owed: the last due moment that has come, or the
  // first failure while no listing was ever read.
  std::optional<int64_t> owed;
  if (next != plan.due_at.begin()) {
    owed = *std::prev(next);
  } else if (!plan.listed) {
    owed = plan.failing_since = plan.failing_since.value_or(now);
  }
  std::optional<int64_t> delay;
  if (owed) delay = now - *owed;
  if (next != plan.due_at.end()) delay = std::min(delay.value_or(INT64_MAX), Looked(*next - now, look_ms));
  if (!delay) return plan;
  const int64_t d = std::max(*delay, kWakeRetryMs);
  if (d < until_interval_ms) plan.delay_ms = d;
  return plan;
}

}  // namespace koravel
