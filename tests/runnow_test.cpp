// koravel -run SECTION TASK_ID [-force]: the built program run from a folder of
// its own against the clock server set to noon, alone and beside the service
// running the same tasks table, as seen in its exit status, its standard
// output and error, the task rows, the history table and Log.txt.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "database/IBQuery.h"
#include "support/dbrecord.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/process.h"

namespace koravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Count;

// A task statement that counts its start in RAN outside its transaction, does
// `work` in it, then waits until the test lets go of the row of GATE it holds:
// a run that stays inside its statement for as long as the test wants.
std::string Gated(const std::string& work = "") {
  return "execute block as declare done integer = 0; begin "
         "in autonomous transaction do insert into RAN (ID) values (1); " + work +
         " while (done = 0) do begin in autonomous transaction do update GATE set N = N + 1; done = 1; "
         "when any do begin end end end";
}

class RunNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SetClockTo(12, 0, 0);
    fs::copy_file(KORAVEL_BINARY, exe_);
    db_.CreateTasksTable();
    db_.Exec("CREATE TABLE RAN (ID INTEGER)");
    db_.Exec("CREATE TABLE GATE (N INTEGER)");
    db_.Exec("INSERT INTO GATE VALUES (0)");
    section_ = "Database=" + db_.ConnectionString() + "\nPASSWORD=" + server_.password + "\n";
  }

  void WriteIni(const std::string& text) {
    std::ofstream out(dir_.File("Koravel.ini"), std::ios::binary);
    out << text;
  }

  struct Outcome {
    std::optional<int> status;
    std::string out, err;
  };
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), exe_);
    test::ChildProcess run(args, dir_.File("out.txt"), dir_.File("err.txt"));
    Outcome o;
    o.status = run.Wait(60s);
    o.out = test::ReadFile(dir_.File("out.txt"));
    o.err = test::ReadFile(dir_.File("err.txt"));
    return o;
  }

  std::unique_ptr<test::ChildProcess> Start(std::vector<std::string> args, const std::string& tag) {
    args.insert(args.begin(), exe_);
    return std::make_unique<test::ChildProcess>(args, dir_.File(tag + "_out.txt"), dir_.File(tag + "_err.txt"));
  }

  std::string Log() {
    std::error_code ec;
    if (!fs::is_regular_file(dir_.File("Log.txt"), ec)) return "";
    return test::StripStamps(test::ReadFile(dir_.File("Log.txt")));
  }

  bool LogShows(const std::string& piece, std::chrono::milliseconds limit = 30s) {
    return test::WaitUntil([&] { return Log().find(piece) != std::string::npos; }, limit);
  }

  // TSK_LASTRESULT, and whether TSK_LASTTIME moved to the server's now.
  std::optional<std::string> Result(int id) {
    return db_.Scalar("SELECT TSK_LASTRESULT FROM TASKS WHERE ID_TASKS = " + std::to_string(id));
  }
  bool RanJustNow(int id) {
    return db_.Scalar("SELECT IIF(TSK_LASTTIME > dateadd(-1 hour to current_timestamp), 1, 0) FROM TASKS WHERE ID_TASKS = " +
                      std::to_string(id)) == "1";
  }
  std::string Ran() { return db_.Scalar("SELECT COUNT(*) FROM RAN").value_or("?"); }

  test::FbServer server_ = test::FbServer::Clock();
  test::TestDb db_{server_, "runnow"};
  test::TempDir dir_{"runnow"};
  std::string exe_ = dir_.File("koravel");
  std::string section_;
};

