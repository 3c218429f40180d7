// Rows in a time zone (TSK_ZONE) in the tick, -check and -status, against
// the clock server: they run when their zone's clock shows their time,
// through summer time once each, beside rows without a zone that keep the
// server's clock; the server's zone comes from the server on 4.0 and later
// and from ServerTimeZone (or this machine's zone) on 3.0.
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/Check.h"
#include "service/Status.h"
#include "service/main.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/worker.h"
#include "worker/CommandBounds.h"
#include "worker/RowRunner.h"
#include "worker/Section.h"

namespace koravel {
namespace {

// "yyyy-mm-dd hh:nn:ss" as a broken-down time.
std::tm Parsed(const std::string& stamp) {
  std::tm tm{};
  tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(stamp.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(stamp.substr(8, 2));
  tm.tm_hour = std::stoi(stamp.substr(11, 2));
  tm.tm_min = std::stoi(stamp.substr(14, 2));
  tm.tm_sec = std::stoi(stamp.substr(17, 2));
  tm.tm_isdst = -1;
  return tm;
}

// The clock server's clock at the UTC moment `stamp`, or (`local`) at that
// time of this machine's wall clock, which is the server's.
void SetClock(const std::string& stamp, bool local) {
  std::tm tm = Parsed(stamp);
  const std::time_t at = local ? std::mktime(&tm) : timegm(&tm);
  test::SetClockOffset(static_cast<long>(at - std::time(nullptr)));
}

// This machine's (and the clock server's) offset east of UTC at the UTC moment `stamp`, in seconds.
long LocalOffsetAt(const std::string& stamp) {
  std::tm tm = Parsed(stamp);
  const std::time_t at = timegm(&tm);
  std::tm local{};
  localtime_r(&at, &local);
  return local.tm_gmtoff;
}

// The UTC moment `stamp` moved by `seconds`, as "yyyy-mm-dd hh:nn:ss".
std::string Shifted(const std::string& stamp, long seconds) {
  std::tm tm = Parsed(stamp);
  const std::time_t at = timegm(&tm) + seconds;
  std::tm out{};
  gmtime_r(&at, &out);
  char text[24];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &out);
  return text;
}

// The line of task `id` in -status's text.
std::string TaskLine(const std::string& status, int id) {
  const std::string head = "  ID_TASKS=" + std::to_string(id) + " ";
  const std::size_t at = status.find(head);
  return at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
}

class ZoneTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SetClockTo(12, 0, 0);
    db_.CreateTasksTable();
    db_.Exec("ALTER TABLE TASKS ADD TSK_SCHEDULE VARCHAR(100), ADD TSK_ZONE VARCHAR(64)");
    db_.Exec("CREATE TABLE RUNS (ID INTEGER, RAN_AT TIMESTAMP)");
  }

  // A row `id` that notes each run in RUNS, enabled, never run.
  void AddRow(int id, const std::string& schedule, const std::string& time, const std::string& zone) {
    db_.AddTask({.id = std::to_string(id),
                 .statement = test::SqlLiteral("insert into RUNS values (" + std::to_string(id) + ", current_timestamp)"),
                 .time = time});
    db_.Exec("UPDATE TASKS SET TSK_SCHEDULE = " + schedule + ", TSK_ZONE = " + zone +
             " WHERE ID_TASKS = " + std::to_string(id));
  }
  int Runs(int id) { return std::stoi(*db_.Scalar("SELECT COUNT(*) FROM RUNS WHERE ID = " + std::to_string(id))); }
  std::string Log() { return test::LogText(env_.LogPath()); }
  void Tick(TSectionModule& w) { EXPECT_NO_THROW(w.TimerTimer()); }

  test::FbServer server_ = test::FbServer::Clock();
  test::TestDb db_{server_, "zone"};
  test::TempDir dir_{"zone"};
  test::FolderEnv env_{dir_.Path()};
  TFirebirdVexoScheduler service_;
};

