// OnFailure: the command a section starts when something needs a person. The
// splitting of the value, and against the clock server a worker whose
// command is a small script that writes what it was given to files: the
// events and their variables, failure texts that must not change what runs,
// the limit, the lines logged for commands that fail, a flood and the stop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <cctype>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "service/main.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/worker.h"
#include "worker/CommandBounds.h"
#include "worker/FailureCommand.h"
#include "worker/Section.h"
#include "worker/SectionTestSeam.h"

namespace koravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FailureCommandValue, IsSplitOnBlanksWithQuotedArguments) {
  struct Case {
    std::string value;
    std::vector<std::string> args;
    bool problem;  // -check has something to say of it
  } cases[] = {
      {"/usr/local/bin/alert", {"/usr/local/bin/alert"}, false},
      {"  alert \t --to  ops  ", {"alert", "--to", "ops"}, false},
      {"\"/opt/my tools/alert\" \"ops team\" x", {"/opt/my tools/alert", "ops team", "x"}, false},
      {"alert --subject=\"task failed\"", {"alert", "--subject=task failed"}, false},
      {"alert \"say \"\"hi\"\"\"", {"alert", "say \"hi\""}, false},
      {"alert \"\" x", {"alert", "", "x"}, false},
      {"alert \"\"\"\"", {"alert", "\""}, false},
      {"alert 'a b'", {"alert", "'a", "b'"}, false},
      {"alert $(touch x) `y` ;z", {"alert", "$(touch", "x)", "`y`", ";z"}, false},
      {"C:\\Tools\\alert.exe \"C:\\Program Files\\x\\\"", {"C:\\Tools\\alert.exe", "C:\\Program Files\\x\\"}, false},
      {"alert \"open to the end", {"alert", "open to the end"}, true},
      {"\"\" x", {"", "x"}, true},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommand(c.value), c.args) << c.value;
    EXPECT_EQ(!CommandValueProblem(c.value).empty(), c.problem) << c.value;
  }
}

TEST(FailureCommandValue, ResultIsCutBeforeAByteLimitOutsideUtf8Sequences) {
  const std::string a(3998, 'a');
  struct Case {
    std::string text;
    std::size_t kept;
  } cases[] = {
      {std::string(5000, 'x'), 4000},
      {std::string(4000, 'x'), 4000},
      {a + "\xC3\xA9" + "z", 4000},        // é ends at the limit
      {a + "z\xC3\xA9", 3999},             // é would be cut in two
      {a + "\xE2\x82\xAC", 3998},          // € would be cut after two of its three bytes
      {a + "z\xF0\x9F\x98\x80", 3999},     // an emoji would be cut after one of four
      {a + "\x80\x80\x80", 4000},          // no lead byte: not UTF-8, cut where the limit is
      {a + "z\xC3\xA9\xA9", 3999},
  };
  for (const Case& c : cases) {
    const std::string cut = CutWholeCharacters(c.text, FailureCommand::kResultBytes);
    EXPECT_EQ(cut.size(), c.kept) << c.text.substr(3995);
    EXPECT_EQ(c.text.compare(0, cut.size(), cut), 0);
  }
}

// What the script writes for each start: a folder named after the event, the
// task and its process id, one file per variable.
const char kRecorder[] =
    "#!/bin/sh\n"
    "d=\"$1/$KORAVEL_EVENT-$KORAVEL_TASK-$$\"\n"
    "mkdir \"$d.tmp\"\n"
    "printf %s \"$KORAVEL_EVENT\" > \"$d.tmp/EVENT\"\n"
    "printf %s \"$KORAVEL_SECTION\" > \"$d.tmp/SECTION\"\n"
    "printf %s \"$KORAVEL_TASK\" > \"$d.tmp/TASK\"\n"
    "printf %s \"$KORAVEL_RESULT\" > \"$d.tmp/RESULT\"\n"
    "printf %s \"$KORAVEL_TIME\" > \"$d.tmp/TIME\"\n"
    "printf %s \"$KORAVEL_HOST\" > \"$d.tmp/HOST\"\n"
    "printf %s \"$KORAVEL_STATEMENT\" > \"$d.tmp/STATEMENT\"\n"
    "printf '%s\\n' \"$@\" > \"$d.tmp/ARGS\"\n"
    "mv \"$d.tmp\" \"$d\"\n";

class FailureCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SetClockTo(12, 0, 0);
    db_ = std::make_unique<test::TestDb>(server_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::TasksTableColumns columns;
    columns.result_type = "VARCHAR(8000)";
    db_->CreateTasksTable(columns);
    db_->Exec("CREATE TABLE RAN (ID INTEGER)");
    db_->Exec("CREATE EXCEPTION E_FAIL 'boom'");
    fs::create_directories(out_);
    Script("record.sh", kRecorder);
  }

  // An executable script in the test's folder.
  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The recorder, given a folder whose name holds a blank.
  std::string Recorder() { return "\"" + dir_.File("record.sh") + "\" \"" + out_ + "\" second"; }

  static void Tick(TSectionModule& w) { EXPECT_NO_THROW(w.TimerTimer()); }

  // The starts the recorder has finished writing, by folder name.
  std::map<std::string, std::map<std::string, std::string>> Starts() {
    std::map<std::string, std::map<std::string, std::string>> starts;
    for (const auto& entry : fs::directory_iterator(out_)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp") || !entry.is_directory()) continue;
      for (const char* v : {"EVENT", "SECTION", "TASK", "RESULT", "TIME", "ARGS", "HOST", "STATEMENT"})
        starts[name][v] = test::ReadFile(entry.path().string() + "/" + v);
    }
    return starts;
  }
  // Waits, a few seconds at most, until `done` holds.
  template <class F>
  static bool Eventually(F done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }
  // The starts once `count` of them are there, or what there is after waiting.
  std::map<std::string, std::map<std::string, std::string>> WaitForStarts(std::size_t count) {
    Eventually([&] { return Starts().size() >= count; });
    return Starts();
  }

  std::string Log() { return test::LogText(env_.LogPath()); }
  bool Logged(const std::string& line) { return Log().find(line) != std::string::npos; }

  test::FbServer server_ = test::FbServer::Clock();
  test::TempDir dir_{"failure command"};
  std::string out_ = dir_.File("out dir");
  test::FolderEnv env_{dir_.Path()};
  TFirebirdVexoScheduler service_;
  std::unique_ptr<test::TestDb> db_;
};