// Each kind of task, none of them due: what the run does with it, tells and
// records. A refused task keeps its row as it was and leaves no line.
TEST_F(RunNowTest, EachKindOfTaskGivesItsStatusItsRowAndItsLines) {
  WriteIni("[Other]\nDatabase=127.0.0.1/1:/nowhere.fdb\n[S]\n" + section_);
  const std::string failure_start = "Dynamic SQL Error";
  struct Case {
    std::string what;
    int id;
    std::string statement, enabled;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;         // the whole of it, or its start when the case says so
    bool err_starts = false;
    bool recorded;           // the row got a result and TSK_LASTTIME
    std::string log;         // Log.txt, the failure text (when recorded) after it
    std::string ran;         // rows in RAN afterwards
  } cases[] = {
      {"ok, its section named in lower case", 1, "'insert into RAN values (1)'", "1", {"-run", "s", "1"}, 0,
       "S: ID_TASKS=1 OK\n", "", false, true, "S [by hand]: ID_TASKS=1 insert into RAN values (1)\r\n", "1"},
      {"failing", 2, "'insert into NOWHERE values (2)'", "1", {"/RUN", "S", "2"}, 1, "",
       "S: ID_TASKS=2 failed: " + failure_start, true, true,
       "S [by hand]: ID_TASKS=2 insert into NOWHERE values (2)\r\nS [by hand]: ", "0"},
      {"disabled", 3, "'insert into RAN values (3)'", "0", {"-run", "S", "3"}, 1, "",
       "S: ID_TASKS=3 is disabled (TSK_ENABLED is not 1), not run; -force runs it all the same\n", false, false, "",
       "0"},
      {"disabled by NULL, with -force", 4, "'insert into RAN values (4)'", "NULL", {"-force", "-run", "S", "4"}, 0,
       "S: ID_TASKS=4 OK\n", "", false, true, "S [by hand]: ID_TASKS=4 insert into RAN values (4)\r\n", "1"},
      {"no statement", 5, "NULL", "1", {"-run", "S", "5"}, 1, "",
       "S: ID_TASKS=5 failed: Could not convert variant of type (Null) into type (String)\n", false, true,
       "S [by hand]: StartTask [exception] Could not convert variant of type (Null) into type (String)\r\n", "0"},
      {"not in the table", 6, "", "", {"-run", "S", "66"}, 1, "", "S: no task ID_TASKS=66 in TASKS\n", false, false,
       "", "0"},
      // Never reached the server: no task ran, and the line does not say it failed.
      {"its server unreachable", 7, "", "", {"-run", "Other", "7"}, 1, "",
       "Other: ID_TASKS=7 not run: cannot connect: Unable to complete network request to host \"127.0.0.1\"", true,
       false, "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.Exec("DELETE FROM RAN");
    fs::remove(dir_.File("Log.txt"));
    if (!c.statement.empty()) db_.AddTask({.id = std::to_string(c.id), .statement = c.statement, .time = "'15:00:00'", .enabled = c.enabled, .last = "current_timestamp - 1"});
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    if (c.err_starts) {
      EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(Ran(), c.ran);
    if (c.statement.empty()) {
      EXPECT_EQ(Log(), "");
      continue;
    }
    EXPECT_EQ(RanJustNow(c.id), c.recorded);
    if (!c.recorded) {
      EXPECT_EQ(Result(c.id), std::nullopt);
      EXPECT_EQ(Log(), "");
      continue;
    }
    const std::optional<std::string> result = Result(c.id);
    ASSERT_TRUE(result.has_value());
    if (c.status == 0) {
      EXPECT_EQ(*result, "OK");
      EXPECT_EQ(Log(), c.log);
    } else if (c.err_starts) {
      // The failure text, whole on standard error and in the log, as the column holds it in the row.
      EXPECT_EQ(result->rfind(failure_start, 0), 0u) << *result;
      const std::string text = o.err.substr(std::string("S: ID_TASKS=2 failed: ").size());
      EXPECT_EQ(text.substr(0, result->size()), *result);
      EXPECT_EQ(Log(), c.log + text.substr(0, text.size() - 1) + "\r\n");
    } else {
      EXPECT_EQ(Log(), c.log);
    }
  }
}

// A row another connection holds (another run's claim, or an edit not yet
// committed) is refused with the server's text: nothing runs, nothing is
// recorded or logged. Once the row is free the same command runs the task.
TEST_F(RunNowTest, ARowHeldByAnotherConnectionIsRefused) {
  WriteIni("[S]\n" + section_);
  db_.AddTask({.id = "1", .statement = "'insert into RAN values (1)'", .time = "'15:00:00'", .enabled = "1", .last = "current_timestamp - 1"});
  struct Case {
    std::string what, hold;
  } cases[] = {
      {"a claim", "select ID_TASKS from TASKS where ID_TASKS = 1 with lock"},
      {"an uncommitted edit", "update TASKS set TSK_ENABLED = 1 where ID_TASKS = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.Exec("UPDATE TASKS SET TSK_LASTRESULT = NULL, TSK_LASTTIME = NULL");
    db_.Exec("DELETE FROM RAN");
    fs::remove(dir_.File("Log.txt"));
    {
      test::WorkerObjects other(db_);
      other.equery.SetSQL(c.hold);
      if (c.hold.rfind("select", 0) == 0) {
        other.equery.Open();
        other.equery.Close();
      } else {
        other.equery.ExecSQL();
      }
      const Outcome o = Run({"-run", "S", "1"});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      const std::string refused = "S: ID_TASKS=1 is held by another connection, not run: ";
      EXPECT_EQ(o.err.rfind(refused, 0), 0u) << o.err;
      // The server's text names the transaction that holds the row, and the
      // monitoring tables the connection it belongs to: this test's.
      EXPECT_NE(o.err.find("concurrent transaction number is "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("\r\nheld by attachment "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(", pid " + std::to_string(getpid()) + "\n"), std::string::npos) << o.err;
      EXPECT_EQ(Ran(), "0");
      EXPECT_EQ(Result(1), std::nullopt);
      EXPECT_EQ(Log(), "");
      other.transaction.RollbackRetaining();
    }
    const Outcome again = Run({"-run", "S", "1"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Ran(), "1");
    EXPECT_EQ(Result(1), "OK");
  }
}

// What the command line or Koravel.ini gets wrong is told before any
// connection is made, with exit status 2.
TEST_F(RunNowTest, ASectionOrTaskIdThatNamesNoTaskIsRefusedWithStatusTwo) {
  WriteIni("[S]\n" + section_ + "[Empty]\nUSERNAME=X\n");
  db_.AddTask({.id = "1", .statement = "'insert into RAN values (1)'", .time = "'15:00:00'", .enabled = "1", .last = "current_timestamp - 1"});
  const std::string not_whole = " is not a whole number from -2147483648 to 2147483647\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-run", "Nowhere", "1"}, "There is no section [Nowhere] in " + dir_.File("Koravel.ini") + "\n"},
      {{"-run", "Empty", "1"}, "Empty: Database name is missing\n"},
      {{"-run", "S", "1x"}, "TASK_ID \"1x\"" + not_whole},
      {{"-run", "S", " 1"}, "TASK_ID \" 1\"" + not_whole},
      {{"-run", "S", ""}, "TASK_ID \"\"" + not_whole},
      {{"-run", "S", "2147483648"}, "TASK_ID \"2147483648\"" + not_whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  fs::remove(dir_.File("Koravel.ini"));
  const Outcome no_file = Run({"-run", "S", "1"});
  EXPECT_EQ(no_file.status, 2);
  EXPECT_EQ(no_file.err, "There is no " + dir_.File("Koravel.ini") + "\n");
  EXPECT_EQ(Ran(), "0");
  EXPECT_EQ(Result(1), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_.File("Log.txt")));
}

// With a history table, a run by hand leaves the run's row as a tick's run
// does: outcome, result as stored, start and end, and the process of the run.
TEST_F(RunNowTest, AHistoryTableGetsARowForEachRun) {
  db_.CreateHistoryTable("HIST");
  WriteIni("[S]\n" + section_ + "HistoryTable=HIST\n");
  db_.AddTask({.id = "1", .statement = "'insert into RAN values (1)'", .time = "'15:00:00'", .enabled = "1", .last = "current_timestamp - 1"});
  db_.AddTask({.id = "2", .statement = "'insert into NOWHERE values (2)'", .time = "'15:00:00'", .enabled = "1", .last = "current_timestamp - 1"});
  EXPECT_EQ(Run({"-run", "S", "1"}).status, 0);
  EXPECT_EQ(Run({"-run", "S", "2"}).status, 1);
  EXPECT_EQ(Run({"-run", "S", "1"}).status, 0);
  const std::vector<test::Row> rows = db_.Query(
      "SELECT h.ID_TASKS, h.HST_OUTCOME, IIF(h.HST_RESULT = t.TSK_LASTRESULT, 'as stored', h.HST_RESULT), "
      "IIF(h.HST_START <= h.HST_END AND h.HST_END > dateadd(-1 hour to current_timestamp), 'times', 'wrong'), "
      "IIF(h.HST_PID > 0, 'pid', 'no') FROM HIST h JOIN TASKS t ON t.ID_TASKS = h.ID_TASKS "
      "ORDER BY h.HST_START, h.ID_TASKS");
  const std::vector<test::Row> expected = {
      {"1", "ok", "as stored", "times", "pid"},
      {"2", "failed", "as stored", "times", "pid"},
      {"1", "ok", "as stored", "times", "pid"},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(Ran(), "2");
}

// The section's Timeout bounds the run as it bounds a tick: a statement that
// runs past it is cancelled, and its failure is the result.
TEST_F(RunNowTest, TheSectionsTimeoutCancelsALongStatement) {
  WriteIni("[S]\n" + section_ + "Timeout=1\n");
  db_.AddTask({.id = "1", .statement = test::SqlLiteral(Gated()), .time = "'15:00:00'", .enabled = "1", .last = "current_timestamp - 1"});
  test::WorkerObjects gate(db_);
  gate.equery.SetSQL("update GATE set N = N");
  gate.equery.ExecSQL();
  const Outcome o = Run({"-run", "S", "1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("S: ID_TASKS=1 failed: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("operation was cancelled"), std::string::npos) << o.err;
  EXPECT_NE(Result(1).value_or("").find("operation was cancelled"), std::string::npos) << Result(1).value_or("");
}

// A run by hand and the service on one task: whichever claims the row first
// runs it, once. The service's tick that meets the row held by the run lists
// it as held and does not run the task again after the run, as its TSK_LASTTIME
// is now today's; a run by hand that meets the tick's claim is refused.
TEST_F(RunNowTest, BesideTheRunningServiceTheTaskRunsOncePerClaim) {
  WriteIni("[S]\n" + section_ + "Interval=200\n");
  for (const bool by_hand_first : {true, false}) {
    SCOPED_TRACE(by_hand_first ? "the run by hand claims first" : "the service claims first");
    db_.Exec("DELETE FROM TASKS");
    db_.Exec("DELETE FROM RAN");
    fs::remove(dir_.File("Log.txt"));
    db_.AddTask({.id = "1", .statement = test::SqlLiteral(Gated()), .time = "'11:59:00'", .enabled = "1", .last = "NULL"});
    auto gate = std::make_unique<test::WorkerObjects>(db_);
    gate->equery.SetSQL("update GATE set N = N");
    gate->equery.ExecSQL();

    std::unique_ptr<test::ChildProcess> by_hand, service;
    if (by_hand_first) {
      by_hand = Start({"-run", "S", "1"}, "run");
      ASSERT_TRUE(LogShows("S [by hand]: ID_TASKS=1 ")) << Log();
      service = Start({}, "service");
      ASSERT_TRUE(LogShows("S: Rows held by another connection, not run: ID_TASKS=1\r\n")) << Log();
      gate.reset();
      EXPECT_EQ(by_hand->Wait(30s), 0) << test::ReadFile(dir_.File("run_err.txt"));
      EXPECT_EQ(test::ReadFile(dir_.File("run_out.txt")), "S: ID_TASKS=1 OK\n");
    } else {
      service = Start({}, "service");
      ASSERT_TRUE(LogShows("S: ID_TASKS=1 ")) << Log();
      const Outcome o = Run({"-run", "S", "1"});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err.rfind("S: ID_TASKS=1 is held by another connection, not run: ", 0), 0u) << o.err;
      gate.reset();
      ASSERT_TRUE(test::WaitUntil([&] { return Result(1).has_value(); }, 30s));
    }
    // Ticks enough to run the task again, were it still due.
    std::this_thread::sleep_for(1500ms);
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(30s), 0);

    EXPECT_EQ(Ran(), "1");
    EXPECT_EQ(Result(1), "OK");
    const std::string log = Log();
    EXPECT_EQ(Count(log, "ID_TASKS=1 execute block"), 1) << log;
    EXPECT_EQ(Count(log, "S [by hand]: "), by_hand_first ? 1 : 0) << log;
  }
}

// Ctrl-C or a kill ends a run at once, inside a statement that would go on
// for as long as the test wants, as the signal ends any program; the server
// stops the statement and undoes what it left, so the row is free and
// unrecorded, and the next run takes it.
TEST_F(RunNowTest, ASignalEndsARunAndItsWorkIsUndone) {
  WriteIni("[S]\n" + section_);
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    db_.Exec("DELETE FROM TASKS");
    db_.Exec("DELETE FROM RAN");
    fs::remove(dir_.File("Log.txt"));
    db_.AddTask({.id = "1", .statement = test::SqlLiteral(Gated("insert into RAN (ID) values (2);")), .time = "'15:00:00'", .enabled = "1", .last = "current_timestamp - 1"});
    auto gate = std::make_unique<test::WorkerObjects>(db_);
    gate->equery.SetSQL("update GATE set N = N");
    gate->equery.ExecSQL();
    auto by_hand = Start({"-run", "S", "1"}, "run");
    ASSERT_TRUE(LogShows("S [by hand]: ID_TASKS=1 ")) << Log();
    // Inside its statement, past the work that is to be undone.
    ASSERT_TRUE(test::WaitUntil([&] { return Ran() == "1"; }, 30s));
    by_hand->Signal(signo);
    EXPECT_EQ(by_hand->Wait(20s), 128 + signo) << "the signal did not end the run: "
                                               << test::ReadFile(dir_.File("run_err.txt"));
    const auto row_free = [&] {
      try {
        test::WorkerObjects probe(db_);
        probe.equery.SetSQL("select ID_TASKS from TASKS where ID_TASKS = 1 with lock");
        probe.equery.Open();
        probe.equery.Close();
        probe.transaction.RollbackRetaining();
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    // The server stops the statement once the connection is gone, without waiting for it to end.
    EXPECT_TRUE(test::WaitUntil(row_free, 20s)) << "the server still holds the row";
    gate.reset();
    EXPECT_EQ(Result(1), std::nullopt);
    const Outcome again = Run({"-run", "S", "1"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Result(1), "OK");
    // Both runs counted their start outside their transactions; only the second one's own work stayed.
    EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM RAN WHERE ID = 1"), "2");
    EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM RAN WHERE ID = 2"), "1");
  }
}

// The runs beside the service build no ticking worker and no watchers:
// -status and -check change nothing on disk, and -run only its task's row
// (and the log). A metrics file and a temporary an ended process left beside
// it stay as they are, and -run's failed task starts no OnFailure command.
TEST_F(RunNowTest, TheRunsBesideTheServiceLeaveTheMetricsFileAndStartNoCommand) {
  const std::string metrics = dir_.File("m.prom");
  const std::string temporary = metrics + ".99999999.tmp";
  std::ofstream(metrics) << "# the last service's metrics\n";
  std::ofstream(temporary) << "# a temporary of a process that ended\n";
  const std::string started = dir_.File("command_started");
  WriteIni("[S]\n" + section_ + "MetricsFile=m.prom\nOnFailure=/bin/touch " + started + "\n");
  db_.AddTask({.id = "1", .statement = "'insert into NOWHERE values (1)'", .time = "'15:00:00'",
               .last = "current_timestamp - 1"});
  const std::vector<std::vector<std::string>> runs = {
      {"-status"}, {"-status", "-json"}, {"-check"}, {"-run", "S", "1"}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const Outcome o = Run(args);
    EXPECT_TRUE(o.status.has_value()) << "it did not end";
    EXPECT_EQ(test::ReadFile(metrics), "# the last service's metrics\n");
    EXPECT_EQ(test::ReadFile(temporary), "# a temporary of a process that ended\n");
  }
  EXPECT_NE(Result(1).value_or("").find("NOWHERE"), std::string::npos) << "-run ran the task";
  // A command would have had the whole runs to start in.
  EXPECT_FALSE(fs::exists(started));
}

}  // namespace
}  // namespace koravel
