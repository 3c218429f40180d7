// The built program's -status against the clock server set to noon: the
// first line and the exit status of each state and of their mixtures, the
// JSON document read back by a JSON parser, the 7 days of a history table,
// one section picked by name, and that it changes nothing, logs nothing and
// shows no password; and the service, running or not. The fixture holds the
// program folder's instance lock as the service does, so that the other
// cases see a running service.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/InstanceLock.h"
#include "support/fbtest.h"
#include "support/process.h"

namespace koravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using test::LocalDate;


// What one call of Status leaves behind. The -1 in status stands until the child has ended, and
// since every state a test expects is 0 to 3, a run that never ended can't be taken for a match.
struct StatusRun {
  int status = -1;
  std::string out;
  std::string err;
  // Without a newline find gives npos and substr returns the whole output, so an output of one
  // unended line, or none at all, is still compared as it is.
  std::string FirstLine() const { return out.substr(0, out.find('\n')); }
};

// GoogleTest builds a new fixture for each TEST_F, so each case has its own database, folder,
// program copy and lock. A test makes its tables with MakeTable, joins Section texts into an ini
// and passes that to Status, which may be called many times on the same data.
class StatusTest : public ::testing::Test {
 protected:
  // The times in the rows are literals chosen around noon: 11:00 has passed, 13:00 is to come, and
  // a window from 09:00 has closed. The clock isn't compared to the second, so expected server
  // times stop at "12:00:".
  void SetUp() override {
    test::SetClockTo(12, 0, 0);
    // The program looks for Koravel.ini in its own folder, so it is copied into the temporary one,
    // where Status writes that file and the tests look for Log.txt.
    fs::copy_file(KORAVEL_BINARY, exe_);
    // This test process is the holder, which is why the JSON test expects its own getpid() as the
    // service's process.
    service_lock_ = std::make_unique<InstanceLock>(dir_.Path());
  }

  // A tasks table `table` in db_ whose rows are given as values lists of
  // (ID_TASKS, TSK_TIME, TSK_LASTTIME, TSK_LASTRESULT, TSK_ENABLED), the
  // times as SQL expressions on the server's clock.
  void MakeTable(const std::string& table, const std::vector<std::string>& rows) {
    // Each row text is pasted into VALUES unchanged, so it must hold exactly five SQL values in
    // the order above. TSK_STRING is the same for all rows: a task that was run by mistake would
    // leave a row in RAN, which a test can count if it has created that table.
    test::TasksTableColumns columns;
    columns.table = table;
    db_.CreateTasksTable(columns);
    for (const std::string& row : rows) {
      db_.Exec("INSERT INTO " + table + " (ID_TASKS, TSK_TIME, TSK_LASTTIME, TSK_LASTRESULT, TSK_ENABLED, TSK_STRING) "
               "VALUES (" + row + ", 'insert into RAN values (1)')");
    }
  }

  // Sections are joined by plain concatenation, so `more` has to end in a newline of its own or
  // the next header would run into its last line. Without a TasksTableName line the tests rely on
  // the table being TASKS.
  std::string Section(const std::string& name, const std::string& more = "") const {
    return "[" + name + "]\nDatabase=" + db_.ConnectionString() + "\nPASSWORD=" + server_.password + "\n" + more;
  }

  // Replaces Koravel.ini, runs the program once and collects its exit status and both streams. The
  // entries of `args` follow -status on the command line in the order given, for example "-json"
  // and then a section name. The ini and the two output files are overwritten by each call, so
  // only the returned StatusRun keeps an earlier result.
  StatusRun Status(const std::string& ini, const std::vector<std::string>& args = {}) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before the child starts.
    std::ofstream(dir_.File("Koravel.ini"), std::ios::binary | std::ios::trunc) << ini;
    std::vector<std::string> argv{exe_, "-status"};
    argv.insert(argv.end(), args.begin(), args.end());
    StatusRun run;
    {
      // The inner block ends the child object's life before the output files are read.
      test::ChildProcess child(argv, dir_.File("out.txt"), dir_.File("err.txt"));
      // An EXPECT doesn't leave the function, so a timeout is reported here and the run goes on
      // with -1 as its status, with whatever output there is to show in later messages.
      const std::optional<int> status = child.Wait(60s);
      EXPECT_TRUE(status.has_value()) << "-status did not end";
      run.status = status.value_or(-1);
    }
    run.out = test::ReadFile(dir_.File("out.txt"));
    run.err = test::ReadFile(dir_.File("err.txt"));
    return run;
  }

  // Members are built in the order of declaration and destroyed in reverse: db_ needs server_ and
  // exe_ needs dir_, and service_lock_, being last, is let go while its folder object still
  // exists.
  test::FbServer server_ = test::FbServer::Clock();
  test::TestDb db_{server_, "status"};
  test::TempDir dir_{"status"};
  const std::string exe_ = dir_.File("koravel");
  // Held through a pointer so that a test can drop the lock halfway, as the test of a stopped
  // service does.
  std::unique_ptr<InstanceLock> service_lock_;
};

