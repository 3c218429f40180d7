// The built program, run as the service from a folder of its own with its own
// Koravel.ini, against the clock server set to noon: start, ticks, control
// requests by signal, and stop, as seen in Log.txt, the tasks tables and the
// exit status.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/process.h"

namespace koravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Count;

// A section whose every tick logs one line and touches no server.
const char* kUnreachable = "Database=127.0.0.1/1:/nowhere.fdb\n";

// Runs the real program as a child process from a fresh temporary folder. A test writes
// Koravel.ini (and perhaps a database) first, then calls Start, waits on Log or Result, sends a
// signal and reads the exit status. WriteIni must come before Start where the start is meant to
// see the sections.
class ServiceTest : public ::testing::Test {
 protected:
  // The clock is set before a child exists, so the tasks stamped 11:59:00 are already due at its
  // first tick. The program is copied because it looks for Koravel.ini and Log.txt beside its own
  // executable.
  void SetUp() override {
    test::SetClockTo(12, 0, 0);
    fs::copy_file(KORAVEL_BINARY, exe_);
  }

  void WriteIni(const std::string& text) {
    // The stream closes when the method returns, so the file is complete before Start can launch
    // the program.
    std::ofstream out(dir_.File("Koravel.ini"), std::ios::binary);
    out << text;
  }

