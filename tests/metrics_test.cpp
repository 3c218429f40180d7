// The metrics file of MetricsFile=, written by a section worker ticking
// against the clock server and read back by Prometheus' own text-format parser
// (python3-prometheus-client): the values after ok, failed, missed and
// unreachable ticks, label values that need escaping, the last runs kept over
// a restart, the file shared by two sections, a reader that never sees half a
// file, and a write that fails without costing the tick anything.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/main.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/worker.h"
#include "worker/CommandBounds.h"
#include "worker/MetricsFile.h"
#include "worker/Section.h"
#include "worker/SectionTestSeam.h"

namespace koravel {
namespace {

namespace fs = std::filesystem;

// Prints each family as "# NAME TYPE HELP" and each sample as
// NAME{LABEL=VALUE,...} VALUE, labels sorted, their values as JSON strings
// (which escape a quote, a backslash and a line feed as the text format does).
constexpr char kParser[] = R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1], encoding='utf-8').read()
for f in text_string_to_metric_families(text):
    print('# ' + f.name + ' ' + f.type + ' ' + f.documentation)
    for s in f.samples:
        labels = ','.join(k + '=' + json.dumps(v, ensure_ascii=False) for k, v in sorted(s.labels.items()))
        print(s.name + '{' + labels + '} ' + repr(s.value))
)";

struct Parsed {
  std::map<std::string, std::string> families;  // name -> "TYPE HELP"
  std::map<std::string, double> samples;        // NAME{labels} -> value
  std::string failure;                          // the parser's complaint, when it refused the file
};

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import prometheus_client.parser' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "Prometheus' text-format parser is missing: install Debian's python3-prometheus-client";
    }
    test::SetClockTo(12, 0, 0);
    db_ = std::make_unique<test::TestDb>(server_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_->CreateTasksTable();
    db_->Exec("CREATE TABLE RAN (ID INTEGER)");
    db_->Exec("CREATE EXCEPTION E_FAIL 'boom'");
    std::ofstream(dir_.File("parse.py")) << kParser;
  }

  std::string Insert(int id) { return test::SqlLiteral("insert into RAN (ID) values (" + std::to_string(id) + ")"); }
  std::string Failing() { return test::SqlLiteral("execute block as begin exception E_FAIL; end"); }

  // Ticks, and returns the Unix seconds just before and just after it.
  std::pair<double, double> Tick(TSectionModule& w) {
    const double before = Now();
    EXPECT_NO_THROW(w.TimerTimer());
    return {before, Now()};
  }
  static double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  Parsed Parse(const std::string& path) {
    Parsed p;
    const std::string out = dir_.File("parsed.txt");
    // Debian's own interpreter, where python3-prometheus-client installs.
    const std::string command = "/usr/bin/python3 " + dir_.File("parse.py") + " '" + path + "' >" + out + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(out);
    if (status != 0) {
      p.failure = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (p.failure.empty()) p.failure = "the parser could not be run";
      return p;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("# ", 0) == 0) {
        const std::size_t space = line.find(' ', 2);
        p.families[line.substr(2, space - 2)] = line.substr(space + 1);
        continue;
      }
      const std::size_t space = line.rfind(' ');
      if (space == std::string::npos) continue;
      p.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return p;
  }

  // The family lines as written: each HELP and TYPE once, and a line feed at the end.
  static void ExpectWellFormed(const std::string& text) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::map<std::string, int> seen;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
        ++seen[line.substr(0, 7) + line.substr(7, line.find(' ', 7) - 7)];
      }
    }
    EXPECT_EQ(seen.size(), 18u) << text;
    for (const auto& [family, count] : seen) EXPECT_EQ(count, 1) << family;
  }

  static std::string Task(const std::string& name, const std::string& section, int task) {
    return name + "{section=\"" + section + "\",task=\"" + std::to_string(task) + "\"}";
  }
  static std::string Runs(const std::string& section, int task, const std::string& outcome) {
    return "koravel_task_runs_total{outcome=\"" + outcome + "\",section=\"" + section + "\",task=\"" +
           std::to_string(task) + "\"}";
  }
  static std::string Sec(const std::string& name, const std::string& section) {
    return name + "{section=\"" + section + "\"}";
  }

  std::string Log() { return test::LogText(env_.LogPath()); }

  // What the folder holds besides the test's own files.
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) names.insert(e.path().filename().string());
    for (const char* own : {"parse.py", "parsed.txt", "Log.txt"}) names.erase(own);
    return names;
  }

  test::FbServer server_ = test::FbServer::Clock();
  test::TempDir dir_{"metrics"};
  test::FolderEnv env_{dir_.Path()};
  TFirebirdVexoScheduler service_;
  std::unique_ptr<test::TestDb> db_;
};

