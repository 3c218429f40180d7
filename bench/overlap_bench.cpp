// Two instances of the built daemon on one tasks table, their ticks
// overlapping: each task's effect must happen exactly once. Each instance is
// the built binary in a folder of its own with its own Koravel.ini, started as
// a service manager would start it; the second starts a set offset after the
// first. After every trial the effects are counted per task: a counter that an
// ordinary task raises in its transaction, and a row that a task inserts in an
// autonomous transaction, outside the task's own. Not a test: it prints
// figures, and says in them what went wrong.
//
//   overlap_bench [--quick] [BINARY]   20 trials (--quick: 3) of 1000 tasks, with
//                                      the built daemon or the one BINARY names
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "support/fbtest.h"
#include "support/process.h"

namespace koravel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FbServer;

constexpr int kTasks = 1000;
// Every kAutonomousEvery-th task inserts a row in an autonomous transaction.
constexpr int kAutonomousEvery = 50;
constexpr int kIntervalMs = 1000;
constexpr int kMaxOffsetMs = 300;

std::string TaskStatement(int id) {
  if (id % kAutonomousEvery == 0)
    return "execute block as begin in autonomous transaction do insert into OUTSIDE (ID) values (" +
           std::to_string(id) + "); end";
  return "update T set N = N + 1 where ID = " + std::to_string(id);
}

std::string ReadIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One instance: the binary and its Koravel.ini in a folder of their own.
class Instance {
 public:
  Instance(const std::string& tag, const std::string& binary, const std::string& ini) : dir_(tag) {
    fs::copy_file(binary, dir_.File("koravel"));
    std::ofstream(dir_.File("Koravel.ini"), std::ios::binary) << ini;
  }
  void Start() {
    fs::remove(dir_.File("Log.txt"));
    process_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{dir_.File("koravel")},
                                                    dir_.File("output.txt"));
  }
  void Stop() {
    process_->Signal(SIGTERM);
    const auto status = process_->Wait(60s);
    if (!status) throw std::runtime_error("an instance did not stop within 60 s of SIGTERM");
    if (*status != 0)
      throw std::runtime_error("an instance ended with status " + std::to_string(*status) + "; output:\n" +
                               ReadIfThere(dir_.File("output.txt")));
    process_.reset();
  }
  std::string Log() const { return ReadIfThere(dir_.File("Log.txt")); }

 private:
  ScratchDir dir_;
  std::unique_ptr<test::ChildProcess> process_;
};

struct Trial {
  int offset_ms = 0;
  int doubled = 0, never = 0, not_ok = 0;
  std::size_t ran[2] = {0, 0};       // task lines in each instance's log
  std::size_t held[2] = {0, 0};      // held-row lines
  std::size_t failures[2] = {0, 0};  // "StartTask [exception] " lines
  double wall_ms = 0;
};