// Only the sections listed in a case's ini are read, so three tables in one database can be
// combined freely. Each mixture is checked by its exit status, its whole first line and pieces of
// the body.
TEST_F(StatusTest, EachStateHasItsFirstLineAndExitStatusAndTheWorstWins) {
  db_.Exec("CREATE TABLE RAN (ID INTEGER)");
  // Task 3 failed yesterday but is disabled, so it counts under disabled=1 and not under failed,
  // and the section stays OK. Task 2 has never run and its time is still to come, which is no
  // fault either.
  MakeTable("T_OK", {"1, '11:00:00', current_date + time '11:00:05', 'OK', 1",
                     "2, '13:00:00', NULL, NULL, 1",
                     "3, '08:00:00', current_date - 1 + time '08:00:04', 'Table unknown', 0"});
  // The window of 09:00 lasts 72 minutes, to 10:12, and is closed at noon. The last run was
  // yesterday, so today's is missed although its result is OK.
  MakeTable("T_MISSED", {"7, '09:00:00', current_date - 1 + time '09:00:05', 'OK', 1"});
  // The result has two lines joined by CR LF. The expected text goes straight from "Dynamic SQL
  // Error" to "; next due", so only the first line may be shown.
  MakeTable("T_FAILED", {"4, '10:30:00', current_date + time '10:30:02', "
                         "'Dynamic SQL Error' || ascii_char(13) || ascii_char(10) || 'Table unknown', 1"});
  const std::string ok = Section("Ok", "TasksTableName=T_OK\n");
  const std::string missed = Section("Missed", "TasksTableName=T_MISSED\n");
  const std::string failed = Section("Failed", "TasksTableName=T_FAILED\n");
  // Nothing is expected to listen on port 1 of this machine, so connecting fails without leaving
  // the host.
  const std::string unreachable = "[Unreachable]\nDatabase=127.0.0.1/1:/nowhere.fdb\nPASSWORD=x\n";
  const std::string today = LocalDate(0);
  const std::string tomorrow = LocalDate(1);
  const std::string yesterday = LocalDate(-1);

  struct Case {
    const char* name;
    std::string ini;
    int status;
    std::string first_line;
    // Pieces that must occur somewhere in the output, in no checked order. A piece that starts or
    // ends with a newline also pins where its line begins or ends.
    std::vector<std::string> shows;
  };
  // The exit status is not a scale of severity: 2 (failed) wins over 3 (unreadable), which wins
  // over 1 (missed). So missed with unreachable gives 3, and adding the failed section gives 2,
  // while the counts of the first line still list every kind.
  const Case cases[] = {
      {"ok", ok, 0,
       "KORAVEL OK - 0 failed, 0 missed, 1 ok | failed=0 missed=0 ok=1 never_run=1 disabled=1 unreadable=0",
       {"\n[Ok] server time " + today + " 12:00:",
        "\n  ID_TASKS=1 enabled; TSK_TIME=11:00:00; last run " + today + " 11:00:05; ok; next due " + tomorrow +
            " 11:00:00\n",
        "\n  ID_TASKS=2 enabled; TSK_TIME=13:00:00; never run; next due " + today + " 13:00:00\n",
        "\n  ID_TASKS=3 disabled; TSK_TIME=08:00:00; last run " + yesterday + " 08:00:04; failed: Table unknown\n"}},
      {"missed", missed, 1,
       "KORAVEL WARNING - 0 failed, 1 missed, 0 ok | failed=0 missed=1 ok=0 never_run=0 disabled=0 unreadable=0",
       {"\n  ID_TASKS=7 enabled; TSK_TIME=09:00:00; last run " + yesterday + " 09:00:05; ok; missed its window "
        "09:00-10:12 of " + today + "; next due " + tomorrow + " 09:00:00\n"}},
      {"failed", failed + ok, 2,
       "KORAVEL CRITICAL - 1 failed, 0 missed, 1 ok | failed=1 missed=0 ok=1 never_run=1 disabled=1 unreadable=0",
       {"\n  ID_TASKS=4 enabled; TSK_TIME=10:30:00; last run " + today + " 10:30:02; failed: Dynamic SQL Error; "
        "next due " + tomorrow + " 10:30:00\n[Ok]"}},
      {"unreachable", unreachable, 3,
       "KORAVEL UNKNOWN - 0 failed, 0 missed, 0 ok, 1 section unreadable | failed=0 missed=0 ok=0 never_run=0 "
       "disabled=0 unreadable=1",
       {"\n[Unreachable] unreadable: cannot connect: Unable to complete network request to host \"127.0.0.1\""}},
      // A section not read may hide failures; a missed window is the least.
      {"unreachable over missed", missed + unreachable, 3,
       "KORAVEL UNKNOWN - 0 failed, 1 missed, 0 ok, 1 section unreadable | failed=0 missed=1 ok=0 never_run=0 "
       "disabled=0 unreadable=1",
       {"\n[Missed] server time ", "\n[Unreachable] unreadable: "}},
      {"failed over all", unreachable + missed + failed, 2,
       "KORAVEL CRITICAL - 1 failed, 1 missed, 0 ok, 1 section unreadable | failed=1 missed=1 ok=0 never_run=0 "
       "disabled=0 unreadable=1",
       {}},
      {"no tasks table", Section("NoTable", "TasksTableName=NOPE\n"), 3,
       "KORAVEL UNKNOWN - 0 failed, 0 missed, 0 ok, 1 section unreadable | failed=0 missed=0 ok=0 never_run=0 "
       "disabled=0 unreadable=1",
       {"\n[NoTable] unreadable: cannot read the tasks table: ", "Table unknown  NOPE"}},
      {"no database", "[NoDatabase]\nPASSWORD=x\n", 3,
       "KORAVEL UNKNOWN - 0 failed, 0 missed, 0 ok, 1 section unreadable | failed=0 missed=0 ok=0 never_run=0 "
       "disabled=0 unreadable=1",
       {"\n[NoDatabase] unreadable: Database is missing in this section\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusRun run = Status(c.ini);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.FirstLine(), c.first_line) << run.out;
    for (const std::string& piece : c.shows) EXPECT_NE(run.out.find(piece), std::string::npos) << piece << "\n" << run.out;
    // Holds for unreadable sections too: what went wrong is told on standard output and nothing
    // goes to standard error.
    EXPECT_EQ(run.err, "");
  }
  // Read only: no task ran, no row changed, nothing was logged.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM RAN"), "0");
  // Task 2 is the one row of T_OK inserted without a TSK_LASTTIME. A count of 1 after all the runs
  // shows that nobody stamped it.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM T_OK WHERE TSK_LASTTIME IS NULL"), "1");
  EXPECT_FALSE(fs::exists(dir_.File("Log.txt")));
}

TEST_F(StatusTest, JsonIsOneDocumentThatAParserReadsBack) {
  db_.Exec("CREATE TABLE RAN (ID INTEGER)");
  // A result in the database's own bytes (here one that is no UTF-8), with
  // quotes, a backslash and a tab, which the document must carry escaped.
  MakeTable("TASKS", {"1, '11:00:00', current_date + time '11:00:05', 'OK', 1",
                      "2, '10:30:00', current_date + time '10:30:02', 'caf' || ascii_char(233) || ' \"q\" \\' || "
                      "ascii_char(9) || 'x' || ascii_char(13) || ascii_char(10) || 'second line', 1",
                      "3, '13:00:00', NULL, NULL, 1",
                      "4, NULL, NULL, NULL, 1",
                      "5, '08:00:00', NULL, NULL, 0",
                      "6, '09:00:00', current_date - 1 + time '09:00:05', 'OK', 1"});
  // The sections cover a readable and an unreachable database in one document. Task 2 failed, so
  // the exit status is 2 although [Gone] alone would give 3.
  const StatusRun run = Status(Section("Main") + "[Gone]\nDatabase=127.0.0.1/1:/nowhere.fdb\n", {"-json"});
  EXPECT_EQ(run.status, 2) << run.out;
  json doc;
  // The parser takes one complete document and throws on trailing text or ill-formed UTF-8, so
  // this also proves that nothing is printed around the JSON and that byte 233 didn't go out raw.
  // It is an ASSERT because everything below reads doc.
  ASSERT_NO_THROW(doc = json::parse(run.out)) << run.out;
  EXPECT_EQ(doc["state"], "CRITICAL");
  EXPECT_EQ(doc["exit_status"], 2);
  // Each task falls under one count: 1 is ok, 2 failed, 3 and 4 never ran, 5 is disabled and 6 is
  // missed, though its last result was OK. Hence ok=1 and not 2, and never_run=2 without the
  // disabled task 5.
  EXPECT_EQ(doc["summary"], "KORAVEL CRITICAL - 1 failed, 1 missed, 1 ok, 1 section unreadable | failed=1 missed=1 "
                            "ok=1 never_run=2 disabled=1 unreadable=1");
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["service"]["running"], true);
  EXPECT_EQ(doc["service"]["pid"], getpid()) << "the fixture holds the lock";
  EXPECT_TRUE(doc["service"]["reason"].is_null());
  // Comparing whole objects also fails on a key too many, which single lookups wouldn't notice.
  EXPECT_EQ(doc["counts"], json::parse(R"({"failed":1,"missed":1,"ok":1,"never_run":2,"disabled":1,"unreadable":1})"));
  ASSERT_EQ(doc["sections"].size(), 2u);
  // `main` and, further down, `gone` are references into doc. Doc is assigned anew for the second
  // run of this test, so neither may be used after that.
  const json& main = doc["sections"][0];
  EXPECT_EQ(main["name"], "Main");
  EXPECT_EQ(main["readable"], true);
  EXPECT_TRUE(main["error"].is_null());
  // The first 17 characters are the date, the T and "12:00:", leaving out the seconds, which
  // depend on how long the test took.
  EXPECT_EQ(main["server_time"].get<std::string>().substr(0, 17), LocalDate(0) + "T12:00:");
  EXPECT_TRUE(main["history_table"].is_null());
  const std::string today = LocalDate(0);
  const std::string tomorrow = LocalDate(1);
  // The list is compared as a whole, so it fixes the order of the tasks and their exact keys. Task
  // 2's result has its stray byte replaced by U+FFFD (EF BF BD) and ends before the CR LF.
  // next_due is null both for task 4, which has no time, and for task 5, which is disabled.
  json expected_tasks = {
      {{"id", 1}, {"enabled", true}, {"time", "11:00:00"}, {"last_run", today + "T11:00:05"}, {"outcome", "ok"},
       {"result", "OK"}, {"due_now", false}, {"next_due", tomorrow + "T11:00:00"}, {"missed_window", nullptr},
       {"last_7_days", nullptr}},
      {{"id", 2}, {"enabled", true}, {"time", "10:30:00"}, {"last_run", today + "T10:30:02"}, {"outcome", "failed"},
       {"result", "caf\xEF\xBF\xBD \"q\" \\\tx"}, {"due_now", false}, {"next_due", tomorrow + "T10:30:00"},
       {"missed_window", nullptr}, {"last_7_days", nullptr}},
      {{"id", 3}, {"enabled", true}, {"time", "13:00:00"}, {"last_run", nullptr}, {"outcome", "never run"},
       {"result", nullptr}, {"due_now", false}, {"next_due", today + "T13:00:00"}, {"missed_window", nullptr},
       {"last_7_days", nullptr}},
      {{"id", 4}, {"enabled", true}, {"time", nullptr}, {"last_run", nullptr}, {"outcome", "never run"},
       {"result", nullptr}, {"due_now", false}, {"next_due", nullptr}, {"missed_window", nullptr},
       {"last_7_days", nullptr}},
      {{"id", 5}, {"enabled", false}, {"time", "08:00:00"}, {"last_run", nullptr}, {"outcome", "never run"},
       {"result", nullptr}, {"due_now", false}, {"next_due", nullptr}, {"missed_window", nullptr},
       {"last_7_days", nullptr}},
      {{"id", 6}, {"enabled", true}, {"time", "09:00:00"}, {"last_run", LocalDate(-1) + "T09:00:05"},
       {"outcome", "ok"}, {"result", "OK"}, {"due_now", false}, {"next_due", tomorrow + "T09:00:00"},
       {"missed_window", {{"start", today + "T09:00:00"}, {"end", today + "T10:12:00"}}}, {"last_7_days", nullptr}},
  };
  // The key is present as null even though this table has no TSK_SCHEDULE column. The keys for
  // retries, timeout and deadline, by contrast, must be absent here, or the comparison below would
  // fail.
  for (json& task : expected_tasks) task["schedule"] = nullptr;
  EXPECT_EQ(main["tasks"], expected_tasks) << main["tasks"].dump(1);
  const json& gone = doc["sections"][1];
  EXPECT_EQ(gone["readable"], false);
  EXPECT_NE(gone["error"].get<std::string>().find("cannot connect: "), std::string::npos);
  EXPECT_TRUE(gone["server_time"].is_null());
  EXPECT_EQ(gone["tasks"], json::array());

  // What stops -status before a section is read is a document too.
  const StatusRun unknown = Status(Section("Main"), {"-json", "Other"});
  EXPECT_EQ(unknown.status, 3);
  ASSERT_NO_THROW(doc = json::parse(unknown.out)) << unknown.out;
  EXPECT_EQ(doc["state"], "UNKNOWN");
  EXPECT_EQ(doc["error"], "Koravel.ini has no section Other; its sections: Main");
  EXPECT_TRUE(doc["counts"].is_null());
  EXPECT_EQ(doc["sections"], json::array());
}

// Runs of the last 7 days come from one grouped select of the history table;
// older rows are left out, a missed row of the last day counts as a missed
// window though TSK_LASTTIME no longer shows it, and without ok rows kept
// (HistoryErrorsOnly) the runs are not counted.
// A scheduled row is judged by its schedule: its next occurrence, the miss
// of an occurrence whose window passed, a schedule that does not parse; and
// its TSK_TIME, which the tick does not use, never makes it missed.
TEST_F(StatusTest, ScheduledRowsShowTheirScheduleNextDueAndMissedOccurrence) {
  db_.Exec("CREATE TABLE RAN (ID INTEGER)");
  // Row 2 has a TSK_TIME of 09:00 beside its schedule. If that were used, the miss would be
  // reported as 09:00-10:12 and not as 10:00-11:12.
  MakeTable("TASKS", {"1, NULL, current_date + time '11:45:05', 'OK', 1",
                      "2, '09:00:00', current_date - 2, 'OK', 1",
                      "3, NULL, NULL, NULL, 1",
                      "4, '06:00:00', current_date + time '06:00:05', 'OK', 1"});
  db_.Exec("ALTER TABLE TASKS ADD TSK_SCHEDULE VARCHAR(40)");
  // At a quarter past and to, last run at 11:45: next at 12:15. At 10:00 daily, last
  // run two days ago: today's 10:00 window (to 11:12) passed without a run.
  db_.Exec("UPDATE TASKS SET TSK_SCHEDULE = '15,45 * * * *' WHERE ID_TASKS = 1");
  db_.Exec("UPDATE TASKS SET TSK_SCHEDULE = '0 10 * * *' WHERE ID_TASKS = 2");
  // Minute 61 is outside 0-59. The task is expected to be shown as never due with the parser's
  // reason, and to be counted as never run, not as failed.
  db_.Exec("UPDATE TASKS SET TSK_SCHEDULE = '61 * * * *' WHERE ID_TASKS = 3");
  const StatusRun text = Status(Section("Main"));
  // The 1 comes from the missed task 2 alone; the schedule that doesn't parse doesn't raise the
  // state.
  EXPECT_EQ(text.status, 1) << text.out;
  EXPECT_EQ(text.FirstLine(), "KORAVEL WARNING - 0 failed, 1 missed, 2 ok | failed=0 missed=1 ok=2 never_run=1 "
                              "disabled=0 unreadable=0")
      << text.out;
  const std::string today = LocalDate(0);
  // Task 2's line is checked in two pieces, which leaves out how its last run, a bare date two
  // days back, is written.
  for (const std::string& piece : std::vector<std::string>{
           "ID_TASKS=1 enabled; TSK_SCHEDULE='15,45 * * * *'; last run " + today + " 11:45:05; ok; next due " + today +
            " 12:15:00",
        "ID_TASKS=2 enabled; TSK_SCHEDULE='0 10 * * *'; last run ",
        "; ok; missed its window 10:00-11:12 of " + today + "; next due " + LocalDate(1) + " 10:00:00",
        "ID_TASKS=3 enabled; TSK_SCHEDULE='61 * * * *'; never run; never due (TSK_SCHEDULE does not "
        "parse: position 0: minute 61 is out of range 0-59)",
        "ID_TASKS=4 enabled; TSK_TIME=06:00:00; last run "}) {
    EXPECT_NE(text.out.find(piece), std::string::npos) << piece << "\n" << text.out;
  }
  const json doc = json::parse(Status(Section("Main"), {"-json"}).out);
  const json& tasks = doc["sections"][0]["tasks"];
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0]["schedule"], "15,45 * * * *");
  EXPECT_EQ(tasks[1]["missed_window"], json({{"start", today + "T10:00:00"}, {"end", today + "T11:12:00"}}));
  EXPECT_TRUE(tasks[3]["schedule"].is_null());
}