  // A database with one tasks table per name, each holding one task due now.
  std::string MakeDatabase(const std::vector<std::string>& tables, const std::string& statement) {
    // The database is named after the running test, and db_ holds one at a time: a second call in
    // the same test would replace the first.
    db_ = std::make_unique<test::TestDb>(server_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_->Exec("CREATE TABLE RAN (ID INTEGER, STAMP TIMESTAMP)");
    for (const auto& t : tables) {
      db_->CreateTasksTable({.table = t});
      // The statement is pasted between single quotes as it stands, so it must not contain a
      // single quote itself.
      db_->Exec("INSERT INTO " + t + " (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) VALUES (1, '" + statement +
                "', '11:59:00', 1)");
    }
    // The text ends with a newline, so a caller can append further keys of the same section, such
    // as TasksTableName or Interval.
    return "Database=" + db_->ConnectionString() + "\nPASSWORD=" + server_.password + "\n";
  }

  // Standard output goes to output.txt, standard error to error.txt.
  std::unique_ptr<test::ChildProcess> Start(std::vector<std::string> args = {}) {
    // The program's path goes in front, as argument 0; callers pass only the options that follow
    // it.
    args.insert(args.begin(), exe_);
    return std::make_unique<test::ChildProcess>(args, dir_.File("output.txt"), dir_.File("error.txt"));
  }

  std::string Errors() { return test::ReadFile(dir_.File("error.txt")); }

  // Returns the log without its time stamps, so tests can compare whole texts. A log that doesn't
  // exist yet reads as empty, which lets the waiting loops start polling straight after Start.
  std::string Log() {
    std::error_code ec;
    // Only a regular file is read. Some tests put a directory or a FIFO in this place, and opening
    // a FIFO to read could block the test; the error_code overload keeps a missing file from
    // throwing.
    if (!fs::is_regular_file(dir_.File("Log.txt"), ec)) return "";
    return test::StripStamps(test::ReadFile(dir_.File("Log.txt")));
  }

  // Reads the log again on each poll and returns as soon as the piece appears. The limit is the
  // longest wait, not a delay, so a generous value costs time only when the test fails.
  bool LogShows(const std::string& piece, std::chrono::milliseconds limit = 20s) {
    return test::WaitUntil([&] { return Log().find(piece) != std::string::npos; }, limit);
  }

  // Gives nullopt while the column is still NULL, which is how the tests see that a task has no
  // result yet. The query needs no WHERE because each table holds one row. MakeDatabase must have
  // run, or db_ is null.
  std::optional<std::string> Result(const std::string& table) {
    return db_->Scalar("SELECT TSK_LASTRESULT FROM " + table);
  }

  // The order of these members matters: exe_ is built from dir_, and db_, made from server_, is
  // declared last and so destroyed before it.
  test::FbServer server_ = test::FbServer::Clock();
  test::TempDir dir_{"service"};
  std::string exe_ = dir_.File("koravel");
  std::unique_ptr<test::TestDb> db_;
};

TEST_F(ServiceTest, ThreeSectionsTickAndAStopEndsWithServiceStop) {
  const std::string db = MakeDatabase({"TASKS_A", "TASKS_B", "TASKS_C"}, "insert into RAN values (1, current_timestamp)");
  // The three sections share one database and differ only in their table, so a row in RAN counts
  // for whichever section ran its task.
  WriteIni("[A]\n" + db + "TasksTableName=TASKS_A\nInterval=200\n" + "[B]\n" + db +
           "TasksTableName=TASKS_B\nInterval=200\n" + "[C]\n" + db + "TasksTableName=TASKS_C\nInterval=200\n");
  auto koravel = Start();
  // The log line is written before the task's result is stored, so the test waits for the line and
  // then for the result before it asks for the stop.
  ASSERT_TRUE(LogShows("C: ID_TASKS=1 ")) << Log();
  ASSERT_TRUE(test::WaitUntil([&] { return Result("TASKS_C").has_value(); }, 10s));
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();

  const std::string log = Log();
  // With start position 0, rfind can match only at the very beginning, so this checks a prefix:
  // the two lines must open the log.
  EXPECT_EQ(log.rfind("found sections: A,B,C\r\nStart service\r\n", 0), 0u) << log;
  for (const char* s : {"A", "B", "C"}) {
    // At an interval of 200 ms more ticks may pass before the stop; a count of 1 shows that they
    // don't run the finished task again.
    EXPECT_EQ(Count(log, std::string(s) + ": ID_TASKS=1 insert into RAN"), 1) << log;
    EXPECT_EQ(Result(std::string("TASKS_") + s), "OK");
  }
  // "Service stop" is 12 characters and the line end 2, hence 14: nothing may be logged after this
  // line.
  EXPECT_EQ(log.substr(log.size() - 14), "Service stop\r\n");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM RAN"), "3");
}

// Section names of more than 16 383 characters in all are read whole: 200
// sections that never tick (Interval=0) with names of 100 characters, then
// the one with a task, which runs it.
TEST_F(ServiceTest, ALargeKoravelIniServesItsLastSection) {
  const std::string db = MakeDatabase({"TASKS"}, "insert into RAN values (1, current_timestamp)");
  std::string ini;
  for (int i = 0; i < 200; ++i) {
    ini += "[" + std::string(96, 'S') + std::to_string(1000 + i) + "]\n" + kUnreachable + "Interval=0\n";
  }
  const std::string last = std::string(90, 'L') + "ast";
  WriteIni(ini + "[" + last + "]\n" + db + "Interval=200\n");
  auto koravel = Start();
  ASSERT_TRUE(LogShows(last + ": ID_TASKS=1 ")) << Log().substr(0, 2000);
  ASSERT_TRUE(test::WaitUntil([&] { return Result("TASKS").has_value(); }, 10s));
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  EXPECT_EQ(Result("TASKS"), "OK");
  const std::string log = Log();
  EXPECT_EQ(log.rfind("found sections: " + std::string(96, 'S') + "1000,", 0), 0u) << log.substr(0, 200);
  EXPECT_NE(log.find("," + std::string(96, 'S') + "1199," + last + "\r\nStart service\r\n"), std::string::npos);
}

// The daemon blocks its control signals, ignores SIGPIPE and holds sockets and
// locks; the OnFailure command it starts for a failed task has none of them,
// has its standard input empty, and reads the event from its environment.
TEST_F(ServiceTest, TheOnFailureCommandStartsCleanOfTheServicesSignalsAndDescriptors) {
  const std::string db = MakeDatabase({"TASKS"}, "insert into NO_SUCH_TABLE values (1)");
  const std::string report = dir_.File("report.txt");
  const std::string part = report + ".part";
  // What ls and grep inherit from the shell, which the daemon started.
  WriteIni("[A]\n" + db + "Interval=200\nOnFailure=/bin/sh -c \"grep -E '^Sig(Blk|Ign):' /proc/self/status > " +
           part + "; ls /proc/self/fd >> " + part + "; readlink /proc/self/fd/0 >> " + part +
           "; echo $KORAVEL_EVENT $KORAVEL_SECTION $KORAVEL_TASK >> " + part + "; mv " + part + " " + report + "\"\n");
  auto koravel = Start();
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(report); }, 20s)) << Log();
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  std::istringstream lines(test::ReadFile(report));
  std::string blocked, ignored, rest;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  std::getline(lines, rest, '\0');
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
  // Signals 1 to 31; the C library keeps its own two above them.
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & 0x7FFFFFFFull, 0u) << ignored;
  // ls's own descriptors: 0 to 2, and the folder it reads.
  EXPECT_EQ(rest, "0\n1\n2\n3\n/dev/null\nfailed A 1\n");
  EXPECT_EQ(Log().find("OnFailure"), std::string::npos) << Log();
}