// A failing task starts the command once, with the event in its variables and
// its arguments as split; a missed window starts it too. A failure text that
// holds quotes, $(...), backquotes and line breaks arrives whole and runs nothing.
TEST_F(FailureCommandTest, FailedAndMissedTasksStartTheCommandOnceWithTheirVariables) {
  const std::string planted = dir_.File("planted");
  const std::string nasty = "it's \"quoted\" $(touch " + planted + ") `touch " + planted + "` ; touch " + planted +
                            "\nsecond line\n\tthird";
  db_->Exec("CREATE EXCEPTION E_NASTY 'x'");
  db_->AddTask({.id = "1", .statement = test::SqlLiteral("execute block as begin exception E_NASTY '" + std::string(nasty).replace(nasty.find('\''), 1, "''") +
                 "'; end"), .time = "'11:58:00'"});
  db_->AddTask({.id = "2", .statement = test::SqlLiteral("insert into RAN values (2)")});
  // Its window of today (10:00-11:12) passed without a run.
  db_->AddTask({.id = "4", .statement = test::SqlLiteral("insert into RAN values (4)"), .time = "'10:00:00'", .last = "DATEADD(-2 DAY TO CURRENT_TIMESTAMP)"});
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.on_failure = Recorder(); });
  const auto before = std::chrono::system_clock::now();
  Tick(*worker);
  const auto starts = WaitForStarts(2);
  ASSERT_EQ(starts.size(), 2u) << Log();
  const std::string result = db_->Scalar("SELECT TSK_LASTRESULT FROM TASKS WHERE ID_TASKS = 1").value_or("");
  // The server's text breaks its lines with CR LF.
  std::string with_crlf;
  for (char c : nasty) with_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_NE(result.find(with_crlf), std::string::npos)
      << ::testing::PrintToString(result);
  std::map<std::string, std::string> failed, missed;
  for (const auto& [name, vars] : starts) (vars.at("EVENT") == "failed" ? failed : missed) = vars;
  EXPECT_EQ(failed["SECTION"], "S");
  EXPECT_EQ(failed["TASK"], "1");
  std::string with_lf = result;
  for (std::size_t at; (at = with_lf.find("\r\n")) != std::string::npos;) with_lf.erase(at, 1);
  EXPECT_EQ(failed["RESULT"], with_lf) << "the whole failure text, as recorded, its lines ending in LF";
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(failed["HOST"], host);
  EXPECT_EQ(missed["HOST"], host);
  EXPECT_EQ(failed["ARGS"], out_ + "\nsecond\n");
  // The statement's first line, as the tick ran it; a miss ran none.
  EXPECT_EQ(failed["STATEMENT"], "execute block as begin exception E_NASTY 'it''s \"quoted\" $(touch " + planted +
                                     ") `touch " + planted + "` ; touch " + planted);
  EXPECT_EQ(missed["STATEMENT"], "");
  EXPECT_EQ(missed["EVENT"], "missed");
  EXPECT_EQ(missed["TASK"], "4");
  EXPECT_EQ(missed["RESULT"], "ID_TASKS=4 missed its window 10:00-11:12");
  // Local time with its offset, within the tick.
  for (const std::string& time : {failed["TIME"], missed["TIME"]}) {
    // yyyy-mm-ddThh:nn:ss+hh:nn
    const std::string shape = "dddd-dd-ddTdd:dd:dd+dd:dd";
    ASSERT_EQ(time.size(), shape.size()) << time;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool fits = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(time[i])) != 0
                        : shape[i] == '+' ? time[i] == '+' || time[i] == '-'
                                          : time[i] == shape[i];
      ASSERT_TRUE(fits) << time << " at " << i;
    }
    const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(time.substr(at, n)); };
    std::tm tm{};
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(8, 2);
    tm.tm_hour = number(11, 2);
    tm.tm_min = number(14, 2);
    tm.tm_sec = number(17, 2);
    const long offset = (time[19] == '-' ? -1 : 1) * (number(20, 2) * 3600L + number(23, 2) * 60L);
    const std::time_t utc = timegm(&tm) - offset;
    const std::time_t low = std::chrono::system_clock::to_time_t(before);
    EXPECT_GE(utc, low) << time;
    EXPECT_LE(utc, low + 60) << time;
    std::tm here{};
    localtime_r(&utc, &here);
    EXPECT_EQ(offset, here.tm_gmtoff) << time << ": the offset of this machine's zone";
  }
  EXPECT_FALSE(fs::exists(planted)) << "a failure text ran something";

  // Nothing new: no second start.
  Tick(*worker);
  worker.reset();
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_EQ(Log().find("OnFailure"), std::string::npos) << "commands that went well are not logged\n" << Log();
}

