// Follows the process's memory over tens of thousands of idle ticks against a
// database on the private Firebird server that scripts/bench.sh starts, beside
// the same number of bare client-call loops (attach, start, prepare and open
// the due-task select, fetch nothing, free, commit, detach through the C API;
// no Koravel code), and beside the tick's own sequence of client calls made
// straight through the C API, to tell growth in Koravel's own heap from growth
// inside the client library. Each loop runs in a child process of its own, so
// that none inherits another's memory. Prints Markdown: resident memory (RSS), the
// bytes live through operator new (Koravel's C++ heap), the bytes malloc has
// handed out, every 1000 ticks, and least-squares slopes in bytes per tick.
//
//   rss_bench [--quick] [tick] [client] [calls]   without a loop name, all three
#include <ibase.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/heap_counter.h"
#include "bench/worker_util.h"
#include "database/IBParse.h"
#include "service/main.h"
#include "support/fbtest.h"
#include "worker/Section.h"

namespace koravel::bench {
namespace {

using test::FbServer;
using test::TestDb;

// ------------------------------------------------------------ the bare loop

void Check(const ISC_STATUS* status, const char* what) { CheckStatus(status, "client loop", what); }

// The block the worker builds from its user name and password.
std::string Dpb(const std::string& user, const std::string& password) {
  return BuildDatabaseParamBlock({user, password});
}

// One idle tick's server calls with nothing between: attach, start, prepare
// and open the due-task select, fetch (no row), free, commit, detach. Uses
// only fixed buffers, so that it allocates nothing through operator new.
struct BareLoop {
  const char* database;
  const std::string& dpb;
  const char* select;
  XSQLDA* out;

  void Tick() const {
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    isc_attach_database(st, 0, database, &db, static_cast<short>(dpb.size()), dpb.data());
    Check(st, "attach");
    isc_tr_handle tr = 0;
    isc_start_transaction(st, &tr, 1, &db, 0, nullptr);
    Check(st, "start");
    isc_stmt_handle sel = 0;
    isc_dsql_allocate_statement(st, &db, &sel);
    Check(st, "allocate");
    isc_dsql_prepare(st, &tr, &sel, 0, select, SQL_DIALECT_V6, out);
    Check(st, "prepare");
    isc_dsql_execute(st, &tr, &sel, SQL_DIALECT_V6, nullptr);
    Check(st, "execute");
    const ISC_STATUS fetched = isc_dsql_fetch(st, &sel, SQL_DIALECT_V6, out);
    if (fetched != 100) {
      Check(st, "fetch");
      throw std::runtime_error("client loop: a task was due");
    }
    isc_dsql_free_statement(st, &sel, DSQL_drop);
    Check(st, "free");
    isc_commit_transaction(st, &tr);
    Check(st, "commit");
    isc_detach_database(st, &db);
    Check(st, "detach");
  }

