// OnFailure's commands as processes, without a worker: the events that start
// them as the tick records them, with the variables a message is built from,
// and the process trees commands leave behind, ended at the limit and at the
// stop. Real child processes: small shell scripts that ignore SIGTERM, leave
// their group and session, and leave children behind when they exit.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/main.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/process.h"
#include "worker/FailureCommand.h"

namespace koravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string WriteScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// For each start, a folder $1/TASK holding one file per variable.
const char kRecorder[] =
    "#!/bin/sh\n"
    "d=\"$1/$KORAVEL_TASK\"\n"
    "mkdir \"$d.tmp\"\n"
    "for v in EVENT HOST SECTION TASK STATEMENT RESULT; do eval \"printf %s \\\"\\$KORAVEL_$v\\\"\" > \"$d.tmp/$v\"; done\n"
    "mv \"$d.tmp\" \"$d\"\n";

// The starts the recorder has finished writing, by task.
std::map<std::string, std::map<std::string, std::string>> Recorded(const std::string& folder) {
  std::map<std::string, std::map<std::string, std::string>> starts;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp") || !entry.is_directory()) continue;
    for (const char* v : {"EVENT", "HOST", "SECTION", "TASK", "STATEMENT", "RESULT"})
      starts[name][v] = test::ReadFile(entry.path().string() + "/" + v);
  }
  return starts;
}

// A failed run's or a missed window's command starts as soon as the worker
// tells of it, while its tick goes on; the tick's end, whose report carries
// the same events, starts none again, and a run that went well starts
// nothing. The command gets the host, the statement's first line, and the
// failure text with LF line ends.
TEST(FailureCommandEvents, StartAsTheyAreRecordedWithHostStatementAndLfLineEnds) {
  test::TempDir dir("failure events");
  test::FolderEnv env(dir.Path());
  const std::string out = dir.File("out");
  fs::create_directories(out);
  const std::string script = WriteScript(dir.File("record.sh"), kRecorder);
  TFirebirdVexoScheduler service;
  using O = TaskEvent::Outcome;
  const auto at = std::chrono::system_clock::now();
  const std::string long_line = std::string(3999, 'x') + "\xC3\xA9 and more";
  struct Case {
    TaskEvent event;
    std::string event_name, statement, result;
  } cases[] = {
      {{1, O::kFailed, "boom\r\nAt block line: 1, col: 7\r\n", at, "update T\r\n   set X = 1"},
       "failed", "update T", "boom\nAt block line: 1, col: 7\n"},
      {{2, O::kMissed, "ID_TASKS=2 missed its window 10:00-11:12", at, "\r\n \t\r\n\texecute procedure P  \r\nnext"},
       "missed", "execute procedure P", "ID_TASKS=2 missed its window 10:00-11:12"},
      // The first line cut as the result is, before a character it would split;
      // a CR alone is no line end.
      {{3, O::kFailed, "a\rb", at, long_line + "\r\nsecond"}, "failed", std::string(3999, 'x'), "a\rb"},
      {{4, O::kFailed, "no statement read", at, ""}, "failed", "", "no statement read"},
  };
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  {
    FailureCommand command("S", {script, out}, service);
    TickReport report;
    report.connected = true;
    for (const Case& c : cases) {
      command.TaskRecorded(c.event);
      report.tasks.push_back(c.event);
    }
    report.tasks.push_back({5, O::kOk, "OK", at, "select 1 from rdb$database"});
    command.TaskRecorded(report.tasks.back());
    // The tick has not ended.
    ASSERT_TRUE(test::WaitUntil([&] { return Recorded(out).size() == 4; }, 10s)) << Recorded(out).size();
    command.TickEnded(report);
  }
  const auto starts = Recorded(out);
  ASSERT_EQ(starts.size(), 4u) << "the tick's end started the commands again";
  for (const Case& c : cases) {
    const std::string task = std::to_string(c.event.id);
    SCOPED_TRACE(task);
    const auto& vars = starts.at(task);
    EXPECT_EQ(vars.at("EVENT"), c.event_name);
    EXPECT_EQ(vars.at("HOST"), host);
    EXPECT_EQ(vars.at("SECTION"), "S");
    EXPECT_EQ(vars.at("TASK"), task);
    EXPECT_EQ(vars.at("STATEMENT"), c.statement);
    EXPECT_EQ(vars.at("RESULT"), c.result);
  }
  EXPECT_FALSE(fs::exists(env.LogPath())) << test::ReadFile(env.LogPath());
}