// The columns that rule runs: an attempt to come and the retries left, a run
// cancelled at its timeout, a deadline that keeps a window open past the
// default; in the JSON only for a table that has them.
TEST_F(StatusTest, TheColumnsThatRuleRunsShowTheirState) {
  db_.Exec("CREATE TABLE RAN (ID INTEGER)");
  // Tasks 3 and 4 are the same row twice. Only task 3 is given a deadline below, so any difference
  // between them comes from TSK_DEADLINE.
  MakeTable("TASKS", {"1, '11:50:00', current_date + time '11:59:40', 'lock conflict on no wait transaction', 1",
                      "2, '11:00:00', current_date + time '11:00:05', 'operation was cancelled' || ascii_char(13) || "
                      "ascii_char(10) || 'TSK_TIMEOUT=5 seconds passed', 1",
                      "3, '09:00:00', (current_date - 1) + time '09:00:05', 'OK', 1",
                      "4, '09:00:00', (current_date - 1) + time '09:00:05', 'OK', 1"});
  // Added after the rows were inserted, so all four columns are NULL wherever no UPDATE below sets
  // them.
  db_.Exec("ALTER TABLE TASKS ADD TSK_TIMEOUT INTEGER, ADD TSK_RETRIES INTEGER, ADD TSK_DEADLINE INTEGER, "
           "ADD TSK_ATTEMPT INTEGER");
  // Two of three retries are expected to be left, the next one 60 seconds after the failed run:
  // 11:59:40 becomes 12:00:40. That time also replaces the next due time, which would otherwise be
  // tomorrow's.
  db_.Exec("UPDATE TASKS SET TSK_RETRIES = 3, TSK_ATTEMPT = 2 WHERE ID_TASKS = 1");
  db_.Exec("UPDATE TASKS SET TSK_TIMEOUT = 5 WHERE ID_TASKS = 2");
  // 300 minutes from 09:00 keep the window open until 14:00, so at noon task 3 is due now and not
  // missed. Task 4 has the default window, which closed at 10:12.
  db_.Exec("UPDATE TASKS SET TSK_DEADLINE = 300 WHERE ID_TASKS = 3");
  const std::string today = LocalDate(0);
  const StatusRun text = Status(Section("Main"));
  // The first three pieces end in a newline, so nothing more may follow on those lines. For task 2
  // the second line of its result isn't printed; the cancellation is told in words of its own.
  for (const std::string& piece : std::vector<std::string>{
           "ID_TASKS=1 enabled; TSK_TIME=11:50:00; last run " + today + " 11:59:40; failed: lock conflict on no wait "
           "transaction; next due " + today + " 12:00:40; next attempt " + today + " 12:00:40, 2 of TSK_RETRIES=3 "
           "left\n",
           "ID_TASKS=2 enabled; TSK_TIME=11:00:00; last run " + today + " 11:00:05; failed: operation was cancelled; "
           "cancelled at its TSK_TIMEOUT; next due " + LocalDate(1) + " 11:00:00; "
           "TSK_TIMEOUT=5 s\n",
           "ID_TASKS=3 enabled; TSK_TIME=09:00:00; last run " + LocalDate(-1) + " 09:00:05; ok; due now; "
           "TSK_DEADLINE=300 min\n",
           "ID_TASKS=4 enabled; TSK_TIME=09:00:00; last run " + LocalDate(-1) + " 09:00:05; ok; missed its window "
           "09:00-10:12 of " + today}) {
    EXPECT_NE(text.out.find(piece), std::string::npos) << piece << "\n" << text.out;
  }
  const json doc = json::parse(Status(Section("Main"), {"-json"}).out);
  const json& tasks = doc["sections"][0]["tasks"];
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0]["retries"], 3);
  EXPECT_EQ(tasks[0]["retries_left"], 2);
  EXPECT_EQ(tasks[0]["next_attempt"], today + "T12:00:40");
  EXPECT_EQ(tasks[1]["timeout"], 5);
  EXPECT_EQ(tasks[1]["cancelled"], true);
  EXPECT_EQ(tasks[0]["cancelled"], false);
  EXPECT_EQ(tasks[2]["deadline"], 300);
  EXPECT_EQ(tasks[2]["due_now"], true);
  EXPECT_TRUE(tasks[2]["missed_window"].is_null());
  // In a table with these columns a task that doesn't use them still has the keys, as null.
  EXPECT_TRUE(tasks[3]["deadline"].is_null());
  EXPECT_TRUE(tasks[3]["retries_left"].is_null());
}

