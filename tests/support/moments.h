// Test support: moments written as text, read through the standard library's
// calendar rather than the units' own, so that a test of those units does not
// check them against themselves. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace koravel::test {

// Milliseconds from 1970-01-01 00:00 of "YYYY-MM-DD[ HH:MM[:SS[.mmm]]]"; a
// text that does not read so fails the test.
inline int64_t MomentMs(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double s = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &s) < 3) ADD_FAILURE() << "bad moment " << text;
  const std::chrono::sys_days day = std::chrono::year_month_day{
      std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
  return day.time_since_epoch().count() * 86400000LL + (h * 3600LL + mi * 60LL) * 1000 +
         static_cast<int64_t>(s * 1000 + 0.5);
}

}  // namespace koravel::test