// A command's processes, each named by the file its script wrote its id to.
// Start times tell a process from a later one that got its id.
struct Tree {
  struct Process {
    std::string name;
    pid_t pid = 0;
    std::string started;
  };
  std::vector<Process> processes;

  static std::string StartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::stringstream fields(stat.substr(close + 2));
    std::string field;
    // The state is the third field, the start time the 22nd.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
  }
  // Reads the ids once every file is there; false after a few seconds without.
  bool Read(const std::string& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const std::string path = folder + "/" + name;
      if (!test::WaitUntil([&] { return fs::exists(path); }, 10s)) return false;
      const pid_t pid = std::stoi(test::ReadFile(path));
      processes.push_back({name, pid, StartTime(pid)});
    }
    return true;
  }
  // Those still there, zombies among them (a zombie is a process nobody reaped).
  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    for (const Process& p : processes) {
      if (!p.started.empty() && StartTime(p.pid) == p.started) left.push_back(p.name + " " + std::to_string(p.pid));
    }
    return left;
  }
};

// The kinds of process tree a command may leave, by KORAVEL_TASK or $2. Each
// process writes its id to a file named KIND.WHO in the folder $1, and every
// one that the command leaves ignores SIGTERM.
const char kTrees[] =
    "#!/bin/sh\n"
    "kind=${2:-$KORAVEL_TASK}\n"
    "out=\"$1/$kind\"\n"
    "note() { echo \"$2\" > \"$out.$1.tmp\" && mv \"$out.$1.tmp\" \"$out.$1\"; }\n"
    "stubborn='trap \"\" TERM; echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 60'\n"
    "child() { while [ ! -e \"$out.child\" ]; do sleep 0.01; done; note leader $$; }\n"
    "case \"$kind\" in\n"
    // It and its child ignore SIGTERM.
    "1) trap '' TERM; sh -c \"$stubborn\" \"$out.child\" & child; wait ;;\n"
    // It dies of SIGTERM and leaves its child that ignores it.
    "2) sh -c \"$stubborn\" \"$out.child\" & child; wait ;;\n"
    // Its child leaves the group and the session.
    "3) setsid sh -c \"$stubborn\" \"$out.child\" & child; wait ;;\n"
    // It exits 0 at once, leaving a child in the background.
    "4) sh -c \"$stubborn\" \"$out.child\" & child; exit 0 ;;\n"
    // It exits 0 leaving a daemon: orphaned at once, in a session of its own.
    "5) (setsid sh -c \"$stubborn\" \"$out.child\" &); child; exit 0 ;;\n"
    // It says whether the child that 4 left runs still.
    "6) if kill -0 \"$(cat \"$1/4.child\")\" 2>/dev/null; then note runs yes; else note runs no; fi ;;\n"
    "esac\n";

class FailureCommandTree : public ::testing::Test {
 protected:
  void SetUp() override { WriteScript(script_, kTrees); }
  std::unique_ptr<FailureCommand> Make(const FailureCommand::Limits& limits) {
    auto command = std::make_unique<FailureCommand>("T", std::vector<std::string>{script_, dir_.Path()}, service_);
    command->SetLimits(limits);
    return command;
  }
  static void Fail(FailureCommand& command, const std::vector<int>& ids) {
    for (int id : ids) command.TaskRecorded({id, TaskEvent::Outcome::kFailed, "boom", std::chrono::system_clock::now()});
  }
  std::string Log() { return fs::exists(env_.LogPath()) ? test::StripStamps(test::ReadFile(env_.LogPath())) : ""; }
  // The lines of the ends of kTrees' commands 1 to 5, ended `how`: the first
  // three still run, the last two exited and left processes running.
  static std::vector<std::string> EndLines(const std::string& how) {
    std::vector<std::string> lines;
    for (int id : {1, 2, 3}) lines.push_back("T: OnFailure for failed ID_TASKS=" + std::to_string(id) + " ended " + how + "\r\n");
    for (int id : {4, 5}) {
      lines.push_back("T: OnFailure for failed ID_TASKS=" + std::to_string(id) + " left processes running, ended " + how +
                      "\r\n");
    }
    return lines;
  }
  // The lines the log lacks.
  std::vector<std::string> Missing(const std::vector<std::string>& lines) {
    const std::string log = Log();
    std::vector<std::string> missing;
    for (const std::string& line : lines) {
      if (log.find(line) == std::string::npos) missing.push_back(line);
    }
    return missing;
  }