// A task that fails at every tick tells of it once; another instance (or a
// restart) meeting the failure the row already holds tells nothing; after the
// quiet period the next failure is "still failing", and the first ok run
// "recovered", each once.
TEST_F(FailureCommandTest, AFailureIsToldOnceThenAfterItsQuietPeriodThenItsRecovery) {
  db_->AddTask({.id = "1", .statement = test::SqlLiteral("execute block as begin exception E_FAIL; end")});
  FailureCommand::Limits limits;
  limits.repeat = 1500ms;
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.on_failure = Recorder(); });
  SectionTestSeam::SetFailureCommandLimits(*worker, limits);
  // Due again at every tick, as a task of a short schedule is.
  const auto tick = [&](TSectionModule& w) {
    db_->Exec("UPDATE TASKS SET TSK_LASTTIME = DATEADD(-1 DAY TO TSK_LASTTIME) WHERE TSK_LASTTIME IS NOT NULL");
    Tick(w);
  };
  const auto events = [&] {
    std::multiset<std::string> seen;
    for (const auto& [name, vars] : Starts()) {
      const bool boom = vars.at("RESULT").find("boom") != std::string::npos;
      seen.insert(vars.at("EVENT") + " " + vars.at("TASK") + " " + (boom ? "boom" : vars.at("RESULT")));
    }
    return seen;
  };
  const auto told_at = std::chrono::steady_clock::now();
  tick(*worker);
  {
    auto other = test::MakeWorker(service_, *db_, [&](SectionSettings& s) {
      s.name = std::string("S");
      s.on_failure = Recorder();
    });
    tick(*other);
  }
  tick(*worker);
  WaitForStarts(1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events(), (std::multiset<std::string>{"failed 1 boom"})) << Log();
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM RAN"), "0");

  std::this_thread::sleep_until(told_at + limits.repeat);
  tick(*worker);
  tick(*worker);
  WaitForStarts(2);
  db_->Exec("UPDATE TASKS SET TSK_STRING = " + test::SqlLiteral("insert into RAN values (1)"));
  tick(*worker);
  tick(*worker);
  worker.reset();
  EXPECT_EQ(events(), (std::multiset<std::string>{"failed 1 boom", "still failing 1 boom", "recovered 1 OK"})) << Log();
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM RAN"), "2");
}

// A command that hangs is ended with what it started at its limit, while the
// tick that started it has long returned.
TEST_F(FailureCommandTest, ACommandThatHangsIsEndedWithItsGroupAtItsLimit) {
  const std::string hang = Script("hang.sh",
                                  "#!/bin/sh\n"
                                  "sleep 120 &\n"
                                  "echo $! > \"$1/sleep.pid.tmp\" && mv \"$1/sleep.pid.tmp\" \"$1/sleep.pid\"\n"
                                  "wait\n"
                                  "touch \"$1/finished\"\n");
  db_->AddTask({.id = "1", .statement = test::SqlLiteral("execute block as begin exception E_FAIL; end")});
  FailureCommand::Limits limits;
  limits.run = 3000ms;
  limits.grace = 500ms;
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.on_failure = "\"" + hang + "\" \"" + out_ + "\""; });
  SectionTestSeam::SetFailureCommandLimits(*worker, limits);
  Tick(*worker);
  const std::string line = "S: OnFailure for failed ID_TASKS=1 ended at its limit of 3 seconds\r\n";
  EXPECT_FALSE(Logged(line)) << "the tick waited for the command";
  ASSERT_TRUE(Eventually([&] { return fs::exists(out_ + "/sleep.pid"); })) << Log();
  const pid_t sleeper = std::stoi(test::ReadFile(out_ + "/sleep.pid"));
  EXPECT_EQ(kill(sleeper, 0), 0) << "what the command started runs";
  ASSERT_TRUE(Eventually([&] { return Logged(line); })) << Log();
  EXPECT_FALSE(fs::exists(out_ + "/finished")) << "the script was not ended";
  // Its child went with it, and was reaped.
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(sleeper)); }))
      << "the command's child still runs";
}

// A failure's command starts once the run's result is committed, while the
// tick goes on with a long task after it.
TEST_F(FailureCommandTest, AFailuresCommandStartsWhileItsTickRunsOn) {
  db_->Exec("CREATE TABLE STOP (X INTEGER)");
  db_->AddTask({.id = "1", .statement = test::SqlLiteral("execute block as begin exception E_FAIL; end"), .time = "'11:58:00'"});
  // Runs until the test writes a row into STOP.
  db_->AddTask({.id = "2", .statement = test::SqlLiteral("execute block as declare n integer = 0; declare i integer; begin while (n = 0) do begin i = 0; "
          "while (i < 10000) do i = i + 1; in autonomous transaction do select count(*) from STOP into :n; end end")});
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.on_failure = Recorder(); });
  std::atomic<bool> ended{false};
  std::thread tick([&] {
    Tick(*worker);
    ended = true;
  });
  const bool started = Eventually([&] { return Starts().size() == 1; });
  const bool while_ticking = !ended;
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");
  tick.join();
  EXPECT_TRUE(started) << Log();
  EXPECT_TRUE(while_ticking) << "the command started at the tick's end";
  worker.reset();
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u) << Log();
  EXPECT_EQ(starts.begin()->second.at("EVENT") + " " + starts.begin()->second.at("TASK"), "failed 1");
  EXPECT_EQ(db_->Scalar("SELECT TSK_LASTRESULT FROM TASKS WHERE ID_TASKS = 2").value_or(""), "OK");
}

