// The due rule of rows read in a time zone: the summer-time days of New York,
// Berlin and Lord Howe Island with ticks every minute (fixed times that a
// change skips or repeats run once, wildcard schedules keep their real-time
// rhythm), windows and deadlines in real minutes, daily rows through the
// changes and at midnight, a six-field schedule, and the rule in UTC against
// the functions of the rows without a zone. No server; the zones are the
// system's.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "worker/RowState.h"
#include "worker/ZonedDue.h"
#include "support/moments.h"

namespace koravel {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 60 * kMinute;

// UTC milliseconds of "YYYY-MM-DD HH:MM[:SS]".
int64_t Utc(const char* text) { return test::MomentMs(text); }

std::string Clock(int64_t ms) {
  const int64_t day = (ms >= 0 ? ms : ms - 86399999) / 86400000;
  const int64_t in_day = ms - day * 86400000;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(in_day / kHour),
                static_cast<long long>(in_day / kMinute % 60), static_cast<long long>(in_day / 1000 % 60));
  return buffer;
}

// The date and clock of `ms`, with its milliseconds where they are not 0.
std::string DateClock(int64_t ms) {
  const int64_t day = (ms >= 0 ? ms : ms - 86399999) / 86400000;
  const year_month_day ymd{sys_days{days{day}}};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  const int64_t milli = ms - day * 86400000 - (ms - day * 86400000) / 1000 * 1000;
  char fraction[8] = "";
  if (milli != 0) std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(milli));
  return buffer + Clock(ms) + fraction;
}

// An instant as the zone's clock shows it, with its abbreviation.
std::string Local(const TimeZone& zone, int64_t utc) {
  return Clock(zone.ToLocal(utc)) + " " + std::string(zone.SpanAt(utc).abbreviation);
}

std::string Utcs(std::optional<int64_t> t) { return t ? DateClock(*t) : "none"; }

// ---------------------------------------------------------------------------
// Ticks every minute at 30 s, runs of 5 s, across a change: which occurrence
// each tick runs, on the zone's clock.

struct TickCase {
  std::string zone;
  std::string text;
  const char* from;  // UTC
  const char* to;
  std::vector<std::string> runs;  // "tick runs occurrence", both on the zone's clock
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << "'" << c.text << "' in " << c.zone << " from " << c.from; }

class ZonedSummerTime : public ::testing::TestWithParam<TickCase> {};