// Each row alone, ticked at moments of UTC (or of the server's own clock for
// the rows without a zone): how many times it has run after each tick.
TEST_F(ZoneTickTest, RowsRunWhenTheirZonesClockShowsTheirTimeOnceThroughSummerTime) {
  struct At {
    const char* at;
    int runs;
  };
  struct Case {
    const char* name;
    const char* schedule;  // SQL: a literal or NULL
    const char* time;      // TSK_TIME
    const char* zone;      // SQL: a literal or NULL
    bool local;            // the moments are the server's wall clock, not UTC
    std::vector<At> ticks;
  };
  const Case cases[] = {
      {"nine in New York in winter is 14:00 UTC", "'0 9 * * *'", "NULL", "'America/New_York'", false,
       {{"2027-01-15 13:59:30", 0}, {"2027-01-15 14:00:30", 1}, {"2027-01-15 14:05:00", 1}}},
      {"and 13:00 UTC in summer", "'0 9 * * *'", "NULL", "'America/New_York'", false,
       {{"2027-07-15 12:59:30", 0}, {"2027-07-15 13:00:30", 1}, {"2027-07-15 14:00:30", 1}}},
      {"TSK_TIME 15:00 in Berlin in winter is 14:00 UTC", "NULL", "'15:00:00'", "'Europe/Berlin'", false,
       {{"2027-01-15 13:59:30", 0}, {"2027-01-15 14:00:30", 1}, {"2027-01-15 15:00:30", 1}}},
      {"a half-hour zone", "'0 9 * * *'", "NULL", "'Asia/Kolkata'", false,
       {{"2027-01-15 03:29:30", 0}, {"2027-01-15 03:30:30", 1}}},
      // Kiritimati (+14:00) is none of the zones the servers run in: its 15:00 is never the server's.
      {"a TSK_TIME in a zone is not due at that time of the server's clock", "NULL", "'15:00:00'",
       "'Pacific/Kiritimati'", true, {{"2027-01-15 15:00:30", 0}, {"2027-01-15 15:30:00", 0}}},
      {"a schedule without a zone keeps the server's clock", "'0 9 * * *'", "NULL", "NULL", true,
       {{"2027-01-15 08:59:30", 0}, {"2027-01-15 09:00:30", 1}, {"2027-01-15 09:30:00", 1}}},
      {"a TSK_TIME without a zone keeps the server's clock", "NULL", "'15:00:00'", "NULL", true,
       {{"2027-01-15 14:59:30", 0}, {"2027-01-15 15:00:30", 1}, {"2027-01-15 15:30:00", 1}}},
      // New York: 2027-03-14 02:00 EST becomes 03:00 EDT (07:00 UTC); 2027-11-07 02:00 EDT becomes 01:00 EST (06:00 UTC).
      {"a skipped time runs once, at the jump", "'30 2 * * *'", "NULL", "'America/New_York'", false,
       {{"2027-03-14 06:59:30", 0}, {"2027-03-14 07:00:30", 1}, {"2027-03-14 07:30:30", 1}}},
      {"two skipped times run once", "'0,30 2 * * *'", "NULL", "'America/New_York'", false,
       {{"2027-03-14 07:00:30", 1}, {"2027-03-14 07:31:00", 1}}},
      {"a repeated time runs in its first pass only", "'30 1 * * *'", "NULL", "'America/New_York'", false,
       {{"2027-11-07 05:29:30", 0}, {"2027-11-07 05:30:30", 1}, {"2027-11-07 06:30:30", 1}}},
      {"every 15 minutes keeps its real rhythm through the repeated hour", "'*/15 * * * *'", "NULL",
       "'America/New_York'", false,
       {{"2027-11-07 05:45:30", 1}, {"2027-11-07 05:50:00", 1}, {"2027-11-07 06:00:30", 2},
        {"2027-11-07 06:15:30", 3}, {"2027-11-07 06:30:30", 4}, {"2027-11-07 06:45:30", 5},
        {"2027-11-07 07:00:30", 6}}},
      {"and across the skipped hour", "'*/15 * * * *'", "NULL", "'America/New_York'", false,
       {{"2027-03-14 06:45:30", 1}, {"2027-03-14 07:00:30", 2}, {"2027-03-14 07:15:30", 3}}},
      // Berlin: 2027-03-28 02:00 CET becomes 03:00 CEST (01:00 UTC); 2027-10-31 03:00 CEST becomes 02:00 CET (01:00 UTC).
      {"a daily time skipped in Berlin runs at the jump", "NULL", "'02:30:00'", "'Europe/Berlin'", false,
       {{"2027-03-28 00:59:30", 0}, {"2027-03-28 01:00:30", 1}, {"2027-03-28 01:30:30", 1}}},
      {"a daily time repeated in Berlin runs in its first pass", "NULL", "'02:30:00'", "'Europe/Berlin'", false,
       {{"2027-10-31 00:29:30", 0}, {"2027-10-31 00:30:30", 1}, {"2027-10-31 01:30:30", 1}}},
      {"every 15 minutes through Berlin's repeated hour", "'*/15 * * * *'", "NULL", "'Europe/Berlin'", false,
       {{"2027-10-31 00:45:30", 1}, {"2027-10-31 01:00:30", 2}, {"2027-10-31 01:15:30", 3}}},
      {"to the second, on the server's clock", "'*/10 * * * * *'", "NULL", "NULL", true,
       {{"2027-01-15 11:59:50", 1}, {"2027-01-15 11:59:55", 1}, {"2027-01-15 12:00:00", 2},
        {"2027-01-15 12:00:05", 2}, {"2027-01-15 12:00:10", 3}}},
      {"to the second, in a zone", "'*/10 * * * * *'", "NULL", "'Asia/Kolkata'", false,
       {{"2027-01-15 11:59:50", 1}, {"2027-01-15 11:59:55", 1}, {"2027-01-15 12:00:00", 2},
        {"2027-01-15 12:00:05", 2}, {"2027-01-15 12:00:10", 3}}},
  };
  int id = 0;
  for (const Case& c : cases) AddRow(++id, c.schedule, c.time, c.zone);
  auto worker = test::MakeWorker(service_, db_);
  id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // Where the server's own clock repeats an hour its civil times do not
    // tell which pass they are in (docs/tasks.md): only a server in a zone
    // without a change at these moments can be held to the rule.
    if (!c.local && LocalOffsetAt(c.ticks.front().at) != LocalOffsetAt(c.ticks.back().at)) continue;
    db_.Exec("UPDATE TASKS SET TSK_ENABLED = iif(ID_TASKS = " + std::to_string(id) + ", 1, 0)");
    for (const At& t : c.ticks) {
      SCOPED_TRACE(t.at);
      SetClock(t.at, c.local);
      Tick(*worker);
      EXPECT_EQ(Runs(id), t.runs);
    }
  }
}