// Tests the counts over 7 days, a miss known only from the history, one made good by a later run,
// and a history table that can't be read. Two sections point at the same tables and differ only in
// HistoryErrorsOnly.
TEST_F(StatusTest, AHistoryTableGivesTheRunsOfTheLast7Days) {
  MakeTable("TASKS", {"1, '11:00:00', current_date + time '11:00:05', 'OK', 1",
                      "2, '02:00:00', current_date + time '11:30:00', 'OK', 1",
                      "3, '03:00:00', current_date + time '03:00:01', 'OK', 1"});
  db_.CreateHistoryTable("HIST");
  const std::string insert = "INSERT INTO HIST (ID_TASKS, HST_START, HST_END, HST_OUTCOME, HST_RESULT) VALUES ";
  // Four ok runs, the oldest 6 days back. With the failed run of day 3 they make "runs 5, failed
  // 1"; the failed run of day 8 is too old, or it would be 6 and 2.
  for (int day : {0, 1, 2, 6}) {
    const std::string start = "current_date - " + std::to_string(day) + " + time '11:00:01'";
    db_.Exec(insert + "(1, " + start + ", " + start + ", 'ok', 'OK')");
  }
  db_.Exec(insert + "(1, current_date - 3 + time '11:00:01', current_date - 3 + time '11:00:02', 'failed', 'x')");
  db_.Exec(insert + "(1, current_date - 8 + time '11:00:01', current_date - 8 + time '11:00:02', 'failed', 'x')");
  // Task 2 missed its window this morning and was run by hand later, too late
  // for tomorrow's window by the re-run guard.
  db_.Exec(insert + "(2, current_date + time '02:00:00', current_date + time '03:12:00', 'missed', 'm')");
  // An older miss adds to the 7-day total, giving "missed 2", while the window named as missed is
  // still today's.
  db_.Exec(insert + "(2, current_date - 4 + time '02:00:00', current_date - 4 + time '03:12:00', 'missed', 'm')");
  db_.Exec(insert + "(2, current_date + time '11:30:00', current_date + time '11:30:00', 'ok', 'OK')");
  // Task 4, hourly, missed its 10:00 occurrence and ran at the next, at 11:00: made good.
  db_.Exec("ALTER TABLE TASKS ADD TSK_SCHEDULE VARCHAR(40)");
  db_.Exec("INSERT INTO TASKS (ID_TASKS, TSK_TIME, TSK_LASTTIME, TSK_LASTRESULT, TSK_ENABLED, TSK_STRING, TSK_SCHEDULE) "
           "VALUES (4, NULL, current_date + time '11:00:05', 'OK', 1, 'x', '0 * * * *')");
  // This miss is counted in the last 7 days but doesn't make the task missed, because the run at
  // 11:00 came after it. At noon the task is due again for its 12:00 occurrence.
  db_.Exec(insert + "(4, current_date + time '10:00:00', current_date + time '11:00:00', 'missed', 'm')");
  db_.Exec(insert + "(4, current_date + time '11:00:01', current_date + time '11:00:05', 'ok', 'OK')");

  // Both sections read the same four tasks, so the totals double: each gives 1 missed (task 2) and
  // 3 ok, in all 2 and 6. Task 1's failed run of day 3 doesn't count as failed, as the state
  // follows the last result.
  const StatusRun run = Status(Section("Kept", "HistoryTable=HIST\n") + Section("Errors", "HistoryTable=HIST\nHistoryErrorsOnly=1\n"));
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.FirstLine(),
            "KORAVEL WARNING - 0 failed, 2 missed, 6 ok | failed=0 missed=2 ok=6 never_run=0 disabled=0 unreadable=0");
  // Both sections print nearly the same task lines, so the output is split at the second header;
  // otherwise a piece could be found in the wrong one. If that header is absent, `kept` is the
  // whole text and `errors` is empty.
  const std::string kept = run.out.substr(0, run.out.find("[Errors]"));
  const std::string errors = run.out.substr(kept.size());
  const std::string today = LocalDate(0);
  // The elements must all be std::string for the loop to deduce the type of the list, so a piece
  // that is a bare literal has to be wrapped.
  for (const std::string& piece :
       {"[Kept] server time " + today + " 12:00:", std::string("; history table HIST\n"),
        std::string("  ID_TASKS=1 enabled; TSK_TIME=11:00:00; last run ") + today + " 11:00:05; ok; next due " +
            LocalDate(1) + " 11:00:00; last 7 days: runs 5, failed 1, missed 0\n",
        std::string("  ID_TASKS=2 enabled; TSK_TIME=02:00:00; last run ") + today + " 11:30:00; ok; missed its window "
            "02:00-03:12 of " + today + "; next due " + LocalDate(2) + " 02:00:00; last 7 days: runs 1, failed 0, "
            "missed 2\n",
        std::string("; last 7 days: runs 0, failed 0, missed 0\n"),
        std::string("  ID_TASKS=4 enabled; TSK_SCHEDULE='0 * * * *'; last run ") + today + " 11:00:05; ok; due now; "
            "last 7 days: runs 1, failed 0, missed 1\n"}) {
    EXPECT_NE(kept.find(piece), std::string::npos) << piece << "\n" << run.out;
  }
  // With only errors kept there is no "runs" figure at all, rather than a 0 or a number that is
  // too low.
  EXPECT_NE(errors.find("; ok; next due " + LocalDate(1) + " 11:00:00; last 7 days: failed 1, missed 0\n"),
            std::string::npos)
      << run.out;

  // A history table that cannot be read is said; the tasks are still shown.
  const StatusRun broken = Status(Section("Broken", "HistoryTable=NO_HISTORY\n"), {"-json"});
  // The state drops from WARNING to OK: by its own row, task 2 ran at 11:30, after its window, and
  // only the history table knows of the miss. Failing to read that table is reported but isn't an
  // unreadable section.
  EXPECT_EQ(broken.status, 0) << broken.out;
  const json doc = json::parse(broken.out);
  EXPECT_NE(doc["sections"][0]["history_error"].get<std::string>().find("NO_HISTORY"), std::string::npos) << broken.out;
  EXPECT_EQ(doc["sections"][0]["tasks"].size(), 4u);
  EXPECT_TRUE(doc["sections"][0]["tasks"][0]["last_7_days"].is_null());
}

