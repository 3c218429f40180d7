// The -check run against the clock server set to noon: what each kind of
// section shows and whether it counts as usable, that the settings are those
// the service start takes, that nothing is run, changed or logged, and that the
// built program checks beside a running service.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/IniFile.h"
#include "service/Check.h"
#include "service/main.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/process.h"
#include "worker/DueRule.h"
#include "worker/Schedule.h"
#include "worker/Section.h"
#include "worker/SectionTestSeam.h"

namespace koravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::LocalDate;

// Runs the check inside the test's own process: a temporary folder stands in for the executable's,
// so RunCheck finds the Koravel.ini that WriteIni puts there and a Log.txt would appear beside it.
// Most tests then compare the report's text and the exit status, and look at the database and the
// folder for traces a check must not leave.
class CheckTest : public ::testing::Test {
 protected:
  // The due times expected below count from this noon: a task at 11:59 is one minute into its
  // window and one at 13:00 an hour away. Expected reports stop at "12:00:" because the seconds go
  // on running after the clock is set.
  void SetUp() override { test::SetClockTo(12, 0, 0); }

  // Replaces the whole file, so nothing of an earlier case stays. A file that exists keeps its
  // mode, which is why tests that depend on the mode set it again after each call. The stream
  // closes on return, so the text is complete before a check reads it; binary mode keeps the bytes
  // as given.
  void WriteIni(const std::string& text) {
    std::ofstream out(dir_.File("Koravel.ini"), std::ios::binary);
    out << text;
  }

  test::FbServer server_ = test::FbServer::Clock();
  // Must be declared before env_, which is built from its path. Members are destroyed in reverse
  // order, so service_ goes first, while the folder and the environment it may still use exist.
  test::TempDir dir_{"check"};
  test::FolderEnv env_{dir_.Path()};
  // Stays idle except in the test that compares the worker settings, which calls ServiceStart on
  // it. No test calls ServiceStop: the workers made there are freed by the destructor, which logs
  // nothing.
  TFirebirdVexoScheduler service_;
};

