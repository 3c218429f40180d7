// Crontab schedules: what parses and what not (with the position and reason),
// the previous and next occurrence over month ends, leap days, the last day of
// the month and the day-of-month/day-of-week rule, and the due rule over
// summer-time days and runs longer than their period. No server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "worker/Schedule.h"
#include "support/moments.h"

namespace koravel {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Every time in these tests is a count of milliseconds in an int64_t, with no time zone attached,
// so a minute is 60000 and an hour 3600000. A day is written out as 86400000 where it is needed.
constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 60 * kMinute;

// Civil milliseconds of "YYYY-MM-DD HH:MM[:SS[.mmm]]".
int64_t At(const char* text) { return test::MomentMs(text); }

// Results are compared as text so that a failed check shows two dates instead of two large
// numbers. An empty optional becomes "none", which lets one EXPECT_EQ cover both a wrong moment
// and a missing one.
std::string Text(std::optional<int64_t> t) {
  if (!t) return "none";
  // Integer division truncates toward zero, so moments before 1970 are shifted first to round down
  // to their own day. For -1 this gives -86400000 / 86400000 = -1, which is 31 December 1969; a
  // plain division would give day 0.
  const int64_t day = (*t >= 0 ? *t : *t - 86399999) / 86400000;
  const year_month_day ymd{sys_days{days{day}}};
  // With the day rounded down, this remainder stays between 0 and 86399999 even for a negative
  // moment. For -1 on day -1 it is 86399999, printed as 23:59:59.999.
  const int64_t in_day = *t - day * 86400000;
  char buffer[64];
  // Hm below cuts its piece out of this text by character offset, so the width and order of the
  // parts must stay as they are. The casts to long long match %lld on platforms where int64_t is a
  // plain long.
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02lld:%02lld:%02lld.%03lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(in_day / kHour), static_cast<long long>(in_day / kMinute % 60),
                static_cast<long long>(in_day / 1000 % 60), static_cast<long long>(in_day % 1000));
  return buffer;
}

