// The look at a long statement's link: ticks whose one task runs 60 seconds
// (6 with --quick), without a look, with the looks every 30 seconds as the
// program makes them, and with a look every second, so that each look's cost
// stands out. The task either waits for a row the benchmark holds (the server
// does nothing for it, so what it spends is the looks') or counts (the server
// busy throughout). Measured: the tick's wall time, the client's CPU time
// (this process, the look's threads included), the server's (its process,
// from /proc) and the looks made; then the same per look.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "service/main.h"
#include "support/fbtest.h"
#include "support/worker.h"
#include "worker/Section.h"
#include "worker/SectionTestSeam.h"

namespace koravel::bench {
namespace {

using namespace std::chrono_literals;

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The private server's process: the one whose FIREBIRD is the folder above its data folder.
pid_t ServerPid(const test::FbServer& server) {
  const std::string root = std::filesystem::path(server.data_dir).parent_path().string();
  const std::string wanted = "FIREBIRD=" + root;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable == wanted) found = pid;
    }
    if (found != 0) break;
  }
  closedir(proc);
  return found;
}

// User and system CPU seconds of process `pid` so far; 0 when it cannot be read.
double CpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
  double wall_s = 0, client_cpu_ms = 0, server_cpu_ms = 0;
  uint64_t looks = 0;
};

// One tick of one task on a fresh database: `waits` makes the task wait for a
// row this benchmark holds for `seconds`, otherwise it counts until told to stop.
Run Tick(const test::FbServer& server, pid_t server_pid, bool waits, std::chrono::seconds seconds,
         std::chrono::milliseconds every) {
  test::TestDb db(server, "link_bench");
  db.CreateTasksTable();
  db.Exec("CREATE TABLE STOP (X INTEGER)");
  db.Exec("CREATE TABLE HELD (ID INTEGER, V INTEGER)");
  db.Exec("INSERT INTO HELD VALUES (1, 0)");
  const std::string statement =
      waits ? "update HELD set V = V + 1 where ID = 1"
            : "execute block as declare n integer = 0; declare i integer; begin while (n = 0) do begin i = 0; "
              "while (i < 100000) do i = i + 1; in autonomous transaction do select count(*) from STOP into :n; "
              "end end";
  db.Exec("INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) VALUES (1, " + test::SqlLiteral(statement) +
          ", DATEADD(-1 MINUTE TO CURRENT_TIME), 1)");
  // The row the waiting task wants, held by a transaction of the benchmark's own.
  TIBDatabase hold;
  hold.SetDatabaseName(db.ConnectionString());
  hold.SetOptions({"SYSDBA", server.password, 0, ""});
  TIBTransaction held(hold);
  TIBQuery lock(hold, held);
  hold.Open();
  held.StartTransaction();
  lock.SetSQL("update HELD set V = V where ID = 1");
  lock.ExecSQL();

  TFirebirdVexoScheduler service;
  auto worker = test::MakeWorker(service, test::SectionOn(db));
  SectionTestSeam::SetLookTiming(*worker, {every, 10s});
  // The tick's transaction waits for a held row, as a task's own may.
  TransactionOptions wait;
  wait.nowait = false;
  SectionTestSeam::Transaction(*worker).SetOptions(wait);

  Run run;
  const double client_before = ProcessCpuSeconds();
  const double server_before = CpuSecondsOf(server_pid);
  const auto began = Clock::now();
  std::thread tick([&] { worker->TimerTimer(); });
  std::this_thread::sleep_for(seconds);
  if (waits) {
    // Undone, not committed: a change committed meanwhile would make the task's update conflict.
    held.RollbackRetaining();
    held.Commit();
  } else {
    db.Exec("INSERT INTO STOP (X) VALUES (1)");
  }
  tick.join();
  run.wall_s = std::chrono::duration<double>(Clock::now() - began).count();
  run.client_cpu_ms = (ProcessCpuSeconds() - client_before) * 1000;
  run.server_cpu_ms = (CpuSecondsOf(server_pid) - server_before) * 1000;
  run.looks = SectionTestSeam::Looks(*worker).busy + SectionTestSeam::Looks(*worker).unanswered;
  if (held.Active()) held.Commit();
  hold.Close();
  if (db.Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTRESULT = 'OK'") != "1")
    throw std::runtime_error("the task was not recorded OK");
  return run;
}

int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  const test::FbServer server = test::FbServer::Main();
  const pid_t server_pid = ServerPid(server);
  if (server_pid == 0) throw std::runtime_error("the server's process was not found");
  ScratchDir dir("link_bench");
  ScratchEnv env(dir.Path());
  const auto seconds = quick ? 6s : 60s;
  const auto never = std::chrono::milliseconds(std::chrono::hours(24));

  std::printf("### The look at a long statement's link (`link_bench`)\n\n");
  std::printf("One tick of one task running %lld s; the client's CPU is this process's (the look's threads\n"
              "included), the server's its process's (10 ms resolution), over the tick.\n\n",
              static_cast<long long>(seconds.count()));
  Table table({"task", "looks", "made", "wall s", "client CPU ms", "server CPU ms"});
  struct Way {
    const char* name;
    std::chrono::milliseconds every;
  };
  double per_look_client = 0, per_look_server = 0;
  for (const bool waits : {true, false}) {
    Run none;
    for (const Way& way : {Way{"none", never}, Way{"every 30 s (as shipped)", 30s}, Way{"every second", 1s}}) {
      const Run run = Tick(server, server_pid, waits, seconds, way.every);
      table.Add({waits ? "waits for a held row" : "counts (server busy)", way.name, Int(static_cast<long long>(run.looks)),
                 Fixed(run.wall_s, 2), Fixed(run.client_cpu_ms, 1), Fixed(run.server_cpu_ms, 0)});
      if (way.every == never) none = run;
      if (waits && way.every == 1s && run.looks > 0) {
        per_look_client = (run.client_cpu_ms - none.client_cpu_ms) / static_cast<double>(run.looks);
        per_look_server = (run.server_cpu_ms - none.server_cpu_ms) / static_cast<double>(run.looks);
      }
    }
  }
  table.Print();
  std::printf("Per look (the waiting task, a look every second, less the same without looks): client CPU\n"
              "%.2f ms, server CPU %.2f ms.\n\n",
              per_look_client, per_look_server);
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) { return koravel::bench::RunMain("link_bench", koravel::bench::Main, argc, argv); }
