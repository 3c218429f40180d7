/*
 * Judges one task row at one fixed moment from its last run, rules and zones. The constructor puts
 * `now` and the last run on one time line, UTC instants for a row with zones and the server's
 * civil time otherwise, so that the rest compares plain numbers. Current() picks the window that
 * counts, DueHere() and AttemptHere() decide from it, and moments found on the line pass through
 * Shown() on their way out. A row built by Daily() keeps the select's verdict on whether it is
 * due. Nothing changes after construction, so the questions may come in any order.
 */
#include "worker/RowState.h"

#include <algorithm>
#include <climits>

#include "platform/Calendar.h"
#include "worker/DueRule.h"
#include "worker/ZonedDue.h"

namespace koravel {
namespace {

constexpr int64_t kFirstRetryMs = 30000;
constexpr int64_t kLongestRetryMs = 1800000;

using calendar::FloorDiv;

// The instant of the last run: of a time the server's clock showed twice,
// the later pass unless that lies after now.
int64_t LastInstant(const RowZones& zones, int64_t civil, int64_t now) {
  const TimeZone::Local l = zones.server.FromLocal(civil);
  return l.kind == TimeZone::Local::Kind::kRepeated && l.second <= now ? l.second : l.first;
}

}  // namespace

int64_t RetryDelayMs(int64_t attempt) {
  int64_t delay = kFirstRetryMs;
  // Stopping at the cap keeps a large attempt number from overflowing the doubling. Attempt 1
  // waits 30 s and attempt 6 waits 960 s; attempt 7 would wait 1920 s and gets 1800 s.
  for (int64_t k = 1; k < attempt && delay < kLongestRetryMs; ++k) delay *= 2;
  return std::min(delay, kLongestRetryMs);
}

RowState::RowState(Kind kind, const Schedule* schedule, int64_t time_of_day_ms, bool due_now, int64_t now,
                   std::optional<int64_t> last, const RowRules& rules, const std::optional<RowZones>& zones)
    : kind_(kind), schedule_(schedule), time_of_day_ms_(time_of_day_ms), due_now_(due_now), civil_now_(now),
      now_(zones ? zones->Instant(now) : now), last_(last), rules_(rules), zones_(zones) {
  // now_ must already be an instant here, because LastInstant compares the second pass of a
  // repeated time with it.
  if (zones_ && last_) last_ = LastInstant(*zones_, *last_, now_);
}

RowState RowState::Scheduled(const Schedule& schedule, int64_t now, std::optional<int64_t> last,
                             const RowRules& rules, const std::optional<RowZones>& zones) {
  return RowState(Kind::kScheduled, &schedule, 0, false, now, last, rules, zones);
}

RowState RowState::Daily(int64_t time_of_day_ms, bool due_now, int64_t now, std::optional<int64_t> last) {
  return RowState(Kind::kDaily, nullptr, time_of_day_ms, due_now, now, last, {}, std::nullopt);
}

RowState RowState::JudgedDaily(int64_t time_of_day_ms, int64_t now, std::optional<int64_t> last,
                               const RowRules& rules, const std::optional<RowZones>& zones) {
  return RowState(Kind::kJudgedDaily, nullptr, time_of_day_ms, false, now, last, rules, zones);
}

std::optional<int64_t> RowState::Previous(int64_t t) const {
  return zones_ ? ZonedPrevious(*schedule_, zones_->row, t) : schedule_->Previous(t);
}

std::optional<int64_t> RowState::Next(int64_t t) const {
  return zones_ ? ZonedNext(*schedule_, zones_->row, t) : schedule_->Next(t);
}

int64_t RowState::Day(int64_t t) const { return zones_ ? ZonedCurrentDay(zones_->row, t) : FloorDiv(t, kDayMs); }

// The default window lasts 72 minutes and not past its day's end (in a zone:
// where its clock first shows the next day), as the due select has it; a
// deadline lasts as long as it says, never into the next occurrence's day.
RowState::Window RowState::DailyWindow(int64_t day, bool with_deadline) const {
  const auto reached = [this](int64_t local) { return zones_ ? zones_->row.FromLocal(local).first : local; };
  const int64_t start = reached(day * kDayMs + time_of_day_ms_);
  if (with_deadline && rules_.deadline_ms) return {start, start + std::min(*rules_.deadline_ms, kDayMs - 1), day};
  // Ends belong to the window, hence the - 1 on the next day's start. A row at 23:30 would reach
  // 00:42 with its 72 minutes, so its window ends at 23:59:59.999 instead.
  return {start, std::min(start + kWindowMs, reached((day + 1) * kDayMs) - 1), day};
}

std::optional<RowState::Window> RowState::Current() const {
  if (kind_ == Kind::kScheduled) {
    const std::optional<int64_t> o = Previous(now_);
    if (!o) return std::nullopt;
    const std::optional<int64_t> next = Next(*o);
    // Without a next occurrence the length alone decides. An hourly schedule has a period of 60
    // minutes, less than the default 72, so its window ends one millisecond before the next
    // occurrence.
    const int64_t period = next ? *next - *o : INT64_MAX;
    const int64_t length = last_ && rules_.deadline_ms ? *rules_.deadline_ms : kWindowMs;
    return Window{*o, *o + std::min(length, period) - 1};
  }
  const int64_t today = Day(now_);
  const Window w = DailyWindow(today, last_.has_value());
  // Before today's time of day, yesterday's window may still be open: a row at 23:00 that ran
  // before and has a deadline of 3 hours is judged at 01:00 against the window that ends at 02:00.
  return w.occurrence <= now_ ? w : DailyWindow(today - 1, last_.has_value());
}

std::optional<RowState::Run> RowState::DueHere() const {
  if (kind_ == Kind::kDaily) return std::nullopt;
  const std::optional<Window> w = Current();
  if (!w || now_ > w->end) return std::nullopt;
  if (!last_ || *last_ < w->occurrence) {
    // A last run that lies before this window but close to now still holds the row back until
    // kRerunGuardMs have passed.
    if (kind_ == Kind::kJudgedDaily && last_ && *last_ + kRerunGuardMs > now_) return std::nullopt;
    // A row that never ran is due only in today's window.
    if (kind_ == Kind::kJudgedDaily && !last_ && w->day != Day(now_)) return std::nullopt;
    // The end without a deadline tells a catch-up from a run in time. For a daily 02:00 schedule
    // with a deadline of 6 hours, 05:00 is past 03:11:59.999, so late_ms is 10800000.
    int64_t default_end = w->end;
    if (kind_ == Kind::kJudgedDaily) default_end = DailyWindow(w->day, false).end;
    if (kind_ == Kind::kScheduled) default_end = std::min(w->end, w->occurrence + kWindowMs - 1);
    return Run{w->occurrence, 1, now_ > default_end ? now_ - w->occurrence : 0};
  }
  // This occurrence has had its run, so what can be due is a retry. AttemptHere() gives a moment
  // only when rules_.attempt is set, which the return below relies on.
  const std::optional<int64_t> attempt = AttemptHere();
  if (!attempt || now_ < *attempt) return std::nullopt;
  return Run{w->occurrence, *rules_.attempt + 1, 0};
}

std::optional<RowState::Run> RowState::Due() const {
  std::optional<Run> run = DueHere();
  if (run) run->occurrence = Shown(run->occurrence);
  return run;
}

bool RowState::DueNow() const { return kind_ == Kind::kDaily ? due_now_ : DueHere().has_value(); }

std::optional<int64_t> RowState::AttemptHere() const {
  // With TSK_RETRIES at 2, recorded attempts 1 and 2 are followed by another and attempt 3 is not.
  if (kind_ == Kind::kDaily || !last_ || !rules_.attempt || *rules_.attempt > rules_.retries) return std::nullopt;
  const std::optional<Window> w = Current();
  // Once a newer occurrence has come, the retry of the older one is dropped; the new one starts at
  // attempt 1.
  if (!w || *last_ < w->occurrence) return std::nullopt;
  const int64_t at = *last_ + RetryDelayMs(*rules_.attempt);
  if (at > w->end) return std::nullopt;
  return at;
}

std::optional<int64_t> RowState::NextAttempt() const {
  const std::optional<int64_t> at = AttemptHere();
  return at ? std::optional<int64_t>(Shown(*at)) : std::nullopt;
}

std::optional<int64_t> RowState::NextDue() const {
  // The moment as the caller gave it, not now_ turned back, which can differ for a civil time the
  // server's clock skips.
  if (DueNow()) return civil_now_;
  std::optional<int64_t> next = AttemptHere();
  const auto earliest = [&next](std::optional<int64_t> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (kind_ == Kind::kScheduled) {
    earliest(zones_ ? ZonedNextDue(*schedule_, zones_->row, now_, last_) : koravel::NextDue(*schedule_, now_, last_));
  } else if (kind_ == Kind::kDaily) {
    // The daily rule counts from today's 00:00; the moment after now, as the
    // select has just said it is not due now.
    const int64_t midnight = FloorDiv(now_, kDayMs) * kDayMs;
    // Counted from today's midnight like the other arguments, so a run yesterday at 22:00 is
    // -7200000.
    const int64_t last = last_ ? *last_ - midnight : 0;
    const int64_t at = NextDueMs(now_ - midnight + 1, time_of_day_ms_, last_ ? &last : nullptr);
    if (at >= 0) earliest(midnight + at);
  } else {
    const int64_t today = Day(now_);
    // Starts at yesterday because a deadline can carry that day's window past midnight.
    for (int64_t day = today - 1; day <= today + 366; ++day) {
      const Window w = DailyWindow(day, last_.has_value());
      if (last_ && *last_ >= w.occurrence) continue;
      // The row is due once the window is open and the re-run guard has run out; INT64_MIN takes
      // the guard out for a row that never ran. When this falls after the window's end, the next
      // day is tried.
      const int64_t m = std::max({now_, w.occurrence, last_ ? *last_ + kRerunGuardMs : INT64_MIN});
      if (m <= w.end) {
        earliest(m);
        break;
      }
    }
  }
  return next ? std::optional<int64_t>(Shown(*next)) : std::nullopt;
}

std::optional<MissedOccurrence> RowState::Missed() const {
  if (!last_) return std::nullopt;
  std::optional<MissedOccurrence> miss;
  if (kind_ == Kind::kScheduled && !rules_.deadline_ms) {
    miss = zones_ ? ZonedLastMissed(*schedule_, zones_->row, now_, last_) : LastMissed(*schedule_, now_, last_);
  } else if (kind_ == Kind::kScheduled) {
    // The latest occurrence whose own window (its deadline, up to the next) has ended.
    for (std::optional<int64_t> o = Previous(now_); o; o = Previous(*o - 1)) {
      const std::optional<int64_t> next = Next(*o);
      // This end is exclusive, unlike Window's: the window is over as soon as now_ equals it.
      const int64_t end = *o + std::min(*rules_.deadline_ms, next ? *next - *o : INT64_MAX);
      if (end > now_) continue;
      if (*last_ < *o) miss = MissedOccurrence{*o, end};
      break;
    }
  } else {
    const int64_t today = Day(now_);
    for (const int64_t day : {today, today - 1}) {
      const Window w = DailyWindow(day, true);
      if (w.end >= now_) continue;
      // A last run so late that the guard covered the rest of the window makes no miss. The + 1
      // turns the inclusive end into the exclusive one that the scheduled branches return.
      if (*last_ < w.occurrence && *last_ + kRerunGuardMs <= w.end) miss = MissedOccurrence{w.occurrence, w.end + 1};
      break;
    }
  }
  if (miss) *miss = {Shown(miss->start), Shown(miss->end)};
  return miss;
}

}  // namespace koravel