// Columns with a time zone (4.0 on) are shown on the server's clock, as the
// tick reads them, also through a client library older than 4.0.
TEST_F(StatusTest, ZonedColumnsAreShownOnTheServersClock) {
  if (db_.ServerMajorVersion() < 4) GTEST_SKIP() << "the server is Firebird 3.0, which has no time zones";
  test::TasksTableColumns columns;
  columns.time_type = "TIME WITH TIME ZONE";
  columns.last_time_type = "TIMESTAMP WITH TIME ZONE";
  db_.CreateTasksTable(columns);
  // The literals have no zone of their own, so Firebird takes them in the zone of the session when
  // it stores them.
  db_.Exec("INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_LASTTIME, TSK_LASTRESULT, TSK_ENABLED) VALUES "
           "(1, 'x', time '11:00:00', current_date + time '11:00:05', 'OK', 1)");
  db_.Exec("INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_LASTTIME, TSK_LASTRESULT, TSK_ENABLED) VALUES "
           "(2, 'x', time '09:00:00', current_date - 1 + time '09:00:05', 'OK', 1)");
  // Written out here because both times must be zoned as well, so that the 7-day limit is also
  // compared against zoned values.
  db_.Exec("CREATE TABLE HIST (ID_TASKS INTEGER NOT NULL, HST_START TIMESTAMP WITH TIME ZONE NOT NULL, HST_END "
           "TIMESTAMP WITH TIME ZONE NOT NULL, HST_OUTCOME CHAR(6) NOT NULL, HST_RESULT VARCHAR(1000), HST_HOST "
           "VARCHAR(255), HST_PID BIGINT)");
  db_.Exec("INSERT INTO HIST (ID_TASKS, HST_START, HST_END, HST_OUTCOME) VALUES "
           "(1, current_date + time '11:00:01', current_date + time '11:00:05', 'ok')");
  // Eight days old, so it must be left out, which "runs":1,"failed":0 below confirms.
  db_.Exec("INSERT INTO HIST (ID_TASKS, HST_START, HST_END, HST_OUTCOME) VALUES "
           "(1, current_date - 8 + time '11:00:01', current_date - 8 + time '11:00:05', 'failed')");
  const StatusRun run = Status(Section("Zoned", "HistoryTable=HIST\n"), {"-json"});
  // Task 2 causes the 1: its last run was yesterday, and today's window from 09:00 has closed.
  EXPECT_EQ(run.status, 1) << run.out;
  const json doc = json::parse(run.out);
  const json& tasks = doc["sections"][0]["tasks"];
  ASSERT_EQ(tasks.size(), 2u) << run.out;
  EXPECT_EQ(tasks[0]["time"], "11:00:00");
  EXPECT_EQ(tasks[0]["last_run"], LocalDate(0) + "T11:00:05");
  EXPECT_EQ(tasks[0]["next_due"], LocalDate(1) + "T11:00:00");
  EXPECT_EQ(tasks[0]["last_7_days"], json::parse(R"({"runs":1,"failed":0,"missed":0})"));
  EXPECT_EQ(tasks[1]["missed_window"]["start"], LocalDate(0) + "T09:00:00") << run.out;
}

