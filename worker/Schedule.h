// Crontab schedules of the TSK_SCHEDULE column, on the server's civil clock,
// to the second.
// Times are "civil milliseconds": milliseconds from 1970-01-01 00:00 of the
// server's local wall clock, as its TIMESTAMP values read, with no time zone
// (so a summer-time jump is just a gap or a repeat of wall-clock times). Any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace koravel {

// An expression that does not parse: where (0-based byte offset into the text)
// and why, in words for an administrator; what() is "position N: reason".
class EScheduleError : public std::runtime_error {
 public:
  EScheduleError(std::size_t position, std::string reason);
  std::size_t Position() const;
  const std::string& Reason() const;

 private:
  std::size_t position_;
  std::string reason_;
};

class Schedule {
 public:
  // Parses five fields (minute hour day-of-month month day-of-week), six
  // whose first is the second (second minute hour ..., as Quartz and Spring
  // write them; five fields mean second 0), or a macro (@hourly, @daily,
  // @weekly, @monthly, ...); raises EScheduleError.
  static Schedule Parse(std::string_view text);
  // The latest occurrence at or before `t`; nullopt when none within the
  // search bound (an expression such as "0 0 30 2 *" never occurs).
  std::optional<int64_t> Previous(int64_t t) const;
  // The first occurrence strictly after `t`; nullopt likewise.
  std::optional<int64_t> Next(int64_t t) const;
  // True when the second, minute or hour field starts with `*` (as `*` and
  // `*/n` do): cron's "wildcard" jobs, which keep the real-time rhythm across
  // a summer-time change, where the others run at fixed times of day.
  bool Wildcard() const;
  // True when it occurs at a second other than 0 of a minute: a six-field
  // schedule to the second ("*/10 * * * * *").
  bool ToTheSecond() const { return seconds_ != 1; }

 private:
  Schedule() = default;
  bool DayMatches(int day, int month_length, int weekday) const;
  // The first allowed second of a matching day at or after second `from`
  // (0-86399), and the last at or before `upto`.
  std::optional<int> FirstSecondFrom(int from) const;
  std::optional<int> LastSecondUpTo(int upto) const;

  // One bit per allowed value: second and minute 0-59, hour 0-23, day of
  // month 1-31, month 1-12, day of week 0-6 (Sunday 0).
  uint64_t seconds_ = 0;
  uint64_t minutes_ = 0;
  uint32_t hours_ = 0;
  uint32_t days_ = 0;
  uint16_t months_ = 0;
  uint8_t weekdays_ = 0;
  // `$` or `L` in the day-of-month field: the month's last day, whatever its number.
  bool last_day_ = false;
  // A field that starts with `*` leaves the day to the other one (crontab(5)'s
  // rule: when both are restricted, a day matches when either does).
  bool days_star_ = false;
  bool weekdays_star_ = false;
  // False when no day can ever match ("0 0 30 2 *"): nothing to search.
  bool possible_ = true;
  bool wildcard_ = false;
};

// The due rule of a scheduled row at `now`: O = Previous(now); the row is due
// when now < O + min(72 minutes, Next(O) - O) and `last` (TSK_LASTTIME as civil
// ms; nullopt when never run) is nullopt or < O. Returns O when due.
std::optional<int64_t> DueOccurrence(const Schedule& s, int64_t now, std::optional<int64_t> last);

// The first moment at or after `now` at which the row becomes due by that rule
// (the next occurrence not yet run, or now when due now); nullopt when none
// within the search bound. For -check, -status and WakeAtDue.
std::optional<int64_t> NextDue(const Schedule& s, int64_t now, std::optional<int64_t> last);

// The most recent occurrence whose window (as above) has ended at or before
// `now` without a run (`last` nullopt or < that occurrence): for the missed-
// window line; with its window's end. nullopt when none, or when never run
// (a task that never ran is never missed, as for daily rows).
struct MissedOccurrence { int64_t start; int64_t end; };
std::optional<MissedOccurrence> LastMissed(const Schedule& s, int64_t now, std::optional<int64_t> last);

}  // namespace koravel