// A run by hand (-run) tells whoever ran it, and starts no command.
TEST_F(FailureCommandTest, ARunByHandStartsNoCommand) {
  db_->AddTask({.id = "1", .statement = test::SqlLiteral("execute block as begin exception E_FAIL; end")});
  SectionSettings settings = test::SectionOn(*db_);
  settings.on_failure = Recorder();
  EXPECT_NE(RunTaskByHand(settings, service_, 1, false, BoundsFor(settings, std::nullopt)), "OK");
  EXPECT_NE(db_->Scalar("SELECT TSK_LASTRESULT FROM TASKS WHERE ID_TASKS = 1").value_or("OK"), "OK");
  EXPECT_EQ(Starts().size(), 0u) << Log();
}

// The database unreachable for three ticks in a row starts the command once,
// at the third, with the connect's failure; the first tick that connects
// after that starts it once more.
TEST_F(FailureCommandTest, UnreachableAtTheThirdTickAndReachableAgainOnceEach) {
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.on_failure = Recorder(); });
  for (int tick = 1; tick <= 5; ++tick) {
    // Each tick fails on another host, so the failure text tells which tick it was.
    SectionTestSeam::Database(*worker).SetDatabaseName("127.0.0." + std::to_string(tick + 1) + "/1:/nowhere.fdb");
    Tick(*worker);
    EXPECT_FALSE(worker->Connected());
  }
  auto starts = WaitForStarts(1);
  ASSERT_EQ(starts.size(), 1u) << Log();
  auto unreachable = starts.begin()->second;
  EXPECT_EQ(unreachable["EVENT"], "unreachable");
  EXPECT_EQ(unreachable["TASK"], "");
  EXPECT_NE(unreachable["RESULT"].find("127.0.0.4"), std::string::npos) << unreachable["RESULT"];
  EXPECT_NE(unreachable["RESULT"].find("Unable to complete network request"), std::string::npos);

  SectionTestSeam::Database(*worker).SetDatabaseName(db_->ConnectionString());
  Tick(*worker);
  Tick(*worker);
  starts = WaitForStarts(2);
  worker.reset();
  ASSERT_EQ(Starts().size(), 2u) << Log();
  std::vector<std::string> events;
  for (const auto& [name, vars] : starts) events.push_back(vars.at("EVENT") + "/" + vars.at("TASK") + "/" + vars.at("RESULT"));
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events[0], "reachable//");
  EXPECT_EQ(events[1].rfind("unreachable//", 0), 0u);
}

// Commands that do not start or do not end well are logged under the section,
// each with what happened.
TEST_F(FailureCommandTest, CommandsThatFailAreLoggedWithTheirStatus) {
  db_->AddTask({.id = "1", .statement = test::SqlLiteral("execute block as begin exception E_FAIL; end")});
  const std::string signalled = Script("signal.sh", "#!/bin/sh\nkill -9 $$\n");
  const std::string unreadable = Script("unrunnable.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(unreadable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"/bin/sh -c \"exit 3\"", "S: OnFailure for failed ID_TASKS=1 exited with status 3\r\n"},
      {dir_.File("absent.sh"),
       "S: OnFailure for failed ID_TASKS=1 could not start " + dir_.File("absent.sh") + ": No such file or directory\r\n"},
      {"koravel-no-such-program --x",
       "S: OnFailure for failed ID_TASKS=1 could not start koravel-no-such-program: No such file or directory\r\n"},
      {signalled, "S: OnFailure for failed ID_TASKS=1 ended by signal 9\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    db_->Exec("UPDATE TASKS SET TSK_LASTTIME = NULL, TSK_LASTRESULT = NULL");
    auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.on_failure = c.value; });
    Tick(*worker);
    EXPECT_TRUE(Eventually([&] { return Logged(c.line); })) << Log();
  }
  if (geteuid() != 0) {
    db_->Exec("UPDATE TASKS SET TSK_LASTTIME = NULL, TSK_LASTRESULT = NULL");
    auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.on_failure = unreadable; });
    Tick(*worker);
    EXPECT_TRUE(Eventually([&] { return Logged(": Permission denied\r\n"); })) << Log();
  }
}