TEST_P(ZonedSummerTime, EachOccurrenceRunsOnce) {
  const TickCase& c = GetParam();
  const TimeZone zone = TimeZone::Load(c.zone);
  const Schedule s = Schedule::Parse(c.text);
  std::vector<std::string> runs;
  // Run just before: the occurrences before `from` are done.
  std::optional<int64_t> last = Utc(c.from);
  for (int64_t now = Utc(c.from) + 30000; now < Utc(c.to); now += kMinute) {
    if (const auto o = ZonedDueOccurrence(s, zone, now, last)) {
      runs.push_back(Local(zone, now) + " runs " + Local(zone, *o));
      last = now + 5000;
    }
  }
  EXPECT_EQ(runs, c.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZonedSummerTime,
    ::testing::Values(
        // New York, 10 March 2024: 02:00 EST becomes 03:00 EDT (07:00 UTC).
        TickCase{"America/New_York", "30 2 * * *", "2024-03-10 05:00", "2024-03-10 10:00",
                 {"03:00:30 EDT runs 03:00:00 EDT"}},
        TickCase{"America/New_York", "0,30 2 * * *", "2024-03-10 05:00", "2024-03-10 10:00",
                 {"03:00:30 EDT runs 03:00:00 EDT"}},
        TickCase{"America/New_York", "0 2,3 * * *", "2024-03-10 05:00", "2024-03-10 10:00",
                 {"03:00:30 EDT runs 03:00:00 EDT"}},
        TickCase{"America/New_York", "*/15 * * * *", "2024-03-10 06:10", "2024-03-10 07:20",
                 {"01:15:30 EST runs 01:15:00 EST", "01:30:30 EST runs 01:30:00 EST", "01:45:30 EST runs 01:45:00 EST",
                  "03:00:30 EDT runs 03:00:00 EDT", "03:15:30 EDT runs 03:15:00 EDT"}},
        // New York, 3 November 2024: 02:00 EDT becomes 01:00 EST (06:00 UTC).
        TickCase{"America/New_York", "30 1 * * *", "2024-11-03 04:00", "2024-11-03 09:00",
                 {"01:30:30 EDT runs 01:30:00 EDT"}},
        TickCase{"America/New_York", "0 1-2 * * *", "2024-11-03 04:00", "2024-11-03 09:00",
                 {"01:00:30 EDT runs 01:00:00 EDT", "02:00:30 EST runs 02:00:00 EST"}},
        TickCase{"America/New_York", "*/15 * * * *", "2024-11-03 05:10", "2024-11-03 07:05",
                 {"01:15:30 EDT runs 01:15:00 EDT", "01:30:30 EDT runs 01:30:00 EDT", "01:45:30 EDT runs 01:45:00 EDT",
                  "01:00:30 EST runs 01:00:00 EST", "01:15:30 EST runs 01:15:00 EST", "01:30:30 EST runs 01:30:00 EST",
                  "01:45:30 EST runs 01:45:00 EST", "02:00:30 EST runs 02:00:00 EST"}},
        TickCase{"America/New_York", "0 * * * *", "2024-11-03 04:30", "2024-11-03 07:30",
                 {"01:00:30 EDT runs 01:00:00 EDT", "01:00:30 EST runs 01:00:00 EST", "02:00:30 EST runs 02:00:00 EST"}},
        // Berlin, 31 March 2024: 02:00 CET becomes 03:00 CEST; 27 October: 03:00 CEST becomes 02:00 CET.
        TickCase{"Europe/Berlin", "30 2 * * *", "2024-03-30 23:00", "2024-03-31 05:00",
                 {"03:00:30 CEST runs 03:00:00 CEST"}},
        TickCase{"Europe/Berlin", "*/20 * * * *", "2024-03-31 00:30", "2024-03-31 01:30",
                 {"01:40:30 CET runs 01:40:00 CET", "03:00:30 CEST runs 03:00:00 CEST",
                  "03:20:30 CEST runs 03:20:00 CEST"}},
        TickCase{"Europe/Berlin", "30 2 * * *", "2024-10-26 23:00", "2024-10-27 05:00",
                 {"02:30:30 CEST runs 02:30:00 CEST"}},
        TickCase{"Europe/Berlin", "*/20 * * * *", "2024-10-27 00:30", "2024-10-27 01:50",
                 {"02:40:30 CEST runs 02:40:00 CEST", "02:00:30 CET runs 02:00:00 CET", "02:20:30 CET runs 02:20:00 CET",
                  "02:40:30 CET runs 02:40:00 CET"}},
        // Lord Howe Island, 7 April 2024: 02:00 +11 becomes 01:30 +1030; 6 October: 02:00 +1030 becomes 02:30 +11.
        TickCase{"Australia/Lord_Howe", "45 1 * * *", "2024-04-06 14:00", "2024-04-06 17:00",
                 {"01:45:30 +11 runs 01:45:00 +11"}},
        TickCase{"Australia/Lord_Howe", "*/15 * * * *", "2024-04-06 14:20", "2024-04-06 15:35",
                 {"01:30:30 +11 runs 01:30:00 +11", "01:45:30 +11 runs 01:45:00 +11",
                  "01:30:30 +1030 runs 01:30:00 +1030", "01:45:30 +1030 runs 01:45:00 +1030",
                  "02:00:30 +1030 runs 02:00:00 +1030"}},
        TickCase{"Australia/Lord_Howe", "15 2 * * *", "2024-10-05 14:00", "2024-10-05 17:00",
                 {"02:30:30 +11 runs 02:30:00 +11"}},
        TickCase{"Australia/Lord_Howe", "*/15 * * * *", "2024-10-05 15:05", "2024-10-05 16:05",
                 {"01:45:30 +1030 runs 01:45:00 +1030", "02:30:30 +11 runs 02:30:00 +11",
                  "02:45:30 +11 runs 02:45:00 +11", "03:00:30 +11 runs 03:00:00 +11"}}),
    [](const auto& info) { return std::to_string(info.index); });

// ---------------------------------------------------------------------------
// Chosen moments: New York's 09:00 through the year, windows and deadlines in real minutes.

TEST(ZonedDue, NineInNewYorkIsFourteenUtcInWinterAndThirteenInSummer) {
  const TimeZone ny = TimeZone::Load("America/New_York");
  const Schedule s = Schedule::Parse("0 9 * * *");
  EXPECT_EQ(Utcs(ZonedNext(s, ny, Utc("2024-01-15 00:00"))), "2024-01-15 14:00:00");
  EXPECT_EQ(Utcs(ZonedNext(s, ny, Utc("2024-07-15 00:00"))), "2024-07-15 13:00:00");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(s, ny, Utc("2024-01-15 14:00:30"), std::nullopt)), "2024-01-15 14:00:00");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(s, ny, Utc("2024-01-15 13:59:59"), std::nullopt)), "none");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(s, ny, Utc("2024-07-15 13:00:30"), std::nullopt)), "2024-07-15 13:00:00");
  EXPECT_EQ(Utcs(ZonedNextDue(s, ny, Utc("2024-07-15 12:00"), Utc("2024-07-14 13:00:05"))), "2024-07-15 13:00:00");
  // Ran yesterday: missed today's window once it ended.
  const auto missed = ZonedLastMissed(s, ny, Utc("2024-01-15 16:00"), Utc("2024-01-14 14:00:05"));
  ASSERT_TRUE(missed);
  EXPECT_EQ(DateClock(missed->start), "2024-01-15 14:00:00");
  EXPECT_EQ(DateClock(missed->end), "2024-01-15 15:12:00");
}