// Counters grow with each tick, the gauges follow the last one, and a tick
// that cannot connect changes the section's gauges, not the tasks'.
TEST_F(MetricsTest, EachTickShowsRunsMissesAndConnects) {
  db_->AddTask({.id = "1", .statement = Failing(), .time = "'11:58:00'"});
  db_->AddTask({.id = "2", .statement = Insert(2)});
  // Its window of today (10:00-11:12) passed without a run.
  db_->AddTask({.id = "3", .statement = Insert(3), .time = "'10:00:00'", .last = "DATEADD(-2 DAY TO CURRENT_TIMESTAMP)"});
  auto w = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.metrics_file = "koravel.prom"; });
  const std::string path = dir_.File("koravel.prom");

  const auto [before1, after1] = Tick(*w);
  ExpectWellFormed(test::ReadFile(path));
  Parsed p = Parse(path);
  ASSERT_EQ(p.failure, "");
  EXPECT_EQ(p.families["koravel_task_runs"].substr(0, 8), "counter ");
  EXPECT_EQ(p.families["koravel_section_connect_failures"].substr(0, 8), "counter ");
  EXPECT_EQ(p.families["koravel_task_last_run_timestamp_seconds"].substr(0, 6), "gauge ");
  const std::map<std::string, double> counts1 = {
      {Runs("S", 1, "ok"), 0},     {Runs("S", 1, "failed"), 1}, {Runs("S", 1, "missed"), 0},
      {Runs("S", 2, "ok"), 1},     {Runs("S", 2, "failed"), 0}, {Runs("S", 2, "missed"), 0},
      {Runs("S", 3, "ok"), 0},     {Runs("S", 3, "failed"), 0}, {Runs("S", 3, "missed"), 1},
      {Task("koravel_task_last_run_success", "S", 1), 0},
      {Task("koravel_task_last_run_success", "S", 2), 1},
      {Sec("koravel_section_connected", "S"), 1},
      {Sec("koravel_section_connect_failures_total", "S"), 0},
  };
  for (const auto& [key, value] : counts1) EXPECT_EQ(p.samples.count(key) ? p.samples[key] : -1, value) << key;
  // A window without a run is no run: task 3 has no last run.
  EXPECT_EQ(p.samples.count(Task("koravel_task_last_run_timestamp_seconds", "S", 3)), 0u);
  for (const std::string& key : {Task("koravel_task_last_run_timestamp_seconds", "S", 1),
                                 Task("koravel_task_last_run_timestamp_seconds", "S", 2),
                                 Sec("koravel_section_last_tick_timestamp_seconds", "S")}) {
    ASSERT_EQ(p.samples.count(key), 1u) << key;
    EXPECT_GE(p.samples[key], before1 - 0.001) << key;
    EXPECT_LE(p.samples[key], after1 + 0.001) << key;
  }
  const double duration1 = p.samples[Sec("koravel_section_last_tick_duration_seconds", "S")];
  EXPECT_GT(duration1, 0);
  EXPECT_LE(duration1, after1 - before1 + 0.001);
  const double task2_run1 = p.samples[Task("koravel_task_last_run_timestamp_seconds", "S", 2)];

  // Task 1 now succeeds and task 2 fails: both run again.
  db_->Exec("UPDATE TASKS SET TSK_LASTTIME = NULL, TSK_STRING = " + Insert(1) + " WHERE ID_TASKS = 1");
  db_->Exec("UPDATE TASKS SET TSK_LASTTIME = NULL, TSK_STRING = " + Failing() + " WHERE ID_TASKS = 2");
  const auto [before2, after2] = Tick(*w);
  p = Parse(path);
  ASSERT_EQ(p.failure, "");
  EXPECT_EQ(p.samples[Runs("S", 1, "ok")], 1);
  EXPECT_EQ(p.samples[Runs("S", 1, "failed")], 1);
  EXPECT_EQ(p.samples[Runs("S", 2, "ok")], 1);
  EXPECT_EQ(p.samples[Runs("S", 2, "failed")], 1);
  EXPECT_EQ(p.samples[Runs("S", 3, "missed")], 1) << "a window is named once";
  EXPECT_EQ(p.samples[Task("koravel_task_last_run_success", "S", 1)], 1);
  EXPECT_EQ(p.samples[Task("koravel_task_last_run_success", "S", 2)], 0);
  EXPECT_GE(p.samples[Task("koravel_task_last_run_timestamp_seconds", "S", 2)], before2 - 0.001);
  EXPECT_GT(p.samples[Task("koravel_task_last_run_timestamp_seconds", "S", 2)], task2_run1);

  // Unreachable twice: the section's gauges and counter follow, the tasks keep theirs.
  SectionTestSeam::Database(*w).SetDatabaseName("127.0.0.1/1:/nowhere.fdb");
  const Parsed reached = p;
  Tick(*w);
  const auto [before4, after4] = Tick(*w);
  p = Parse(path);
  ASSERT_EQ(p.failure, "");
  EXPECT_EQ(p.samples[Sec("koravel_section_connected", "S")], 0);
  EXPECT_EQ(p.samples[Sec("koravel_section_connect_failures_total", "S")], 2);
  EXPECT_GE(p.samples[Sec("koravel_section_last_tick_timestamp_seconds", "S")], before4 - 0.001);
  EXPECT_LE(p.samples[Sec("koravel_section_last_tick_timestamp_seconds", "S")], after4 + 0.001);
  for (const auto& [key, value] : reached.samples) {
    if (key.rfind("koravel_task_", 0) == 0) {
      EXPECT_EQ(p.samples[key], value) << key;
    }
  }

  // Back again: connected, and the failures counted so far stay counted.
  SectionTestSeam::Database(*w).SetDatabaseName(db_->ConnectionString());
  Tick(*w);
  p = Parse(path);
  EXPECT_EQ(p.samples[Sec("koravel_section_connected", "S")], 1);
  EXPECT_EQ(p.samples[Sec("koravel_section_connect_failures_total", "S")], 2);
  EXPECT_EQ(Files(), (std::set<std::string>{"koravel.prom"})) << "no temporary is left";
}