// A tick of 500 failing tasks starts no more than a few commands at once; the
// events beyond those that may wait are logged by id, none lost unsaid. At the
// stop, running commands get a short while, then are ended, and waiting
// events are logged as not run.
TEST(FailureCommandFlood, IsBoundedAndEveryEventIsRunOrLogged) {
  test::TempDir dir("failure flood");
  test::FolderEnv env(dir.Path());
  const std::string script = dir.File("slow.sh");
  std::ofstream(script) << "#!/bin/sh\necho \"+ $KORAVEL_TASK\" >> \"$1\"\nsleep 0.2\necho \"- $KORAVEL_TASK\" >> \"$1\"\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::string trace = dir.File("trace");
  TFirebirdVexoScheduler service;
  std::size_t started = 0;
  std::string log;
  {
    FailureCommand command("F", {script, trace}, service);
    FailureCommand::Limits limits;
    limits.running = 3;
    limits.waiting = 20;
    command.SetLimits(limits);
    // One tick's events, each told as it is recorded; the line comes at the tick's end.
    TickReport report;
    report.section = "F";
    report.connected = true;
    for (int id = 1; id <= 500; ++id) {
      report.tasks.push_back({id, TaskEvent::Outcome::kFailed, "boom", std::chrono::system_clock::now()});
      command.TaskRecorded(report.tasks.back());
    }
    command.TickEnded(report);
    // Until the queue has drained.
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(trace);
      std::string line;
      std::size_t ends = 0;
      while (std::getline(in, line)) ends += line[0] == '-';
      if (ends >= 20) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  log = test::StripStamps(test::ReadFile(env.LogPath()));
  std::ifstream in(trace);
  std::string line;
  int now = 0, most = 0;
  std::set<int> ran;
  while (std::getline(in, line)) {
    now += line[0] == '+' ? 1 : -1;
    most = std::max(most, now);
    if (line[0] == '+') ran.insert(std::stoi(line.substr(2)));
  }
  started = ran.size();
  EXPECT_LE(most, 3) << "commands running at once";
  EXPECT_GE(started, 20u);
  EXPECT_LE(started, 23u) << "those that may wait, and those that started meanwhile";
  // One line names every event not run, in order.
  const std::string head = "F: OnFailure not run for ";
  const std::size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string not_run = log.substr(at + head.size(), log.find("\r\n", at) - at - head.size());
  // "N events, M wait already: failed ID_TASKS=a,b,..."
  std::stringstream fields(not_run);
  std::size_t count = 0, waited = 0;
  std::string events, wait, already, kind, ids;
  fields >> count >> events >> waited >> wait >> already >> kind >> ids;
  EXPECT_EQ(events + wait + already + kind, "events,waitalready:failed") << not_run;
  EXPECT_LE(waited, 20u) << not_run;
  ASSERT_EQ(ids.rfind("ID_TASKS=", 0), 0u) << not_run;
  std::set<int> logged;
  std::stringstream list(ids.substr(9));
  for (std::string id; std::getline(list, id, ',');) logged.insert(std::stoi(id));
  EXPECT_EQ(count, logged.size());
  for (int id = 1; id <= 500; ++id) EXPECT_EQ(ran.count(id) + logged.count(id), 1u) << "event " << id;
}

// Which runs start a command: the row as read before the run decides; where
// it was not read, what this process told stands in, and a tick whose rows
// show the task no longer failing makes it forget.
TEST(FailureCommandEvents, FollowTheRowBeforeEachRunAndElseTheirOwnMemory) {
  using O = TaskEvent::Outcome;
  using B = TaskEvent::Before;
  struct Step {
    char what;  // 'F' a failed run, 'K' an ok run, 'M' a miss, 'T' a tick's end whose rows show task 1 ok
    B before;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::multiset<std::string> events;
  };
  const Case cases[] = {
      {"rows not read", {{'F', B::kUnknown}, {'F', B::kUnknown}, {'K', B::kUnknown}, {'K', B::kUnknown}},
       {"failed", "recovered"}},
      {"rows read", {{'F', B::kOk}, {'F', B::kFailed}, {'K', B::kFailed}, {'F', B::kNeverRun}}, {"failed", "recovered", "failed"}},
      {"a failure told elsewhere", {{'F', B::kFailed}, {'F', B::kFailed}, {'K', B::kFailed}}, {"recovered"}},
      {"mended elsewhere", {{'F', B::kUnknown}, {'T', B::kUnknown}, {'F', B::kUnknown}, {'K', B::kOk}},
       {"failed", "failed"}},
      {"misses", {{'M', B::kUnknown}, {'M', B::kFailed}}, {"missed", "missed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("failure events");
    test::FolderEnv env(dir.Path());
    const std::string trace = dir.File("trace");
    TFirebirdVexoScheduler service;
    {
      FailureCommand command("F", {"/bin/sh", "-c", "echo \"$KORAVEL_EVENT\" >> \"$0\"", trace}, service);
      FailureCommand::Limits limits;
      limits.running = 10;
      limits.repeat = 0ms;
      command.SetLimits(limits);
      for (const Step& step : c.steps) {
        if (step.what == 'T') {
          TickReport report;
          report.connected = true;
          report.rows = TaskStates{{{1, true, 0, true, false}}, 0, {}};
          command.TickEnded(report);
          continue;
        }
        const O outcome = step.what == 'F' ? O::kFailed : step.what == 'K' ? O::kOk : O::kMissed;
        TaskEvent event{1, outcome, step.what == 'K' ? "OK" : "boom", std::chrono::system_clock::now()};
        event.before = step.before;
        command.TaskRecorded(event);
      }
      // Until the commands have written, or a while more than they need.
      for (int i = 0; i < 100; ++i) {
        std::ifstream in(trace);
        const auto lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
        if (static_cast<std::size_t>(lines) >= c.events.size()) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    std::multiset<std::string> seen;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) seen.insert(line);
    EXPECT_EQ(seen, c.events);
    EXPECT_FALSE(fs::exists(env.LogPath())) << "nothing went wrong to log";
  }
}

TEST(FailureCommandStop, EndsRunningCommandsAfterAShortWhileAndLogsWaitingEvents) {
  test::TempDir dir("failure stop");
  test::FolderEnv env(dir.Path());
  TFirebirdVexoScheduler service;
  {
    FailureCommand command("F", {"/bin/sleep", "60"}, service);
    FailureCommand::Limits limits;
    limits.running = 1;
    limits.at_stop = 300ms;
    limits.grace = 300ms;
    command.SetLimits(limits);
    for (int id = 1; id <= 3; ++id)
      command.TaskRecorded({id, TaskEvent::Outcome::kFailed, "boom", std::chrono::system_clock::now()});
    command.TaskRecorded({9, TaskEvent::Outcome::kMissed, "missed", std::chrono::system_clock::now()});
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(test::StripStamps(test::ReadFile(env.LogPath())),
            "F: OnFailure not run for 3 events at the service stop: failed ID_TASKS=2,3; missed ID_TASKS=9\r\n"
            "F: OnFailure for failed ID_TASKS=1 ended at the service stop\r\n");
}

}  // namespace
}  // namespace koravel