// On 4.0 and later the server says its zone, and a ServerTimeZone that
// contradicts it changes nothing; on 3.0 the key is the server's zone.
TEST_F(ZoneTickTest, TheServersZoneComesFromTheServerOrFromServerTimeZoneOn30) {
  AddRow(1, "'0 9 * * *'", "NULL", "'America/New_York'");
  // Far from any zone these tests run in: +14:00, no summer time.
  auto worker = test::MakeWorker(service_, db_, [](SectionSettings& s) { s.server_time_zone = "Pacific/Kiritimati"; });
  SetClock("2027-01-15 14:00:30", false);
  Tick(*worker);
  if (db_.ServerMajorVersion() >= 4) {
    EXPECT_EQ(Runs(1), 1) << "09:00 in New York, by the server's own zone";
    return;
  }
  EXPECT_EQ(Runs(1), 0) << "the server's clock taken as Kiritimati's: 04:00 UTC";
  // The server's clock showing what Kiritimati's shows at 14:00 UTC.
  const long shift = 14 * 3600 - LocalOffsetAt("2027-01-16 04:00:30");
  std::tm tm = Parsed("2027-01-15 14:00:30");
  test::SetClockOffset(static_cast<long>(timegm(&tm) + shift - std::time(nullptr)));
  Tick(*worker);
  EXPECT_EQ(Runs(1), 1);
}