// The tasks are what the table says after each tick, whoever wrote it: a task
// mended and run by hand, another instance's run, a disabled task (which
// leaves the success, time and missed gauges), a deleted one, daily and
// scheduled windows missed and a miss a run mended. The results are a text
// BLOB, which the read compares on the server.
TEST_F(MetricsTest, TheTasksAreWhatTheTableSaysWhoeverWroteIt) {
  db_->CreateTasksTable({.table = "TB", .result_type = "BLOB SUB_TYPE TEXT"});
  db_->Exec("ALTER TABLE TB ADD TSK_SCHEDULE VARCHAR(40)");
  const auto add = [&](test::TaskRow row) {
    row.table = "TB";
    db_->AddTask(row);
  };
  add({.id = "1", .statement = Failing()});
  add({.id = "2", .statement = Insert(2)});
  add({.id = "3", .statement = Insert(3), .time = "'10:00:00'", .last = "DATEADD(-2 DAY TO CURRENT_TIMESTAMP)"});
  add({.id = "4", .statement = Insert(4), .enabled = "0", .last = "DATEADD(-1 DAY TO CURRENT_TIMESTAMP)"});
  add({.id = "5", .statement = Insert(5), .time = "NULL", .last = "DATEADD(-2 DAY TO CURRENT_TIMESTAMP)"});
  db_->Exec("UPDATE TB SET TSK_LASTRESULT = 'boom' WHERE ID_TASKS = 4");
  db_->Exec("UPDATE TB SET TSK_LASTRESULT = 'OK', TSK_SCHEDULE = '0 10 * * *' WHERE ID_TASKS IN (3, 5)");
  db_->Exec("UPDATE TB SET TSK_SCHEDULE = NULL WHERE ID_TASKS = 3");
  auto w = test::MakeWorker(service_, *db_, [&](SectionSettings& s) {
    s.table = "TB";
    s.metrics_file = "koravel.prom";
  });
  const std::string path = dir_.File("koravel.prom");
  const std::string success = "koravel_task_last_run_success", stamp = "koravel_task_last_run_timestamp_seconds",
                    missed = "koravel_task_last_window_missed", enabled = "koravel_task_enabled";
  Tick(*w);
  Parsed p = Parse(path);
  ASSERT_EQ(p.failure, "");
  const std::map<std::string, double> first = {
      {Task(success, "S", 1), 0}, {Task(success, "S", 2), 1}, {Task(missed, "S", 1), 0},
      {Task(missed, "S", 3), 1},  {Task(missed, "S", 5), 1},  {Task(enabled, "S", 4), 0},
      {Task(enabled, "S", 1), 1},
  };
  for (const auto& [key, value] : first) EXPECT_EQ(p.samples.count(key) ? p.samples[key] : -1, value) << key;
  for (const std::string& name : {success, stamp, missed}) {
    EXPECT_EQ(p.samples.count(Task(name, "S", 4)), 0u) << name << ": a disabled task is no alarm";
  }

  // Task 1 mended and run by hand, task 3 run by hand, task 2 disabled,
  // task 5 deleted, and task 6 added and run by another instance.
  db_->Exec("UPDATE TB SET TSK_STRING = " + Insert(1) + " WHERE ID_TASKS = 1");
  SectionSettings settings = test::SectionOn(*db_);
  settings.table = "TB";
  const double by_hand = Now();
  EXPECT_EQ(RunTaskByHand(settings, service_, 1, false, BoundsFor(settings, std::nullopt)), "OK");
  EXPECT_EQ(RunTaskByHand(settings, service_, 3, false, BoundsFor(settings, std::nullopt)), "OK");
  db_->Exec("UPDATE TB SET TSK_ENABLED = 0 WHERE ID_TASKS = 2");
  db_->Exec("DELETE FROM TB WHERE ID_TASKS = 5");
  add({.id = "6", .statement = Insert(6)});
  auto other = test::MakeWorker(service_, *db_, [&](SectionSettings& s) {
    s.name = std::string("T");
    s.table = "TB";
  });
  Tick(*other);
  Tick(*w);
  p = Parse(path);
  ASSERT_EQ(p.failure, "");
  const std::map<std::string, double> second = {
      {Task(success, "S", 1), 1},   {Task(missed, "S", 3), 0},   {Task(success, "S", 3), 1},
      {Task(enabled, "S", 2), 0},   {Task(success, "S", 6), 1},  {Runs("S", 1, "failed"), 1},
      {Runs("S", 1, "ok"), 0},      {Runs("S", 6, "ok"), 0},     {Runs("S", 2, "ok"), 1},
  };
  for (const auto& [key, value] : second) EXPECT_EQ(p.samples.count(key) ? p.samples[key] : -1, value) << key;
  EXPECT_NEAR(p.samples[Task(stamp, "S", 1)], by_hand, 1.0) << "the run by hand, on this machine's clock";
  for (const std::string& name : {success, stamp, missed}) EXPECT_EQ(p.samples.count(Task(name, "S", 2)), 0u) << name;
  for (const auto& [key, value] : p.samples) EXPECT_EQ(key.find("task=\"5\""), std::string::npos) << key;
}