TEST_F(StatusTest, ASectionNamedIsTheOneShown) {
  MakeTable("TASKS", {"1, '11:00:00', current_date + time '11:00:05', 'OK', 1"});
  // [Bad] can't be reached, so the whole file gives 3. This makes it visible whether naming [Good]
  // really keeps the other section out of the state and the counts.
  const std::string ini = Section("Good") + "[Bad]\nDatabase=127.0.0.1/1:/nowhere.fdb\n";
  const StatusRun all = Status(ini);
  EXPECT_EQ(all.status, 3) << all.out;
  // Names are compared without regard to case, as the service's own reader does.
  const StatusRun good = Status(ini, {"gOOD"});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(good.FirstLine(),
            "KORAVEL OK - 0 failed, 0 missed, 1 ok | failed=0 missed=0 ok=1 never_run=0 disabled=0 unreadable=0");
  // The header shows the name as the ini spells it, not as the command line does.
  EXPECT_NE(good.out.find("\n[Good] server time "), std::string::npos) << good.out;
  EXPECT_EQ(good.out.find("[Bad]"), std::string::npos) << good.out;
  const StatusRun bad = Status(ini, {"-json", "Bad"});
  EXPECT_EQ(bad.status, 3) << bad.out;
  EXPECT_EQ(json::parse(bad.out)["sections"][0]["name"], "Bad");

  struct Refused {
    const char* name;
    std::string ini;
    std::vector<std::string> args;
    // Compared with the entire output, final newline included, so a refusal has to be exactly one
    // line.
    std::string line;
  };
  // The first line stays one line of a stated length, whatever the command line gives.
  const std::string long_name = "\x1b[2J\n" + std::string(100000, 'n');
  // The long name is cut after 200 of its own bytes, counted before escaping: 5 control and
  // sequence bytes and 195 letters. In the ini text of that case the literal is split after \x07
  // because the d that follows is a hex digit and would be read as part of the escape.
  const Refused refused[] = {
      {"unknown name", ini, {"Other"}, "KORAVEL UNKNOWN - Koravel.ini has no section Other; its sections: Good, Bad\n"},
      {"no section", "; nothing here\n", {}, "KORAVEL UNKNOWN - Koravel.ini has no section\n"},
      {"an unknown name of 100 kB and control bytes", ini + "[B\x07" "d]\n", {long_name},
       "KORAVEL UNKNOWN - Koravel.ini has no section \\x1b[2J\\x0a" + std::string(195, 'n') +
           " ... (cut: 100005 bytes in all); its sections: Good, Bad, B\\x07d\n"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const StatusRun run = Status(r.ini, r.args);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, r.line);
  }
  fs::remove(dir_.File("Koravel.ini"));
  // Status always writes an ini first, so the run without one starts the program directly.
  test::ChildProcess child({exe_, "-status"}, dir_.File("out.txt"));
  // Wait gives an optional, and an empty one never equals 3, so a timeout fails here too.
  EXPECT_EQ(child.Wait(30s), 3);
  EXPECT_EQ(test::ReadFile(dir_.File("out.txt")), "KORAVEL UNKNOWN - there is no Koravel.ini: " + dir_.File("Koravel.ini") + "\n");
}