  test::TempDir dir_{"failure tree"};
  test::FolderEnv env_{dir_.Path()};
  std::string script_ = dir_.File("trees.sh");
  TFirebirdVexoScheduler service_;
};

const std::vector<std::string> kTreeFiles = {"1.leader", "1.child", "2.leader", "2.child", "3.leader",
                                             "3.child",  "4.leader", "4.child", "5.leader", "5.child"};

// At its limit a command's whole tree is ended: SIGTERM, and SIGKILL after
// the grace for what ignores it, also once the command itself has exited.
TEST_F(FailureCommandTree, EverythingACommandStartedIsEndedAtItsLimit) {
  FailureCommand::Limits limits;
  limits.run = 1000ms;
  limits.grace = 300ms;
  limits.running = 5;
  auto command = Make(limits);
  Fail(*command, {1, 2, 3, 4, 5});
  Tree tree;
  ASSERT_TRUE(tree.Read(dir_.Path(), kTreeFiles)) << Log();
  for (const auto& p : tree.processes) {
    if (p.name.ends_with(".child")) {
      EXPECT_FALSE(p.started.empty()) << p.name << " ran";
    }
  }
  test::WaitUntil([&] { return tree.Left().empty(); }, 10s);
  EXPECT_EQ(tree.Left(), std::vector<std::string>{}) << Log();
  const std::vector<std::string> lines = EndLines("at its limit of 1 seconds");
  // Logged once the keeper has told of the end.
  test::WaitUntil([&] { return Missing(lines).empty(); }, 10s);
  EXPECT_EQ(Missing(lines), std::vector<std::string>{}) << Log();
}

// At the stop, after its short while, nothing a command started is left once
// the stop has returned.
TEST_F(FailureCommandTree, NothingACommandStartedOutlivesTheStop) {
  FailureCommand::Limits limits;
  limits.at_stop = 300ms;
  limits.grace = 300ms;
  limits.running = 5;
  Tree tree;
  {
    auto command = Make(limits);
    Fail(*command, {1, 2, 3, 4, 5});
    ASSERT_TRUE(tree.Read(dir_.Path(), kTreeFiles)) << Log();
  }
  EXPECT_EQ(tree.Left(), std::vector<std::string>{}) << Log();
  EXPECT_EQ(Missing(EndLines("at the service stop")), std::vector<std::string>{}) << Log();
}

// What a command leaves running holds its place among those that may run at
// once: the next event's command starts only once that is ended.
TEST_F(FailureCommandTree, WhatACommandLeftRunningCountsAgainstTheBound) {
  FailureCommand::Limits limits;
  limits.run = 1000ms;
  limits.grace = 300ms;
  limits.running = 1;
  auto command = Make(limits);
  Fail(*command, {4, 6});
  Tree tree;
  ASSERT_TRUE(tree.Read(dir_.Path(), {"4.leader", "4.child"})) << Log();
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(dir_.File("6.runs")); }, 10s)) << Log();
  EXPECT_EQ(test::ReadFile(dir_.File("6.runs")), "no\n") << "the next command started beside what 4 left";
  EXPECT_EQ(tree.Left(), std::vector<std::string>{});
}

// The service killed, with no stop of its own: what its commands left
// running is ended all the same.
TEST_F(FailureCommandTree, NothingACommandStartedOutlivesTheServiceKilled) {
  const std::string exe = dir_.File("koravel");
  fs::copy_file(KORAVEL_BINARY, exe);
  // The third tick that cannot connect starts the command, which leaves a daemon.
  std::ofstream(dir_.File("Koravel.ini"), std::ios::binary)
      << "[A]\nDatabase=127.0.0.1/1:/nowhere.fdb\nInterval=100\nOnFailure=\"" << script_ << "\" \"" << dir_.Path()
      << "\" 5\n";
  test::ChildProcess koravel({exe}, dir_.File("output.txt"));
  Tree tree;
  ASSERT_TRUE(tree.Read(dir_.Path(), {"5.leader", "5.child"})) << test::ReadFile(dir_.File("Log.txt"));
  ASSERT_FALSE(tree.processes[1].started.empty()) << "the daemon runs";
  koravel.Signal(SIGKILL);
  EXPECT_TRUE(koravel.Wait(10s).has_value());
  test::WaitUntil([&] { return tree.Left().empty(); }, 10s);
  EXPECT_EQ(tree.Left(), std::vector<std::string>{});
}

}  // namespace
}  // namespace koravel