// A failed task mended and run by hand beside the running service: the
// service's metrics file says so within two of its ticks, though the service
// ran nothing of it.
TEST_F(ServiceTest, ATaskMendedAndRunByHandShowsInTheMetricsWithinTwoTicks) {
  const std::string db = MakeDatabase({"TASKS"}, "insert into NO_SUCH_TABLE values (1)");
  WriteIni("[A]\n" + db + "Interval=300\nMetricsFile=koravel.prom\n");
  const std::string metrics = dir_.File("koravel.prom");
  const auto read = [&] {
    std::error_code ec;
    return fs::is_regular_file(metrics, ec) ? test::ReadFile(metrics) : std::string();
  };
  const auto tick_of = [](const std::string& text) {
    const std::string name = "koravel_section_last_tick_timestamp_seconds{section=\"A\"} ";
    const std::size_t at = text.find(name);
    return at == std::string::npos ? std::string() : text.substr(at + name.size(), text.find('\n', at) - at - name.size());
  };
  const std::string failed = "koravel_task_last_run_success{section=\"A\",task=\"1\"} 0\n";
  const std::string ok = "koravel_task_last_run_success{section=\"A\",task=\"1\"} 1\n";
  auto koravel = Start();
  ASSERT_TRUE(test::WaitUntil([&] { return read().find(failed) != std::string::npos; }, 20s)) << read() << Log();

  db_->Exec("UPDATE TASKS SET TSK_STRING = 'insert into RAN values (1, current_timestamp)'");
  test::ChildProcess by_hand({exe_, "-run", "A", "1"}, dir_.File("run.txt"));
  ASSERT_EQ(by_hand.Wait(30s), 0) << test::ReadFile(dir_.File("run.txt"));
  // Two ticks that began after the run: the file of the second is written.
  std::string text = read();
  std::string seen = tick_of(text);
  for (int ticks = 0; ticks < 2;) {
    ASSERT_TRUE(test::WaitUntil([&] { return tick_of(text = read()) != seen && !tick_of(text).empty(); }, 10s));
    seen = tick_of(text);
    ++ticks;
  }
  EXPECT_NE(text.find(ok), std::string::npos) << text;
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM RAN"), "1") << "the run by hand, and no other";
  EXPECT_EQ(Result("TASKS"), "OK");
}

TEST_F(ServiceTest, NoConfigurationFileRunsNothingUntilStopped) {
  auto koravel = Start();
  ASSERT_TRUE(LogShows("Start service\r\n"));
  // Gives a process that would end for lack of a configuration the time to do so before Running is
  // checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(koravel->Running());
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  EXPECT_EQ(Log(), "found sections: \r\nStart service\r\nService stop\r\n");
  // The temporary folder's path has no trailing slash while the message prints one, so it is added
  // here.
  EXPECT_EQ(Errors(), "There is no Koravel.ini in " + dir_.Path() +
                          "/: the service starts with no databases until one is written there.\n"
                          "Service running\nService stopping\n");
}

