// The time-zone reader: instants to local time and back in zones with an
// hour's and a half hour's change, after the last transition (the footer's
// rule, also version 3's hours beyond 24 and below 0), names that are no
// zone or a path, files of each version written here (TZDIR), damaged ones,
// and the cache. The zone data is the system's (Debian's tzdata); the
// expected values are Python's zoneinfo's over the same files. No server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/TimeZone.h"
#include "support/moments.h"

namespace koravel {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Milliseconds of "YYYY-MM-DD HH:MM[:SS[.mmm]]" from 1970-01-01 00:00.
int64_t At(const std::string& text) { return test::MomentMs(text); }

std::string Text(int64_t t) {
  // Division rounds toward zero, so a moment before 1970 is first moved down to reach the day it
  // falls in. For t = -1 this gives -86400000 / 86400000 = day -1, and ms below is 86399999, which
  // reads 1969-12-31 23:59:59.999.
  const int64_t day = (t >= 0 ? t : t - 86399999) / 86400000;
  const year_month_day ymd{sys_days{days{day}}};
  const int64_t ms = t - day * 86400000;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60));
  std::string out = buffer;
  // Adding 1000 and dropping the first digit keeps the leading zeros: 5 ms becomes 1005 and then
  // "005".
  if (ms % 1000) out += "." + std::to_string(1000 + ms % 1000).substr(1);
  return out;
}

// Points TZDIR at `folder` (nullopt: unsets it) for the life of the object.
class TzDir {
 public:
  explicit TzDir(const std::optional<std::string>& folder) {
    // Copied before the change below, because setenv may invalidate the pointer getenv gave.
    if (const char* old = std::getenv("TZDIR")) old_ = old;
    if (folder) {
      setenv("TZDIR", folder->c_str(), 1);
    } else {
      unsetenv("TZDIR");
    }
  }
  ~TzDir() {
    if (old_) {
      setenv("TZDIR", old_->c_str(), 1);
    } else {
      unsetenv("TZDIR");
    }
  }
  TzDir(const TzDir&) = delete;
  TzDir& operator=(const TzDir&) = delete;