// A zone the system does not know leaves its row never due, named once a day;
// -check calls it a problem, as it does a ServerTimeZone that names no zone.
TEST_F(ZoneTickTest, AZoneNotKnownIsNamedOnceADayAndNeverRuns) {
  AddRow(1, "'* * * * *'", "NULL", "'Mars/Olympus_Mons'");
  AddRow(2, "'* * * * *'", "NULL", "'Europe/Berlin'");
  auto worker = test::MakeWorker(service_, db_);
  Tick(*worker);
  Tick(*worker);
  EXPECT_EQ(Runs(1), 0);
  EXPECT_EQ(Runs(2), 1);
  const std::string log = Log();
  const std::string line = "ID_TASKS=1 TSK_ZONE 'Mars/Olympus_Mons' names no time zone known here, never due: "
                           "unknown time zone 'Mars/Olympus_Mons'";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "once a day: " << log;

  SectionSettings s = test::SectionOn(db_);
  s.server_time_zone = "Nowhere/Land";
  std::ostringstream out;
  EXPECT_FALSE(CheckSection(s, out).usable);
  const std::string shown = out.str();
  EXPECT_NE(shown.find("  problem: ServerTimeZone=Nowhere/Land names no time zone known here (unknown time zone "
                       "'Nowhere/Land'"), std::string::npos) << shown;
  // On 3.0 the key is the server's zone, and no row with a zone can be judged.
  if (db_.ServerMajorVersion() < 4) {
    EXPECT_NE(shown.find("    ID_TASKS=2 TSK_SCHEDULE='* * * * *' TSK_ZONE=Europe/Berlin: never due (the server's time "
                         "zone is not known)\n"), std::string::npos) << shown;
  }
  s.server_time_zone.clear();
  std::ostringstream known;
  EXPECT_FALSE(CheckSection(s, known).usable);
  EXPECT_NE(known.str().find("    ID_TASKS=1 TSK_SCHEDULE='* * * * *' TSK_ZONE=Mars/Olympus_Mons: never due (TSK_ZONE "
                             "names no time zone known here)\n  problem: ID_TASKS=1 has a TSK_ZONE that names no time "
                             "zone known here (unknown time zone 'Mars/Olympus_Mons'"), std::string::npos)
      << known.str();
}

// -check names the server's zone and where it came from, and gives a zoned
// row's next time on its zone's clock.
TEST_F(ZoneTickTest, CheckNamesTheServersZoneAndListsZonedRowsInTheirZone) {
  AddRow(1, "'0 9 * * *'", "NULL", "'America/New_York'");
  AddRow(2, "'*/10 * * * * *'", "NULL", "NULL");
  SetClock("2027-01-15 12:00:00", false);
  SectionSettings s = test::SectionOn(db_);
  s.server_time_zone = "Pacific/Kiritimati";
  std::ostringstream out;
  CheckSection(s, out);
  const std::string shown = out.str();
  const bool newer = db_.ServerMajorVersion() >= 4;
  if (newer) {
    EXPECT_NE(shown.find("(the server's session time zone)\n  warning: ServerTimeZone=Pacific/Kiritimati differs from "
                         "the server's own zone "), std::string::npos) << shown;
  } else {
    EXPECT_NE(shown.find("  server time zone Pacific/Kiritimati (ServerTimeZone)\n"), std::string::npos) << shown;
  }
  EXPECT_NE(shown.find("  warning: ID_TASKS=2 has a TSK_SCHEDULE to the second that occurs every 10 seconds, more "
                       "often than Interval=60000 ticks"), std::string::npos) << shown;

  s.server_time_zone.clear();
  std::ostringstream plain;
  CheckSection(s, plain);
  EXPECT_NE(plain.str().find(newer ? "(the server's session time zone)\n"
                                   : "(this machine's zone, as ServerTimeZone is not set)\n"),
            std::string::npos) << plain.str();
  EXPECT_NE(plain.str().find("    ID_TASKS=1 TSK_SCHEDULE='0 9 * * *' TSK_ZONE=America/New_York: next due 2027-01-15 "
                             "09:00:00 America/New_York\n"), std::string::npos) << plain.str();
}

