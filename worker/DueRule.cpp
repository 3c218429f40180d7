#include "worker/DueRule.h"

#include <algorithm>
#include <climits>

namespace koravel {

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

int64_t NextDueMs(int64_t now_ms, int64_t time_ms, const int64_t* last_ms) {
  const int64_t rested = last_ms ? *last_ms + kRerunGuardMs : INT64_MIN;
  for (int64_t day = now_ms / kDayMs; day <= now_ms / kDayMs + 366; ++day) {
    const int64_t start = day * kDayMs + time_ms;
    const int64_t end = std::min(start + kWindowMs, (day + 1) * kDayMs - 1);
    const int64_t m = std::max({now_ms, start, rested});
    if (m <= end) return m;
  }
  return -1;
}

}  // namespace koravel