  // The idle tick's own sequence of client calls, as the worker's database
  // layer makes them: the dialect asked at attach, a statement that the detach
  // frees, its type asked and its columns described once with room for one and
  // again with room for all, the cursor named, and the statement closed before
  // the commit and dropped before the detach.
  void TickCalls() const {
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    isc_attach_database(st, static_cast<short>(std::strlen(database)), database, &db, static_cast<short>(dpb.size()),
                        dpb.data());
    Check(st, "attach");
    const char db_item = isc_info_db_sql_dialect;
    char answer[512];
    isc_database_info(st, &db, 1, &db_item, sizeof answer, answer);
    Check(st, "database info");
    isc_tr_handle tr = 0;
    struct {
      isc_db_handle* db;
      int tpb_length;
      const char* tpb;
    } element{&db, 0, nullptr};
    isc_start_multiple(st, &tr, 1, &element);
    Check(st, "start");
    isc_stmt_handle sel = 0;
    isc_dsql_alloc_statement2(st, &db, &sel);
    Check(st, "allocate");
    isc_dsql_prepare(st, &tr, &sel, 0, select, SQL_DIALECT_V6, nullptr);
    Check(st, "prepare");
    const char stmt_item = isc_info_sql_stmt_type;
    isc_dsql_sql_info(st, &sel, 1, &stmt_item, sizeof answer, answer);
    Check(st, "statement info");
    out->sqln = 1;
    isc_dsql_describe(st, &sel, SQL_DIALECT_V6, out);
    Check(st, "describe");
    out->sqln = 2;
    isc_dsql_describe(st, &sel, SQL_DIALECT_V6, out);
    Check(st, "describe");
    isc_dsql_execute2(st, &tr, &sel, SQL_DIALECT_V6, nullptr, nullptr);
    Check(st, "execute");
    isc_dsql_set_cursor_name(st, &sel, "KORAVEL_C1", 0);
    Check(st, "cursor name");
    const ISC_STATUS fetched = isc_dsql_fetch(st, &sel, SQL_DIALECT_V6, out);
    if (fetched != 100) {
      Check(st, "fetch");
      throw std::runtime_error("client loop: a task was due");
    }
    isc_dsql_free_statement(st, &sel, DSQL_close);
    Check(st, "close");
    isc_commit_transaction(st, &tr);
    Check(st, "commit");
    isc_dsql_free_statement(st, &sel, DSQL_drop);
    Check(st, "drop");
    isc_detach_database(st, &db);
    Check(st, "detach");
  }
};

// What a loop runs once per tick.
enum class Loop { kTick, kBare, kTickCalls };

const char* LoopName(Loop loop) {
  switch (loop) {
    case Loop::kTick:
      return "tick";
    case Loop::kBare:
      return "client";
    case Loop::kTickCalls:
      return "calls";
  }
  return "?";
}

// ------------------------------------------------------------- the sampling

struct Sample {
  int ticks;
  long rss_kib;
  long long new_bytes;
  long long malloc_bytes;
  long long malloc_system_bytes;
};

Sample TakeSample(int ticks) {
  const struct mallinfo2 info = mallinfo2();
  return Sample{ticks, CurrentRssKiB(), NewLiveBytes(), HeapInUseBytes(),
                static_cast<long long>(info.arena + info.hblkhd)};
}

// Least-squares slope of y over the samples' ticks.
template <typename Y>
double Slope(const std::vector<Sample>& samples, Y y) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = static_cast<double>(samples.size());
  for (const Sample& s : samples) {
    const double x = s.ticks, v = y(s);
    sx += x;
    sy += v;
    sxx += x * x;
    sxy += x * v;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Settings {
  int warmup;
  int ticks;
  int every;
};

// Runs one loop and prints its table; `tick` selects the worker's tick, else
// the bare client calls.
int RunLoop(Loop loop, const Settings& set) {
  const bool tick = loop == Loop::kTick;
  const FbServer server = FbServer::Main();
  ScratchDir dir(std::string("koravel-rss-") + LoopName(loop));
  ScratchEnv env(dir.Path());
  TFirebirdVexoScheduler service;
  TestDb db(server, std::string("rss_bench_") + LoopName(loop));
  db.CreateTasksTable();
  auto worker = MakeWorker(service, "Bench", db.ConnectionString(), server.password);

  const std::string dpb = Dpb("SYSDBA", server.password);
  const std::string select = worker->DueTasksSelect();
  std::vector<char> sqlda(XSQLDA_LENGTH(2));
  XSQLDA* out = reinterpret_cast<XSQLDA*>(sqlda.data());
  out->version = SQLDA_VERSION1;
  out->sqln = 2;
  // Room for the select's two columns, an INTEGER and a VARCHAR(1000) of up to
  // four bytes a character.
  std::vector<char> buffer(8192);
  short nulls[2] = {0, 0};
  const BareLoop bare{db.ConnectionString().c_str(), dpb, select.c_str(), out};
  auto one_tick = [&] {
    switch (loop) {
      case Loop::kTick:
        worker->TimerTimer();
        break;
      case Loop::kBare:
        bare.Tick();
        break;
      case Loop::kTickCalls:
        bare.TickCalls();
        break;
    }
  };
  if (!tick) {
    // The first prepare describes the columns; point them at the buffer once.
    ISC_STATUS_ARRAY st;
    isc_db_handle h = 0;
    isc_attach_database(st, 0, bare.database, &h, static_cast<short>(dpb.size()), dpb.data());
    Check(st, "attach");
    isc_tr_handle tr = 0;
    isc_start_transaction(st, &tr, 1, &h, 0, nullptr);
    Check(st, "start");
    isc_stmt_handle sel = 0;
    isc_dsql_allocate_statement(st, &h, &sel);
    Check(st, "allocate");
    isc_dsql_prepare(st, &tr, &sel, 0, select.c_str(), SQL_DIALECT_V6, out);
    Check(st, "prepare");
    if (out->sqld != 2) throw std::runtime_error("client loop: the due-task select has not two columns");
    out->sqlvar[0].sqldata = buffer.data();
    out->sqlvar[0].sqlind = &nulls[0];
    out->sqlvar[1].sqldata = buffer.data() + 16;
    out->sqlvar[1].sqlind = &nulls[1];
    isc_dsql_free_statement(st, &sel, DSQL_drop);
    isc_commit_transaction(st, &tr);
    isc_detach_database(st, &h);
    Check(st, "detach");
  }

  const std::string load_before = LoadAverage();
  const long long new_calls_before = NewCalls();
  const long rss_before_warmup = CurrentRssKiB();
  for (int i = 0; i < set.warmup; ++i) one_tick();

  std::vector<Sample> samples;
  samples.reserve(static_cast<std::size_t>(set.ticks / set.every + 1));
  samples.push_back(TakeSample(0));
  const auto start = Clock::now();
  for (int t = 1; t <= set.ticks; ++t) {
    one_tick();
    if (t % set.every == 0) samples.push_back(TakeSample(t));
  }
  const double ms = MsSince(start);
  const double new_calls_per_tick = static_cast<double>(NewCalls() - new_calls_before) / (set.ticks + set.warmup);
  const std::string load_after = LoadAverage();

  std::printf("#### %s\n\n", tick                   ? "The worker's idle tick (TSectionModule::TimerTimer)"
                            : loop == Loop::kBare ? "The bare client calls (C API, no Koravel code)"
                                                  : "The idle tick's own client calls (C API, no Koravel code)");
  std::printf("%d ticks after %d warm-up ticks (RSS %ld KiB before the warm-up); %.1f s, %.2f ms per tick;\n"
              "load average %s before, %s after.\n\n",
              set.ticks, set.warmup, rss_before_warmup, ms / 1000.0, ms / set.ticks, load_before.c_str(),
              load_after.c_str());
  Table table({"ticks", "RSS KiB", "RSS growth KiB", "RSS growth bytes/tick", "operator new live bytes",
               "operator new growth bytes", "malloc in use KiB", "malloc growth KiB", "malloc from system KiB"});
  const Sample& first = samples.front();
  for (const Sample& s : samples) {
    const long growth = s.rss_kib - first.rss_kib;
    table.Add({Int(s.ticks), Int(s.rss_kib), Int(growth),
               s.ticks == 0 ? "-" : Fixed(static_cast<double>(growth) * 1024.0 / s.ticks, 1), Int(s.new_bytes),
               Int(s.new_bytes - first.new_bytes), Fixed(static_cast<double>(s.malloc_bytes) / 1024.0, 1),
               Fixed(static_cast<double>(s.malloc_bytes - first.malloc_bytes) / 1024.0, 1),
               Fixed(static_cast<double>(s.malloc_system_bytes) / 1024.0, 1)});
  }
  table.Print();
  std::printf("least-squares slope over the %zu samples, bytes per tick: RSS %+.1f, operator new %+.2f, "
              "malloc in use %+.1f, malloc from system %+.1f; %.1f calls of operator new per tick\n\n",
              samples.size(), Slope(samples, [](const Sample& s) { return 1024.0 * static_cast<double>(s.rss_kib); }),
              Slope(samples, [](const Sample& s) { return static_cast<double>(s.new_bytes); }),
              Slope(samples, [](const Sample& s) { return static_cast<double>(s.malloc_bytes); }),
              Slope(samples, [](const Sample& s) { return static_cast<double>(s.malloc_system_bytes); }),
              new_calls_per_tick);

  // An idle tick writes no log line; a line means a tick failed and measured
  // something else.
  if (std::filesystem::exists(dir.File("Log.txt"))) {
    const std::string log = test::ReadFile(dir.File("Log.txt"));
    if (log.find("[exception]") != std::string::npos) {
      std::fprintf(stderr, "rss_bench: a tick logged a failure; see %s\n", dir.File("Log.txt").c_str());
      return 1;
    }
  }
  return 0;
}

int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  std::vector<Loop> loops;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") continue;
    bool known = false;
    for (const Loop loop : {Loop::kTick, Loop::kBare, Loop::kTickCalls}) {
      if (arg == LoopName(loop)) {
        loops.push_back(loop);
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "usage: rss_bench [--quick] [tick] [client] [calls]\n");
      return 2;
    }
  }
  if (loops.empty()) loops = {Loop::kTick, Loop::kBare, Loop::kTickCalls};
  const Settings set = quick ? Settings{100, 2000, 200} : Settings{1000, 30000, 1000};

  std::printf("### Memory over %d idle ticks: the worker beside the client calls alone (%s run)\n\n", set.ticks,
              quick ? "quick" : "full");
  std::printf("Each loop runs in a process of its own against an empty tasks table. \"operator new\" counts\n"
              "the bytes live through this program's global operator new (Koravel's heap; the client\n"
              "library allocates from its own pools and is not counted); \"malloc\" is mallinfo2's bytes in\n"
              "use, every malloc of the process, the client library's pool blocks included; \"malloc from\n"
              "system\" is what malloc holds from the kernel (its arenas and its mmap'd blocks).\n\n");
  std::fflush(stdout);

  int status_all = 0;
  for (const Loop loop : loops) {
    // Nothing of Firebird's has been loaded yet: the child starts clean.
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      int rc = 1;
      try {
        rc = RunLoop(loop, set);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "rss_bench: %s\n", e.what());
      }
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(rc);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) status_all = 1;
  }
  return status_all;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) { return koravel::bench::RunMain("rss_bench", koravel::bench::Main, argc, argv); }
