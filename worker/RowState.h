// The state of one task row at one moment, in one place: whether it is due
// and for which occurrence, when it is due next, and which window it missed.
// The tick, the listing that -check, -status and WakeAtDue read, and
// -status's misses all judge a row through it. Every moment is in civil
// milliseconds (worker/Schedule.h: the server's wall clock, from 1970), and
// every window comes from the due rule (worker/DueRule.h). Any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "worker/Schedule.h"

namespace koravel {

class RowState {
 public:
  // A scheduled row with schedule `schedule` at `now`, last run at `last`
  // (nullopt when never run). Judged at the moment of each question.
  static RowState Scheduled(const Schedule& schedule, int64_t now, std::optional<int64_t> last);
  // A daily row with TSK_TIME `time_of_day_ms` (ms from 00:00) at `now`, last
  // run at `last`; `due_now` as the tick's select found it, which decides.
  static RowState Daily(int64_t time_of_day_ms, bool due_now, int64_t now, std::optional<int64_t> last);

  // The occurrence a scheduled row is due for now; nullopt when not due, and
  // for a daily row, whose select tells only that it is due.
  std::optional<int64_t> DueOccurrence() const;
  bool DueNow() const;
  // The first moment at or after now at which the row becomes due; now when
  // it is due now; nullopt when not within the search bound (a year for a
  // daily row, the schedule's bound for a scheduled one).
  std::optional<int64_t> NextDue() const;
  // A scheduled row's most recent occurrence whose window has ended without
  // a run; nullopt when none, or when it never ran. A daily row's last window
  // (today's once it has ended, else yesterday's) when its last run lies
  // before it and the re-run guard would have let it run within it: the
  // rule of the tick's select of missed windows (TasksTable.h), for what
  // reads the row without that select.
  std::optional<MissedOccurrence> Missed() const;

 private:
  RowState(const Schedule* schedule, int64_t time_of_day_ms, bool due_now, int64_t now, std::optional<int64_t> last)
      : schedule_(schedule), time_of_day_ms_(time_of_day_ms), due_now_(due_now), now_(now), last_(last) {}

  const Schedule* schedule_;  // null for a daily row
  int64_t time_of_day_ms_;
  bool due_now_;
  int64_t now_;
  std::optional<int64_t> last_;
};

}  // namespace koravel