TEST(ZonedDue, WindowAndDeadlineCountRealMinutes) {
  const TimeZone ny = TimeZone::Load("America/New_York");
  // 01:00 EST on the night of the jump: 72 real minutes reach 03:12 EDT.
  const Schedule one = Schedule::Parse("0 1 * * *");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(one, ny, Utc("2024-03-10 07:11:59"), std::nullopt)), "2024-03-10 06:00:00");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(one, ny, Utc("2024-03-10 07:12"), std::nullopt)), "none");
  // 01:30 EDT, the first pass of the repeated hour: due until 01:42 EST.
  const Schedule half = Schedule::Parse("30 1 * * *");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(half, ny, Utc("2024-11-03 06:10"), std::nullopt)), "2024-11-03 05:30:00");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(half, ny, Utc("2024-11-03 06:41:59"), std::nullopt)), "2024-11-03 05:30:00");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(half, ny, Utc("2024-11-03 06:42"), std::nullopt)), "none");
  const auto missed = ZonedLastMissed(half, ny, Utc("2024-11-03 09:00"), Utc("2024-11-02 05:30:05"));
  ASSERT_TRUE(missed);
  EXPECT_EQ(DateClock(missed->start) + " - " + DateClock(missed->end), "2024-11-03 05:30:00 - 2024-11-03 06:42:00");
  // A deadline shorter than 72 minutes, and one the period cuts.
  const Schedule nine = Schedule::Parse("0 9 * * *");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(nine, ny, Utc("2024-01-15 14:09:59"), std::nullopt, 10 * kMinute)),
            "2024-01-15 14:00:00");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(nine, ny, Utc("2024-01-15 14:10"), std::nullopt, 10 * kMinute)), "none");
  const Schedule quarter = Schedule::Parse("*/15 * * * *");
  EXPECT_EQ(Utcs(ZonedDueOccurrence(quarter, ny, Utc("2024-01-15 14:14:59"), Utc("2024-01-15 13:45:02"), 300 * kMinute)),
            "2024-01-15 14:00:00");
  EXPECT_EQ(Utcs(ZonedNextDue(quarter, ny, Utc("2024-01-15 14:05"), Utc("2024-01-15 14:00:02"), 300 * kMinute)),
            "2024-01-15 14:15:00");
}

