#include "worker/RowState.h"

#include <algorithm>
#include <climits>

#include "worker/DueRule.h"

namespace koravel {
namespace {

constexpr int64_t kFirstRetryMs = 30000;
constexpr int64_t kLongestRetryMs = 1800000;

int64_t DayStart(int64_t ms) { return ms - ((ms % kDayMs) + kDayMs) % kDayMs; }

}  // namespace

int64_t RetryDelayMs(int64_t attempt) {
  int64_t delay = kFirstRetryMs;
  for (int64_t k = 1; k < attempt && delay < kLongestRetryMs; ++k) delay *= 2;
  return std::min(delay, kLongestRetryMs);
}

RowState RowState::Scheduled(const Schedule& schedule, int64_t now, std::optional<int64_t> last,
                             const RowRules& rules) {
  return RowState(Kind::kScheduled, &schedule, 0, false, now, last, rules);
}

RowState RowState::Daily(int64_t time_of_day_ms, bool due_now, int64_t now, std::optional<int64_t> last) {
  return RowState(Kind::kDaily, nullptr, time_of_day_ms, due_now, now, last, {});
}

RowState RowState::JudgedDaily(int64_t time_of_day_ms, int64_t now, std::optional<int64_t> last,
                               const RowRules& rules) {
  return RowState(Kind::kJudgedDaily, nullptr, time_of_day_ms, false, now, last, rules);
}

// The default window lasts 72 minutes and not past its day's end, as the due
// select has it; a deadline lasts as long as it says, never into the next
// occurrence's day.
RowState::Window RowState::DailyWindow(int64_t occurrence, bool with_deadline) const {
  if (with_deadline && rules_.deadline_ms) return {occurrence, occurrence + std::min(*rules_.deadline_ms, kDayMs - 1)};
  return {occurrence, std::min(occurrence + kWindowMs, DayStart(occurrence) + kDayMs - 1)};
}

std::optional<RowState::Window> RowState::Current() const {
  if (kind_ == Kind::kScheduled) {
    const std::optional<int64_t> o = schedule_->Previous(now_);
    if (!o) return std::nullopt;
    const std::optional<int64_t> next = schedule_->Next(*o);
    const int64_t period = next ? *next - *o : INT64_MAX;
    const int64_t length = last_ && rules_.deadline_ms ? *rules_.deadline_ms : kWindowMs;
    return Window{*o, *o + std::min(length, period) - 1};
  }
  const int64_t today = DayStart(now_) + time_of_day_ms_;
  return DailyWindow(today <= now_ ? today : today - kDayMs, last_.has_value());
}

std::optional<RowState::Run> RowState::Due() const {
  if (kind_ == Kind::kDaily) return std::nullopt;
  const std::optional<Window> w = Current();
  if (!w || now_ > w->end) return std::nullopt;
  if (!last_ || *last_ < w->occurrence) {
    if (kind_ == Kind::kJudgedDaily && last_ && *last_ + kRerunGuardMs > now_) return std::nullopt;
    // A row that never ran is due only in today's window.
    if (kind_ == Kind::kJudgedDaily && !last_ && DayStart(w->occurrence) != DayStart(now_)) return std::nullopt;
    int64_t default_end = w->end;
    if (kind_ == Kind::kJudgedDaily) default_end = DailyWindow(w->occurrence, false).end;
    if (kind_ == Kind::kScheduled) default_end = std::min(w->end, w->occurrence + kWindowMs - 1);
    return Run{w->occurrence, 1, now_ > default_end ? now_ - w->occurrence : 0};
  }
  const std::optional<int64_t> attempt = NextAttempt();
  if (!attempt || now_ < *attempt) return std::nullopt;
  return Run{w->occurrence, *rules_.attempt + 1, 0};
}

bool RowState::DueNow() const { return kind_ == Kind::kDaily ? due_now_ : Due().has_value(); }

std::optional<int64_t> RowState::NextAttempt() const {
  if (kind_ == Kind::kDaily || !last_ || !rules_.attempt || *rules_.attempt > rules_.retries) return std::nullopt;
  const std::optional<Window> w = Current();
  if (!w || *last_ < w->occurrence) return std::nullopt;
  const int64_t at = *last_ + RetryDelayMs(*rules_.attempt);
  if (at > w->end) return std::nullopt;
  return at;
}

std::optional<int64_t> RowState::NextDue() const {
  if (DueNow()) return now_;
  std::optional<int64_t> next = NextAttempt();
  const auto earliest = [&next](std::optional<int64_t> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (kind_ == Kind::kScheduled) {
    earliest(koravel::NextDue(*schedule_, now_, last_));
    return next;
  }
  const int64_t midnight = DayStart(now_);
  const int64_t last = last_ ? *last_ - midnight : 0;
  if (kind_ == Kind::kDaily) {
    // The daily rule counts from today's 00:00; the moment after now, as the
    // select has just said it is not due now.
    const int64_t at = NextDueMs(now_ - midnight + 1, time_of_day_ms_, last_ ? &last : nullptr);
    if (at >= 0) earliest(midnight + at);
    return next;
  }
  for (int64_t day = midnight - kDayMs; day <= midnight + 366 * kDayMs; day += kDayMs) {
    const int64_t start = day + time_of_day_ms_;
    if (last_ && *last_ >= start) continue;
    const int64_t m = std::max({now_, start, last_ ? *last_ + kRerunGuardMs : INT64_MIN});
    if (m <= DailyWindow(start, last_.has_value()).end) {
      earliest(m);
      break;
    }
  }
  return next;
}

std::optional<MissedOccurrence> RowState::Missed() const {
  if (!last_) return std::nullopt;
  if (kind_ == Kind::kScheduled) {
    if (!rules_.deadline_ms) return LastMissed(*schedule_, now_, last_);
    // The latest occurrence whose own window (its deadline, up to the next) has ended.
    for (std::optional<int64_t> o = schedule_->Previous(now_); o; o = schedule_->Previous(*o - 1)) {
      const std::optional<int64_t> next = schedule_->Next(*o);
      const int64_t end = *o + std::min(*rules_.deadline_ms, next ? *next - *o : INT64_MAX);
      if (end > now_) continue;
      if (*last_ >= *o) return std::nullopt;
      return MissedOccurrence{*o, end};
    }
    return std::nullopt;
  }
  const int64_t today = DayStart(now_) + time_of_day_ms_;
  for (const int64_t start : {today, today - kDayMs}) {
    const Window w = DailyWindow(start, true);
    if (w.end >= now_) continue;
    if (*last_ >= start || *last_ + kRerunGuardMs > w.end) return std::nullopt;
    return MissedOccurrence{start, w.end + 1};
  }
  return std::nullopt;
}

}  // namespace koravel