// Each case is checked as the sole section of its own file, so the exit status belongs to that
// section. The database is shared by the cases, and its state is looked at once after the last of
// them.
TEST_F(CheckTest, EachSectionShowsItsSettingsAndWhatIsWrongWithIt) {
  test::TestDb db(server_, "check");
  db.CreateTasksTable();
  db.Exec("CREATE TABLE RAN (ID INTEGER)");
  // Lacks only TSK_LASTRESULT; the next table has only TSK_TIME of a wrong type. With one
  // deviation each, the problem reported can have no other cause.
  db.Exec("CREATE TABLE NO_RESULT (ID_TASKS INTEGER, TSK_STRING VARCHAR(100), TSK_TIME TIME, "
          "TSK_LASTTIME TIMESTAMP, TSK_ENABLED SMALLINT)");
  db.Exec("CREATE TABLE TEXT_TIME (ID_TASKS INTEGER, TSK_STRING VARCHAR(100), TSK_TIME VARCHAR(8), "
          "TSK_LASTTIME TIMESTAMP, TSK_LASTRESULT VARCHAR(100), TSK_ENABLED SMALLINT)");
  db.CreateHistoryTable("HIST");
  // Two deviations at once, HST_START as TIME and no HST_PID: the OddHistory case expects both
  // problems in one report, so the check may not stop at the first.
  db.Exec("CREATE TABLE ODD_HIST (ID_TASKS INTEGER, HST_START TIME, HST_END TIMESTAMP, HST_OUTCOME VARCHAR(6), "
          "HST_RESULT VARCHAR(1000), HST_HOST VARCHAR(255))");
  const std::string insert = "INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED, TSK_LASTTIME) VALUES ";
  // Never run and one minute past its time, so due now. Had the check run tasks as a tick does,
  // this one would leave a row in RAN.
  db.Exec(insert + "(1, 'insert into RAN values (1)', '11:59:00', 1, NULL)");
  db.Exec(insert + "(2, 'insert into RAN values (2)', '13:00:00', 1, NULL)");
  // Its time is two minutes past, but it has run at the server's noon, so it is next due tomorrow.
  // It is still listed first, since the daily rows come by time of day and not by ID or by when
  // they are due.
  db.Exec(insert + "(3, 'insert into RAN values (3)', '11:58:00', 1, current_timestamp)");
  // Disabled, so it is missing from the listing although its window is open, and the count reads 3
  // of the 4 rows.
  db.Exec(insert + "(4, 'insert into RAN values (4)', '11:59:30', 0, NULL)");
  const std::string where = "Database=" + db.ConnectionString() + "\n";
  // Kept apart from the Database line so that a case can leave it out: FallbackPassword does, and
  // is then refused with the fallback password.
  const std::string password = "PASSWORD=" + server_.password + "\n";

  // usable decides both the exit status and the closing line expected. The pieces in shows are
  // each searched from the start of the report, so their order is not tested; lines whose order or
  // adjacency matters are written as one piece.
  struct Case {
    const char* section;
    std::string keys;
    bool usable;
    std::vector<std::string> shows;
  };
  // Several cases give a value that is shown as the one used: Timeout=-3 as 0, StopWait=-7 as 0
  // and WakeAtDue=2 as 1, a flag being on for that number too. HistoryTable=hist finds the table
  // HIST, so the name's case does not matter there. The relative MetricsFile is shown with its
  // full path in the folder of Koravel.ini.
  const Case cases[] = {
      {"Good", where + password + "Interval=0\n", true,
       {"  Database=" + db.ConnectionString() + "\n  USERNAME=SYSDBA\n  PASSWORD is given (not shown)\n"
        "  TasksTableName=TASKS\n  Interval=0 (this section never ticks)\n"
        "  WakeAtDue=0 (a task runs at the first tick after its time)\n  Timeout=0 (a task's statement without limit, any other call 60 seconds)\n"
        "  OwnThread=0 (ticks on the service thread, one section at a time)\n"
        "  StopWait=3600 (seconds a stop waits for a running tick)\n"
        "  HistoryTable= (no history of runs is kept)\n"
        "  warning: USERNAME is SYSDBA (also when USERNAME is not given), who may do anything in every database: "
        "give the tasks a user of their own with only the rights they need, and set USERNAME and PASSWORD to it\n"
        "  connected\n"
        "  table TASKS: the six columns are there, with usable types\n"
        "    ID_TASKS=3 TSK_TIME=11:58:00: next due " + LocalDate(1) + " 11:58:00\n"
        "    ID_TASKS=1 TSK_TIME=11:59:00: due now\n"
        "    ID_TASKS=2 TSK_TIME=13:00:00: next due " + LocalDate(0) + " 13:00:00\n"
        "  3 enabled tasks listed above; server time " + LocalDate(0) + " 12:00:"}},
      {"WrongPassword", where + "PASSWORD=not" + server_.password + "\n", false,
       {"  problem: cannot connect: ", "; check USERNAME and PASSWORD in this section"}},
      {"FallbackPassword", where, false,
       {"  PASSWORD is not given: the build's fallback password is used\n", "check USERNAME and PASSWORD"}},
      {"MissingTable", where + password + "TasksTableName=night_tasks\n", false,
       {"  problem: the table night_tasks does not exist in this database"}},
      {"MissingColumn", where + password + "TasksTableName=NO_RESULT\n", false,
       {"  problem: the table has no column TSK_LASTRESULT: add it with ALTER TABLE NO_RESULT ADD TSK_LASTRESULT "
        "VARCHAR(1000)\n"}},
      {"TextTime", where + password + "TasksTableName=TEXT_TIME\n", false,
       {"  problem: the column TSK_TIME is VARCHAR, but the tick needs TIME or TIME WITH TIME ZONE: change its type\n"}},
      {"Unreachable", "Database=127.0.0.1/1:/nowhere.fdb\n", false,
       {"  problem: cannot connect: ", "check the server part of Database"}},
      {"NoDatabase", password, false, {"  problem: Database is missing, so the service will not start"}},
      {"OwnThread", where + password + "OwnThread=1\nTimeout=-3\nOwnThreadPool=8\n", true,
       {"  Timeout=0 (a task's statement without limit, any other call 60 seconds)\n  OwnThread=1 (ticks on a thread "
        "of its own)\n  OwnThreadPool=8 (threads the sections with OwnThread=1 share; the largest value of the sections "
        "counts)\n"}},
      {"StopWait", where + password + "StopWait=0\n", true,
       {"  StopWait=0 (a stop waits for a running tick without limit)\n  HistoryTable= (no history of runs is kept)\n"
        "  warning: USERNAME is SYSDBA", "\n  connected\n"}},
      {"History", where + password + "HistoryTable=hist\n", true,
       {"  HistoryTable=hist (a row for each run and missed window)\n  HistoryDays=90 (older rows are deleted once a "
        "day)\n  HistoryErrorsOnly=0 (every run gets a row)\n",
        "  history table hist: the columns are there, with usable types\n", "ID_TASKS=1 TSK_TIME=11:59:00: due now\n"}},
      {"MissingHistory", where + password + "HistoryTable=RUNS\n", false,
       {"  problem: the history table RUNS does not exist in this database: create it"}},
      {"OddHistory", where + password + "HistoryTable=ODD_HIST\n", false,
       {"  problem: the history column HST_START is TIME, but the tick needs TIMESTAMP or TIMESTAMP WITH TIME ZONE: "
        "change its type\n",
        "  problem: the history table has no column HST_PID: add it with ALTER TABLE ODD_HIST ADD HST_PID BIGINT\n"}},
      {"WakeAtDue", where + password + "WakeAtDue=1\nInterval=900000\n", true,
       {"  Interval=900000 (a tick every 900000 ms)\n  WakeAtDue=1 (also ticks when a task falls due)\n"}},
      {"WakeAtDueNeverTicks", where + password + "WakeAtDue=2\nInterval=0\n", true,
       {"  WakeAtDue=1 (no effect: this section never ticks)\n"}},
      {"NegativeStopWait", where + password + "StopWait=-7\n", true,
       {"  StopWait=0 (a stop waits for a running tick without limit)\n"}},
      {"Metrics", where + password + "MetricsFile=koravel.prom\n", true,
       {"  HistoryTable= (no history of runs is kept)\n  MetricsFile=koravel.prom (Prometheus metrics written after "
        "every tick to " + dir_.File("koravel.prom") + ")\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    WriteIni(std::string("[") + c.section + "]\n" + c.keys);
    // As an administrator keeps it; a file others may read has a test of its own.
    fs::permissions(dir_.File("Koravel.ini"), fs::perms::owner_read | fs::perms::owner_write);
    std::ostringstream out;
    EXPECT_EQ(RunCheck(out), c.usable ? 0 : 1);
    const std::string text = out.str();
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test: nothing may stand before the file's path and the section's heading.
    EXPECT_EQ(text.rfind("Koravel.ini: " + dir_.File("Koravel.ini") + "\n[" + c.section + "]\n", 0), 0u) << text;
    for (const std::string& piece : c.shows) EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    // The two blanks matter: "  NOT usable" has a single blank before "usable", so the text for a
    // usable section cannot be found in the line for one that is not.
    EXPECT_NE(text.find(c.usable ? "  usable\n" : "  NOT usable\n"), std::string::npos) << text;
    // The WrongPassword case is covered as well: its password is the real one with "not" in front,
    // so showing the wrong one would show this text too.
    EXPECT_EQ(text.find(server_.password), std::string::npos) << "the password is never shown";
    EXPECT_EQ(text.find(FallbackPassword()), std::string::npos) << "nor the fallback";
  }
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM RAN"), "0") << "no task ran";
  // The inserts leave TSK_LASTRESULT out, so it starts as NULL in each row. A count above 0 would
  // mean that the check recorded a run.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTRESULT IS NOT NULL"), "0") << "no row changed";
  EXPECT_FALSE(fs::exists(env_.LogPath())) << "nothing is logged";
  // The Metrics case names this file and counts as usable, so the check must judge the path
  // without creating the file.
  EXPECT_FALSE(fs::exists(dir_.File("koravel.prom"))) << "no metrics are written";
}

// A table with TSK_SCHEDULE: its scheduled rows are listed after the daily
// ones with the time each next falls due by its schedule (TSK_TIME unused),
// due now, or never; a schedule that does not parse is a problem with its
// position and reason, one that never occurs a warning. Of a type the tick
// cannot use, the column is a problem that says what to change.
TEST_F(CheckTest, ScheduledTasksShowTheirNextDueTimeAndBadSchedules) {
  // One table holds a row for each way a schedule can turn out, and the report is compared as one
  // block. A second table repeats the check with a TSK_SCHEDULE column of an unusable type.
  test::TestDb db(server_, "check_schedule");
  db.CreateTasksTable();
  db.Exec("CREATE TABLE RAN (ID INTEGER)");
  db.Exec("ALTER TABLE TASKS ADD TSK_SCHEDULE VARCHAR(100)");
  db.Exec("CREATE TABLE NUMBERED (ID_TASKS INTEGER, TSK_STRING VARCHAR(100), TSK_TIME TIME, TSK_LASTTIME TIMESTAMP, "
          "TSK_LASTRESULT VARCHAR(100), TSK_ENABLED SMALLINT, TSK_SCHEDULE INTEGER)");
  const std::string insert =
      "INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED, TSK_LASTTIME, TSK_SCHEDULE) VALUES ";
  db.Exec(insert + "(1, 'insert into RAN values (1)', '11:59:00', 1, NULL, NULL)");
  // Noon fits "every five minutes" and the row has never run, so it is due now. Row 4 has the same
  // schedule but ran at noon, which moves it to the next match, 12:05.
  db.Exec(insert + "(2, 'insert into RAN values (2)', NULL, 1, NULL, '*/5 * * * *')");
  // Has both a TSK_TIME whose window is open and a schedule for 12:30. The schedule decides, so
  // 12:30 is expected and not "due now".
  db.Exec(insert + "(3, 'insert into RAN values (3)', '11:59:00', 1, NULL, '30 12 * * *')");
  db.Exec(insert + "(4, 'insert into RAN values (4)', NULL, 1, current_timestamp, '*/5 * * * *')");
  // Minutes go from 0 to 59, so 61 does not parse. This row alone makes the section unusable.
  db.Exec(insert + "(5, 'insert into RAN values (5)', NULL, 1, NULL, '61 * * * *')");
  // Parses, since 30 is a valid day and 2 a valid month, but the two never meet. The tick has
  // nothing to run and nothing fails, hence a warning and not a problem.
  db.Exec(insert + "(6, 'insert into RAN values (6)', NULL, 1, NULL, '0 0 30 2 *')");
  // Would match every minute, but is disabled: it is neither listed nor counted among the 6.
  db.Exec(insert + "(7, 'insert into RAN values (7)', NULL, 0, NULL, '* * * * *')");
  std::string bad;
  try {
    // The expected reason comes from the parser itself, so the test holds the report to the
    // parser's message without repeating its wording.
    Schedule::Parse("61 * * * *");
  } catch (const EScheduleError& e) {
    bad = e.what();
  }
  // Also catches a Parse that did not throw: bad would then be empty, and the listing below would
  // be compared with a reason that is not there.
  ASSERT_EQ(bad.rfind("position 0: ", 0), 0u) << bad;
  const std::string keys = "Database=" + db.ConnectionString() + "\nPASSWORD=" + server_.password + "\n";

  WriteIni("[Scheduled]\n" + keys);
  std::ostringstream out;
  EXPECT_EQ(RunCheck(out), 1);
  const std::string text = out.str();
  // One contiguous string, so an extra, missing or misplaced line fails. After the daily row the
  // scheduled ones come by due time, 2 (now), 4 (12:05) and 3 (12:30), and then those that are
  // never due, 5 and 6. Each problem or warning follows its own row.
  const std::string listing =
      "  table TASKS: the six columns are there, with usable types\n"
      "  TSK_SCHEDULE is there: a task with a schedule in it runs by it, one with NULL once a day at TSK_TIME\n"
      "    ID_TASKS=1 TSK_TIME=11:59:00: due now\n"
      "    ID_TASKS=2 TSK_SCHEDULE='*/5 * * * *': due now\n"
      "    ID_TASKS=4 TSK_SCHEDULE='*/5 * * * *': next due " + LocalDate(0) + " 12:05:00\n"
      "    ID_TASKS=3 TSK_SCHEDULE='30 12 * * *': next due " + LocalDate(0) + " 12:30:00\n"
      "    ID_TASKS=5 TSK_SCHEDULE='61 * * * *': never due (TSK_SCHEDULE does not parse)\n"
      "  problem: ID_TASKS=5 has a TSK_SCHEDULE that does not parse, at " + bad +
      "; the tick never runs it: correct it (see Schedules in docs/tasks.md)\n"
      "    ID_TASKS=6 TSK_SCHEDULE='0 0 30 2 *': never due (TSK_SCHEDULE names no time that occurs)\n"
      "  warning: ID_TASKS=6 has a TSK_SCHEDULE that never occurs (such as the 30th of February): the tick never "
      "runs it\n"
      "  6 enabled tasks listed above; server time " + LocalDate(0) + " 12:00:";
  EXPECT_NE(text.find(listing), std::string::npos) << text;

  // The other table gets its own file and report. Its column exists but holds numbers, and the
  // message must also say how the tasks run until the type is changed.
  WriteIni("[Numbered]\n" + keys + "TasksTableName=NUMBERED\n");
  std::ostringstream numbered;
  EXPECT_EQ(RunCheck(numbered), 1);
  EXPECT_NE(numbered.str().find("  problem: the column TSK_SCHEDULE is INTEGER, but the tick needs CHAR or VARCHAR: "
                                "change its type (until then the tick ignores it, and every task runs once a day at "
                                "TSK_TIME)\n"),
            std::string::npos)
      << numbered.str();
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM RAN"), "0") << "no task ran";
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTRESULT IS NOT NULL"), "0") << "no row changed";
  EXPECT_FALSE(fs::exists(env_.LogPath())) << "nothing is logged";
}

// The optional columns that rule runs are each told; TSK_RETRIES without the
// TSK_ATTEMPT that counts is warned; the history is told the columns that name
// a run; and the tick's statements for every shape compile on the server.
TEST_F(CheckTest, TheColumnsThatRuleRunsAreToldAndAHalfPairWarned) {
  // The table and the history start with some of the optional columns missing and gain them case
  // by case, so each case shows which lines a new column adds or takes away.
  test::TestDb db(server_, "check_rules");
  db.CreateTasksTable();
  db.CreateHistoryTable("HIST");
  // TSK_ATTEMPT is left out on purpose: TSK_RETRIES without it is the half pair that is to be
  // warned of.
  db.Exec("ALTER TABLE TASKS ADD TSK_TIMEOUT INTEGER, ADD TSK_RETRIES SMALLINT, ADD TSK_DEADLINE INTEGER");
  const std::string keys = "[R]\nDatabase=" + db.ConnectionString() + "\nPASSWORD=" + server_.password +
                           "\nHistoryTable=HIST\n";
  const std::string timeout = "  TSK_TIMEOUT is there: a task's statement is cancelled that many seconds after it starts\n";
  const std::string retries = "  TSK_RETRIES is there: a run that fails in a way that can pass by itself is tried "
                              "again that many times, within its window\n";
  const std::string no_attempt = "  warning: the table has TSK_RETRIES but no TSK_ATTEMPT, where the tick counts a "
                                 "task's attempts: no task is tried again until you add it with ALTER TABLE TASKS ADD "
                                 "TSK_ATTEMPT INTEGER\n";
  const std::string deadline = "  TSK_DEADLINE is there: a task may start that many minutes after its time, and a "
                               "window missed runs late, once\n";
  const std::string no_occurrence =
      "  the history tells no run's occurrence: ALTER TABLE HIST ADD HST_OCCURRENCE TIMESTAMP adds it\n";
  const std::string no_attempt_kept =
      "  the history tells no run's attempt: ALTER TABLE HIST ADD HST_ATTEMPT INTEGER adds it\n";
  // The cases build on one another in the same database and must stay in this order. Adding
  // TSK_ATTEMPT replaces the warning with the line on retries, and only then does the report say
  // that the history keeps no attempt. Adding both history columns removes the last two notes.
  struct Case {
    const char* alter;  // run before the check; empty for none
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } const cases[] = {
      {"", {timeout, no_attempt, deadline, no_occurrence}, {retries, no_attempt_kept}},
      {"ALTER TABLE TASKS ADD TSK_ATTEMPT INTEGER", {timeout, retries, deadline, no_occurrence, no_attempt_kept},
       {no_attempt}},
      {"ALTER TABLE HIST ADD HST_OCCURRENCE TIMESTAMP, ADD HST_ATTEMPT INTEGER", {timeout, retries, deadline},
       {no_occurrence, no_attempt_kept}},
  };
  WriteIni(keys);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alter);
    // Tests the first character, so the empty text of the first case runs no statement and the
    // table is checked as created.
    if (*c.alter) db.Exec(c.alter);
    std::ostringstream out;
    // Holds for the first case too, where the warning is shown: a warning does not change the exit
    // status.
    EXPECT_EQ(RunCheck(out), 0) << out.str();
    const std::string text = out.str();
    EXPECT_EQ(text.find("problem:"), std::string::npos) << text;
    for (const std::string& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line << text;
    for (const std::string& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << text;
  }
  // Brings the column back under the same name with a type the tick cannot use. An absent optional
  // column is no problem, but one present with a wrong type is, so the status turns to 1.
  db.Exec("ALTER TABLE TASKS DROP TSK_TIMEOUT");
  db.Exec("ALTER TABLE TASKS ADD TSK_TIMEOUT VARCHAR(10)");
  std::ostringstream out;
  EXPECT_EQ(RunCheck(out), 1);
  EXPECT_NE(out.str().find("  problem: the column TSK_TIMEOUT is VARCHAR, but the tick needs SMALLINT, INTEGER or "
                           "BIGINT: change its type (until then the tick ignores it, and a statement runs as long as "
                           "the section's bounds let it)\n"),
            std::string::npos)
      << out.str();
}

// OnFailure's program must be there and runnable by the account that checks:
// a command that cannot start would tell nobody, so the section is not usable.
TEST_F(CheckTest, OnFailureNamesAProgramTheAccountMayRun) {
  // The section is otherwise sound in each case, with a table and a password that work, so
  // OnFailure alone decides whether it is usable.
  test::TestDb db(server_, "check_onfailure");
  db.CreateTasksTable();
  const std::string keys = "Database=" + db.ConnectionString() + "\nPASSWORD=" + server_.password + "\n";
  // The blank in the name is deliberate: the path works only when its quotes are respected, and
  // the Script case expects it whole, followed by the two arguments [ops team] and [-v].
  const std::string script = dir_.File("alert tool.sh");
  std::ofstream(script) << "#!/bin/sh\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::string plain = dir_.File("plain.sh");
  std::ofstream(plain) << "#!/bin/sh\n";
  // Without any execute bit the file cannot be started by root either, so the NotRunnable case
  // holds whichever account runs the tests.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* section;
    std::string value;
    bool usable;
    std::vector<std::string> shows;
  };
  // InPath gives a bare name that is looked up in PATH. The folder of sh differs between systems,
  // so only the leading slash and the ending "/sh" are expected. The other unusable cases each
  // stop at a different point: no such file, not in PATH, a folder, no execute permission, an
  // unclosed quote.
  const Case cases[] = {
      {"Script", "\"" + script + "\" \"ops team\" -v", true,
       {"  OnFailure=\"" + script + "\" \"ops team\" -v (starts [" + script +
            "] with [ops team] [-v] when a task fails or misses its window, or the database cannot be reached)\n",
        "  OnFailureRepeat=14400 (a task that goes on failing is told of again after 14400 seconds)\n",
        "  OnFailure program: " + script + "\n"}},
      {"InPath", "sh -c \"exit 0\"", true, {"  OnFailure program: /", "/sh\n"}},
      {"Absent", dir_.File("absent.sh"),
       false, {"  problem: OnFailure: the program " + dir_.File("absent.sh") + " does not exist: correct the path"}},
      {"NotInPath", "koravel-no-such-alert", false,
       {"  problem: OnFailure: the program koravel-no-such-alert is not in PATH ("}},
      {"Folder", dir_.Path(), false, {"  problem: OnFailure: the program " + dir_.Path() + " is not a file"}},
      {"NotRunnable", plain, false,
       {"  problem: OnFailure: the program " + plain + " may not be run by this account: make it executable"}},
      {"OpenQuote", "\"" + script + " x", false, {"  problem: a double quote in OnFailure is not closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    WriteIni(std::string("[") + c.section + "]\n" + keys + "OnFailure=" + c.value + "\n");
    fs::permissions(dir_.File("Koravel.ini"), fs::perms::owner_read | fs::perms::owner_write);
    std::ostringstream out;
    EXPECT_EQ(RunCheck(out), c.usable ? 0 : 1);
    const std::string text = out.str();
    for (const std::string& piece : c.shows) EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    EXPECT_NE(text.find(c.usable ? "  usable\n" : "  NOT usable\n"), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(env_.LogPath())) << "nothing is logged, nothing started";
}

// Each enabled task's statement is prepared as the tick would run it, so a
// task that would fail on its first run is a problem now; nothing runs, DDL
// included, and a user's missing right shows as the server words it.
TEST_F(CheckTest, EnabledTasksWhoseStatementsWouldFailAreProblems) {
  // The same ten tasks are checked twice, as SYSDBA and as a user with fewer rights, so a
  // difference between the reports can only come from the rights.
  test::TestDb db(server_, "check_statements");
  db.CreateTasksTable();
  db.Exec("CREATE TABLE RAN (ID INTEGER)");
  db.Exec("CREATE TABLE SECRET (ID INTEGER)");
  const std::string insert = "INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) VALUES ";
  // The misspelt word begins at column 17: "insert" takes 1 to 6, "into" 8 to 11 and "RAN" 13 to
  // 15. The Owner case expects exactly that position from the server.
  db.Exec(insert + "(1, 'insert into RAN valuse (1)', '11:59:00', 1)");
  // The server prepares a select without complaint; the problem is that the tick refuses one. A
  // check that asked only the server would miss it.
  db.Exec(insert + "(2, 'select * from RAN', '13:00:00', 1)");
  db.Exec(insert + "(3, 'insert into SECRET values (3)', '13:00:00', 1)");
  // The same typing error as in row 1, but disabled: the tick will not run it, so it must not be
  // reported.
  db.Exec(insert + "(4, 'insert into RAN valuse (4)', '13:00:00', 0)");
  // A statement that would change the schema if it ran. It is valid and due now, and the query on
  // RDB$RELATIONS at the end shows that no table MADE came of it.
  db.Exec(insert + "(5, 'create table MADE (X INTEGER)', '11:59:00', 1)");
  // NULL is not reported, unlike the empty text in row 9, so the two must not be treated alike.
  db.Exec(insert + "(6, NULL, '11:59:00', 1)");
  // Here :v is a variable inside the block and not a parameter of the statement. Replacing it as
  // one would break a statement that is fine.
  db.Exec(insert + "(7, 'execute block as declare v integer = 7; begin insert into RAN values (:v); end', "
                   "'11:59:00', 1)");
  // A named parameter outside a block, which Firebird's own syntax does not take. No problem is
  // expected, so the check must handle the name before the server sees the statement.
  db.Exec(insert + "(8, 'update RAN set ID = :ID where ID = 0', '11:59:00', 1)");
  db.Exec(insert + "(9, '', '11:59:00', 1)");
  // A sequence steps outside the transaction: a run would show after the rollback.
  db.Exec("CREATE SEQUENCE STEPS");
  db.Exec(insert + "(10, 'execute block as declare v bigint; begin v = gen_id(STEPS, 1); end', '11:59:00', 1)");
  // A user of its own, with the rights the tick needs and none on SECRET.
  db.Exec("CREATE OR ALTER USER KORAVEL_CHECK PASSWORD 'chk7pw'");
  db.Exec("GRANT ALL ON TASKS TO USER KORAVEL_CHECK");
  db.Exec("GRANT ALL ON RAN TO USER KORAVEL_CHECK");
  db.Exec("GRANT USAGE ON SEQUENCE STEPS TO USER KORAVEL_CHECK");
  const std::string where = "Database=" + db.ConnectionString() + "\n";

  const std::string syntax = "  problem: ID_TASKS=1 will fail when it runs: Dynamic SQL Error";
  const std::string select = "  problem: ID_TASKS=2 will fail when it runs: use Open for a Select Statement; a select "
                             "changes nothing and the tick refuses it: make TSK_STRING a statement that does the "
                             "task's work (EXECUTE PROCEDURE, EXECUTE BLOCK, INSERT ...)\n";
  const std::string right = "  problem: ID_TASKS=3 will fail when it runs: no permission for INSERT access to TABLE "
                            "SECRET";
  const std::string empty = "  problem: ID_TASKS=9 will fail when it runs: Empty SQL Statement; give it a statement in "
                            "TSK_STRING, or set TSK_ENABLED=0\n";
  struct Case {
    const char* section;
    std::string keys;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
  };
  // Owner gives no USERNAME and so connects as SYSDBA, who may insert into SECRET: task 3 must not
  // be reported there. NoRight expects that task reported in the server's words, with advice that
  // names the user.
  const Case cases[] = {
      {"Owner", "PASSWORD=" + server_.password + "\n", {syntax, "Token unknown - line 1, column 17", select, empty},
       {"ID_TASKS=3 will"}},
      {"NoRight", "USERNAME=KORAVEL_CHECK\nPASSWORD=chk7pw\n", {syntax, select, right, "; correct its TSK_STRING, or grant "
                                                                      "KORAVEL_CHECK what the statement needs\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    WriteIni(std::string("[") + c.section + "]\n" + where + c.keys);
    std::ostringstream out;
    EXPECT_EQ(RunCheck(out), 1);
    const std::string text = out.str();
    EXPECT_NE(text.find("  connected\n"), std::string::npos) << text;
    for (const std::string& piece : c.shows) EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    for (const std::string& piece : c.hides) EXPECT_EQ(text.find(piece), std::string::npos) << piece << "\n" << text;
    // These must stay unreported in both cases. The word "will" after the number keeps IDs apart:
    // "ID_TASKS=1" alone would also match task 10.
    for (const char* fine : {"ID_TASKS=4 will", "ID_TASKS=5 will", "ID_TASKS=6 will", "ID_TASKS=7 will",
                             "ID_TASKS=8 will", "ID_TASKS=10 will"}) {
      EXPECT_EQ(text.find(fine), std::string::npos) << fine << "\n" << text;
    }
    EXPECT_NE(text.find("  NOT usable\n"), std::string::npos) << text;
  }
  // Users belong to the server and not to the test's database, so this one would outlive it.
  // CREATE OR ALTER above copes with a user left over from a run that ended early.
  db.Exec("DROP USER KORAVEL_CHECK");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM RAN"), "0") << "no task ran";
  // A step of 0 reads the sequence without moving it. Task 10 would have moved it to 1, and a
  // rollback would not have taken that back.
  EXPECT_EQ(db.Scalar("SELECT gen_id(STEPS, 0) FROM RDB$DATABASE"), "0") << "no statement ran, not even undone";
  // Firebird stores unquoted names in capitals, so the table would be listed as MADE whatever the
  // case used in the statement.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'MADE'"), "0")
      << "the DDL was prepared, not run";
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTRESULT IS NOT NULL"), "0") << "no row changed";
}

// What works but should not stay so is a warning, in one line that says what
// to do; the section stays usable and the summary counts the warnings.
TEST_F(CheckTest, SettingsThatWorkButShouldNotStayAreWarned) {
  // The tasks table stays empty and usable throughout, so each warning comes from the settings.
  // Besides the expected lines the test counts the warnings, so one too many fails as well.
  test::TestDb db(server_, "check_warnings");
  db.CreateTasksTable();
  db.Exec("CREATE OR ALTER USER KORAVEL_TASKS PASSWORD 'tsk7pw'");
  db.Exec("GRANT ALL ON TASKS TO USER KORAVEL_TASKS");
  const std::string where = "Database=" + db.ConnectionString() + "\n";
  // The name is in small letters while the user was created in capitals; the cases that use it
  // must still connect and count as usable.
  const std::string own = "USERNAME=koravel_tasks\nPASSWORD=tsk7pw\n";
  const std::string sysdba =
      "  warning: USERNAME is SYSDBA (also when USERNAME is not given), who may do anything in every database: give "
      "the tasks a user of their own with only the rights they need, and set USERNAME and PASSWORD to it\n";
  struct Case {
    const char* section;
    std::string keys;
    std::vector<std::string> warnings;  // in the order shown
  };
  // The limit is 72 minutes, 72 * 60 * 1000 = 4320000 ms: Clean sits exactly on it without a
  // warning, and 5000000 is above it. Interval=-1 is taken as the unsigned 4294967295 and so
  // counts as too long. In Misspelt, TIMEOUT=2 is a known key because case does not matter, so six
  // lines give five warnings.
  const Case cases[] = {
      {"Clean", own + "Interval=4320000\n", {}},
      {"Sysdba", "PASSWORD=" + server_.password + "\n", {sysdba}},
      {"SysdbaNamed", "username=sysdba\nPASSWORD=" + server_.password + "\n", {sysdba}},
      {"Misspelt", own + "Timout=30\nOwnThred=1\nintervall=5000\nTIMEOUT=2\nColour=red\nUser=x\n",
       {"  warning: Timout: not a key; did you mean Timeout?\n", "  warning: OwnThred: not a key; did you mean OwnThread?\n",
        "  warning: intervall: not a key; did you mean Interval?\n",
        "  warning: Colour: not a key, so it is ignored: remove it (the keys are Database, USERNAME, PASSWORD, "
        "TasksTableName, Interval, WakeAtDue, Timeout, OwnThread, OwnThreadPool, StopWait, HistoryTable, "
        "HistoryDays, HistoryErrorsOnly, OnFailure, OnFailureRepeat, MetricsFile, ServerTimeZone)\n",
        "  warning: User: not a key, so it is ignored"}},
      {"LongInterval", own + "Interval=5000000\n",
       {"  warning: Interval=5000000 is longer than the 72 minutes a task stays due, so a task may pass between two "
        "ticks and not run that day: set Interval to at most 4320000 (well under it)\n"}},
      {"NegativeInterval", own + "Interval=-1\n", {"  warning: Interval=4294967295 is longer than the 72 minutes"}},
      {"LongIntervalWakeAtDue", own + "Interval=900000000\nWakeAtDue=1\n",
       {"  warning: Interval=900000000 is longer than the 72 minutes a task stays due: WakeAtDue=1 runs the tasks a "
        "tick has read on time, but a task added or changed less than that before its time may pass before a tick "
        "reads it and not run that day\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    WriteIni(std::string("[") + c.section + "]\n" + where + c.keys);
    // Readable by the account alone: the file's own warning is not this test's.
    fs::permissions(dir_.File("Koravel.ini"), fs::perms::owner_read | fs::perms::owner_write);
    std::ostringstream out;
    EXPECT_EQ(RunCheck(out), 0);
    const std::string text = out.str();
    // Each search begins after the previous find, so the warnings must come in the order listed. A
    // failed search leaves the position alone, so the remaining warnings are still looked for.
    std::size_t at = 0;
    for (const std::string& w : c.warnings) {
      const std::size_t found = text.find(w, at);
      EXPECT_NE(found, std::string::npos) << w << "\n" << text;
      if (found != std::string::npos) at = found + w.size();
    }
    // Counts by "warning: " with its colon, which the summary "2 warnings above" does not have, so
    // the summary is not counted.
    std::size_t count = 0;
    for (std::size_t p = text.find("warning: "); p != std::string::npos; p = text.find("warning: ", p + 1)) ++count;
    EXPECT_EQ(count, c.warnings.size()) << text;
    EXPECT_NE(text.find("  usable\nEvery section is usable (1).\n"), std::string::npos) << text;
    const std::string summary = std::to_string(c.warnings.size()) + " warning";
    if (c.warnings.empty()) {
      // The report shows the Database line, and a database name made from "check_warnings" may
      // itself hold the word. The positions are equal when the first "warning" is the start of
      // "warnings_", or when neither occurs; a warning or a summary standing before or without
      // such a name makes them differ.
      EXPECT_EQ(text.find("warning"), text.find("warnings_")) << "no warning, nor a count of them\n" << text;
    } else {
      // The summary must follow the line on usable sections directly, with "1 warning above" for
      // one and the plural for more.
      EXPECT_NE(text.find("usable (1).\n" + summary + (c.warnings.size() == 1 ? " above" : "s above")),
                std::string::npos)
          << text;
    }
  }
  db.Exec("DROP USER KORAVEL_TASKS");
}

// A history table the tick can write but not read or prune: the look for
// missed windows and the prune are prepared as the tick sends them, so the
// right that is missing is named before the first tick logs it.
TEST_F(CheckTest, AHistoryTableTheTickCannotReadOrPruneIsAProblem) {
  test::TestDb db(server_, "check_history_rights");
  db.CreateTasksTable();
  db.CreateHistoryTable("HIST");
  db.Exec("CREATE OR ALTER USER KORAVEL_HIST PASSWORD 'hst7pw'");
  // Just what the tick needs on the tasks table: reading it and updating the two columns it
  // writes. The history table gets its rights case by case, so a refusal can only concern HIST.
  db.Exec("GRANT SELECT, UPDATE (TSK_LASTTIME, TSK_LASTRESULT) ON TASKS TO USER KORAVEL_HIST");
  struct Case {
    const char* rights;
    std::string keys;
    std::string problem;  // empty: usable
  };
  // The rights grow step by step. INSERT alone fails at the look for missed windows, which reads;
  // with SELECT added, the prune lacks DELETE. With HistoryDays=0 rows are kept for ever and
  // nothing is pruned, so the same two rights are enough.
  const Case cases[] = {
      {"INSERT", "", "no permission for SELECT access to TABLE HIST"},
      {"INSERT, SELECT", "", "no permission for DELETE access to TABLE HIST"},
      {"INSERT, SELECT", "HistoryDays=0\n", ""},
      {"INSERT, SELECT, DELETE", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rights) + " " + c.keys);
    // Rights add up in the database, so those of the previous case are taken away first; otherwise
    // the later cases would not have exactly the rights they name.
    db.Exec("REVOKE ALL ON HIST FROM USER KORAVEL_HIST");
    db.Exec(std::string("GRANT ") + c.rights + " ON HIST TO USER KORAVEL_HIST");
    WriteIni("[H]\nDatabase=" + db.ConnectionString() + "\nUSERNAME=KORAVEL_HIST\nPASSWORD=hst7pw\nHistoryTable=HIST\n" +
             c.keys);
    fs::permissions(dir_.File("Koravel.ini"), fs::perms::owner_read | fs::perms::owner_write);
    std::ostringstream out;
    const int status = RunCheck(out);
    const std::string text = out.str();
    if (c.problem.empty()) {
      EXPECT_EQ(status, 0) << text;
      EXPECT_EQ(text.find("problem:"), std::string::npos) << text;
    } else {
      EXPECT_EQ(status, 1) << text;
      const std::size_t at = text.find("  problem: the server refuses the tick's statement \"");
      // Must hold before the next search, which starts at this position so that the server's
      // refusal is found with or after the statement it belongs to, and not somewhere earlier.
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_NE(text.find(c.problem, at), std::string::npos) << text;
    }
  }
  db.Detach();
  db.Exec("DROP USER KORAVEL_HIST");
}

// A password in a file that others may read: the mode's bits for every account,
// and for a group that is neither root's nor the account's.
TEST_F(CheckTest, APasswordOthersMayReadIsWarned) {
  test::TestDb db(server_, "check_readers");
  db.CreateTasksTable();
  const std::string keys = "Database=" + db.ConnectionString() + "\nPASSWORD=" + server_.password + "\n";
  const std::string warning = "  warning: Koravel.ini holds this section's PASSWORD and every account may read it: "
                              "let only the service's account and root read it (chmod 640, group the account's, or "
                              "chmod 600)\n";
  // The account's own group, and root's, are no others.
  const fs::perms group = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  struct Case {
    const char* what;
    std::string text;
    fs::perms mode;
    bool warned;
  };
  // The first two cases differ only in the bit for others, the first and the third only in the
  // PASSWORD line: the warning needs both a password and a reader.
  const Case cases[] = {
      {"world-readable", "[A]\n" + keys, group | fs::perms::others_read, true},
      {"the account's group", "[A]\n" + keys, group, false},
      {"world-readable without a password", "[A]\nDatabase=" + db.ConnectionString() + "\n",
       group | fs::perms::others_read, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni(c.text);
    fs::permissions(dir_.File("Koravel.ini"), c.mode);
    std::ostringstream out;
    // The status is not looked at: without PASSWORD the last case cannot connect with the fallback
    // and would be unusable, which has nothing to do with who may read the file.
    RunCheck(out);
    EXPECT_EQ(out.str().find(warning) != std::string::npos, c.warned) << out.str();
    // Looks for the beginning that the group's form of the warning shares, so the case with the
    // account's own group may not show that form either.
    EXPECT_EQ(out.str().find("Koravel.ini holds") != std::string::npos, c.warned) << out.str();
  }
  // A group of someone else's: the file's group changed to one the account is not in.
  WriteIni("[A]\n" + keys);
  // The last case left the file readable by every account, and writing it again kept that mode.
  // Without this line the group would not be the only other reader.
  fs::permissions(dir_.File("Koravel.ini"), group);
  if (::getegid() != 0 && ::geteuid() != 0) GTEST_SKIP() << "only root may give the file another group";
  // An owner of -1 tells chown to leave the owner as it is, so only the group changes. Were it to
  // fail, the check below would judge the old group, hence the assertion.
  ASSERT_EQ(::chown(dir_.File("Koravel.ini").c_str(), static_cast<uid_t>(-1), 65534), 0);
  std::ostringstream other;
  RunCheck(other);
  // The expected text stops before the group's name, which depends on the system.
  EXPECT_NE(other.str().find("  warning: Koravel.ini holds this section's PASSWORD and the group "), std::string::npos)
      << other.str();
}

// Column types go by their SQL names, and those Firebird 4.0 added are usable
// where the tick can use them: TIME and TIMESTAMP WITH TIME ZONE, and INT128
// with a client library that can read it.
TEST_F(CheckTest, ColumnTypesAreNamedAndTheNewerOnesJudged) {
  test::TestDb db(server_, "check_types");
  // Firebird 3.0 has neither INT128 nor the time zone types, so there the table is made with older
  // types that are just as unusable in their columns.
  const bool newer = db.ServerMajorVersion() >= 4;
  // None of the six columns has a usable type. NUMERIC(9,2) is stored as a scaled integer, so a
  // check that looked at the storage alone would call ID_TASKS an INTEGER and accept it; the scale
  // has to be judged and shown too.
  db.Exec(std::string("CREATE TABLE ODD (ID_TASKS NUMERIC(9,2), TSK_STRING BLOB SUB_TYPE BINARY, TSK_TIME ") +
          (newer ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP") + ", TSK_LASTTIME " +
          (newer ? "TIME WITH TIME ZONE" : "TIME") + ", TSK_LASTRESULT " + (newer ? "INT128" : "DECIMAL(18,4)") +
          ", TSK_ENABLED BOOLEAN)");
  const std::string where = "Database=" + db.ConnectionString() + "\nPASSWORD=" + server_.password + "\n";
  WriteIni("[Odd]\n" + where + "TasksTableName=ODD\n");
  std::ostringstream odd;
  EXPECT_EQ(RunCheck(odd), 1);
  for (const std::string& line : {
           std::string("the column ID_TASKS is NUMERIC(9,2), but the tick needs SMALLINT, INTEGER, BIGINT or INT128"),
           std::string("the column TSK_STRING is BLOB SUB_TYPE BINARY, but"),
           std::string("the column TSK_TIME is ") + (newer ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP") +
               ", but the tick needs TIME or TIME WITH TIME ZONE: change its type",
           std::string("the column TSK_LASTTIME is ") + (newer ? "TIME WITH TIME ZONE" : "TIME") +
               ", but the tick needs TIMESTAMP or TIMESTAMP WITH TIME ZONE: change its type",
           std::string("the column TSK_LASTRESULT is ") + (newer ? "INT128" : "DECIMAL(18,4)") + ", but",
           std::string("the column TSK_ENABLED is BOOLEAN, but the tick needs a number"),
       }) {
    EXPECT_NE(odd.str().find("  problem: " + line), std::string::npos) << line << "\n" << odd.str();
  }
  // Comes after the first half on purpose: the naming of unusable types has been tested on the
  // older server by then, and only the newer types are left out.
  if (!newer) GTEST_SKIP() << "the server is Firebird 3.0, which has no INT128 and no time zones";

  db.Exec("CREATE TABLE ZONED (ID_TASKS INT128 NOT NULL, TSK_STRING VARCHAR(100), TSK_TIME TIME WITH TIME ZONE, "
          "TSK_LASTTIME TIMESTAMP WITH TIME ZONE, TSK_LASTRESULT VARCHAR(100), TSK_ENABLED SMALLINT)");
  db.Exec("INSERT INTO ZONED VALUES (1, 'delete from ZONED where 1 = 0', '11:59:00', NULL, NULL, 1)");
  // At noon its window is still open, 11:00 plus 72 minutes being 12:12, but it ran an hour ago.
  // It must therefore show tomorrow's 11:00, which also proves that the last run is read correctly
  // from a TIMESTAMP WITH TIME ZONE.
  db.Exec("INSERT INTO ZONED VALUES (2, 'delete from ZONED where 1 = 0', '11:00:00', DATEADD(-1 HOUR TO CURRENT_TIMESTAMP), NULL, 1)");
  WriteIni("[Zoned]\n" + where + "TasksTableName=ZONED\n");
  std::ostringstream zoned;
  const int status = RunCheck(zoned);
  const std::string text = zoned.str();
  EXPECT_NE(text.find("  table ZONED: the six columns are there, with usable types\n"
                      "  TSK_TIME is TIME WITH TIME ZONE: a task falls due at its time of day in the server's time "
                      "zone\n"),
            std::string::npos)
      << text;
  // The table's types suit the tick, so the lines above are expected with any client. What an
  // older client library cannot do is fetch the INT128 key, which shows only when the tick's own
  // statement is tried; the message must name the column and the ways out.
  if (test::ClientMajorVersion() < 4) {
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("  problem: the client library cannot read the tick's statement \"select t.id_tasks, "
                        "t.tsk_string from ZONED t where"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" order by cast(t.tsk_time as time), t.id_tasks\": Data type unknown: the column ID_TASKS is "
                        "INT128, which this Firebird client library (older than 4.0) cannot read: load the client "
                        "library of Firebird 4.0 or later, change the column to BIGINT, or set "
                        "DataTypeCompatibility = 3.0 for this database on the server (databases.conf)\n"),
              std::string::npos)
        << text;
    return;
  }
  EXPECT_EQ(status, 0) << text;
  // Listed by time of day, so task 2 comes before task 1 although it is due a day later.
  EXPECT_NE(text.find("    ID_TASKS=2 TSK_TIME=11:00:00: next due " + LocalDate(1) + " 11:00:00\n"
                      "    ID_TASKS=1 TSK_TIME=11:59:00: due now\n"),
            std::string::npos)
      << text;
}

TEST_F(CheckTest, AnUnreadableOrMissingConfigurationIsReported) {
  std::ostringstream missing;
  // A missing file gives status 0, in line with ServiceStart, which takes it as no failure and
  // starts without sections. A file that is there but cannot be read gives 1.
  EXPECT_EQ(RunCheck(missing), 0);
  EXPECT_NE(missing.str().find("There is no Koravel.ini"), std::string::npos) << missing.str();
  // A folder under the file's name exists but cannot be read as a file, by root either, so the
  // case does not depend on the account as removing the read permission would.
  fs::create_directory(dir_.File("Koravel.ini"));
  std::ostringstream unreadable;
  EXPECT_EQ(RunCheck(unreadable), 1);
  EXPECT_NE(unreadable.str().find("problem: Koravel.ini cannot be read: File access denied;"), std::string::npos)
      << unreadable.str();
}

// A number the reader does not take as written, as the service start reads
// it too, is a warning that names the key, the text given and the value
// used; a number taken as written (hexadecimal, 0, any flag that is a
// number) is none. The settings lines show the value used.
TEST_F(CheckTest, NumbersNotTakenAsWrittenAreWarned) {
  // The warnings are compared as a whole list, so their full text, number and order must match.
  // The last case expects none.
  struct Case {
    std::string keys;
    std::vector<std::string> warnings;  // in the order of the keys
  };
  const std::string out_of_range = " is no whole number from -2147483648 to 2147483647, so the default ";
  // 99999999999 does not fit in 32 bits, 12ms is refused whole and not read as 12, and an empty
  // Timeout counts as given but no number. The escape byte must come out as the four characters
  // \x1b. The last case is silent because its values are taken as written: $7530 is 30000, $A is
  // 10, 0x10 is 16, and 2 and -1 are numbers, which is enough for a flag.
  const Case cases[] = {
      {"StopWait=-5\n", {"StopWait=-5 is below 0, so StopWait=0 is used (no limit): write 0 if that is what you mean, "
                         "or the seconds you mean"}},
      {"Timeout=99999999999\n", {"Timeout=99999999999" + out_of_range + "Timeout=0 is used: write the seconds as a "
                                 "whole number"}},
      {"StopWait=abc\n", {"StopWait=abc" + out_of_range + "StopWait=3600 is used: write the seconds as a whole number"}},
      {"HistoryDays=abc\n", {"HistoryDays=abc" + out_of_range + "HistoryDays=90 is used: write the days as a whole "
                             "number"}},
      {"HistoryDays=-1\n", {"HistoryDays=-1 is below 0, so HistoryDays=0 is used (rows are kept for ever): write 0 if "
                            "that is what you mean, or the days you mean"}},
      {"Interval=abc\n", {"Interval=abc" + out_of_range + "Interval=60000 is used: write the milliseconds as a whole "
                          "number"}},
      {"Interval=12ms\nTimeout=\n", {"Interval=12ms" + out_of_range + "Interval=60000 is used: write the "
                                     "milliseconds as a whole number",
                                     "Timeout=" + out_of_range + "Timeout=0 is used: write the seconds as a whole number"}},
      {"WakeAtDue=yes\nOwnThread=on\n", {"WakeAtDue=yes is no number, so WakeAtDue=0 is used (off): write 1 for on, 0 "
                                         "for off",
                                         "OwnThread=on is no number, so OwnThread=0 is used (off): write 1 for on, 0 "
                                         "for off"}},
      {"Timeout=\x1b[31m9\n", {"Timeout=\\x1b[31m9" + out_of_range + "Timeout=0 is used: write the seconds as a "
                               "whole number"}},
      {"OwnThreadPool=-3\n", {"OwnThreadPool=-3 is below 0, so OwnThreadPool=0 is used (not given: 32 threads, or "
                              "the largest size another section gives): write 0 if that is what you mean, or the "
                              "threads you mean"}},
      {"OwnThreadPool=5000\n", {"OwnThreadPool=5000 is above 4096, so OwnThreadPool=4096 is used (the most): write "
                                "the threads you mean, at most 4096"}},
      {"Interval=$7530\nTimeout=$A\nStopWait=0x10\nHistoryDays=0\nWakeAtDue=2\nOwnThread=-1\nOwnThreadPool=4096\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Without Database there is no connection and so no warning from one. USERNAME is given
    // because leaving it out would add the warning about SYSDBA to the list. The missing Database
    // makes the section unusable, so the status is not compared.
    WriteIni("[S]\nUSERNAME=TASKS\n" + c.keys);
    fs::permissions(dir_.File("Koravel.ini"), fs::perms::owner_read | fs::perms::owner_write);
    std::ostringstream out;
    RunCheck(out);
    const std::string text = out.str();
    std::vector<std::string> warnings;
    for (std::size_t at = text.find("  warning: "); at != std::string::npos; at = text.find("  warning: ", at + 1)) {
      // Cuts out the text between the prefix, which is 11 characters long with its blanks, and the
      // end of the line.
      warnings.push_back(text.substr(at + 11, text.find('\n', at) - at - 11));
    }
    EXPECT_EQ(warnings, c.warnings) << text;
    if (!c.warnings.empty()) {
      EXPECT_NE(text.find(std::to_string(c.warnings.size()) + " warning"), std::string::npos) << text;
    }
  }
  // HistoryTable is given because the line on HistoryDays is shown only for a section that keeps a
  // history. Both settings must appear with the value used, 0 and 90, not with the text from the
  // file.
  WriteIni("[S]\nStopWait=-5\nHistoryDays=abc\nHistoryTable=H\n");
  std::ostringstream shown;
  RunCheck(shown);
  EXPECT_NE(shown.str().find("  StopWait=0 (a stop waits for a running tick without limit)\n"), std::string::npos);
  EXPECT_NE(shown.str().find("  HistoryDays=90 (older rows are deleted once a day)\n"), std::string::npos);
}

// A metrics file the account cannot write would fail at every tick: a folder
// in its place, a folder that is not there or is no folder, a folder the
// account may not write, another account's file in a sticky folder. Each is a
// problem that says what to change; a file the account may write is none.
TEST_F(CheckTest, AMetricsFileTheAccountCannotWriteIsAProblem) {
  fs::create_directory(dir_.File("metrics"));
  fs::create_directory(dir_.File("closed"));
  fs::create_directory(dir_.File("sticky"));
  std::ofstream(dir_.File("sticky/root.prom")) << "# root's\n";
  // The child that gives up root has to pass through this folder to reach Koravel.ini and the
  // folders in it.
  fs::permissions(dir_.Path(), fs::perms::all);
  // Others may enter and list this folder but not write in it, so creating a file there fails for
  // the other account.
  fs::permissions(dir_.File("closed"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  // Everyone may create files here, but the sticky bit lets only a file's owner, the folder's
  // owner or root replace or remove one. That is why the other account may use new.prom but not
  // root.prom.
  fs::permissions(dir_.File("sticky"), fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    std::string value;
    bool unprivileged;  // checked by an account other than root, which may write everywhere
    std::string problem;  // empty: none
  };
  // Relative names are taken from the folder of Koravel.ini. A trailing slash marks a folder, and
  // Koravel.ini/koravel.prom has a plain file where a folder is needed. The cases for the other
  // account must stay last: without root the first of them skips the rest of the test.
  const Case cases[] = {
      {"metrics/koravel.prom", false, ""},
      {".", false, dir_.Path() + "/. is a folder: name a file, in that folder or another"},
      {dir_.File("metrics") + "/", false, dir_.File("metrics") + "/ is a folder: name a file, in that folder or another"},
      {"nowhere/koravel.prom", false, "the folder " + dir_.File("nowhere") + " does not exist: create it, or name a "
                                      "file in a folder that does"},
      {"Koravel.ini/koravel.prom", false, dir_.File("Koravel.ini") + " is not a folder: name a file in a folder"},
      {"closed/koravel.prom", true, "this account may not create a file in " + dir_.File("closed") +
                                    " (Permission denied): let it write there, or name a file in a folder it may write"},
      {"sticky/root.prom", true, dir_.File("sticky/root.prom") + " belongs to another account (uid 0) in a folder with "
                                 "the sticky bit, so this account may not replace it: remove it, or give it to this "
                                 "account"},
      {"sticky/new.prom", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // No Database: the check goes no further than the file's settings.
    WriteIni("[M]\nUSERNAME=TASKS\nMetricsFile=" + c.value + "\n");
    std::string text;
    if (c.unprivileged) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to check as another account";
      // The other account has to read the file itself, or the report would be about an unreadable
      // Koravel.ini.
      fs::permissions(dir_.File("Koravel.ini"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
      text = test::InChild([] {
        // Root cannot be regained after setuid, so this happens in a child process and the test
        // itself stays root. The group goes first, because after setuid the process may no longer
        // change it. If either call fails, the text returned has no MetricsFile line and the
        // assertion below stops the test.
        if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("setuid failed");
        std::ostringstream out;
        RunCheck(out);
        return out.str();
      });
    } else {
      std::ostringstream out;
      RunCheck(out);
      text = out.str();
    }
    // The check ran and told the setting, whoever it ran as.
    ASSERT_NE(text.find("  MetricsFile="), std::string::npos) << text;
    const std::size_t at = text.find("  problem: MetricsFile");
    if (c.problem.empty()) {
      EXPECT_EQ(at, std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("  problem: MetricsFile: " + c.problem + "\n"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(test::ReadFile(dir_.File("sticky/root.prom")), "# root's\n");
  // The first case finds metrics/koravel.prom acceptable, and even then the check may leave no
  // file behind, not one made just to try the folder.
  EXPECT_TRUE(fs::is_empty(dir_.File("metrics"))) << "nothing is written";
}

// Whatever the file's oddities, the check sees what the workers get.
TEST_F(CheckTest, SettingsAreThoseTheServiceStartGivesTheWorkers) {
  // Mixes what a reader may treat differently: a quoted value with a blank at its end, keys in
  // varying case, empty values, a hexadecimal number, one with letters after it and a section name
  // given twice.
  WriteIni("[A]\nDatabase = \"x:y \"\nusername=\n[B]\ndatabase=b:c\nPASSWORD=masterkey\nInterval=$FFFFFFFF\n"
           "TasksTableName='NIGHT'\n[C]\nDATABASE=c:d\nPassword=\nInterval=12ms\nownthread=1\n[A]\nDatabase=other\n");
  const std::vector<SectionSettings> read = ReadAllSectionSettings(TIniFile(dir_.File("Koravel.ini")));
  // Each section names a database, so a missing one does not make ServiceStart clear this flag.
  // What counts here are the workers it adds to the list, one per section.
  bool started = true;
  service_.ServiceStart(started);
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(read.size(), service_.SectionModules.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    const TSectionModule& w = *service_.SectionModules[i];
    SCOPED_TRACE(w.Settings().name);
    EXPECT_EQ(read[i].name, w.Settings().name);
    // Takes the value from the worker's database object and not from its copy of the settings, so
    // the step that passes settings on is tested too. The user, the password and the interval are
    // compared in the same way.
    EXPECT_EQ(read[i].database, SectionTestSeam::Database(w).DatabaseName());
    EXPECT_EQ(SectionTestSeam::Database(w).Options().user, read[i].user);
    EXPECT_EQ(SectionTestSeam::Database(w).Options().password, read[i].password);
    EXPECT_EQ(read[i].table, w.Settings().table);
    // Compared as unsigned 32-bit numbers, as the timer keeps them: $FFFFFFFF is 4294967295 there
    // and must not turn into -1 on one side.
    EXPECT_EQ(static_cast<uint32_t>(read[i].interval), SectionTestSeam::Timer(w).Interval());
    EXPECT_EQ(read[i].own_thread, w.OwnThread() != nullptr);
  }
  std::vector<bool> given;
  for (const auto& s : read) given.push_back(s.password_given);
  // Four entries for four headings: the second [A] is not merged into the first. C counts as given
  // although its Password is empty, since the key is there.
  EXPECT_EQ(given, (std::vector<bool>{false, true, true, false}));
}

// Every key the reader knows is read into its own setting, and none of them
// is one -check calls unknown: a key given with a value other than its
// default changes that setting alone.
TEST_F(CheckTest, EveryKeyIsReadIntoItsSettingAndKnown) {
  struct Given {
    const char* value;
    std::function<bool(const SectionSettings&)> read;
  };
  // Each value differs from the setting's default, and each function looks at the one setting its
  // key should reach.
  const std::map<std::string, Given> given = {
      {"Database", {"h:db", [](const SectionSettings& s) { return s.database == "h:db"; }}},
      {"USERNAME", {"U", [](const SectionSettings& s) { return s.user == "U"; }}},
      {"PASSWORD", {"pw", [](const SectionSettings& s) { return s.password == "pw" && s.password_given; }}},
      {"TasksTableName", {"T2", [](const SectionSettings& s) { return s.table == "T2"; }}},
      {"Interval", {"1234", [](const SectionSettings& s) { return s.interval == 1234; }}},
      {"WakeAtDue", {"1", [](const SectionSettings& s) { return s.wake_at_due; }}},
      {"Timeout", {"17", [](const SectionSettings& s) { return s.timeout == 17; }}},
      {"OwnThread", {"1", [](const SectionSettings& s) { return s.own_thread; }}},
      {"OwnThreadPool", {"9", [](const SectionSettings& s) { return s.own_thread_pool == 9; }}},
      {"StopWait", {"19", [](const SectionSettings& s) { return s.stop_wait == 19; }}},
      {"HistoryTable", {"H", [](const SectionSettings& s) { return s.history_table == "H"; }}},
      {"HistoryDays", {"7", [](const SectionSettings& s) { return s.history_days == 7; }}},
      {"HistoryErrorsOnly", {"1", [](const SectionSettings& s) { return s.history_errors_only; }}},
      {"OnFailure", {"/bin/true", [](const SectionSettings& s) { return s.on_failure == "/bin/true"; }}},
      {"OnFailureRepeat", {"60", [](const SectionSettings& s) { return s.on_failure_repeat == 60; }}},
      {"MetricsFile", {"m.prom", [](const SectionSettings& s) { return s.metrics_file == "m.prom"; }}},
      {"ServerTimeZone", {"Europe/Berlin", [](const SectionSettings& s) { return s.server_time_zone == "Europe/Berlin"; }}},
  };
  // Together with the lookup in the loop this ties both lists to each other: a key added to the
  // reader fails here until it has a case.
  ASSERT_EQ(SectionKeys().size(), given.size()) << "a key without a case here";
  for (const std::string& key : SectionKeys()) {
    SCOPED_TRACE(key);
    const auto it = given.find(key);
    ASSERT_NE(it, given.end());
    // The key stands alone in the file, so the setting can only have come from it.
    WriteIni("[S]\n" + key + "=" + it->second.value + "\n");
    const TIniFile ini(dir_.File("Koravel.ini"));
    const SectionSettings read = ReadSectionSettings(ini, "S");
    EXPECT_TRUE(it->second.read(read));
    // Guards the test itself: if the default already satisfied the function, the line above would
    // pass without the key being read.
    EXPECT_FALSE(it->second.read(SectionSettings())) << "the value given is the default";
    EXPECT_EQ(UnknownKeyLines(ini, "S"), std::vector<std::string>{});
  }
}

// The due rule in milliseconds from today's 00:00.
TEST(NextDue, FollowsTheTicksWindowAndRest) {
  constexpr int64_t h = 3600000, m = 60000, day = 24 * h;
  const int64_t ran_at_7 = 7 * h;
  // Negative because times count from today's midnight: -12 hours is noon yesterday.
  const int64_t ran_yesterday_noon = -12 * h;
  struct Case {
    const char* what;
    int64_t now, time;
    const int64_t* last;
    int64_t due;
  };
  // The window is 72 minutes, so 71 past is due now and 73 past tomorrow. After a run a task rests
  // 19 h 12 min: a run at 7:00 rests until 2:12 tomorrow, inside the window of 2:00, so 2:12 is
  // due. A run at noon yesterday rests until 7:12 today, so at 9:00 the task of 8:00 is due. A
  // window ends at midnight: at 0:10 the task of 23:30 waits for tonight.
  const Case cases[] = {
      {"later today", 9 * h, 13 * h, nullptr, 13 * h},
      {"inside the window: now", 13 * h + 71 * m, 13 * h, nullptr, 13 * h + 71 * m},
      {"window passed: tomorrow", 13 * h + 73 * m, 13 * h, nullptr, day + 13 * h},
      {"ran this morning: tomorrow", 9 * h, 8 * h, &ran_at_7, day + 8 * h},
      {"rest ends inside tomorrow's window", 9 * h, 2 * h, &ran_at_7, day + 2 * h + 12 * m},
      {"ran yesterday noon: rest over", 9 * h, 8 * h, &ran_yesterday_noon, 9 * h},
      {"inside a window that midnight cuts", 23 * h + 59 * m + 30000, 23 * h + 30 * m, nullptr, 23 * h + 59 * m + 30000},
      {"yesterday's window does not reach past midnight", 10 * m, 23 * h + 30 * m, nullptr, 23 * h + 30 * m},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NextDueMs(c.now, c.time, c.last), c.due);
  }
}

TEST_F(CheckTest, TheProgramChecksBesideTheRunningService) {
  test::TestDb db(server_, "check_beside");
  db.CreateTasksTable();
  // Interval=0 keeps the service from ticking, so its log holds only the lines of its start and
  // stop and can be compared whole.
  WriteIni("[Good]\nDatabase=" + db.ConnectionString() + "\nPASSWORD=" + server_.password + "\nInterval=0\n");
  const std::string exe = dir_.File("koravel");
  // The program looks for Koravel.ini and writes Log.txt beside its own executable, so it has to
  // run from the test's folder.
  fs::copy_file(KORAVEL_BINARY, exe);
  test::ChildProcess service({exe}, dir_.File("service.txt"));
  // Waits for the last line of a start, so the check really runs beside a started service. The
  // file is looked for first, since the service creates it only with its first line.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return fs::exists(env_.LogPath()) && test::ReadFile(env_.LogPath()).find("Start service") != std::string::npos; },
      20s));
  test::ChildProcess check({exe, "-check"}, dir_.File("check.txt"), dir_.File("check_errors.txt"));
  EXPECT_EQ(check.Wait(20s), 0);
  const std::string report = test::ReadFile(dir_.File("check.txt"));
  EXPECT_NE(report.find("[Good]\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  no enabled task (TSK_ENABLED=1)\n  usable\nEvery section is usable (1).\n"), std::string::npos)
      << report;
  EXPECT_EQ(test::ReadFile(dir_.File("check_errors.txt")), "");
  // Looked at before the signal is sent: the check must not have stopped or disturbed the service.
  EXPECT_TRUE(service.Running());
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20s), 0);
  // The whole log without its time stamps: just the service's three lines, so the check wrote none
  // of its own into the shared folder.
  EXPECT_EQ(test::StripStamps(test::ReadFile(env_.LogPath())), "found sections: Good\r\nStart service\r\nService stop\r\n");
}

// The client library that cannot be loaded is one more problem to report: the
// check names it and what to install, and goes on with the next section.
TEST_F(CheckTest, AMissingClientLibraryIsReportedNotFatal) {
  // Neither database exists, but loading the library comes before any connection, so both sections
  // must report the library and not the server.
  WriteIni("[A]\nDatabase=127.0.0.1:/nowhere/a.fdb\n[B]\nDatabase=127.0.0.1:/nowhere/b.fdb\n");
  const std::string exe = dir_.File("koravel");
  fs::copy_file(KORAVEL_BINARY, exe);
  // An empty file of the library's name, found first, cannot be loaded.
  fs::create_directory(dir_.File("lib"));
  std::ofstream(dir_.File("lib/libfbclient.so.2")).close();
  // Started through env so that the library path applies to this child alone; the test's own
  // process keeps the client library it has loaded.
  test::ChildProcess check({"/usr/bin/env", "LD_LIBRARY_PATH=" + dir_.File("lib"), exe, "-check"},
                           dir_.File("check.txt"), dir_.File("check_errors.txt"));
  EXPECT_EQ(check.Wait(20s), 1);
  const std::string report = test::ReadFile(dir_.File("check.txt"));
  const std::string problem =
      "  problem: cannot connect: InterBase library gds32.dll not found in the path. Please install InterBase to use "
      "this functionality; install the Firebird client library (libfbclient2)\n  NOT usable\n";
  const std::size_t first = report.find(problem);
  ASSERT_NE(first, std::string::npos) << report;
  // Searches on from just after the first find, so the same problem has to stand in the report a
  // second time, for section B.
  EXPECT_NE(report.find(problem, first + 1), std::string::npos) << "both sections are checked\n" << report;
  EXPECT_NE(report.find("2 of 2 sections are not usable"), std::string::npos) << report;
  EXPECT_EQ(test::ReadFile(dir_.File("check_errors.txt")), "");
}

}  // namespace
}  // namespace koravel