 private:
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------
// The system's zones: instants to local time.

struct ToLocalCase {
  std::string zone;
  std::string utc;
  std::string local;
  // Seconds added to UTC, negative west of Greenwich: 14:00:00 with -18000 is 09:00:00.
  int32_t offset_s;
  bool dst;
  std::string abbreviation;
};

void PrintTo(const ToLocalCase& c, std::ostream* os) { *os << c.zone << " at " << c.utc << " UTC"; }

class TimeZoneToLocal : public ::testing::TestWithParam<ToLocalCase> {};

TEST_P(TimeZoneToLocal, OffsetSummerTimeAndAbbreviation) {
  const ToLocalCase& c = GetParam();
  // Unsets TZDIR before Load, so the system's folder is read even when the tests run with that
  // variable set.
  const TzDir system(std::nullopt);
  const TimeZone zone = TimeZone::Load(c.zone);
  EXPECT_EQ(zone.Name(), c.zone);
  EXPECT_EQ(Text(zone.ToLocal(At(c.utc))), c.local);
  const TimeZone::Span span = zone.SpanAt(At(c.utc));
  EXPECT_EQ(span.offset_s, c.offset_s);
  EXPECT_EQ(span.dst, c.dst);
  EXPECT_EQ(span.abbreviation, c.abbreviation);
  // A span holds its start and not its end: 2024-03-10 07:00:00 UTC in New York already belongs to
  // the summer span that begins there, 06:59:59 to the winter span before it.
  EXPECT_LE(span.start, At(c.utc));
  EXPECT_GT(span.end, At(c.utc));
}

// Changes are tried with the last second before and the first second of the new offset. In the
// version 3 rows, 26:00 on Thursday 22 March 2040 in Jerusalem is 02:00 on Friday, 00:00 UTC at
// 7200; -01:00 on Sunday 25 March in Nuuk is 23:00 on Saturday, 01:00 UTC at -7200; and 24:00 on
// Saturday 1 September in Santiago is midnight, 04:00 UTC at -14400.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeZoneToLocal,
    ::testing::Values(
        // New York: winter and summer, and both changes of 2024 to the second.
        ToLocalCase{"America/New_York", "2024-01-15 14:00:00", "2024-01-15 09:00:00", -18000, false, "EST"},
        ToLocalCase{"America/New_York", "2024-07-15 13:00:00", "2024-07-15 09:00:00", -14400, true, "EDT"},
        ToLocalCase{"America/New_York", "2024-03-10 06:59:59", "2024-03-10 01:59:59", -18000, false, "EST"},
        ToLocalCase{"America/New_York", "2024-03-10 07:00:00", "2024-03-10 03:00:00", -14400, true, "EDT"},
        ToLocalCase{"America/New_York", "2024-11-03 05:59:59", "2024-11-03 01:59:59", -14400, true, "EDT"},
        ToLocalCase{"America/New_York", "2024-11-03 06:00:00", "2024-11-03 01:00:00", -18000, false, "EST"},
        ToLocalCase{"America/New_York", "1969-12-31 23:00:00", "1969-12-31 18:00:00", -18000, false, "EST"},
        // Berlin.
        ToLocalCase{"Europe/Berlin", "2024-01-15 14:00:00", "2024-01-15 15:00:00", 3600, false, "CET"},
        ToLocalCase{"Europe/Berlin", "2024-03-31 00:59:59", "2024-03-31 01:59:59", 3600, false, "CET"},
        ToLocalCase{"Europe/Berlin", "2024-03-31 01:00:00", "2024-03-31 03:00:00", 7200, true, "CEST"},
        ToLocalCase{"Europe/Berlin", "2024-10-27 00:59:59", "2024-10-27 02:59:59", 7200, true, "CEST"},
        ToLocalCase{"Europe/Berlin", "2024-10-27 01:00:00", "2024-10-27 02:00:00", 3600, false, "CET"},
        // Lord Howe Island: a change of 30 minutes.
        ToLocalCase{"Australia/Lord_Howe", "2024-04-06 14:59:59", "2024-04-07 01:59:59", 39600, true, "+11"},
        ToLocalCase{"Australia/Lord_Howe", "2024-04-06 15:00:00", "2024-04-07 01:30:00", 37800, false, "+1030"},
        ToLocalCase{"Australia/Lord_Howe", "2024-10-05 15:29:59", "2024-10-06 01:59:59", 37800, false, "+1030"},
        ToLocalCase{"Australia/Lord_Howe", "2024-10-05 15:30:00", "2024-10-06 02:30:00", 39600, true, "+11"},
        // After the last transition of the file (2037): the footer's rule.
        ToLocalCase{"America/New_York", "2040-03-11 06:59:59", "2040-03-11 01:59:59", -18000, false, "EST"},
        ToLocalCase{"America/New_York", "2040-03-11 07:00:00", "2040-03-11 03:00:00", -14400, true, "EDT"},
        ToLocalCase{"America/New_York", "2200-07-04 16:00:00", "2200-07-04 12:00:00", -14400, true, "EDT"},
        ToLocalCase{"Europe/Berlin", "2050-10-30 00:59:59", "2050-10-30 02:59:59", 7200, true, "CEST"},
        ToLocalCase{"Europe/Berlin", "2050-10-30 01:00:00", "2050-10-30 02:00:00", 3600, false, "CET"},
        ToLocalCase{"Australia/Lord_Howe", "2045-10-01 15:30:00", "2045-10-02 02:30:00", 39600, true, "+11"},
        // Beyond the years the rule is written out for (2200): worked out from it at each look.
        ToLocalCase{"America/New_York", "2300-11-04 05:59:59", "2300-11-04 01:59:59", -14400, true, "EDT"},
        ToLocalCase{"America/New_York", "2300-11-04 06:00:00", "2300-11-04 01:00:00", -18000, false, "EST"},
        // Version 3 rules: a change at 26:00 of a Thursday, one at -01:00, one at 24:00.
        ToLocalCase{"Asia/Jerusalem", "2040-03-22 23:59:59", "2040-03-23 01:59:59", 7200, false, "IST"},
        ToLocalCase{"Asia/Jerusalem", "2040-03-23 00:00:00", "2040-03-23 03:00:00", 10800, true, "IDT"},
        ToLocalCase{"America/Nuuk", "2040-03-25 00:59:59", "2040-03-24 22:59:59", -7200, false, "-02"},
        ToLocalCase{"America/Nuuk", "2040-03-25 01:00:00", "2040-03-25 00:00:00", -3600, true, "-01"},
        ToLocalCase{"America/Nuuk", "2040-10-28 00:59:59", "2040-10-27 23:59:59", -3600, true, "-01"},
        ToLocalCase{"America/Nuuk", "2040-10-28 01:00:00", "2040-10-27 23:00:00", -7200, false, "-02"},
        ToLocalCase{"America/Santiago", "2040-09-02 03:59:59", "2040-09-01 23:59:59", -14400, false, "-04"},
        ToLocalCase{"America/Santiago", "2040-09-02 04:00:00", "2040-09-02 01:00:00", -10800, true, "-03"},
        // No summer time after the last transition, and UTC.
        ToLocalCase{"Asia/Kolkata", "2100-06-01 00:00:00", "2100-06-01 05:30:00", 19800, false, "IST"},
        ToLocalCase{"UTC", "2024-03-31 01:00:00", "2024-03-31 01:00:00", 0, false, "UTC"},
        ToLocalCase{"Etc/UTC", "2040-10-27 01:00:00", "2040-10-27 01:00:00", 0, false, "UTC"}),
    [](const auto& info) {
      // Test names must be unique and hold only letters, digits and '_': the index gives the
      // first, and other characters of the zone become '_', so case 0 is "0_America_New_York".
      std::string name = std::to_string(info.index) + "_";
      for (char ch : info.param.zone) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// ---------------------------------------------------------------------------
// Local times back to instants: once, skipped by a change, or repeated.

struct FromLocalCase {
  std::string zone;
  std::string local;
  TimeZone::Local::Kind kind;
  // With kSkipped, both instants are the change itself, whatever the minute asked for: in New York
  // 02:00 and 02:30 on 2024-03-10 both give 07:00:00 UTC.
  std::string first;  // UTC
  // Differs from first only for kRepeated, where it is the later of the two passes: first plus the
  // size of the change, an hour in New York and 30 minutes on Lord Howe Island.
  std::string second;
};

void PrintTo(const FromLocalCase& c, std::ostream* os) { *os << c.zone << " at " << c.local; }

class TimeZoneFromLocal : public ::testing::TestWithParam<FromLocalCase> {};

TEST_P(TimeZoneFromLocal, KindAndInstants) {
  const FromLocalCase& c = GetParam();
  const TzDir system(std::nullopt);
  const TimeZone::Local local = TimeZone::Load(c.zone).FromLocal(At(c.local));
  EXPECT_EQ(local.kind, c.kind);
  EXPECT_EQ(Text(local.first), c.first);
  EXPECT_EQ(Text(local.second), c.second);
}

using Kind = TimeZone::Local::Kind;

// A repeated time is converted once with each offset: 01:30 on 2024-11-03 in New York is 05:30 UTC
// at -14400 and 06:30 UTC at -18000. The borders are half open: in March 02:00 is skipped and
// 03:00 is unique, in November 01:00 is repeated and 02:00 is unique again.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeZoneFromLocal,
    ::testing::Values(
        FromLocalCase{"America/New_York", "2024-07-01 09:00", Kind::kUnique, "2024-07-01 13:00:00",
                      "2024-07-01 13:00:00"},
        // 10 March 2024: 02:00 EST becomes 03:00 EDT.
        FromLocalCase{"America/New_York", "2024-03-10 01:59:59.999", Kind::kUnique, "2024-03-10 06:59:59.999",
                      "2024-03-10 06:59:59.999"},
        FromLocalCase{"America/New_York", "2024-03-10 02:00", Kind::kSkipped, "2024-03-10 07:00:00",
                      "2024-03-10 07:00:00"},
        FromLocalCase{"America/New_York", "2024-03-10 02:30", Kind::kSkipped, "2024-03-10 07:00:00",
                      "2024-03-10 07:00:00"},
        FromLocalCase{"America/New_York", "2024-03-10 03:00", Kind::kUnique, "2024-03-10 07:00:00",
                      "2024-03-10 07:00:00"},
        // 3 November 2024: 02:00 EDT becomes 01:00 EST.
        FromLocalCase{"America/New_York", "2024-11-03 00:59:59", Kind::kUnique, "2024-11-03 04:59:59",
                      "2024-11-03 04:59:59"},
        FromLocalCase{"America/New_York", "2024-11-03 01:00", Kind::kRepeated, "2024-11-03 05:00:00",
                      "2024-11-03 06:00:00"},
        FromLocalCase{"America/New_York", "2024-11-03 01:30", Kind::kRepeated, "2024-11-03 05:30:00",
                      "2024-11-03 06:30:00"},
        FromLocalCase{"America/New_York", "2024-11-03 02:00", Kind::kUnique, "2024-11-03 07:00:00",
                      "2024-11-03 07:00:00"},
        FromLocalCase{"Europe/Berlin", "2024-03-31 02:30", Kind::kSkipped, "2024-03-31 01:00:00",
                      "2024-03-31 01:00:00"},
        FromLocalCase{"Europe/Berlin", "2024-10-27 02:30", Kind::kRepeated, "2024-10-27 00:30:00",
                      "2024-10-27 01:30:00"},
        // Lord Howe: the half hour 01:30-02:00 twice in April, 02:00-02:30 skipped in October.
        FromLocalCase{"Australia/Lord_Howe", "2024-04-07 01:45", Kind::kRepeated, "2024-04-06 14:45:00",
                      "2024-04-06 15:15:00"},
        FromLocalCase{"Australia/Lord_Howe", "2024-04-07 01:29", Kind::kUnique, "2024-04-06 14:29:00",
                      "2024-04-06 14:29:00"},
        FromLocalCase{"Australia/Lord_Howe", "2024-10-06 02:15", Kind::kSkipped, "2024-10-05 15:30:00",
                      "2024-10-05 15:30:00"},
        // By the footer's rule.
        FromLocalCase{"America/New_York", "2040-03-11 02:30", Kind::kSkipped, "2040-03-11 07:00:00",
                      "2040-03-11 07:00:00"},
        FromLocalCase{"America/New_York", "2040-11-04 01:30", Kind::kRepeated, "2040-11-04 05:30:00",
                      "2040-11-04 06:30:00"},
        FromLocalCase{"America/New_York", "2300-11-04 01:30", Kind::kRepeated, "2300-11-04 05:30:00",
                      "2300-11-04 06:30:00"},
        // Santiago skips its midnight: 2040-09-02 00:00 does not exist.
        FromLocalCase{"America/Santiago", "2040-09-02 00:00", Kind::kSkipped, "2040-09-02 04:00:00",
                      "2040-09-02 04:00:00"},
        FromLocalCase{"UTC", "2024-03-31 02:30", Kind::kUnique, "2024-03-31 02:30:00", "2024-03-31 02:30:00"}),
    [](const auto& info) { return std::to_string(info.index); });

// Moments far outside any calendar: the spans and conversions stay within
// the arithmetic (the sanitizer builds see an overflow), before the first
// transition, after the last, and by the footer's rule.
TEST(TimeZoneFar, MomentsBeyondAnyCalendar) {
  const TzDir system(std::nullopt);
  for (const char* name : {"America/New_York", "Australia/Lord_Howe", "Asia/Kolkata", "UTC"}) {
    const TimeZone zone = TimeZone::Load(name);
    for (const int64_t t : {INT64_MAX, INT64_MIN, INT64_MAX / 2, INT64_MIN / 2}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(t));
      const TimeZone::Span span = zone.SpanAt(t);
      // An offset stays below 26 hours either way; DamagedFilesAreNamed writes one of exactly 26
      // hours and expects it refused.
      EXPECT_LT(std::abs(span.offset_s), 26 * 3600);
      EXPECT_LT(span.start, span.end);
      // The expected value brings t into kFarPast to kFarFuture before it adds the offset:
      // INT64_MAX plus the 19800000 ms of Asia/Kolkata would not fit in 64 bits.
      EXPECT_EQ(zone.ToLocal(t), std::clamp(t, TimeZone::kFarPast, TimeZone::kFarFuture) + span.offset_s * 1000LL);
      const TimeZone::Local local = zone.FromLocal(t);
      EXPECT_LE(local.first, local.second);
    }
  }
}