// Many sections ticking at once need more open files than the soft limit
// gives by default: the start raises it to the hard one, without a word.
TEST_F(ServiceTest, TheStartRaisesTheSoftOpenFilesLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 200) GTEST_SKIP() << "the hard limit of open files is only " << before.rlim_max;
  rlimit lowered = before;
  lowered.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto koravel = Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(LogShows("Start service\r\n"));
  std::istringstream limits(test::ReadFile("/proc/" + std::to_string(koravel->Pid()) + "/limits"));
  std::string soft, hard;
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
  }
  EXPECT_EQ(soft, std::to_string(before.rlim_max));
  EXPECT_EQ(hard, std::to_string(before.rlim_max));
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  EXPECT_EQ(Errors().find("open-files"), std::string::npos) << Errors();
}

// A FIFO named Log.txt must not hold the start: the first line is refused at
// once and the service ends, with nothing written into the FIFO.
TEST_F(ServiceTest, AFifoNamedLogTxtEndsTheStartWithoutWaiting) {
  // Nobody opens the FIFO for reading, so an ordinary blocking open for writing would hang; the 20
  // s limit on Wait turns that into a failed expectation.
  ASSERT_EQ(mkfifo(dir_.File("Log.txt").c_str(), 0666), 0);
  WriteIni(std::string("[Tick]\n") + kUnreachable + "Interval=100\n");
  auto koravel = Start();
  EXPECT_EQ(koravel->Wait(20s), 1) << "the service waited on the FIFO, or did not fail";
  EXPECT_TRUE(fs::is_fifo(dir_.File("Log.txt")));
}

// The folder is worked out at every line: after the installation has been
// moved, "Service stop" goes to the log in the new place.
TEST_F(ServiceTest, AMovedFolderGetsTheNextLine) {
  const std::string before = dir_.File("before"), after = dir_.File("after");
  fs::create_directory(before);
  fs::copy_file(exe_, before + "/koravel");
  test::ChildProcess koravel({before + "/koravel"}, dir_.File("output.txt"));
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(before + "/Log.txt"); }, 20s));
  // The file's existence isn't enough: "found sections" is written before "Start service", and a
  // move between the two would split the start's lines over two folders.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::ReadFile(before + "/Log.txt").find("Start service") != std::string::npos; }, 20s));
  fs::rename(before, after);
  koravel.Signal(SIGTERM);
  EXPECT_EQ(koravel.Wait(20s), 0);
  EXPECT_EQ(test::StripStamps(test::ReadFile(after + "/Log.txt")),
            "found sections: \r\nStart service\r\nService stop\r\n");
  // The old folder must not come back, as it would if the path found at the start were kept and
  // created again.
  EXPECT_FALSE(fs::exists(before));
}

TEST_F(ServiceTest, SectionNamesAreQuotedInTheFoundSectionsLine) {
  // A name with a space, a comma or a quote is put in quotes, with inner quotes doubled, while a
  // simple name stays bare. Interval=0 keeps the sections from ticking, so the whole log can be
  // compared.
  WriteIni(std::string("[My DB]\n") + kUnreachable + "Interval=0\n[a,b]\n" + kUnreachable +
           "Interval=0\n[say \"hi\"]\n" + kUnreachable + "Interval=0\n[plain]\n" + kUnreachable + "Interval=0\n");
  auto koravel = Start();
  ASSERT_TRUE(LogShows("Start service\r\n"));
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  EXPECT_EQ(Log(), "found sections: \"My DB\",\"a,b\",\"say \"\"hi\"\"\",plain\r\nStart service\r\nService stop\r\n");
}

