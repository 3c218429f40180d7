// The rule that makes a task due, in one place. A task is due while its time
// of day on today's date lies within the last kWindowDays of the server's
// clock, its last recorded run lies at least kRerunGuardDays back (or it never
// ran), and TSK_ENABLED is 1. The tick's select and its claim are built from
// these constants and conditions, and -check's listing and next-due time
// follow them. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace koravel {

// Day fractions as the statements write them: the server's timestamp
// arithmetic counts in days.
inline constexpr char kWindowDays[] = "0.05";      // 72 minutes
inline constexpr char kRerunGuardDays[] = "0.8";  // 19 h 12 min

// Milliseconds in a decimal day fraction such as "0.05".
constexpr int64_t DayFractionMs(std::string_view days) {
  int64_t units = 0;
  int64_t scale = 1;
  bool fraction = false;
  for (char c : days) {
    if (c == '.') {
      fraction = true;
      continue;
    }
    units = units * 10 + (c - '0');
    if (fraction) scale *= 10;
  }
  return units * 86400000 / scale;
}

inline constexpr int64_t kDayMs = 86400000;
inline constexpr int64_t kWindowMs = DayFractionMs(kWindowDays);
inline constexpr int64_t kRerunGuardMs = DayFractionMs(kRerunGuardDays);
static_assert(kWindowMs == 4320000 && kRerunGuardMs == 69120000);

// The conditions as the statements send them, on the column or expression given:
// "((C is null)or(C+0.8<=current_timestamp))" for the last run C, and
// "(T+current_date) between current_timestamp-0.05 and current_timestamp" for
// the time of day T, and "E=1" for the enabled flag E.
std::string RerunGuardCondition(const std::string& last_time);
std::string WindowCondition(const std::string& time_of_day);
std::string EnabledCondition(const std::string& enabled);

// The time of day of the TSK_TIME column C as the server's local time: C
// itself for a TIME column; for TIME WITH TIME ZONE "cast(C as time)", the
// zoned time turned into the session's zone (the server's), since the server
// would add today's date to the zoned time's UTC day.
std::string LocalTimeOfDay(const std::string& time_column, bool zoned);

// The first time at or after `now_ms` at which a task becomes due, in
// milliseconds from today's 00:00 on the server's clock: its time of day
// `time_ms` on that day lies within the window (which ends at that day's end),
// and `last_ms` (the last run, from today's 00:00; null when never run) lies
// the re-run guard before it. -1 when not within a year.
int64_t NextDueMs(int64_t now_ms, int64_t time_ms, const int64_t* last_ms);

// "hh:nn:ss" of `ms` from 00:00, and "yyyy-mm-dd hh:nn:ss" of the moment
// `civil_ms` (milliseconds from 1970-01-01 00:00 on the server's wall clock),
// as -check and -status show the times of TaskListing.
std::string TimeOfDayText(int64_t ms);
std::string MomentText(int64_t civil_ms);

}  // namespace koravel
