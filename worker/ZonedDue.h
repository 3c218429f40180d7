// The due rule of a row read in a time zone (TSK_ZONE): its TSK_SCHEDULE or
// its TSK_TIME is read on that zone's clock, while `now`, `last` and every
// result are UTC instants in milliseconds (from 1970-01-01 00:00 UTC). The
// rows without a zone keep the civil-clock functions of Schedule.h and
// DueRule.h; with TimeZone::Utc() these give exactly their results.
//
// Summer time is cron's rule, as cronie and Vixie cron state it:
// - A fixed-time schedule (Schedule::Wildcard() false: "0 9 * * *", "30 2 * * *")
//   occurs when the zone's clock first reaches each of its local times: a
//   time that a change skips occurs once, at the jump (02:30 of the night the
//   clock goes from 02:00 to 03:00 occurs at 03:00); a time that a change
//   repeats occurs once, in its first pass.
// - A wildcard schedule ("*/15 * * * *", "0 * * * *", "*/10 * * * * *") keeps
//   its rhythm in real time: it occurs at every instant whose local time it
//   names, through both passes of a repeated hour, and not at all in a
//   skipped one (no backlog).
// - Windows, deadlines and the re-run guard count real time.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/TimeZone.h"
#include "worker/DueRule.h"
#include "worker/Schedule.h"

namespace koravel {

// The latest occurrence of `s` in `zone` at or before `t`, and the first
// strictly after it, by the rule above; nullopt when none within the
// schedule's search bound.
std::optional<int64_t> ZonedPrevious(const Schedule& s, const TimeZone& zone, int64_t t);
std::optional<int64_t> ZonedNext(const Schedule& s, const TimeZone& zone, int64_t t);

// As DueOccurrence: O = ZonedPrevious(now); due while now < O + min(deadline,
// ZonedNext(O) - O) and `last` is nullopt or < O. `deadline_ms` is how long
// after its occurrence a run may still start (the default: 72 minutes). Returns O.
std::optional<int64_t> ZonedDueOccurrence(const Schedule& s, const TimeZone& zone, int64_t now,
                                          std::optional<int64_t> last, int64_t deadline_ms = kWindowMs);

// As NextDue: the first moment at or after `now` at which the row is due by
// that rule; nullopt when none within the search bound.
std::optional<int64_t> ZonedNextDue(const Schedule& s, const TimeZone& zone, int64_t now,
                                    std::optional<int64_t> last, int64_t deadline_ms = kWindowMs);

// As LastMissed: the most recent occurrence whose window has ended at or
// before `now` without a run, with its window's end; nullopt when none or
// never run.
std::optional<MissedOccurrence> ZonedLastMissed(const Schedule& s, const TimeZone& zone, int64_t now,
                                                std::optional<int64_t> last, int64_t deadline_ms = kWindowMs);

// The zone's current local day at `t`, in days from 1970-01-01: the latest
// date its clock has shown, also while a repeated hour passes a second time.
int64_t ZonedCurrentDay(const TimeZone& zone, int64_t t);

// A daily row's window on one local day D of its zone: it opens at `start`,
// when the zone's clock first reaches D at the row's time of day (so a time a
// change skips opens at the jump, a repeated one in its first pass), and
// lasts to `end`, included: `deadline_ms` of real time later (72 minutes),
// or just before the zone's clock first shows the next day, whichever is
// earlier. A day whose time of day is skipped along with its midnight has
// no window.
struct DailyWindow {
  int64_t start;
  int64_t end;
};

// The window in which `now` lies, when the row is due in it: the zone's
// current day (the latest date its clock has shown, also while a repeated
// hour passes a second time) has its window open at `now`, and `last` is
// nullopt or lies at least the re-run guard (19 h 12 min) before `now`.
// `time_of_day_ms` is TSK_TIME, 0 to 86399999.
std::optional<DailyWindow> ZonedDailyDue(const TimeZone& zone, int64_t time_of_day_ms, int64_t now,
                                         std::optional<int64_t> last, int64_t deadline_ms = kWindowMs);

// As NextDueMs: the first moment at or after `now` at which the row is due;
// nullopt when not within a year.
std::optional<int64_t> ZonedDailyNextDue(const TimeZone& zone, int64_t time_of_day_ms, int64_t now,
                                         std::optional<int64_t> last, int64_t deadline_ms = kWindowMs);

// As the tick's look for missed daily windows: the window of the zone's
// current day once it has ended, else the day before's, with its end as the
// first moment after it (the next day's first moment where midnight cuts
// it); missed when `last` lies before its start and the re-run guard would
// have let the row run within it. nullopt when none, or never run.
std::optional<MissedOccurrence> ZonedDailyLastMissed(const TimeZone& zone, int64_t time_of_day_ms, int64_t now,
                                                     std::optional<int64_t> last, int64_t deadline_ms = kWindowMs);

}  // namespace koravel