// Section names are free text: a quote, a backslash and a line feed come back
// from the parser as they were. Two sections naming one file both stay in it,
// and after a restart the last runs are there again, counters from zero;
// a section no longer configured is left out, and so is the temporary of a
// copy that ended during a write.
TEST_F(MetricsTest, SharedFileEscapedLabelsAndLastRunsOverARestart) {
  const std::string odd = "night \"batch\" C:\\jobs\nsecond line";
  const std::string odd_label = "night \\\"batch\\\" C:\\\\jobs\\nsecond line";  // as json.dumps gives it
  const std::string path = dir_.File("shared.prom");
  // What a previous process left: a section since removed from Koravel.ini.
  {
    MetricsBySection gone;
    gone["Gone"].ticked = true;
    gone["Gone"].tasks[9].last_run_ms = 1000;
    std::ofstream(path) << MetricsText(gone);
  }
  // Temporaries of a copy that ended during a write, and of one that runs.
  std::ofstream(path + ".999999999.tmp") << "koravel_task_";
  std::ofstream(path + ".1.tmp") << "koravel_task_";
  db_->AddTask({.id = "1", .statement = Insert(1)});
  db_->AddTask({.id = "2", .statement = Failing()});
  double run1 = 0, run2 = 0;
  {
    auto a = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.name = odd; s.metrics_file = "shared.prom"; });
    auto b = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.name = "Plain"; s.metrics_file = path; });
    EXPECT_EQ(Files(), (std::set<std::string>{"shared.prom", "shared.prom.1.tmp"}));
    Tick(*a);
    Parsed p = Parse(path);
    ASSERT_EQ(p.failure, "");
    EXPECT_EQ(p.samples.count(Task("koravel_task_last_run_timestamp_seconds", "Gone", 9)), 0u);
    EXPECT_EQ(p.samples.count(Sec("koravel_section_connected", "Plain")), 0u) << "Plain has not ticked yet";
    ASSERT_EQ(p.samples.count(Task("koravel_task_last_run_timestamp_seconds", odd_label, 1)), 1u);
    EXPECT_EQ(p.samples[Task("koravel_task_last_run_success", odd_label, 1)], 1);
    EXPECT_EQ(p.samples[Task("koravel_task_last_run_success", odd_label, 2)], 0);
    EXPECT_EQ(p.samples[Sec("koravel_section_connected", odd_label)], 1);
    run1 = p.samples[Task("koravel_task_last_run_timestamp_seconds", odd_label, 1)];
    run2 = p.samples[Task("koravel_task_last_run_timestamp_seconds", odd_label, 2)];

    // Plain's tick keeps what the other section wrote.
    Tick(*b);
    p = Parse(path);
    EXPECT_EQ(p.samples[Sec("koravel_section_connected", "Plain")], 1);
    EXPECT_EQ(p.samples[Task("koravel_task_last_run_timestamp_seconds", odd_label, 1)], run1);
    EXPECT_EQ(p.samples[Runs(odd_label, 1, "ok")], 1);
    EXPECT_EQ(p.samples[Sec("koravel_section_connected", odd_label)], 1);
  }
  ExpectWellFormed(test::ReadFile(path));

  // A new process whose database cannot be reached: the last runs of the
  // file stay, the counters begin again.
  auto again = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.name = odd; s.metrics_file = path; });
  SectionTestSeam::Database(*again).SetDatabaseName("127.0.0.1/1:/nowhere.fdb");
  Tick(*again);
  Parsed p = Parse(path);
  ASSERT_EQ(p.failure, "");
  EXPECT_EQ(p.samples[Task("koravel_task_last_run_timestamp_seconds", odd_label, 1)], run1);
  EXPECT_EQ(p.samples[Task("koravel_task_last_run_timestamp_seconds", odd_label, 2)], run2);
  EXPECT_EQ(p.samples[Task("koravel_task_last_run_success", odd_label, 1)], 1);
  EXPECT_EQ(p.samples[Task("koravel_task_last_run_success", odd_label, 2)], 0);
  EXPECT_EQ(p.samples[Runs(odd_label, 1, "ok")], 0);
  EXPECT_EQ(p.samples[Runs(odd_label, 2, "failed")], 0);
  EXPECT_EQ(p.samples.count(Sec("koravel_section_connected", "Plain")), 0u) << "Plain is not configured now";
  // Once it reads the rows, they say the same: the runs recorded then, on
  // this machine's clock, though the server's runs at another time.
  SectionTestSeam::Database(*again).SetDatabaseName(db_->ConnectionString());
  Tick(*again);
  p = Parse(path);
  EXPECT_NEAR(p.samples[Task("koravel_task_last_run_timestamp_seconds", odd_label, 1)], run1, 0.5);
  EXPECT_NEAR(p.samples[Task("koravel_task_last_run_timestamp_seconds", odd_label, 2)], run2, 0.5);
  EXPECT_EQ(p.samples[Task("koravel_task_last_run_success", odd_label, 2)], 0);
}