// ---------------------------------------------------------------------------
// Names.

TEST(TimeZoneName, RefusedWhenNoZoneNameOrUnknown) {
  const TzDir system(std::nullopt);
  const std::string folder = ZoneInfoFolder();
  // The messages below quote this folder, and the table also counts on its files: America is a
  // folder there, zone.tab a text table, right/UTC a zone with leap seconds.
  EXPECT_EQ(folder, "/usr/share/zoneinfo");
  // Names are refused in two ways. One without the form of a zone name is turned down as such: an
  // absolute path, "..", ".", an empty part, a backslash, a drive letter, a blank, a control
  // character, or 256 letters. One of good form that leads to no compiled zone is reported with
  // the folder searched. The line feed comes back written out as \x0A, so the message stays on one
  // line.
  const std::pair<std::string, std::string> cases[] = {
      {"", "'' is not a time zone name such as Europe/Berlin"},
      {"/etc/passwd", "'/etc/passwd' is not a time zone name such as Europe/Berlin"},
      {"../etc/passwd", "'../etc/passwd' is not a time zone name such as Europe/Berlin"},
      {"America/../../etc/passwd", "'America/../../etc/passwd' is not a time zone name such as Europe/Berlin"},
      {"America/./New_York", "'America/./New_York' is not a time zone name such as Europe/Berlin"},
      {"America//New_York", "'America//New_York' is not a time zone name such as Europe/Berlin"},
      {"America/New_York/", "'America/New_York/' is not a time zone name such as Europe/Berlin"},
      {"America\\New_York", "'America\\New_York' is not a time zone name such as Europe/Berlin"},
      {"C:/Windows/win.ini", "'C:/Windows/win.ini' is not a time zone name such as Europe/Berlin"},
      {"Europe/Berlin\n", "'Europe/Berlin\\x0A' is not a time zone name such as Europe/Berlin"},
      {"Europe/Berlin ", "'Europe/Berlin ' is not a time zone name such as Europe/Berlin"},
      {std::string(256, 'A'), "'" + std::string(256, 'A') + "' is not a time zone name such as Europe/Berlin"},
      {"Mars/Olympus", "unknown time zone 'Mars/Olympus': no compiled zone of that name in " + folder},
      {"america/new_york", "unknown time zone 'america/new_york': no compiled zone of that name in " + folder},
      {"America", "unknown time zone 'America': no compiled zone of that name in " + folder},
      {"zone.tab", "unknown time zone 'zone.tab': no compiled zone of that name in " + folder},
      {"right/UTC",
       "time zone 'right/UTC' counts leap seconds, which database timestamps do not: name the zone without them"},
  };
  for (const auto& [name, message] : cases) {
    try {
      TimeZone::Load(name);
      ADD_FAILURE() << "'" << name << "' loaded";
    } catch (const ETimeZoneError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  for (const char* name : {"America/New_York", "Etc/GMT-14", "America/Argentina/Buenos_Aires", "GMT+0", "UTC"})
    EXPECT_TRUE(IsZoneName(name)) << name;
}

// ---------------------------------------------------------------------------
// Files written here, read through TZDIR.

struct TzifType {
  int32_t offset_s;
  bool dst;
  std::string abbreviation;
};

struct TzifFile {
  // Goes into the header as this byte: 0 is a zero byte, not the digit, and makes Bytes write the
  // short form with 4-byte times alone.
  char version;  // 0, '2', '3'
  // The second member is an index into types. Nothing here checks it or the order of the times,
  // which Test/NoType and Test/Backwards rely on.
  std::vector<std::pair<int64_t, uint8_t>> transitions;  // UTC seconds, type
  std::vector<TzifType> types;
  // In such a rule the sign is the reverse of offset_s: "ONE-1" goes with 3600, one hour ahead of
  // UTC.
  std::string footer;  // without its newlines
  uint32_t leap_seconds = 0;
};

// Most significant byte first, as compiled zone files store numbers: 3600 in 4 bytes is 00 00 0E
// 10, and -3600 comes out in two's complement as FF FF F1 F0.
void PutBig(std::string& out, int64_t v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
}

// Writes one header with its data, with times `width` bytes wide. The abbreviations are joined
// first, because the header needs their total length and each type the place where its own begins:
// ONE and TWO start at 0 and 4 and take 8 bytes.
std::string Block(const TzifFile& f, int width) {
  std::string chars;
  std::vector<std::size_t> at;
  for (const TzifType& t : f.types) {
    at.push_back(chars.size());
    chars += t.abbreviation + '\0';
  }
  std::string out = "TZif";
  out += f.version;
  out += std::string(15, '\0');
  // A reader finds the next part by these numbers alone, so a count that differs from what is
  // written below would shift all that follows. The first two are zero because the lists they
  // count are left out.
  for (const std::size_t count : {std::size_t{0}, std::size_t{0}, std::size_t{f.leap_seconds}, f.transitions.size(),
                                  f.types.size(), chars.size()})
    PutBig(out, static_cast<int64_t>(count), 4);
  for (const auto& tr : f.transitions) PutBig(out, tr.first, width);
  for (const auto& tr : f.transitions) out += static_cast<char>(tr.second);
  for (std::size_t i = 0; i < f.types.size(); ++i) {
    PutBig(out, f.types[i].offset_s, 4);
    out += static_cast<char>(f.types[i].dst);
    // One byte holds the place, so the joined abbreviations must stay short enough for their
    // starts to be below 256.
    out += static_cast<char>(at[i]);
  }
  out += chars;
  for (uint32_t i = 0; i < f.leap_seconds; ++i) {
    PutBig(out, 78796800 + i, width);
    PutBig(out, i + 1, 4);
  }
  return out;
}

// From version 2 on the same data stands twice, first with 4-byte and then with 8-byte times,
// followed by the rule between two line feeds. Transition times must therefore fit in 32 bits to
// be the same in both blocks; k2000 does.
std::string Bytes(const TzifFile& f) {
  if (f.version == 0) return Block(f, 4);
  return Block(f, 4) + Block(f, 8) + "\n" + f.footer + "\n";
}

// Gives each test a folder of its own under /tmp and points TZDIR at it, so a name loaded in the
// test leads to a file the test wrote with Write.
class TimeZoneFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/koravel-tz.XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array rather than a
    // literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // With a trailing '/', as TZDIR is often written.
    tzdir_.emplace(dir_ + "/");
  }
  void TearDown() override {
    // TZDIR goes back to its old value before the folder it names is deleted.
    tzdir_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = std::filesystem::path(dir_) / name;
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the next Load sees the whole
    // file. An existing file is emptied first, and the cache test replaces its zone that way.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Gives the refusal's text, or "loaded" when there was none, so a file taken by mistake shows up
  // as a plain mismatch in the comparison.
  static std::string Failure(const std::string& name) {
    try {
      TimeZone::Load(name);
    } catch (const ETimeZoneError& e) {
      return e.what();
    }
    return "loaded";
  }

  std::string dir_;
  std::optional<TzDir> tzdir_;
};

constexpr int64_t k2000 = 946684800;  // 2000-01-01 00:00 UTC in seconds

TEST_F(TimeZoneFiles, EachVersionFromTzDir) {
  EXPECT_EQ(ZoneInfoFolder(), dir_);
  // Version 1: no footer; after the last transition its type stays.
  Write("Test/One", Bytes({0, {{k2000, 1}}, {{3600, false, "ONE"}, {7200, false, "TWO"}}, ""}));
  // Version 2 with days counted without (Jn) and with (n) 29 February: from
  // 1 March 00:00 to the 301st day of the year at 02:00.
  Write("Test/Julian", Bytes({'2', {{k2000, 0}}, {{10800, false, "XST"}}, "XST-3XDT,J60/0,300"}));
  // Version 3: summer time all year, from 00:00 of 1 January to 25:00 of 31 December.
  Write("Test/AllYear", Bytes({'3', {{k2000, 0}}, {{-14400, true, "EDT"}}, "EST5EDT,0/0,J365/25"}));
  // Version 2 with an empty footer: the last type stays.
  Write("Test/Empty", Bytes({'2', {{k2000, 0}}, {{-3600, false, "MIN"}}, ""}));

  // The rule of Test/Julian by hand: XST is UTC+3, so 1 March 00:00 is 21:00 UTC the day before,
  // and clocks go to 01:00. Day 300 counts from 0; without a time the change is at 02:00 summer
  // time, UTC+4, which is 22:00 UTC the day before, and clocks go back to 01:00. Test/One shows
  // the first type holding before the first transition and the second from that very second on.
  const std::tuple<std::string, std::string, std::string, bool> cases[] = {
      {"Test/One", "1999-12-31 23:59:59", "2000-01-01 00:59:59", false},
      {"Test/One", "2000-01-01 00:00:00", "2000-01-01 02:00:00", false},
      {"Test/One", "2100-01-01 00:00:00", "2100-01-01 02:00:00", false},
      {"Test/Julian", "2031-02-28 20:59:59", "2031-02-28 23:59:59", false},
      {"Test/Julian", "2031-02-28 21:00:00", "2031-03-01 01:00:00", true},
      {"Test/Julian", "2032-02-29 21:00:00", "2032-03-01 01:00:00", true},  // leap year: still 1 March
      {"Test/Julian", "2031-10-27 21:59:59", "2031-10-28 01:59:59", true},  // day 300 is 28 October
      {"Test/Julian", "2031-10-27 22:00:00", "2031-10-28 01:00:00", false},
      {"Test/Julian", "2032-10-26 22:00:00", "2032-10-27 01:00:00", false},  // and 27 October in a leap year
      {"Test/AllYear", "2030-01-01 04:30:00", "2030-01-01 00:30:00", true},
      {"Test/AllYear", "2030-07-01 12:00:00", "2030-07-01 08:00:00", true},
      {"Test/AllYear", "2030-12-31 23:30:00", "2030-12-31 19:30:00", true},
      {"Test/Empty", "2090-06-01 00:00:00", "2090-05-31 23:00:00", false},
  };
  for (const auto& [zone, utc, local, dst] : cases) {
    SCOPED_TRACE(zone + " at " + utc);
    const TimeZone z = TimeZone::Load(zone);
    EXPECT_EQ(Text(z.ToLocal(At(utc))), local);
    EXPECT_EQ(z.SpanAt(At(utc)).dst, dst);
  }
  // Summer time all year has no local time twice or never.
  const TimeZone all_year = TimeZone::Load("Test/AllYear");
  // One year's summer time ends exactly where the next begins: 25:00 on 31 December is 01:00 on 1
  // January at UTC-4, 05:00 UTC, and 00:00 on 1 January at UTC-5 is 05:00 UTC too. The standard
  // time between them has no length, so midnight must not come out as repeated or skipped.
  for (const char* local : {"2030-01-01 00:30", "2030-12-31 23:30", "2031-01-01 00:00"})
    EXPECT_EQ(all_year.FromLocal(At(local)).kind, Kind::kUnique) << local;
}

TEST_F(TimeZoneFiles, DamagedFilesAreNamed) {
  const TzifFile good{'2', {{k2000, 0}}, {{3600, false, "ONE"}}, "ONE-1"};
  const std::string bytes = Bytes(good);
  // The footer with its line feeds, "ONE-1" between two, is 7 bytes. Cutting 20 therefore takes 13
  // bytes off the 8-byte block as well, while the next line cuts the 7 alone and leaves both
  // blocks whole, so the two get different messages.
  Write("Test/Cut", bytes.substr(0, bytes.size() - 20));
  Write("Test/NoFooter", bytes.substr(0, bytes.size() - 7));
  Write("Test/BadRule", Bytes({'2', {{k2000, 0}}, {{3600, false, "ONE"}}, "EST5EDT,M3.2"}));
  Write("Test/Backwards", Bytes({'2', {{k2000, 0}, {k2000 - 1, 0}}, {{3600, false, "ONE"}}, "ONE-1"}));
  Write("Test/NoType", Bytes({'2', {{k2000, 3}}, {{3600, false, "ONE"}}, "ONE-1"}));
  Write("Test/Offset", Bytes({'2', {{k2000, 0}}, {{26 * 3600, false, "FAR"}}, ""}));
  Write("Test/Version", Bytes({'9', {{k2000, 0}}, {{3600, false, "ONE"}}, "ONE-1"}));
  Write("Test/Leap", Bytes({'2', {{k2000, 0}}, {{0, false, "UTC"}}, "UTC0", 2}));
  // Without the format's opening "TZif" the file counts as no zone at all, so the message is the
  // one for an unknown name and not for a damaged file.
  Write("Test/Text", "# not a compiled zone\n");
  EXPECT_EQ(Failure("Test/Cut"), "time zone 'Test/Cut' is damaged: the file ends early");
  EXPECT_EQ(Failure("Test/NoFooter"), "time zone 'Test/NoFooter' is damaged: no footer");
  EXPECT_EQ(Failure("Test/BadRule"), "time zone 'Test/BadRule' is damaged: '.' expected in its rule 'EST5EDT,M3.2'");
  EXPECT_EQ(Failure("Test/Backwards"), "time zone 'Test/Backwards' is damaged: transitions out of order");
  EXPECT_EQ(Failure("Test/NoType"), "time zone 'Test/NoType' is damaged: a transition to a type that does not exist");
  EXPECT_EQ(Failure("Test/Offset"), "time zone 'Test/Offset' is damaged: an impossible local time type");
  EXPECT_EQ(Failure("Test/Version"), "time zone 'Test/Version' is damaged: an unknown version");
  EXPECT_EQ(Failure("Test/Leap"),
            "time zone 'Test/Leap' counts leap seconds, which database timestamps do not: name the zone without them");
  EXPECT_EQ(Failure("Test/Text"), "unknown time zone 'Test/Text': no compiled zone of that name in " + dir_);
}

// The cache reads a name once, its failure too, until Clear.
TEST_F(TimeZoneFiles, CacheKeepsZonesAndFailuresUntilCleared) {
  TimeZoneCache cache;
  const TzifFile one{'2', {{k2000, 0}}, {{3600, false, "ONE"}}, "ONE-1"};
  const TzifFile two{'2', {{k2000, 0}}, {{7200, false, "TWO"}}, "TWO-2"};
  Write("Test/Zone", Bytes(one));
  // Moment 0 lies before the transition in 2000, and with a single type in the file the
  // abbreviation tells which file was read.
  EXPECT_EQ(cache.Get("Test/Zone").SpanAt(0).abbreviation, "ONE");
  Write("Test/Zone", Bytes(two));
  EXPECT_EQ(cache.Get("Test/Zone").SpanAt(0).abbreviation, "ONE");
  EXPECT_THROW(cache.Get("Test/Later"), ETimeZoneError);
  Write("Test/Later", Bytes(two));
  // The file exists by now, but the refusal from the first Get is still what the cache gives.
  EXPECT_THROW(cache.Get("Test/Later"), ETimeZoneError);
  cache.Clear();
  EXPECT_EQ(cache.Get("Test/Zone").SpanAt(0).abbreviation, "TWO");
  EXPECT_EQ(cache.Get("Test/Later").SpanAt(0).abbreviation, "TWO");
}

}  // namespace
}  // namespace koravel