// Occurrences of a wildcard schedule on both sides of the moment the clock goes back.
TEST(ZonedDue, WildcardThroughTheRepeatedHour) {
  const TimeZone ny = TimeZone::Load("America/New_York");
  // 01:10 EST: the latest :30 was 01:30 EDT, in the first pass.
  EXPECT_EQ(Utcs(ZonedPrevious(Schedule::Parse("30 * * * *"), ny, Utc("2024-11-03 06:10"))), "2024-11-03 05:30:00");
  // 01:50 EDT: the next :15 is 01:15 EST, in the second.
  EXPECT_EQ(Utcs(ZonedNext(Schedule::Parse("15 * * * *"), ny, Utc("2024-11-03 05:50"))), "2024-11-03 06:15:00");
  // A fixed 01:15 at 01:50 EDT: tomorrow's, the repeated one is done.
  EXPECT_EQ(Utcs(ZonedNext(Schedule::Parse("15 1 * * *"), ny, Utc("2024-11-03 05:50"))), "2024-11-04 06:15:00");
}

// Every 10 seconds, ticking every second as WakeAtDue does: each occurrence once, on its second.
TEST(ZonedDue, EveryTenSecondsRunsOnTheSecond) {
  const TimeZone ny = TimeZone::Load("America/New_York");
  const Schedule s = Schedule::Parse("*/10 * * * * *");
  std::vector<std::string> runs;
  std::optional<int64_t> last = Utc("2024-07-15 15:59:45.2");
  for (int64_t now = *last; now < Utc("2024-07-15 16:00:15"); now += 1000) {
    if (const auto o = ZonedDueOccurrence(s, ny, now, last)) {
      runs.push_back(Local(ny, *o));
      last = now + 300;
    }
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"11:59:50 EDT", "12:00:00 EDT", "12:00:10 EDT"}));
}

// ---------------------------------------------------------------------------
// Daily rows: TSK_TIME on the zone's clock.

struct DailyCase {
  const char* what;
  std::string zone;
  const char* time;  // TSK_TIME
  const char* now;   // UTC
  const char* last;  // UTC; null: never run
  const char* due;   // the window's start, UTC; null: not due
  const char* next_due;
};

void PrintTo(const DailyCase& c, std::ostream* os) { *os << c.what; }

class ZonedDaily : public ::testing::TestWithParam<DailyCase> {};

int64_t TimeOfDay(const char* text) { return Utc((std::string("1970-01-01 ") + text).c_str()); }

std::optional<int64_t> Maybe(const char* text) { return text ? std::optional<int64_t>(Utc(text)) : std::nullopt; }