// Whether the service runs for this Koravel.ini is the instance lock of the
// program's folder: without a process holding it -status is CRITICAL and says
// so, however well the tasks went; with the built program running as the
// service it names its process and when it started, and after its stop it
// is CRITICAL again.
TEST_F(StatusTest, AServiceThatDoesNotRunIsCriticalAndARunningOneShowsSinceWhen) {
  // The task has already run today, so the service started below finds nothing due and the counts
  // stay at 1 ok throughout. Changes of the state then come from the service alone.
  MakeTable("TASKS", {"1, '11:00:00', current_date + time '11:00:05', 'OK', 1"});
  const std::string ini = Section("Main", "Interval=0\n");
  // Releases the fixture's lock: the first runs must find no holder, and the real service needs it
  // afterwards.
  service_lock_.reset();
  const std::string down_line = "service not running: no process holds the instance lock of " + dir_.Path() + "/";
  StatusRun run = Status(ini);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(run.FirstLine(), "KORAVEL CRITICAL - service not running, 0 failed, 0 missed, 1 ok | failed=0 missed=0 "
                             "ok=1 never_run=0 disabled=0 unreadable=0");
  // Takes exactly the second line with its newline, so the reason must come directly after the
  // first line.
  EXPECT_EQ(run.out.substr(run.out.find('\n') + 1, down_line.size() + 1), down_line + "\n") << run.out;
  json doc = json::parse(Status(ini, {"-json"}).out);
  EXPECT_EQ(doc["state"], "CRITICAL");
  // The JSON reason is the same sentence without its "service not running: " prefix, which is cut
  // off here by length.
  EXPECT_EQ(doc["service"], json({{"running", false}, {"since", nullptr}, {"pid", nullptr},
                                  {"reason", down_line.substr(std::string("service not running: ").size())}}));

  // `since` has whole seconds and may lie up to a second before the real start, so the lower bound
  // is moved back, here and once more at the comparison.
  const auto before = std::chrono::system_clock::now() - 1s;
  // Started without arguments, the program runs as the service, from the same folder and with the
  // ini that the last Status call wrote.
  auto service = std::make_unique<test::ChildProcess>(std::vector<std::string>{exe_}, dir_.File("service.txt"));
  // The log may not exist yet, so that is tested before reading it. The test relies on the lock
  // being held by the time "Start service" is in the log.
  const auto started_service = [&] {
    return fs::exists(dir_.File("Log.txt")) && test::ReadFile(dir_.File("Log.txt")).find("Start service") != std::string::npos;
  };
  ASSERT_TRUE(test::WaitUntil(started_service, 20s)) << test::ReadFile(dir_.File("service.txt"));
  run = Status(ini);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.FirstLine(),
            "KORAVEL OK - 0 failed, 0 missed, 1 ok | failed=0 missed=0 ok=1 never_run=0 disabled=0 unreadable=0");
  const std::string pid = std::to_string(service->Pid());
  doc = json::parse(Status(ini, {"-json"}).out);
  // An ASSERT, because `since` is null when no service runs and reading it as a string below would
  // throw.
  ASSERT_EQ(doc["service"]["running"], true) << doc.dump();
  EXPECT_EQ(doc["service"]["pid"], service->Pid());
  const std::string since = doc["service"]["since"].get<std::string>();
  // The time comes from the JSON run and the text from an earlier one, so this also shows that two
  // calls report the same start. The line has to stand directly before the first section.
  EXPECT_NE(run.out.find("\nservice running since " + since + " (process " + pid + ")\n[Main] "), std::string::npos)
      << run.out;
  // yyyy-mm-ddThh:nn:ss+hh:nn on this machine's clock, between the start and now.
  std::tm tm{};
  // 19 characters of date and time and 6 of offset. The fixed positions used below depend on this
  // length.
  ASSERT_EQ(since.size(), 25u) << since;
  ASSERT_NE(strptime(since.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << since;
  // Character 19 is the sign, 20-21 are the hours and 23-24 the minutes: "-03:30" gives -(3 * 3600
  // + 30 * 60) = -12600 seconds.
  const long offset = (since[19] == '-' ? -1 : 1) * (std::stol(since.substr(20, 2)) * 3600 + std::stol(since.substr(23, 2)) * 60);
  // timegm reads the fields as UTC, so the offset is subtracted to get the real instant:
  // 14:00:00+02:00 is 12:00:00 UTC.
  const auto started = std::chrono::system_clock::from_time_t(timegm(&tm) - offset);
  EXPECT_GE(started, before - 1s) << since;
  EXPECT_LE(started, std::chrono::system_clock::now()) << since;

  service->Signal(SIGTERM);
  // The service must have ended before -status is asked again, or it could still be found holding
  // the lock. A stop by SIGTERM counts as a normal end with status 0.
  EXPECT_EQ(service->Wait(20s), 0);
  run = Status(ini);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("\n" + down_line + "\n"), std::string::npos) << run.out;
}