namespace koravel {
namespace {

// Fixed zones as Firebird writes a session's offset, and what is none; the
// cache gives them beside the named zones.
TEST(TimeZoneFixed, OffsetsAsFirebirdWritesThem) {
  // Accepted are a sign with one or two digits for the hours, and two digits for minutes with or
  // without ':'. "-05:30" is -(18000 + 1800) = -19800, as "-0530" is, and "+23:59" is 86340.
  // Refused are 24 hours, 60 minutes, one minute digit, three digits, a missing sign and a
  // trailing blank.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"+03:00", 3 * 3600},  {"-05:30", -(5 * 3600 + 1800)}, {"+00:00", 0},     {"+3", 3 * 3600},
      {"-0530", -19800},     {"+23:59", 86340},              {"+24:00", std::nullopt}, {"+03:60", std::nullopt},
      {"+03:0", std::nullopt}, {"03:00", std::nullopt},        {"+", std::nullopt},  {"+123", std::nullopt},
      {"+03:00 ", std::nullopt}, {"UTC", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(FixedOffsetSeconds(text), seconds) << text;
  TimeZoneCache cache;
  const TimeZone fixed = cache.Get("-05:30");
  EXPECT_EQ(fixed.Name(), "-05:30");
  // Local time at moment 0 is the offset itself in milliseconds, -19800000, which is 1969-12-31
  // 18:30.
  EXPECT_EQ(fixed.ToLocal(0), -(5 * 3600 + 1800) * 1000LL);
  EXPECT_EQ(fixed.FromLocal(0).kind, TimeZone::Local::Kind::kUnique);
  EXPECT_EQ(TimeZone::Fixed(9 * 3600).Name(), "+09:00");
}

// This machine's zone as the C library reads TZ: ":NAME", a file's path in
// the zone folder, a name, and empty for UTC.
TEST(MachineZone, FromTz) {
  const char* before = std::getenv("TZ");
  // A copy, since the setenv calls below may invalidate the pointer; nullopt remembers that TZ was
  // not set.
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  const std::pair<const char*, const char*> cases[] = {
      {":Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"America/Bogota", "America/Bogota"},
      {"", "UTC"},
  };
  // The second case strips the zone folder from a path, which works out only while that folder is
  // the system's and not one from TZDIR.
  const TzDir system(std::nullopt);
  for (const auto& [tz, name] : cases) {
    setenv("TZ", tz, 1);
    EXPECT_EQ(MachineZoneName(), name) << tz;
  }
  unsetenv("TZ");
  // Debian links /etc/localtime to the zone's file.
  const std::string without_tz = MachineZoneName();
  // The answer depends on the machine, so only its form is checked, and an empty one is accepted
  // too.
  EXPECT_TRUE(without_tz.empty() || IsZoneName(without_tz)) << without_tz;
  // If TZ was absent at the start, the unsetenv above has already left it so.
  if (kept) setenv("TZ", kept->c_str(), 1);
}

}  // namespace
}  // namespace koravel
