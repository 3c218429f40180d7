// The state of one task row at one moment, in one place: whether it is due
// and for which occurrence and attempt, when it is due next, and which window
// it missed. The tick, the listing that -check, -status and WakeAtDue read,
// and -status's misses all judge a row through it. Every moment is in civil
// milliseconds (worker/Schedule.h: the server's wall clock, from 1970), and
// every window comes from the due rule (worker/DueRule.h) or the row's own
// deadline. Any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "worker/Schedule.h"

namespace koravel {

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
  // (nullopt when never run), with `rules`. Judged at the moment of each question.
  static RowState Scheduled(const Schedule& schedule, int64_t now, std::optional<int64_t> last,
                            const RowRules& rules = {});
  // A daily row with TSK_TIME `time_of_day_ms` (ms from 00:00) at `now`, last
  // run at `last`; `due_now` as the tick's select found it, which decides.
  static RowState Daily(int64_t time_of_day_ms, bool due_now, int64_t now, std::optional<int64_t> last);
  // A daily row that the select leaves to the tick (a deadline, an attempt to
  // come), judged here: its window opens at its time of day and lasts its
  // deadline (the default: 72 minutes and never past midnight); a row that
  // never ran is due only in today's window of the default length.
  static RowState JudgedDaily(int64_t time_of_day_ms, int64_t now, std::optional<int64_t> last,
                              const RowRules& rules);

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

 private:
  enum class Kind { kScheduled, kDaily, kJudgedDaily };
  RowState(Kind kind, const Schedule* schedule, int64_t time_of_day_ms, bool due_now, int64_t now,
           std::optional<int64_t> last, const RowRules& rules)
      : kind_(kind), schedule_(schedule), time_of_day_ms_(time_of_day_ms), due_now_(due_now), now_(now), last_(last),
        rules_(rules) {}

  // The occurrence a run may be for now (the latest at or before now) and
  // its window's end (included), with the deadline for a row that ran before.
  struct Window {
    int64_t occurrence;
    int64_t end;
  };
  std::optional<Window> Current() const;
  Window DailyWindow(int64_t occurrence, bool with_deadline) const;

  Kind kind_;
  const Schedule* schedule_;
  int64_t time_of_day_ms_;
  bool due_now_;
  int64_t now_;
  std::optional<int64_t> last_;
  RowRules rules_;
};

}  // namespace koravel