// Not in the settings, not in a refused login's failure, in text or JSON.
TEST_F(StatusTest, NoPasswordIsEverShown) {
  MakeTable("TASKS", {"1, '11:00:00', current_date + time '11:00:05', 'OK', 1"});
  // A password of its own that contains the right one, so a leak of either is found by the search
  // below.
  const std::string wrong = "Wr0ng-" + server_.password;
  const std::string ini = Section("Good") + "[WrongPassword]\nDatabase=" + db_.ConnectionString() + "\nPASSWORD=" +
                          wrong + "\n[Unreachable]\nDatabase=127.0.0.1/1:/nowhere.fdb\nPASSWORD=Unreach4ble\n";
  // Once as text and once as JSON, as the two are separate outputs that could each let a password
  // through.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-json"}}) {
    const StatusRun run = Status(ini, args);
    SCOPED_TRACE(run.out);
    EXPECT_EQ(run.status, 3);
    // Firebird's answer to a refused login. It proves that the wrong password was really sent and
    // its failure reported; without that, finding no password in the output would prove little.
    EXPECT_NE(run.out.find("Your user name and password are not defined"), std::string::npos);
    for (const std::string& password : {server_.password, wrong, std::string("Unreach4ble")}) {
      EXPECT_EQ(run.out.find(password), std::string::npos) << password;
      EXPECT_EQ(run.err.find(password), std::string::npos) << password;
    }
  }
}

}  // namespace
}  // namespace koravel