TEST_P(ZonedDaily, DueAndNextDue) {
  const DailyCase& c = GetParam();
  const TimeZone zone = TimeZone::Load(c.zone);
  const auto due = ZonedDailyDue(zone, TimeOfDay(c.time), Utc(c.now), Maybe(c.last));
  EXPECT_EQ(Utcs(due ? std::optional<int64_t>(due->start) : std::nullopt), Utcs(Maybe(c.due)));
  EXPECT_EQ(Utcs(ZonedDailyNextDue(zone, TimeOfDay(c.time), Utc(c.now), Maybe(c.last))), Utcs(Maybe(c.next_due)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZonedDaily,
    ::testing::Values(
        DailyCase{"15:00 Berlin is 14:00 UTC in winter", "Europe/Berlin", "15:00", "2024-01-15 14:00", nullptr,
                  "2024-01-15 14:00", "2024-01-15 14:00"},
        DailyCase{"not a second before", "Europe/Berlin", "15:00", "2024-01-15 13:59:59.999", nullptr, nullptr,
                  "2024-01-15 14:00"},
        DailyCase{"72 minutes, both ends", "Europe/Berlin", "15:00", "2024-01-15 15:12", nullptr, "2024-01-15 14:00",
                  "2024-01-15 15:12"},
        DailyCase{"and 13:00 UTC in summer", "Europe/Berlin", "15:00", "2024-07-15 12:00", nullptr, nullptr,
                  "2024-07-15 13:00"},
        DailyCase{"re-run guard in real time", "Europe/Berlin", "15:00", "2024-07-15 13:10", "2024-07-14 18:00",
                  nullptr, "2024-07-15 13:12"},
        DailyCase{"skipped time opens at the jump", "America/New_York", "02:30", "2024-03-10 07:00:30", nullptr,
                  "2024-03-10 07:00", "2024-03-10 07:00:30"},
        DailyCase{"skipped time: next due from the evening before", "America/New_York", "02:30",
                  "2024-03-10 03:00", nullptr, nullptr, "2024-03-10 07:00"},
        DailyCase{"repeated time: first pass", "America/New_York", "01:30", "2024-11-03 05:30", nullptr,
                  "2024-11-03 05:30", "2024-11-03 05:30"},
        DailyCase{"second pass within the first pass's window", "America/New_York", "01:30", "2024-11-03 06:30",
                  nullptr, "2024-11-03 05:30", "2024-11-03 06:30"},
        DailyCase{"run in the first pass, not in the second", "America/New_York", "01:30", "2024-11-03 06:30",
                  "2024-11-03 05:30:05", nullptr, "2024-11-04 06:30"},
        DailyCase{"cut at the local day's end", "America/New_York", "23:30", "2024-01-16 04:59:59.999", nullptr,
                  "2024-01-16 04:30", "2024-01-16 04:59:59.999"},
        DailyCase{"not after the local midnight", "America/New_York", "23:30", "2024-01-16 05:00", nullptr, nullptr,
                  "2024-01-17 04:30"},
        // Santiago, 2 September 2040: Saturday 24:00 becomes Sunday 01:00 (04:00 UTC).
        DailyCase{"cut where the clock jumps past midnight", "America/Santiago", "23:30", "2040-09-02 03:59:59.999",
                  nullptr, "2040-09-02 03:30", "2040-09-02 03:59:59.999"},
        DailyCase{"a skipped midnight hour opens at the jump", "America/Santiago", "00:15", "2040-09-02 04:00",
                  nullptr, "2040-09-02 04:00", "2040-09-02 04:00"},
        // Samoa skipped 30 December 2011 whole (29 December 24:00 -10 became 31 December 00:00 +14).
        DailyCase{"a day that does not exist has no window", "Pacific/Apia", "09:00", "2011-12-30 09:00", nullptr,
                  nullptr, "2011-12-30 19:00"}),
    [](const auto& info) {
      std::string name = std::to_string(info.index) + "_";
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(ZonedDaily, MissedWindowAcrossTheChange) {
  const TimeZone ny = TimeZone::Load("America/New_York");
  const int64_t time = TimeOfDay("01:30");
  const auto missed = ZonedDailyLastMissed(ny, time, Utc("2024-11-03 09:00"), Utc("2024-11-02 05:30:05"));
  ASSERT_TRUE(missed);
  EXPECT_EQ(DateClock(missed->start) + " - " + DateClock(missed->end), "2024-11-03 05:30:00 - 2024-11-03 06:42:00");
  EXPECT_FALSE(ZonedDailyLastMissed(ny, time, Utc("2024-11-03 09:00"), Utc("2024-11-03 06:00")));
  EXPECT_FALSE(ZonedDailyLastMissed(ny, time, Utc("2024-11-03 09:00"), std::nullopt));
  // Still open: yesterday's window is the one looked at, and it ran.
  EXPECT_FALSE(ZonedDailyLastMissed(ny, time, Utc("2024-11-03 06:00"), Utc("2024-11-02 05:30:05")));
  // The guard would not have let it run within the window: not missed.
  EXPECT_FALSE(ZonedDailyLastMissed(ny, time, Utc("2024-11-03 09:00"), Utc("2024-11-02 12:00")));
}

// The tick judges a zoned daily row through RowState: over random moments
// around the changes of the zones above, it decides as the rule these cases
// and the differential check, due, next due and missed alike.
TEST(ZonedDaily, TheTicksRowStateDecidesAsTheRule) {
  std::mt19937_64 random(2024);
  for (const char* name : {"America/New_York", "Europe/Berlin", "America/Santiago", "Australia/Lord_Howe"}) {
    const TimeZone zone = TimeZone::Load(name);
    const RowZones zones{zone, TimeZone::Utc()};
    for (int i = 0; i < 4000; ++i) {
      const int64_t time = static_cast<int64_t>(random() % 96) * 15 * kMinute;
      const int64_t now = Utc("2024-03-08 00:00") + static_cast<int64_t>(random() % (250LL * 86400000));
      const std::optional<int64_t> last =
          i % 5 ? std::optional<int64_t>(now - static_cast<int64_t>(random() % (3 * 86400000LL))) : std::nullopt;
      SCOPED_TRACE(std::string(name) + " " + Clock(time) + " now " + DateClock(now) + " last " +
                   (last ? DateClock(*last) : "none"));
      const RowState state = RowState::JudgedDaily(time, now, last, {}, zones);
      const auto due = ZonedDailyDue(zone, time, now, last);
      const auto run = state.Due();
      ASSERT_EQ(run ? std::optional<int64_t>(run->occurrence) : std::nullopt,
                due ? std::optional<int64_t>(due->start) : std::nullopt);
      ASSERT_EQ(state.NextDue(), ZonedDailyNextDue(zone, time, now, last));
      const auto missed = state.Missed();
      const auto rule = ZonedDailyLastMissed(zone, time, now, last);
      ASSERT_EQ(missed.has_value(), rule.has_value());
      if (rule) {
        // Ends: RowState gives the first moment after the window, the rule
        // that moment where midnight cuts the window and else its last one.
        ASSERT_EQ(missed->start, rule->start);
        ASSERT_TRUE(missed->end == rule->end || missed->end == rule->end + 1) << missed->end << " " << rule->end;
      }
    }
  }
}

// Likewise a zoned scheduled row: the occurrence the tick runs is the rule's.
TEST(ZonedDue, TheTicksRowStateRunsTheRulesOccurrence) {
  std::mt19937_64 random(47);
  const char* const texts[] = {"30 2 * * *", "*/15 * * * *", "0 1-3 * * *", "*/10 * * * * *", "45 1 * * sun"};
  for (const char* name : {"America/New_York", "Europe/Berlin", "Australia/Lord_Howe"}) {
    const TimeZone zone = TimeZone::Load(name);
    const RowZones zones{zone, TimeZone::Utc()};
    for (const char* text : texts) {
      const Schedule schedule = Schedule::Parse(text);
      for (int i = 0; i < 1000; ++i) {
        const int64_t now = Utc("2024-03-08 00:00") + static_cast<int64_t>(random() % (250LL * 86400000));
        const std::optional<int64_t> last =
            i % 5 ? std::optional<int64_t>(now - static_cast<int64_t>(random() % (2 * 86400000LL))) : std::nullopt;
        SCOPED_TRACE(std::string(name) + " '" + text + "' now " + DateClock(now));
        const auto run = RowState::Scheduled(schedule, now, last, {}, zones).Due();
        ASSERT_EQ(run ? std::optional<int64_t>(run->occurrence) : std::nullopt,
                  ZonedDueOccurrence(schedule, zone, now, last));
      }
    }
  }
}

// Moments far outside any calendar have no occurrence, and no arithmetic that overflows.
TEST(ZonedDue, FarMomentsHaveNone) {
  const TimeZone ny = TimeZone::Load("America/New_York");
  for (const char* text : {"*/15 * * * *", "30 2 * * *"}) {
    const Schedule s = Schedule::Parse(text);
    for (const int64_t t : {INT64_MAX, INT64_MIN, INT64_MAX / 2, INT64_MIN / 2}) {
      EXPECT_FALSE(ZonedNextDue(s, ny, t, std::nullopt)) << text << " at " << t;
      EXPECT_FALSE(ZonedDueOccurrence(s, ny, t, std::nullopt)) << text << " at " << t;
    }
  }
  EXPECT_FALSE(ZonedDailyDue(ny, 9 * kHour, INT64_MAX, INT64_MAX));
  EXPECT_FALSE(ZonedDailyLastMissed(ny, 9 * kHour, INT64_MAX, INT64_MAX));
  const auto next = ZonedDailyNextDue(ny, 9 * kHour, INT64_MIN / 2, INT64_MIN);
  ASSERT_TRUE(next);
  EXPECT_GE(*next, INT64_MIN / 2);
}

// ---------------------------------------------------------------------------
// In UTC the zoned rule is the rule of the rows without a zone, decision for
// decision, over random schedules and moments.

TEST(ZonedDue, InUtcAsTheCivilFunctions) {
  const TimeZone utc = TimeZone::Utc();
  const char* const fields[][6] = {{"*", "0", "*/7", "5-40/3", "10,59", "*/15"},
                                   {"*", "0", "*/5", "1-3", "23", "*/2"},
                                   {"*", "1", "$", "13", "*/2", "29"},
                                   {"*", "2", "*", "jan-mar", "12", "*/3"},
                                   {"*", "0", "mon-fri", "*/2", "5", "sun"}};
  std::mt19937_64 random(47);
  for (int i = 0; i < 600; ++i) {
    std::string text = i % 3 == 0 ? "*/20 " : "";
    for (int f = 0; f < 5; ++f) text += std::string(f ? " " : "") + fields[f][random() % 6];
    SCOPED_TRACE(text);
    const Schedule s = Schedule::Parse(text);
    for (int k = 0; k < 20; ++k) {
      const int64_t now = Utc("2024-01-01 00:00") + static_cast<int64_t>(random() % (3LL * 365 * 86400000));
      const std::optional<int64_t> last =
          k % 4 ? std::optional<int64_t>(now - static_cast<int64_t>(random() % (3 * 86400000LL))) : std::nullopt;
      ASSERT_EQ(ZonedDueOccurrence(s, utc, now, last), DueOccurrence(s, now, last)) << DateClock(now);
      ASSERT_EQ(ZonedNextDue(s, utc, now, last), NextDue(s, now, last)) << DateClock(now);
      const auto zoned = ZonedLastMissed(s, utc, now, last);
      const auto civil = LastMissed(s, now, last);
      ASSERT_EQ(zoned.has_value(), civil.has_value()) << DateClock(now);
      if (civil) {
        ASSERT_EQ(std::pair(zoned->start, zoned->end), std::pair(civil->start, civil->end));
      }
      const int64_t time = static_cast<int64_t>(random() % 1440) * kMinute;
      const int64_t next = NextDueMs(now, time, last ? &*last : nullptr);
      ASSERT_EQ(ZonedDailyNextDue(utc, time, now, last), next < 0 ? std::nullopt : std::optional<int64_t>(next));
    }
  }
}

}  // namespace
}  // namespace koravel