int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  const int trials = quick ? 3 : 20;
  std::string binary = KORAVEL_BINARY;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--quick") binary = argv[i];
  }
  const FbServer server = FbServer::Main();
  test::TestDb db(server, "overlap");
  db.CreateTasksTable();
  db.Exec("ALTER TABLE TASKS ADD CONSTRAINT TASKS_PK PRIMARY KEY (ID_TASKS)");
  db.Exec("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, N INTEGER)");
  db.Exec("CREATE TABLE OUTSIDE (ID INTEGER)");
  for (int first = 1; first <= kTasks; first += 100) {
    std::string block = "EXECUTE BLOCK AS BEGIN ";
    for (int id = first; id < first + 100; ++id) {
      block += "INSERT INTO T VALUES (" + std::to_string(id) + ", 0); INSERT INTO TASKS (ID_TASKS, TSK_STRING, " +
               "TSK_TIME, TSK_ENABLED) VALUES (" + std::to_string(id) + ", " + test::SqlLiteral(TaskStatement(id)) +
               ", DATEADD(-1 MINUTE TO CURRENT_TIME), 1); ";
    }
    db.Exec(block + "END");
  }
  const std::string version = std::to_string(db.ServerMajorVersion());
  const std::string ini = "[S]\nDatabase=" + db.ConnectionString() + "\nPASSWORD=" + server.password +
                          "\nTasksTableName=TASKS\nInterval=" + std::to_string(kIntervalMs) + "\n";
  Instance instances[2] = {Instance("koravel-overlap-a", binary, ini), Instance("koravel-overlap-b", binary, ini)};

  std::vector<Trial> results;
  for (int t = 0; t < trials; ++t) {
    Trial trial;
    trial.offset_ms = trials > 1 ? t * kMaxOffsetMs / (trials - 1) : 0;
    db.Exec("UPDATE T SET N = 0");
    db.Exec("DELETE FROM OUTSIDE");
    db.Exec("UPDATE TASKS SET TSK_LASTTIME = NULL, TSK_LASTRESULT = NULL");
    const auto start = Clock::now();
    instances[0].Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(trial.offset_ms));
    instances[1].Start();
    // Held rows run at a later tick: wait until every task has its result.
    const bool done = test::WaitUntil(
        [&db] { return db.Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTTIME IS NULL") == "0"; }, 60s);
    trial.wall_ms = MsSince(start);
    for (Instance& i : instances) i.Stop();
    if (!done) std::fprintf(stderr, "trial %d: tasks left without a result after 60 s\n", t + 1);
    for (const test::Row& r : db.Query("SELECT T.ID, T.N, (SELECT COUNT(*) FROM OUTSIDE O WHERE O.ID = T.ID) FROM T")) {
      const int id = std::stoi(*r[0]);
      const int effects = id % kAutonomousEvery == 0 ? std::stoi(*r[2]) : std::stoi(*r[1]);
      if (effects > 1) ++trial.doubled;
      if (effects == 0) ++trial.never;
    }
    trial.not_ok = std::stoi(
        db.Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTRESULT IS DISTINCT FROM 'OK'").value_or("-1"));
    for (int k = 0; k < 2; ++k) {
      const std::string log = instances[k].Log();
      trial.ran[k] = CountOf(log, " S: ID_TASKS=");
      trial.held[k] = CountOf(log, " S: Rows held by another connection, not run: ");
      trial.failures[k] = CountOf(log, " S: StartTask [exception] ");
    }
    results.push_back(trial);
    std::fprintf(stderr, "trial %d: offset %d ms, doubled %d, never %d\n", t + 1, trial.offset_ms, trial.doubled,
                 trial.never);
  }

  std::printf("### Two instances on one tasks table\n\n");
  std::printf(
      "Firebird %s, server %s. Two instances of the built daemon, each in a folder of its own with its own\n"
      "Koravel.ini (`Interval=%d`), on one table of %d due tasks; the second starts the offset after the\n"
      "first. %d of the tasks insert a row in an autonomous transaction, the others run `update T set N = N + 1\n"
      "where ID = <id>`. A trial ends once every task has its result. Effects are counted per task;\n"
      "\"held lines\" are the lines naming rows the other instance held, \"failure lines\" the\n"
      "`StartTask [exception]` lines, both instances together.\n\n",
      version.c_str(), server.host.c_str(), kIntervalMs, kTasks, kTasks / kAutonomousEvery);
  Table table({"trial", "offset ms", "tasks run by A / B", "held lines", "failure lines", "doubled", "never run",
               "result not OK", "wall ms"});
  int doubled = 0, never = 0, overlapped = 0;
  for (std::size_t t = 0; t < results.size(); ++t) {
    const Trial& r = results[t];
    doubled += r.doubled;
    never += r.never;
    overlapped += r.ran[0] > 0 && r.ran[1] > 0;
    table.Add({Int(static_cast<long long>(t + 1)), Int(r.offset_ms), Int(r.ran[0]) + " / " + Int(r.ran[1]),
               Int(r.held[0] + r.held[1]), Int(r.failures[0] + r.failures[1]), Int(r.doubled), Int(r.never),
               Int(r.not_ok), Fixed(r.wall_ms, 0)});
  }
  table.Print();
  std::printf("Trials in which both instances ran tasks: %d of %zu. Tasks run twice: %d; never run: %d.\n\n",
              overlapped, results.size(), doubled, never);
  return doubled == 0 && never == 0 ? 0 : 1;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) { return koravel::bench::RunMain("overlap_bench", koravel::bench::Main, argc, argv); }
