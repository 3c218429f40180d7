// Measures -status on a section of 1000 tasks against the private Firebird
// server, without a history table and with one of some 10^5 rows (with the
// documented index, and with one on HST_START besides): the wall
// time of the reading in-process and of the built program, the client calls
// one -status makes (each statement's prepare, execute and fetches, the
// connect and the rollback) by name, and the requests the built program sends
// the server (its round trips, counted with strace where it is installed).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/client_calls.h"
#include "database/IBClient.h"
#include "platform/linux/InstanceLock.h"
#include "service/Status.h"
#include "support/fbtest.h"
#include "support/process.h"

namespace koravel::bench {
namespace {

using test::FbServer;
using test::TestDb;

constexpr int kTasks = 1000;

// 1000 tasks spread over the day: most ran well today, every tenth failed,
// every fiftieth never ran; with `history_rows`, a history table of that many
// rows spread over 90 days (every twentieth failed), with its documented index
// and, with `start_index`, one on HST_START.
void Fill(TestDb& db, int history_rows, bool start_index = false) {
  db.CreateTasksTable();
  db.Exec("ALTER TABLE TASKS ADD CONSTRAINT PK_TASKS PRIMARY KEY (ID_TASKS)");
  db.Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(kTasks) +
          ") DO BEGIN INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED, TSK_LASTTIME, TSK_LASTRESULT) "
          "VALUES (:I, 'insert into RAN (ID) values (' || :I || ')', dateadd(mod(:I * 86, 86400) second to time "
          "'00:00:00'), 1, iif(mod(:I, 50) = 0, NULL, current_timestamp - 0.1), iif(mod(:I, 50) = 0, NULL, "
          "iif(mod(:I, 10) = 0, 'Table unknown', 'OK'))); I = I + 1; END END");
  if (history_rows == 0) return;
  db.CreateHistoryTable();
  db.Exec("CREATE INDEX TASKS_HISTORY_TASK ON TASKS_HISTORY (ID_TASKS, HST_START)");
  if (start_index) db.Exec("CREATE INDEX TASKS_HISTORY_START ON TASKS_HISTORY (HST_START)");
  db.Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " + std::to_string(history_rows) +
          ") DO BEGIN INSERT INTO TASKS_HISTORY (ID_TASKS, HST_START, HST_END, HST_OUTCOME, HST_RESULT, HST_HOST, "
          "HST_PID) VALUES (mod(:I, " + std::to_string(kTasks) + ") + 1, current_timestamp - 90.0 * :I / " +
          std::to_string(history_rows) + ", current_timestamp - 90.0 * :I / " + std::to_string(history_rows) +
          ", iif(mod(:I, 20) = 0, 'failed', 'ok'), 'OK', 'host', 1); I = I + 1; END END");
}

struct Measured {
  Summary in_process;
  Summary program;
  std::map<std::string, unsigned long long> calls;  // per -status
  unsigned long long total_calls = 0;
  int sends = -1;  // requests the built program sent the server; -1 without strace
  int exit_status = -1;
};

