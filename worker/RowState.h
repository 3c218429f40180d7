// The state of one task row at one moment, in one place: whether it is due
// and for which occurrence and attempt, when it is due next, and which window
// it missed. The tick, the listing that -check, -status and WakeAtDue read,
// and -status's misses all judge a row through it. Every moment given and
// returned is in civil milliseconds (worker/Schedule.h: the server's wall
// clock, from 1970), and every window comes from the due rule
// (worker/DueRule.h) or the row's own deadline. A row in a time zone
// (TSK_ZONE) is judged on its zone's clock in real time (worker/ZonedDue.h),
// its moments turned from and back into the server's civil time. Any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/TimeZone.h"
#include "worker/Schedule.h"

namespace koravel {

// The zones of a row with a TSK_ZONE: its own, on whose clock its rule is
// read, and the server's, on whose clock the tick's times are.
struct RowZones {
  TimeZone row;
  TimeZone server;
  // The instant at which the server's clock shows the civil time `civil`: of
  // a time it shows twice, the first pass; of one it skips, the jump.
  int64_t Instant(int64_t civil) const { return server.FromLocal(civil).first; }
  // The server's civil time at the instant `utc`.
  int64_t ServerCivil(int64_t utc) const { return server.ToLocal(utc); }
  // The row's zone's civil time at the server's civil time `civil`.
  int64_t RowCivil(int64_t civil) const { return row.ToLocal(Instant(civil)); }
};

// What a row's optional columns ask of its runs (all unset: a row of a table
// without them).
struct RowRules {
  // TSK_DEADLINE: how long after its occurrence a run may still start.
  std::optional<int64_t> deadline_ms;
  // TSK_RETRIES: how many times a failure that can pass by itself is tried again.
  int64_t retries = 0;
  // TSK_ATTEMPT: the attempt of the last run while another is to come.
  std::optional<int64_t> attempt;
  // The tick judges the row itself, not through its due select.
  bool Judged() const { return deadline_ms.has_value() || attempt.has_value(); }
};

// How long after attempt `attempt` failed the next one comes: 30 seconds,
// doubling with each attempt, at most 30 minutes.
int64_t RetryDelayMs(int64_t attempt);

class RowState {
 public:
  // A scheduled row with schedule `schedule` at `now`, last run at `last`
  // (nullopt when never run), with `rules`, in `zones` when it has a zone.
  // Judged at the moment of each question; `schedule` must outlive it.
  static RowState Scheduled(const Schedule& schedule, int64_t now, std::optional<int64_t> last,
                            const RowRules& rules = {}, const std::optional<RowZones>& zones = std::nullopt);
  // A daily row with TSK_TIME `time_of_day_ms` (ms from 00:00) at `now`, last
  // run at `last`; `due_now` as the tick's select found it, which decides.
  static RowState Daily(int64_t time_of_day_ms, bool due_now, int64_t now, std::optional<int64_t> last);
  // A daily row that the select leaves to the tick (a deadline, an attempt to
  // come, a zone), judged here: its window opens at its time of day and lasts
  // its deadline (the default: 72 minutes and never past midnight); a row
  // that never ran is due only in today's window of the default length. In
  // `zones`, the time of day and the days are its zone's, the minutes real.
  static RowState JudgedDaily(int64_t time_of_day_ms, int64_t now, std::optional<int64_t> last,
                              const RowRules& rules, const std::optional<RowZones>& zones = std::nullopt);

  // A run due now: for which occurrence, as which attempt (1 the first), and,
  // when it starts past the default window (a deadline's catch-up), how long
  // after its occurrence (0 when within the default window).
  struct Run {
    int64_t occurrence = 0;
    int64_t attempt = 1;
    int64_t late_ms = 0;
  };
  // The run due now; nullopt when none, and for a daily row the select judges.
  std::optional<Run> Due() const;
  bool DueNow() const;
  // The first moment at or after now at which the row becomes due; now when
  // it is due now; nullopt when not within the search bound (a year for a
  // daily row, the schedule's bound for a scheduled one).
  std::optional<int64_t> NextDue() const;
  // The most recent occurrence whose window has ended without a run; nullopt
  // when none, or when it never ran. A daily row's last window (today's once
  // it has ended, else yesterday's) counts when its last run lies before it
  // and the re-run guard would have let it run within it: the rule of the
  // tick's select of missed windows (TasksTable.h), for what reads the row
  // without that select.
  std::optional<MissedOccurrence> Missed() const;
  // When the next attempt of a failed run comes, while one is to come within
  // its window; nullopt otherwise.
  std::optional<int64_t> NextAttempt() const;
  // The zones it is judged in; nullopt for a row without a zone.
  const std::optional<RowZones>& Zones() const { return zones_; }

 private:
  enum class Kind { kScheduled, kDaily, kJudgedDaily };
  RowState(Kind kind, const Schedule* schedule, int64_t time_of_day_ms, bool due_now, int64_t now,
           std::optional<int64_t> last, const RowRules& rules, const std::optional<RowZones>& zones);

  // Below, moments are on the row's own time line: the server's civil time,
  // or for a row in a zone UTC instants.
  // The occurrence a run may be for now (the latest at or before now) and
  // its window's end (included), with the deadline for a row that ran before;
  // a daily row's local day.
  struct Window {
    int64_t occurrence;
    int64_t end;
    int64_t day = 0;
  };
  std::optional<Window> Current() const;
  Window DailyWindow(int64_t day, bool with_deadline) const;
  // Due() and NextAttempt() on the time line.
  std::optional<Run> DueHere() const;
  std::optional<int64_t> AttemptHere() const;
  // The schedule's occurrences, and a daily row's days, on the row's clock.
  std::optional<int64_t> Previous(int64_t t) const;
  std::optional<int64_t> Next(int64_t t) const;
  int64_t Day(int64_t t) const;
  // A moment of the time line as the server's civil time.
  int64_t Shown(int64_t t) const { return zones_ ? zones_->ServerCivil(t) : t; }

  Kind kind_;
  const Schedule* schedule_;
  int64_t time_of_day_ms_;
  bool due_now_;
  int64_t civil_now_;
  int64_t now_;
  std::optional<int64_t> last_;
  RowRules rules_;
  std::optional<RowZones> zones_;
};

}  // namespace koravel