// Writes go through a rename: a reader beside many ticks reads either the
// file before or the file after, never a part. The file is large (400 tasks
// with their last runs, then 400 disabled rows of the table) so that a write
// in place would be caught midway.
TEST_F(MetricsTest, AReaderNeverSeesHalfAFile) {
  const std::string path = dir_.File("big.prom");
  {
    MetricsBySection previous;
    for (int32_t id = 1; id <= 400; ++id) previous["S"].tasks[id] = {int64_t{1700000000000} + id, true, 0, 0, 0};
    std::ofstream(path) << MetricsText(previous);
  }
  db_->Exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 400) DO BEGIN "
            "INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) VALUES (:i, 'x', '11:59:00', 0); "
            "i = i + 1; END END");
  auto w = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.metrics_file = "big.prom"; });
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, partial{0};
  std::string bad;
  std::thread reader([&] {
    const std::string last = "koravel_section_connect_failures_total{section=\"S\"} 0\n";
    while (!done) {
      std::ifstream in(path, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ++reads;
      const bool whole = text.size() > last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
      // The file the test wrote has no section samples; every later one ends in them.
      const bool before = text.find("task=\"400\"") != std::string::npos && text.find("connect_failures_total{") == std::string::npos;
      if (!whole && !before && partial++ == 0) bad = text;
    }
  });
  for (int i = 0; i < 150; ++i) w->TimerTimer();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 150);
  EXPECT_EQ(partial.load(), 0) << "a partial file of " << bad.size() << " bytes";
  EXPECT_EQ(Files(), (std::set<std::string>{"big.prom"}));
}

