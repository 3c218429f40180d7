#include "worker/RowState.h"

#include <algorithm>

#include "worker/DueRule.h"

namespace koravel {

RowState RowState::Scheduled(const Schedule& schedule, int64_t now, std::optional<int64_t> last) {
  return RowState(&schedule, 0, false, now, last);
}

RowState RowState::Daily(int64_t time_of_day_ms, bool due_now, int64_t now, std::optional<int64_t> last) {
  return RowState(nullptr, time_of_day_ms, due_now, now, last);
}

std::optional<int64_t> RowState::DueOccurrence() const {
  if (!schedule_) return std::nullopt;
  return koravel::DueOccurrence(*schedule_, now_, last_);
}

bool RowState::DueNow() const { return schedule_ ? DueOccurrence().has_value() : due_now_; }

std::optional<int64_t> RowState::NextDue() const {
  if (schedule_) return koravel::NextDue(*schedule_, now_, last_);
  if (due_now_) return now_;
  // The daily rule counts from today's 00:00; the moment after now, as the
  // select has just said it is not due now.
  const int64_t midnight = now_ - ((now_ % kDayMs) + kDayMs) % kDayMs;
  const int64_t last = last_ ? *last_ - midnight : 0;
  const int64_t next = NextDueMs(now_ - midnight + 1, time_of_day_ms_, last_ ? &last : nullptr);
  if (next < 0) return std::nullopt;
  return midnight + next;
}

std::optional<MissedOccurrence> RowState::Missed() const {
  if (schedule_) return LastMissed(*schedule_, now_, last_);
  if (!last_) return std::nullopt;
  const auto midnight_of = [](int64_t t) { return t - ((t % kDayMs) + kDayMs) % kDayMs; };
  const auto end_of = [&](int64_t start) { return std::min(start + kWindowMs, midnight_of(start) + kDayMs); };
  int64_t start = midnight_of(now_) + time_of_day_ms_;
  if (end_of(start) > now_) start -= kDayMs;
  const int64_t end = end_of(start);
  if (*last_ >= start || *last_ + kRerunGuardMs > end) return std::nullopt;
  return MissedOccurrence{start, end};
}

}  // namespace koravel