Measured Measure(const FbServer& server, TestDb& db, bool history, int rounds) {
  SectionSettings s;
  s.name = "Bench";
  s.database = db.ConnectionString();
  s.password = server.password;
  if (history) s.history_table = "TASKS_HISTORY";
  Measured m;
  std::vector<double> samples;
  // The first reading warms the server's cache and the client library; not counted.
  for (int i = 0; i <= rounds; ++i) {
    std::ostringstream out;
    const ClientCallTotals before = ClientCalls();
    SetClientLibraryForTesting(&InstrumentedClient());
    const auto start = Clock::now();
    m.exit_status = ShowStatus({s}, out, false);
    const double ms = MsSince(start);
    SetClientLibraryForTesting(nullptr);
    if (i == 0) continue;
    samples.push_back(ms);
    if (i == 1) {
      for (std::size_t k = 0; k < ClientCallNames().size(); ++k) {
        const unsigned long long n = ClientCalls().count[k] - before.count[k];
        if (n > 0) m.calls[ClientCallNames()[k]] = n;
        m.total_calls += n;
      }
    }
  }
  m.in_process = Summarize(samples);

  ScratchDir dir("status_bench");
  const std::string exe = dir.File("koravel");
  std::filesystem::copy_file(KORAVEL_BINARY, exe);
  std::string ini = "[Bench]\nDatabase=" + s.database + "\nPASSWORD=" + s.password + "\n";
  if (history) ini += "HistoryTable=TASKS_HISTORY\n";
  std::ofstream(dir.File("Koravel.ini")) << ini;
  // Held as the running service holds it: the program asks who holds it, and
  // judges the section as the in-process run does.
  const InstanceLock service_lock(dir.Path());
  samples.clear();
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    test::ChildProcess child({exe, "-status"}, dir.File("out.txt"));
    const std::optional<int> status = child.Wait(std::chrono::seconds(120));
    samples.push_back(MsSince(start));
    if (status != m.exit_status) throw std::runtime_error("the program's -status ended otherwise than in-process");
  }
  m.program = Summarize(samples);
  // Each request the client library sends the server is one sendto on its
  // socket; the replies it waits for make the round trips.
  if (std::filesystem::exists("/usr/bin/strace")) {
    test::ChildProcess traced({"/usr/bin/strace", "-f", "-qq", "-e", "trace=sendto", "-o", dir.File("trace.txt"), exe,
                               "-status"},
                              dir.File("out.txt"));
    if (traced.Wait(std::chrono::seconds(120)) == m.exit_status) {
      std::ifstream trace(dir.File("trace.txt"));
      m.sends = 0;
      for (std::string line; std::getline(trace, line);) {
        if (line.find("sendto(") != std::string::npos) ++m.sends;
      }
    }
  }
  return m;
}

int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  const int rounds = quick ? 2 : 10;
  const int history_rows = 100000;
  const FbServer server = FbServer::Main();
  TestDb plain(server, "status_bench");
  Fill(plain, 0);
  TestDb with_history(server, "status_bench_history");
  Fill(with_history, history_rows);

  TestDb with_index(server, "status_bench_index");
  Fill(with_index, history_rows, true);

  const Measured a = Measure(server, plain, false, rounds);
  const Measured b = Measure(server, with_history, true, rounds);
  const Measured c = Measure(server, with_index, true, rounds);
  std::printf("### -status on %d tasks against %s (%s, %d rounds each)\n\n", kTasks, server.host.c_str(),
              quick ? "quick run" : "full run", rounds);
  Table times({"section", "in-process: mean, p50, max ms", "built program: mean, p50, max ms", "client calls",
               "requests sent", "exit status"});
  const auto row = [&](const char* name, const Measured& m) {
    times.Add({name, Fixed(m.in_process.mean, 1) + ", " + Fixed(m.in_process.p50, 1) + ", " + Fixed(m.in_process.max, 1),
               Fixed(m.program.mean, 1) + ", " + Fixed(m.program.p50, 1) + ", " + Fixed(m.program.max, 1),
               Int(static_cast<long long>(m.total_calls)), m.sends < 0 ? "-" : Int(m.sends), Int(m.exit_status)});
  };
  row("1000 tasks, no history table", a);
  row("1000 tasks, history table of 100000 rows", b);
  row("the same, and an index on HST_START", c);
  times.Print();

  Table calls({"client call", "no history table", "with history table"});
  std::map<std::string, bool> names;
  for (const auto& [name, n] : a.calls) names[name] = true;
  for (const auto& [name, n] : b.calls) names[name] = true;
  for (const auto& [name, unused] : names) {
    const auto count = [&](const Measured& m) {
      const auto it = m.calls.find(name);
      return Int(it == m.calls.end() ? 0 : static_cast<long long>(it->second));
    };
    calls.Add({name, count(a), count(b)});
  }
  calls.Print();
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) { return koravel::bench::RunMain("status_bench", koravel::bench::Main, argc, argv); }