// A file that cannot be written costs the tick nothing: the tasks run and are
// recorded, each tick logs one line with the reason, and no temporary stays.
TEST_F(MetricsTest, AnUnwritablePathIsLoggedAndTheTickGoesOn) {
  fs::create_directory(dir_.File("taken"));
  struct Case {
    const char* value;
    std::string reason;
  } const cases[] = {
      {"absent/koravel.prom", "File not found"},
      {"taken", "File access denied"},  // a folder holds the name: the rename fails, the temporary goes
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove(env_.LogPath());
    ++id;
    db_->AddTask({.id = std::to_string(id), .statement = Insert(id)});
    auto w = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.metrics_file = c.value; });
    Tick(*w);
    Tick(*w);
    EXPECT_EQ(db_->Scalar("SELECT TSK_LASTRESULT FROM TASKS WHERE ID_TASKS = " + std::to_string(id)), "OK");
    EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM RAN WHERE ID = " + std::to_string(id)), "1");
    const std::string line = "S: " + MetricsFailureLine(dir_.File(c.value), c.reason) + "\r\n";
    EXPECT_EQ(Log(), "S: ID_TASKS=" + std::to_string(id) + " insert into RAN (ID) values (" + std::to_string(id) +
                         ")\r\n" + line + line);
    EXPECT_EQ(Files(), (std::set<std::string>{"taken"}));
  }
}

// The text parts the file is built of, without a server.
TEST(MetricsText, EscapesLabelValuesAndReadsItsOwnLastRunsBack) {
  const struct {
    std::string raw, escaped;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"C:\\jobs\\", "C:\\\\jobs\\\\"},
      {"one\ntwo", "one\\ntwo"},
      {"\\n", "\\\\n"},  // a backslash before an n is not a line feed
      {"tab\tand\r", "tab\tand\r"},
  };
  MetricsBySection sections;
  int32_t id = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.raw), c.escaped) << c.raw;
    ++id;
    sections[c.raw].tasks[id] = {int64_t{1767225600123} + id, id % 2 == 0, 5, 6, 7};
  }
  sections["never"].tasks[99] = {};  // only counted: no last run to read back
  const auto read = ReadLastRuns(MetricsText(sections));
  ASSERT_EQ(read.size(), std::size(cases));
  id = 0;
  for (const auto& c : cases) {
    ++id;
    ASSERT_EQ(read.count(c.raw), 1u) << c.raw;
    const TaskMetrics& t = read.at(c.raw).at(id);
    EXPECT_EQ(t.last_run_ms, int64_t{1767225600123} + id) << c.raw;
    EXPECT_EQ(t.last_ok, id % 2 == 0) << c.raw;
  }
  // Lines it does not know, or cannot read, are passed over.
  const auto odd = ReadLastRuns(
      "koravel_task_last_run_timestamp_seconds{section=\"S\",task=\"x\"} 5\n"
      "koravel_task_last_run_timestamp_seconds{section=\"S\",task=\"1\"} five\n"
      "koravel_task_last_run_timestamp_seconds{section=\"S\",task=\"2\" 5\n"
      "koravel_task_last_run_timestamp_seconds{section=\"S\",task=\"3\"} 1.5\n"
      "koravel_task_last_run_timestamp_seconds{section=\"S\",task=\"4\"} 2");
  ASSERT_EQ(odd.count("S"), 1u);
  EXPECT_EQ(odd.at("S").size(), 2u);
  EXPECT_EQ(odd.at("S").at(3).last_run_ms, 1500);
  EXPECT_EQ(odd.at("S").at(4).last_run_ms, 2000);
  EXPECT_FALSE(odd.at("S").at(3).last_ok);
}

}  // namespace
}  // namespace koravel