// A zoned row's miss is named with its zone's times and the zone, its
// history row keeps the server's; -status and its JSON give its times in
// its zone and name it, beside a row without a zone on the server's clock.
TEST_F(ZoneTickTest, MissesStatusAndHistoryGiveAZonedRowsTimesInItsZone) {
  db_.CreateHistoryTable("HIST");
  db_.Exec("ALTER TABLE HIST ADD HST_OCCURRENCE TIMESTAMP");
  AddRow(1, "'0 2 * * *'", "NULL", "'America/New_York'");
  AddRow(2, "'0 2 * * *'", "NULL", "NULL");
  // Both ran the day before; New York's 02:00 (07:00 UTC) passes without a tick.
  db_.Exec("UPDATE TASKS SET TSK_LASTTIME = cast('2027-01-14 12:00:00' as timestamp), TSK_LASTRESULT = 'OK'");
  SetClock("2027-01-15 08:30:00", false);
  auto worker = test::MakeWorker(service_, db_, [](SectionSettings& s) { s.history_table = "HIST"; });
  Tick(*worker);
  const std::string log = Log();
  EXPECT_NE(log.find("ID_TASKS=1 missed its window 02:00-03:12 America/New_York\r\n"), std::string::npos) << log;
  const std::string local_start = *db_.Scalar(
      "SELECT cast(dateadd(" + std::to_string(LocalOffsetAt("2027-01-15 07:00:00")) +
      " second to cast('2027-01-15 07:00:00' as timestamp)) as varchar(24)) FROM rdb$database");
  EXPECT_EQ(db_.Scalar("SELECT HST_START || ' ' || HST_OCCURRENCE || ' ' || HST_RESULT FROM HIST WHERE ID_TASKS = 1"),
            local_start + " " + local_start + " ID_TASKS=1 missed its window 02:00-03:12 America/New_York")
      << "the history keeps the server's times";

  std::ostringstream text, json;
  ShowStatus({test::SectionOn(db_, "S")}, text, false);
  ShowStatus({test::SectionOn(db_, "S")}, json, true);
  // The last run, 12:00 on the server's clock, in New York (UTC-5 in January).
  const std::string last_in_new_york = Shifted("2027-01-14 12:00:00", -LocalOffsetAt("2027-01-14 12:00:00") - 5 * 3600);
  EXPECT_EQ(TaskLine(text.str(), 1),
            "  ID_TASKS=1 enabled; TSK_SCHEDULE='0 2 * * *'; TSK_ZONE=America/New_York; last run " + last_in_new_york +
                "; ok; missed its window 02:00-03:12 of 2027-01-15; next due 2027-01-16 02:00:00")
      << text.str();
  EXPECT_EQ(TaskLine(text.str(), 2).find("TSK_ZONE"), std::string::npos) << text.str();
  EXPECT_NE(json.str().find("\"schedule\":\"0 2 * * *\",\"zone\":\"America/New_York\",\"last_run\":"),
            std::string::npos) << json.str();
  EXPECT_NE(json.str().find("\"schedule\":\"0 2 * * *\",\"zone\":null,"), std::string::npos) << json.str();
  EXPECT_NE(json.str().find("\"missed_window\":{\"start\":\"2027-01-15T02:00:00\",\"end\":\"2027-01-15T03:12:00\"}"),
            std::string::npos) << json.str();
}

// A run by hand counts for the latest time the row's zone's clock has shown,
// and keeps TSK_LASTTIME where setting it would hold back the next one.
TEST_F(ZoneTickTest, ARunByHandCountsForTheZonesLatestTime) {
  db_.CreateHistoryTable("HIST");
  db_.Exec("ALTER TABLE HIST ADD HST_OCCURRENCE TIMESTAMP");
  AddRow(1, "NULL", "'02:00:00'", "'Europe/Berlin'");
  const auto with_history = [](SectionSettings& s) { s.history_table = "HIST"; };
  // 02:00 in Berlin is 01:00 UTC in winter.
  SetClock("2027-01-15 01:00:30", false);
  auto worker = test::MakeWorker(service_, db_, with_history);
  Tick(*worker);
  ASSERT_EQ(Runs(1), 1);
  const std::optional<std::string> ran_at = db_.Scalar("SELECT TSK_LASTTIME FROM TASKS WHERE ID_TASKS = 1");
  SetClock("2027-01-15 12:00:00", false);
  SectionSettings settings = test::SectionOn(db_);
  with_history(settings);
  EXPECT_EQ(RunTaskByHand(settings, service_, 1, false, BoundsFor(settings, std::nullopt)), "OK");
  EXPECT_EQ(Runs(1), 2);
  EXPECT_EQ(db_.Scalar("SELECT TSK_LASTTIME FROM TASKS WHERE ID_TASKS = 1"), ran_at)
      << "tomorrow's 02:00 in Berlin comes within the re-run guard";
  const std::string occurrence = Shifted("2027-01-15 01:00:00", LocalOffsetAt("2027-01-15 01:00:00")) + ".0000";
  EXPECT_EQ(db_.Scalar("SELECT LIST(HST_OCCURRENCE, ', ') FROM (SELECT * FROM HIST ORDER BY HST_START)"),
            occurrence + ", " + occurrence);
}

}  // namespace
}  // namespace koravel