// Each start that ends without running: exit status 1, its reason as the one
// line on standard error, no tick.
TEST_F(ServiceTest, AStartThatCannotRunExitsWith1AndSaysWhyOnStandardError) {
  struct Case {
    const char* what;
    // Runs inside the loop, after the folder has been cleared, so one case's files can't leak into
    // the next.
    std::function<void()> prepare;
    std::string error;
    std::string log;
  };
  // Lives outside the case that fills it, because the first instance must still be running when
  // the loop starts the second.
  std::unique_ptr<test::ChildProcess> first;
  const Case cases[] = {
      {"a section without Database",
       [&] { WriteIni(std::string("[Good]\n") + kUnreachable + "Interval=100\n[Bad]\nInterval=100\n"); },
       "Service did not start: Bad: Database name is missing\n",
       "found sections: Good,Bad\r\nBad: Database name is missing\r\nStart service\r\n"},
      {"Koravel.ini unreadable", [&] { fs::create_directory(dir_.File("Koravel.ini")); },
       "Service did not start: ServiceStart [exception] File access denied\n",
       "ServiceStart [exception] File access denied\r\n"},
      {"Log.txt unwritable",
       [&] {
         WriteIni(std::string("[Tick]\n") + kUnreachable + "Interval=100\n");
         // A directory can't be opened for writing even by root, for whom permission bits would
         // not be a barrier.
         fs::create_directory(dir_.File("Log.txt"));
       },
       "Service failed on start: File access denied\n", ""},
      {"a second instance from the same folder",
       [&] {
         // This instance writes to first.txt, so error.txt holds only what the refused second
         // instance says.
         first = std::make_unique<test::ChildProcess>(std::vector<std::string>{exe_}, dir_.File("first.txt"));
         ASSERT_TRUE(LogShows("Start service\r\n"));
       },
       "Service did not start: Another instance already runs from " + dir_.Path() +
           "/; stop it first (only -check may run beside it)\n",
       "found sections: \r\nStart service\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all copes with what a case may leave under these names: a file, a directory or
    // nothing.
    for (const char* f : {"Koravel.ini", "Log.txt"}) fs::remove_all(dir_.File(f));
    c.prepare();
    auto koravel = Start();
    EXPECT_EQ(koravel->Wait(20s), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Errors(), c.error);
    EXPECT_EQ(Log(), c.log);
    // The refused start must leave the first instance unharmed: it still runs, stops normally, and
    // until then the log holds its lines alone.
    if (first) {
      EXPECT_TRUE(first->Running());
      first->Signal(SIGTERM);
      EXPECT_EQ(first->Wait(20s), 0);
      first.reset();
    }
  }
}

// The workers are freed before "Service stop" is written; when that line
// cannot be written the process ends all the same, with status 1.
TEST_F(ServiceTest, AStopThatCannotLogEndsTheProcessWithStatus1) {
  WriteIni(std::string("[Tick]\n") + kUnreachable + "Interval=0\n");
  auto koravel = Start();
  ASSERT_TRUE(LogShows("Start service\r\n"));
  // The swap takes effect only because the log is opened anew for each line. A file kept open
  // would still accept "Service stop", and the status would be 0.
  fs::remove(dir_.File("Log.txt"));
  fs::create_directory(dir_.File("Log.txt"));
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 1);
  EXPECT_EQ(Errors(), "Service running\nService stopping\nService failed on stop: File access denied\n");
  EXPECT_TRUE(fs::is_empty(dir_.File("Log.txt")));
}

TEST_F(ServiceTest, IntervalZeroAbsentAndHexadecimal) {
  // 0x64 is 100 ms. Zero never ticks, and Absent falls back to 60000 ms, longer than the 20 s this
  // test may wait.
  WriteIni(std::string("[Zero]\n") + kUnreachable + "Interval=0\n[Absent]\n" + kUnreachable + "[Hex]\n" +
           kUnreachable + "Interval=0x64\n");
  auto koravel = Start();
  // Five ticks of Hex prove that time has passed with the service at work, so the missing lines of
  // the other two sections mean something.
  ASSERT_TRUE(test::WaitUntil([&] { return Count(Log(), "Hex: StartTask [exception] ") >= 5; }, 20s)) << Log();
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Zero:"), 0);
  EXPECT_EQ(Count(log, "Absent:"), 0);
}

