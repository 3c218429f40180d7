#include "worker/DueRule.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

namespace koravel {

// Without the null test a never-run task would compare as unknown and stay unselected.
std::string RerunGuardCondition(const std::string& last_time) {
  return "((" + last_time + " is null)or(" + last_time + "+" + kRerunGuardDays + "<=current_timestamp))";
}

std::string WindowCondition(const std::string& time_of_day) {
  return "(" + time_of_day + "+current_date) between current_timestamp-" + kWindowDays + " and current_timestamp";
}

std::string EnabledCondition(const std::string& enabled) { return enabled + "=1"; }

std::string LocalTimeOfDay(const std::string& time_column, bool zoned) {
  return zoned ? "cast(" + time_column + " as time)" : time_column;
}

// A 23:30 task's window stops at 23:59:59.999, not 00:42, because current_date changes at
// midnight.
int64_t NextDueMs(int64_t now_ms, int64_t time_ms, const int64_t* last_ms) {
  const int64_t rested = last_ms ? *last_ms + kRerunGuardMs : INT64_MIN;
  for (int64_t day = now_ms / kDayMs; day <= now_ms / kDayMs + 366; ++day) {
    const int64_t start = day * kDayMs + time_ms;
    const int64_t end = std::min(start + kWindowMs, (day + 1) * kDayMs - 1);
    const int64_t m = std::max({now_ms, start, rested});
    if (m <= end) return m;
  }
  // A last run stamped two years ahead ends here, its guard outlasting every day tried.
  return -1;
}

namespace {

std::string Pad2(int64_t v) {
  std::string text = std::to_string(v);
  if (v < 10) text.insert(0, 1, '0');
  return text;
}

}  // namespace

std::string TimeOfDayText(int64_t ms) {
  const int64_t s = ms / 1000;
  return Pad2(s / 3600) + ":" + Pad2(s / 60 % 60) + ":" + Pad2(s % 60);
}

std::string MomentText(int64_t civil_ms) {
  const int64_t day = civil_ms >= 0 ? civil_ms / kDayMs : -((-civil_ms + kDayMs - 1) / kDayMs);
  const int64_t in_day = civil_ms - day * kDayMs;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return std::string(date) + " " + TimeOfDayText(in_day);
}

}  // namespace koravel