// A test's name from its case's first text.
std::string Name(const std::string& text, std::size_t index) {
  // GoogleTest wants unique names made of letters, digits and underscores. The index keeps them
  // apart where the same expression is tested at several moments, or where the punctuation of two
  // texts folds to the same underscores.
  std::string name = std::to_string(index) + "_";
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// ---------------------------------------------------------------------------
// Expressions that do not parse: where and why.

struct BadCase {
  std::string text;
  // Zero-based offset into the text as given, leading blanks included: in "  0 24 * * *" the 24 is
  // at 4. With too few fields it is the end of the text, 7 for "* * * *"; with too many it is the
  // start of the seventh field.
  std::size_t position;
  // Compared in full, so rewording a message in the parser means changing it here as well.
  std::string reason;
};

// GoogleTest finds PrintTo by argument-dependent lookup when it shows a parameter. Without it a
// failing case would be printed as the raw bytes of the struct. The same holds for the other
// PrintTo functions here.
void PrintTo(const BadCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class ScheduleRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(ScheduleRefused, NamesPositionAndReason) {
  const BadCase& c = GetParam();
  try {
    Schedule::Parse(c.text);
    // FAIL records the failure and returns from the test, so an expression that wrongly parses is
    // reported here and does not reach the handler below. An exception of another type is not
    // caught either, and GoogleTest reports it as a failure.
    FAIL() << "'" << c.text << "' parsed";
  } catch (const EScheduleError& e) {
    EXPECT_EQ(e.Reason(), c.reason);
    EXPECT_EQ(e.Position(), c.position);
    // The text of what() is pinned too, as it joins both parts: "position 2: minute step 0 is out
    // of range 1-59".
    EXPECT_EQ(std::string(e.what()), "position " + std::to_string(c.position) + ": " + c.reason);
  }
}

// The cases also fix which complaint wins. Fields are counted before their content is judged, so
// "0 0 0 $ * * *" is refused for its seven fields and not for the '$'. The count also decides what
// the first field is: 60 is a bad minute among five fields and a bad second among six. A value out
// of range is located at the value itself, a backward range at its start, and a number too long
// for 32 bits is still quoted whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleRefused,
    ::testing::Values(
        BadCase{"", 0, "the schedule is empty"},
        BadCase{"   \t ", 0, "the schedule is empty"},
        BadCase{"* * * *", 7, "5 or 6 fields expected, 4 given"},
        BadCase{"0 0 5 * * * /usr/bin/backup", 12, "5 or 6 fields expected, 7 given"},
        // Six fields: the first is the second, so a crontab line's command is its day of week.
        BadCase{"0 5 * * * /usr/bin/backup", 10, "a number is missing in the day of week field"},
        BadCase{"60 * * * * *", 0, "second 60 is out of range 0-59"},
        BadCase{"0 60 * * * *", 2, "minute 60 is out of range 0-59"},
        BadCase{"*/0 * * * * *", 2, "second step 0 is out of range 1-59"},
        BadCase{"0 0 0 $ * * *", 12, "5 or 6 fields expected, 7 given"},
        BadCase{"60 * * * *", 0, "minute 60 is out of range 0-59"},
        BadCase{"  0 24 * * *", 4, "hour 24 is out of range 0-23"},
        BadCase{"0 0 0 * *", 4, "day of month 0 is out of range 1-31"},
        BadCase{"0 0 1-32 * *", 6, "day of month 32 is out of range 1-31"},
        BadCase{"0 0 99999999999 * *", 4, "day of month 99999999999 is out of range 1-31"},
        BadCase{"0 0 1 13 *", 6, "month 13 is out of range 1-12"},
        BadCase{"0 0 * * 8", 8, "day of week 8 is out of range 0-7"},
        BadCase{"0 0 1 jnu *", 6, "unknown month name 'jnu'"},
        BadCase{"0 0 * * Monday", 8, "unknown day name 'Monday'"},
        BadCase{"0 0 * jan,mon *", 10, "unknown month name 'mon'"},
        BadCase{"0 x * * *", 2, "hour 'x' is not a number"},
        BadCase{"5-2 * * * *", 0, "minute range 5-2 runs backwards; write it as two ranges"},
        BadCase{"0 0 * * fri-mon", 8, "day of week range fri-mon runs backwards; write it as two ranges"},
        BadCase{"*/0 * * * *", 2, "minute step 0 is out of range 1-59"},
        BadCase{"0 */24 * * *", 4, "hour step 24 is out of range 1-23"},
        BadCase{"0 0 * * */8", 10, "day of week step 8 is out of range 1-7"},
        BadCase{"*/ * * * *", 2, "a step needs a number after '/' in the minute field"},
        BadCase{"1,,2 * * * *", 2, "empty item in the minute list"},
        BadCase{"0 0 1, * *", 6, "empty item in the day of month list"},
        BadCase{"0 0 1- * *", 6, "a number is missing in the day of month field"},
        BadCase{"*5 * * * *", 1, "unexpected '5' after '*' in the minute field"},
        BadCase{"0 0 ? * *", 4, "unexpected '?' in the day of month field"},
        BadCase{"0 0 1 * 1;2", 9, "unexpected ';' in the day of week field"},
        BadCase{"0 0 * * 1\n", 9, "unexpected byte 0x0A in the day of week field"},
        BadCase{"0 0 $/2 * *", 5, "'$' (the last day of the month) takes no range or step"},
        BadCase{"0 0 L-3 * *", 5, "'L' (the last day of the month) takes no range or step"},
        BadCase{"$ 0 * * *", 0, "unexpected '$' in the minute field"},
        BadCase{"@reboot", 0,
                "@reboot is not supported: tasks follow the database server's clock, not the service's start"},
        BadCase{"@daily  0", 8, "nothing may follow @daily"},
        BadCase{" @often", 1,
                "unknown macro '@often' (known: @hourly, @daily, @midnight, @weekly, @monthly, @yearly, @annually)"}),
    [](const auto& info) { return Name(info.param.text, info.index); });

// ---------------------------------------------------------------------------
// Spellings that parse: each must have the same occurrences as its plain form.

struct SameCase {
  std::string text;
  // The same schedule written with plain numbers, lists and ranges. It goes through the same
  // parser, so a case shows that two spellings agree; whether the plain form itself is right is
  // tested by the occurrence cases further down.
  std::string plain;
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << "'" << c.text << "' as '" << c.plain << "'"; }

class ScheduleSpelling : public ::testing::TestWithParam<SameCase> {};

// Two schedules count as equal when they give the same neighbours at about 2430 sampled moments.
// The stride does not divide a day, so the samples drift through the hours, minutes and seconds
// instead of hitting the same time of day again and again.
TEST_P(ScheduleSpelling, HasTheOccurrencesOfItsPlainForm) {
  const Schedule spelled = Schedule::Parse(GetParam().text);
  const Schedule plain = Schedule::Parse(GetParam().plain);
  // Moments 7 h 13 min 17 s apart over two years, a leap day among them.
  for (int64_t t = At("2023-06-01 00:00"); t < At("2025-06-01 00:00"); t += 7 * kHour + 13 * kMinute + 17000) {
    // ASSERT ends the case at the first difference; with EXPECT, one wrong spelling could print
    // thousands of failures.
    ASSERT_EQ(Text(spelled.Next(t)), Text(plain.Next(t))) << "after " << Text(t);
    ASSERT_EQ(Text(spelled.Previous(t)), Text(plain.Previous(t))) << "at " << Text(t);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleSpelling,
    ::testing::Values(SameCase{"\t 0  12\t* *   * ", "0 12 * * *"},  // CHAR padding, tabs
                      SameCase{"00 07 01 * *", "0 7 1 * *"},
                      SameCase{"0 0 * JAN-Mar,dec mON", "0 0 * 1-3,12 1"},
                      SameCase{"0 0 * * sun", "0 0 * * 0"},
                      SameCase{"0 0 * * 7", "0 0 * * 0"},
                      SameCase{"0 0 * * fri-7", "0 0 * * 0,5,6"},
                      SameCase{"0 0 * * 0-7", "0 0 * * *"},
                      SameCase{"*/15 * * * *", "0,15,30,45 * * * *"},
                      SameCase{"10/20 * * * *", "10,30,50 * * * *"},
                      SameCase{"0 1-10/3 * * *", "0 1,4,7,10 * * *"},
                      SameCase{"0 0 */10 * *", "0 0 1,11,21,31 * *"},
                      SameCase{"0 0 * * 1/2", "0 0 * * 1,3,5"},  // a/n ends on Saturday
                      SameCase{"0 0 * * */7", "0 0 * * 0"},
                      SameCase{"0 0 L * *", "0 0 $ * *"},
                      SameCase{"0 0 l * *", "0 0 $ * *"},
                      SameCase{"@hourly", "0 * * * *"},
                      SameCase{"@DAILY", "0 0 * * *"},
                      SameCase{"@midnight ", "0 0 * * *"},
                      SameCase{"@weekly", "0 0 * * 0"},
                      SameCase{"@monthly", "0 0 1 * *"},
                      SameCase{"@yearly", "0 0 1 1 *"},
                      SameCase{"@annually", "0 0 1 1 *"},
                      SameCase{"0 */15 * * * *", "*/15 * * * *"},  // six fields at second 0
                      SameCase{"00 0 12 * * *", "0 12 * * *"},
                      SameCase{"0 0 0 L 2 *", "0 0 $ 2 *"}),
    [](const auto& info) { return Name(info.param.text, info.index); });

// ---------------------------------------------------------------------------
// Previous and next occurrence.

struct OccurrenceCase {
  std::string text;
  const char* moment;
  // Previous includes the moment itself: for "0 0 * * sun" at Sunday 2024-01-07 00:00 it is that
  // same midnight.
  const char* previous;  // null: none
  // Next is strictly later than the moment, so the same case expects 2024-01-14. The two therefore
  // differ even when asked exactly at an occurrence.
  const char* next;
};

void PrintTo(const OccurrenceCase& c, std::ostream* os) { *os << "'" << c.text << "' at " << c.moment; }

class ScheduleOccurrence : public ::testing::TestWithParam<OccurrenceCase> {};

TEST_P(ScheduleOccurrence, PreviousAndNext) {
  const OccurrenceCase& c = GetParam();
  const Schedule s = Schedule::Parse(c.text);
  const int64_t t = At(c.moment);
  // A null expectation turns into the same "none" that Text gives for an empty result, so a date
  // that does not exist, such as 30 February, needs no branch of its own beyond this.
  EXPECT_EQ(Text(s.Previous(t)), c.previous ? Text(At(c.previous)) : "none");
  EXPECT_EQ(Text(s.Next(t)), c.next ? Text(At(c.next)) : "none");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleOccurrence,
    ::testing::Values(
        // Month ends.
        OccurrenceCase{"0 0 1 * *", "2024-01-31 12:00", "2024-01-01 00:00", "2024-02-01 00:00"},
        OccurrenceCase{"0 0 31 * *", "2024-02-15 00:00", "2024-01-31 00:00", "2024-03-31 00:00"},
        OccurrenceCase{"0 0 31 * *", "2024-04-30 23:59", "2024-03-31 00:00", "2024-05-31 00:00"},
        OccurrenceCase{"59 23 31 12 *", "2024-12-31 23:59:30", "2024-12-31 23:59", "2025-12-31 23:59"},
        OccurrenceCase{"5 */6 * * *", "2024-03-10 23:07", "2024-03-10 18:05", "2024-03-11 00:05"},
        OccurrenceCase{"0 0 1 jan *", "2024-02-01 00:00", "2024-01-01 00:00", "2025-01-01 00:00"},
        // Leap days, and 2100, which has none.
        OccurrenceCase{"30 12 29 2 *", "2024-03-01 00:00", "2024-02-29 12:30", "2028-02-29 12:30"},
        OccurrenceCase{"0 0 29 2 *", "2100-01-01 00:00", "2096-02-29 00:00", "2104-02-29 00:00"},
        // A leap day that is a Sunday: 40 years from 2088 to the next.
        OccurrenceCase{"0 0 29 2 */7", "2127-12-31 00:00", "2088-02-29 00:00", "2128-02-29 00:00"},
        OccurrenceCase{"0 0 30 2 *", "2024-01-01 00:00", nullptr, nullptr},
        OccurrenceCase{"0 0 31 4,6,9,11 *", "2024-01-01 00:00", nullptr, nullptr},
        // The last day of the month.
        OccurrenceCase{"0 0 $ * *", "2023-02-15 00:00", "2023-01-31 00:00", "2023-02-28 00:00"},
        OccurrenceCase{"0 0 $ * *", "2024-02-15 00:00", "2024-01-31 00:00", "2024-02-29 00:00"},
        OccurrenceCase{"0 0 $ * *", "2024-04-15 00:00", "2024-03-31 00:00", "2024-04-30 00:00"},
        OccurrenceCase{"0 0 $ 2 *", "2100-03-01 00:00", "2100-02-28 00:00", "2101-02-28 00:00"},
        OccurrenceCase{"0 6 15,L * *", "2024-06-20 00:00", "2024-06-15 06:00", "2024-06-30 06:00"},
        // Both days restricted: either matches (the 13th or a Friday).
        OccurrenceCase{"0 9 13 * 5", "2024-09-14 00:00", "2024-09-13 09:00", "2024-09-20 09:00"},
        OccurrenceCase{"0 9 1 * mon", "2024-01-02 00:00", "2024-01-01 09:00", "2024-01-08 09:00"},
        // One of them starts with '*': both must match.
        OccurrenceCase{"0 0 13 * */7", "2024-01-01 00:00", "2023-08-13 00:00", "2024-10-13 00:00"},
        OccurrenceCase{"0 0 */2 * 1", "2024-01-01 00:00", "2024-01-01 00:00", "2024-01-15 00:00"},
        // Names and steps.
        OccurrenceCase{"*/20 9-17 * * mon-fri", "2024-01-05 17:41", "2024-01-05 17:40", "2024-01-08 09:00"},
        OccurrenceCase{"10/20 * * * *", "2024-05-05 10:50", "2024-05-05 10:50", "2024-05-05 11:10"},
        OccurrenceCase{"0 0 * * sun", "2024-01-07 00:00", "2024-01-07 00:00", "2024-01-14 00:00"},
        // Within a minute, and before 1970.
        OccurrenceCase{"* * * * *", "2024-05-05 12:00:00.500", "2024-05-05 12:00", "2024-05-05 12:01"},
        OccurrenceCase{"* * * * *", "2024-05-05 12:00:59.999", "2024-05-05 12:00", "2024-05-05 12:01"},
        // To the second.
        OccurrenceCase{"*/10 * * * * *", "2024-05-05 12:00:05.500", "2024-05-05 12:00:00", "2024-05-05 12:00:10"},
        OccurrenceCase{"*/10 * * * * *", "2024-05-05 12:00:50", "2024-05-05 12:00:50", "2024-05-05 12:01:00"},
        OccurrenceCase{"15-20 * * * * *", "2024-05-05 12:00:21", "2024-05-05 12:00:20", "2024-05-05 12:01:15"},
        OccurrenceCase{"30 0 9 * * mon", "2024-01-08 09:00:29", "2024-01-01 09:00:30", "2024-01-08 09:00:30"},
        OccurrenceCase{"59 59 23 31 12 *", "2024-12-31 23:59:59.500", "2024-12-31 23:59:59", "2025-12-31 23:59:59"},
        OccurrenceCase{"0 0 0 1 1 *", "2024-01-01 00:00:00.001", "2024-01-01 00:00", "2025-01-01 00:00"},
        OccurrenceCase{"0 0 1 1 *", "1969-12-31 23:59:30", "1969-01-01 00:00", "1970-01-01 00:00"}),
    [](const auto& info) { return Name(info.param.text + "_" + info.param.moment, info.index); });

// Walking the occurrences forward and back gives the same chain.
TEST(ScheduleChain, PreviousAndNextAgreeOverYears) {
  // Five fields occur on whole minutes, six on whole seconds.
  const std::pair<const char*, int64_t> chains[] = {
      {"*/7 */5 * * *", kMinute}, {"0 0 $ * *", kMinute},       {"0 9 13 * 5", kMinute},
      {"15 3 29 2 *", kMinute},   {"*/20 9-17 * * mon-fri", kMinute}, {"0 0 */2 * 1", kMinute},
      {"*/13 * * * * *", 1000},   {"7,59 58-59 23 $ * *", 1000}};
  // The unit is the grid on which the schedule may occur, 60000 ms or 1000 ms, and is used for the
  // remainder check in the loop.
  for (const auto& [text, unit] : chains) {
    SCOPED_TRACE(text);
    const Schedule s = Schedule::Parse(text);
    auto o = s.Next(At("2023-12-20 00:00"));
    ASSERT_TRUE(o);
    // The same 400 steps cover very different spans: 80 minutes for the schedule at every 13th
    // second, which has five occurrences a minute, and some 1650 years for 29 February.
    for (int i = 0; i < 400; ++i) {
      const auto next = s.Next(*o);
      // Checked before the value is read, as the lines below dereference it.
      ASSERT_TRUE(next);
      ASSERT_GT(*next, *o);
      // Asked at an occurrence, Previous must return that occurrence and not the one before it.
      ASSERT_EQ(Text(s.Previous(*o)), Text(*o));
      // One millisecond before the next occurrence the previous one must still be the current one;
      // otherwise Next has jumped over an occurrence that Previous can see.
      ASSERT_EQ(Text(s.Previous(*next - 1)), Text(*o));
      // Occurrences lie at least a second apart, so the midpoint falls strictly between the two,
      // and searching from there must arrive at the same next one.
      ASSERT_EQ(Text(s.Next(*o + (*next - *o) / 2)), Text(*next));
      // Catches an occurrence that keeps stray milliseconds, or seconds in a five-field schedule,
      // from the moment the search began at.
      ASSERT_EQ(*o % unit, 0);
      o = next;
    }
  }
}

// Cron's wildcard jobs: a second, minute or hour field that starts with '*'.
TEST(ScheduleWildcard, ByTheFirstCharacterOfSecondMinuteAndHour) {
  const std::pair<const char*, bool> cases[] = {
      {"*/15 * * * *", true},     {"0 * * * *", true},          {"@hourly", true},
      {"0 */2 * * *", true},      {"*/10 * * * * *", true},     {"* 0 9 * * *", true},
      {"0 * 9 * * *", true},      {"0 9 * * *", false},         {"@daily", false},
      {"0,15,30,45 0-23 * * *", false}, {"0 0 9 * * *", false}, {"30 2 * * *", false},
      {"0-59/5 9 * * *", false},  {"0 0 * * * *", true}};
  for (const auto& [text, wildcard] : cases) EXPECT_EQ(Schedule::Parse(text).Wildcard(), wildcard) << text;
}

// Moments far outside any calendar a server keeps have no occurrence (and no
// arithmetic that overflows).
TEST(ScheduleChain, FarMomentsHaveNone) {
  // This schedule occurs in every minute, so an empty answer below can come from the distance of
  // the moment alone and not from a pattern that fails to match.
  const Schedule s = Schedule::Parse("* * * * *");
  for (const int64_t t : {INT64_MAX, INT64_MIN, INT64_MAX / 2, INT64_MIN / 2}) {
    EXPECT_FALSE(s.Next(t)) << t;
    EXPECT_FALSE(s.Previous(t)) << t;
    // Without a last run, the answer depends on the far moment alone.
    EXPECT_FALSE(NextDue(s, t, std::nullopt)) << t;
  }
  // Here the moment asked about is ordinary, the start of 1970, and it is the last run that lies
  // out of reach: the next due time has to come after it, and nothing does.
  EXPECT_FALSE(NextDue(s, 0, INT64_MAX));
  // The other side of the limit: the last minute of the year 9999 must still be found.
  EXPECT_EQ(Text(s.Next(At("9999-12-31 23:58:59"))), Text(At("9999-12-31 23:59")));
}

// ---------------------------------------------------------------------------
// The due rule at chosen moments.

struct DueCase {
  // Used for the test's name as well as in failure output, so it is a phrase saying what the case
  // shows.
  const char* what;
  std::string text;
  const char* now;
  const char* last;  // null: never run
  const char* due;   // DueOccurrence; null: not due
  // The earliest moment from now on at which the task is due. While a window is open and unused,
  // that is now itself, even in its last millisecond; otherwise it is the start of a later
  // occurrence.
  const char* next_due;
};

void PrintTo(const DueCase& c, std::ostream* os) { *os << c.what; }

class ScheduleDue : public ::testing::TestWithParam<DueCase> {};

// Carries a null of the case tables over as an empty optional, so that At is not handed a null
// pointer.
std::optional<int64_t> Moment(const char* text) { return text ? std::optional<int64_t>(At(text)) : std::nullopt; }

// Both functions get the same moment and last run, so a case also shows that they agree: where the
// first finds an occurrence due, the second must answer with now.
TEST_P(ScheduleDue, DueOccurrenceAndNextDue) {
  const DueCase& c = GetParam();
  const Schedule s = Schedule::Parse(c.text);
  EXPECT_EQ(Text(DueOccurrence(s, At(c.now), Moment(c.last))), Text(Moment(c.due)));
  EXPECT_EQ(Text(NextDue(s, At(c.now), Moment(c.last))), Text(Moment(c.next_due)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleDue,
    ::testing::Values(
        DueCase{"never run due at its moment", "0 2 * * *", "2024-05-05 02:00", nullptr, "2024-05-05 02:00",
                "2024-05-05 02:00"},
        DueCase{"daily window is 72 minutes", "0 2 * * *", "2024-05-05 03:11:59.999", "2024-05-04 02:00:05",
                "2024-05-05 02:00", "2024-05-05 03:11:59.999"},
        DueCase{"daily window ends", "0 2 * * *", "2024-05-05 03:12", "2024-05-04 02:00:05", nullptr,
                "2024-05-06 02:00"},
        DueCase{"ran in this window", "0 2 * * *", "2024-05-05 02:30", "2024-05-05 02:00:40", nullptr,
                "2024-05-06 02:00"},
        DueCase{"last run at the occurrence itself counts", "0 2 * * *", "2024-05-05 02:30", "2024-05-05 02:00",
                nullptr, "2024-05-06 02:00"},
        DueCase{"window cut at the next occurrence", "*/5 * * * *", "2024-05-05 10:04:59.999", "2024-05-05 09:55:02",
                "2024-05-05 10:00", "2024-05-05 10:04:59.999"},
        DueCase{"next occurrence takes over", "*/5 * * * *", "2024-05-05 10:05", "2024-05-05 10:00:02",
                "2024-05-05 10:05", "2024-05-05 10:05"},
        DueCase{"run ended after the next occurrence", "*/5 * * * *", "2024-05-05 10:07", "2024-05-05 10:06:10",
                nullptr, "2024-05-05 10:10"},
        DueCase{"72 minutes after the last of the day", "0 2,3 * * *", "2024-05-05 03:30", "2024-05-05 02:00:09",
                "2024-05-05 03:00", "2024-05-05 03:30"},
        DueCase{"last run in the future (clock set back)", "*/5 * * * *", "2024-05-05 10:02", "2024-05-05 10:17",
                nullptr, "2024-05-05 10:20"},
        DueCase{"never occurs", "0 0 30 2 *", "2024-05-05 10:02", nullptr, nullptr, nullptr},
        DueCase{"window of a six-field schedule is its period", "*/10 * * * * *", "2024-05-05 10:00:09.999",
                "2024-05-05 09:59:55", "2024-05-05 10:00:00", "2024-05-05 10:00:09.999"},
        DueCase{"six-field occurrence already run", "*/10 * * * * *", "2024-05-05 10:00:15", "2024-05-05 10:00:10.2",
                nullptr, "2024-05-05 10:00:20"}),
    [](const auto& info) { return Name(info.param.what, info.index); });

struct MissedCase {
  const char* what;
  std::string text;
  const char* now;
  const char* last;
  // The missed occurrence itself, which is where its window starts.
  const char* start;  // null: none missed
  // The end of that window: 72 minutes after the start, or the next occurrence if that comes
  // first.
  const char* end;
};

void PrintTo(const MissedCase& c, std::ostream* os) { *os << c.what; }

class ScheduleMissed : public ::testing::TestWithParam<MissedCase> {};

TEST_P(ScheduleMissed, LastMissed) {
  const MissedCase& c = GetParam();
  const auto missed = LastMissed(Schedule::Parse(c.text), At(c.now), Moment(c.last));
  // Start and end are checked separately, each with "none" for no missed window, so a wrong window
  // length shows up apart from a wrong occurrence.
  EXPECT_EQ(Text(missed ? std::optional<int64_t>(missed->start) : std::nullopt), Text(Moment(c.start)));
  EXPECT_EQ(Text(missed ? std::optional<int64_t>(missed->end) : std::nullopt), Text(Moment(c.end)));
}

// The end of a window belongs to the missed side: at 03:12 the 02:00 occurrence is no longer due
// and is already missed, so no moment falls between the two rules. Of several missed windows the
// latest is given: with a last run at 09:50:01 and now at 10:07, both 09:55 and 10:00 have gone
// by, and 10:00 to 10:05 is returned. A task without a last run has missed nothing, however old
// the schedule.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleMissed,
    ::testing::Values(
        MissedCase{"daily window ended without a run", "0 2 * * *", "2024-05-05 05:00", "2024-05-04 02:00:10",
                   "2024-05-05 02:00", "2024-05-05 03:12"},
        MissedCase{"ended at the moment itself", "0 2 * * *", "2024-05-05 03:12", "2024-05-04 02:00:10",
                   "2024-05-05 02:00", "2024-05-05 03:12"},
        MissedCase{"window still open: yesterday's ran", "0 2 * * *", "2024-05-05 03:00", "2024-05-04 02:00:10",
                   nullptr, nullptr},
        MissedCase{"ran in the window", "0 2 * * *", "2024-05-05 05:00", "2024-05-05 02:01", nullptr, nullptr},
        MissedCase{"never ran", "0 2 * * *", "2024-05-05 05:00", nullptr, nullptr, nullptr},
        MissedCase{"short window before the open one", "*/5 * * * *", "2024-05-05 10:07", "2024-05-05 09:50:01",
                   "2024-05-05 10:00", "2024-05-05 10:05"},
        MissedCase{"window cut by the next occurrence", "0 2,3 * * *", "2024-05-05 03:30", "2024-05-04 03:00:01",
                   "2024-05-05 02:00", "2024-05-05 03:00"},
        MissedCase{"the later of two a day", "0 2,3 * * *", "2024-05-05 05:00", "2024-05-04 03:00:01",
                   "2024-05-05 03:00", "2024-05-05 04:12"},
        MissedCase{"never occurs", "0 0 30 2 *", "2024-05-05 05:00", "2024-05-04 03:00:01", nullptr, nullptr}),
    [](const auto& info) { return Name(info.param.what, info.index); });

// ---------------------------------------------------------------------------
// The due rule as the ticks see it: a tick every minute, a task's run recorded
// with its end as the last run, the next tick no sooner than that end.

struct TaskRun {
  // When the run started, on the clock that the schedule is read against; in the summer-time cases
  // this is the Berlin wall clock and not UTC.
  int64_t tick;
  int64_t occurrence;
};

// Takes the eight characters after the date, "03:00:30" out of "2024-03-31 03:00:30.000". The
// offset of 11 holds for years of four digits.
std::string Hm(int64_t t) { return Text(t).substr(11, 8); }

std::vector<std::string> Shown(const std::vector<TaskRun>& runs) {
  std::vector<std::string> out;
  // The occurrence loses its seconds here, which suits the five-field schedules used below;
  // occurrences within one minute would look alike.
  for (const TaskRun& r : runs) out.push_back(Hm(r.tick) + " runs " + Hm(r.occurrence).substr(0, 5));
  return out;
}

// Europe/Berlin: UTC+1, UTC+2 from 01:00 UTC on the last Sunday of March to
// 01:00 UTC on the last Sunday of October (2024: 31 March and 27 October).
int64_t BerlinWallClock(int64_t utc) {
  // The limits are compared in UTC, where time runs evenly; on the wall clock the repeated hour in
  // October would be ambiguous. At 00:59:30 UTC on 31 March the result is 01:59:30, and a minute
  // later 03:00:30. The dates are those of 2024, so other years would get wrong offsets.
  const bool summer = utc >= At("2024-03-31 01:00") && utc < At("2024-10-27 01:00");
  return utc + (summer ? 2 : 1) * kHour;
}

// Ticks at 30 s past each UTC minute from `from` to `to` (UTC), shown on the
// Berlin wall clock; each run lasts 5 s.
std::vector<TaskRun> TicksInBerlin(const Schedule& s, const char* from, const char* to) {
  std::vector<TaskRun> runs;
  std::optional<int64_t> last;
  // The loop counts in UTC so that the wall clock can jump as a real one does: ticks from 02:00 to
  // 03:00 are absent in March and come twice in October.
  for (int64_t utc = At(from) + 30000; utc < At(to); utc += kMinute) {
    const int64_t now = BerlinWallClock(utc);
    if (const auto o = DueOccurrence(s, now, last)) {
      runs.push_back({now, *o});
      // The end of the run is kept in wall clock time, and that is what prevents repeats in
      // October. After the run at 02:40:30 the last run is 02:40:35; when the clock falls back to
      // 02:00:30, the occurrences 02:00, 02:20 and 02:40 are not later than it, so the next run is
      // the one of 03:00.
      last = now + 5000;
    }
  }
  return runs;
}

struct DstCase {
  std::string text;
  // The first tick comes 30 s after this moment, and Berlin is an hour ahead of it in winter:
  // 23:00 on 30 March is midnight there.
  const char* from;  // UTC
  const char* to;
  std::vector<std::string> runs;  // Berlin wall clock
};

void PrintTo(const DstCase& c, std::ostream* os) { *os << "'" << c.text << "' from " << c.from; }

class ScheduleSummerTime : public ::testing::TestWithParam<DstCase> {};

// In March no tick falls between 02:00 and 03:00, yet 02:30 still runs at 03:00:30, as its window
// of 72 minutes reaches to 03:42. With "0,30 2" the occurrence of 02:00 is lost, because its
// window was cut at 02:30, before the first tick after the jump.
TEST_P(ScheduleSummerTime, EachOccurrenceRunsOnce) {
  const DstCase& c = GetParam();
  EXPECT_EQ(Shown(TicksInBerlin(Schedule::Parse(c.text), c.from, c.to)), c.runs);
}

// 31 March 2024: 02:00 becomes 03:00. 27 October 2024: 03:00 becomes 02:00.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleSummerTime,
    ::testing::Values(
        DstCase{"30 2 * * *", "2024-03-30 23:00", "2024-03-31 06:00", {"03:00:30 runs 02:30"}},
        DstCase{"0,30 2 * * *", "2024-03-30 23:00", "2024-03-31 06:00", {"03:00:30 runs 02:30"}},
        DstCase{"0 3 * * *", "2024-03-30 23:00", "2024-03-31 06:00", {"03:00:30 runs 03:00"}},
        DstCase{"*/20 * * * *",
                "2024-03-31 00:40",
                "2024-03-31 01:45",
                {"01:40:30 runs 01:40", "03:00:30 runs 03:00", "03:20:30 runs 03:20", "03:40:30 runs 03:40"}},
        DstCase{"30 2 * * *", "2024-10-26 23:00", "2024-10-27 06:00", {"02:30:30 runs 02:30"}},
        DstCase{"*/20 * * * *",
                "2024-10-26 23:40",
                "2024-10-27 02:30",
                {"01:40:30 runs 01:40", "02:00:30 runs 02:00", "02:20:30 runs 02:20", "02:40:30 runs 02:40", "03:00:30 runs 03:00",
                 "03:20:30 runs 03:20"}},
        DstCase{"0 * * * *",
                "2024-10-26 23:00",
                "2024-10-27 03:30",
                {"01:00:30 runs 01:00", "02:00:30 runs 02:00", "03:00:30 runs 03:00", "04:00:30 runs 04:00"}}),
    [](const auto& info) { return Name(info.param.text + "_" + info.param.from, info.index); });

// A run of 7 minutes of a task every 5 minutes: the tick that was late behind
// it finds the next occurrence's window already run past, so that occurrence
// is skipped, not queued, and not named as missed either.
TEST(ScheduleLongRun, SkipsTheOccurrenceItOutlasts) {
  const Schedule s = Schedule::Parse("*/5 * * * *");
  std::vector<TaskRun> runs;
  // Set just after the occurrence of 09:55, so that the first ticks find nothing due and nothing
  // missed.
  std::optional<int64_t> last = At("2024-05-05 09:55:03");
  // The header has no step because a tick that runs the task moves the clock differently from one
  // that does not. Both paths advance it by at least a minute, so the loop ends.
  for (int64_t now = At("2024-05-05 09:58:30"); now < At("2024-05-05 10:21");) {
    // Checked on every tick, including the first after the long run. That run ended at 10:07:30,
    // later than the occurrence of 10:05, which therefore counts as covered and not as missed.
    EXPECT_FALSE(LastMissed(s, now, last)) << "at " << Text(now);
    const auto o = DueOccurrence(s, now, last);
    if (!o) {
      now += kMinute;
      continue;
    }
    runs.push_back({now, *o});
    // The run for 10:00 starts at 10:00:30 and lasts until 10:07:30; the others take 5 s and do
    // not delay the following tick.
    const int64_t end = now + (*o == At("2024-05-05 10:00") ? 7 * kMinute : 5000);
    last = end;
    // A tick cannot start while a run is still going. After the long run the next one is at
    // 10:07:30, then 10:08:30 and 10:09:30 with nothing due, and 10:10:30 runs the occurrence of
    // 10:10.
    now = std::max(now + kMinute, end);
  }
  EXPECT_EQ(Shown(runs), (std::vector<std::string>{"10:00:30 runs 10:00", "10:10:30 runs 10:10",
                                                   "10:15:30 runs 10:15", "10:20:30 runs 10:20"}));
}

}  // namespace
}  // namespace koravel