TEST_F(ServiceTest, StopDuringALongTaskWaitsForItsResult) {
  // The server counts to 30 million before the insert, which keeps the task busy long enough for
  // the stop to arrive in the middle of it.
  const std::string slow =
      "execute block as declare i integer = 0; begin while (i < 30000000) do i = i + 1; "
      "insert into RAN values (1, current_timestamp); end";
  const std::string db = MakeDatabase({"TASKS"}, slow);
  WriteIni("[Slow]\n" + db + "Interval=100\n");
  auto koravel = Start();
  ASSERT_TRUE(LogShows("Slow: ID_TASKS=1 "));
  ASSERT_EQ(Result("TASKS"), std::nullopt) << "the task is still running";
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(60s), 0) << Errors();
  EXPECT_EQ(Result("TASKS"), "OK");
  const std::string log = Log();
  EXPECT_EQ(log.substr(log.size() - 14), "Service stop\r\n") << log;
  // Ticks that fell due during the long task must not run before the stop, or more lines of this
  // section would follow.
  EXPECT_EQ(Count(log, "Slow: "), 1) << log;
}

TEST_F(ServiceTest, PauseHoldsEveryTickAndContinueDoesNotMakeUpMissedOnes) {
  WriteIni(std::string("[Tick]\n") + kUnreachable + "Interval=1000\n");
  auto koravel = Start();
  const std::string line = "Tick: StartTask [exception] ";
  ASSERT_TRUE(test::WaitUntil([&] { return Count(Log(), line) >= 1; }, 20s));
  koravel->Signal(SIGHUP);  // interrogate changes nothing
  koravel->Signal(SIGUSR1);
  // Longer than one interval, so the pause has taken hold and a tick already under way has logged
  // before the count is taken.
  std::this_thread::sleep_for(1500ms);
  const int paused = Count(Log(), line);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(Count(Log(), line), paused) << "no tick while paused";
  EXPECT_TRUE(koravel->Running());

  koravel->Signal(SIGUSR2);
  EXPECT_TRUE(test::WaitUntil([&] { return Count(Log(), line) > paused; }, 10s))
      << "the tick missed while paused runs after continue";
  std::this_thread::sleep_for(300ms);
  // Two are allowed: the one missed tick and a regular one that may fall due in the meantime. From
  // a count of 3, 4 or 5 passes, while making up five periods would give 8 or more.
  EXPECT_LE(Count(Log(), line) - paused, 2) << "the five missed periods are not made up";
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  EXPECT_EQ(Log().substr(Log().size() - 14), "Service stop\r\n");
}

// A paused service holds back its ticks but must still take a stop and log it as usual.
TEST_F(ServiceTest, StopWhilePausedStopsNormally) {
  auto koravel = Start();
  ASSERT_TRUE(LogShows("Start service\r\n"));
  koravel->Signal(SIGUSR1);
  std::this_thread::sleep_for(300ms);
  koravel->Signal(SIGTERM);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  EXPECT_EQ(Log(), "found sections: \r\nStart service\r\nService stop\r\n");
}

// SIGPWR is the shutdown request: the process ends with status 0, but the stop handler and its log
// line are left out.
TEST_F(ServiceTest, ShutdownEndsWithoutServiceStop) {
  auto koravel = Start();
  ASSERT_TRUE(LogShows("Start service\r\n"));
  koravel->Signal(SIGPWR);
  EXPECT_EQ(koravel->Wait(20s), 0) << Errors();
  EXPECT_EQ(Log(), "found sections: \r\nStart service\r\n");
}

}  // namespace
}  // namespace koravel
