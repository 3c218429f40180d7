// Sets one tick of the section worker beside two other ways of doing the same
// work, in one run against one database:
//  - the floor: the same sequence of Firebird calls made straight through the
//    C API, with nothing between (no component layer, no log);
//  - what administrators run today: a cron-style shell script that starts isql
//    once per task, and one that runs a single isql script for all tasks.
// Every way runs the same N one-row updates and records "OK" and the server's
// time in each task's row. The database is in asynchronous-write mode, so that
// the disk does not hide the client. Prints Markdown: wall and client CPU time
// (min, median, max) per way, ratios taken pairwise within each round, and
// where the tick's wall time goes, by client-library call.
//
//   compare_bench [--quick]      the comparison
//   compare_bench --profile N R  only R ticks and R floor runs of N tasks, for a
//                                profiler to watch
#include <fcntl.h>
#include <fcntl.h>
#include <ibase.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/client_calls.h"
#include "bench/worker_util.h"
#include "database/IBClient.h"
#include "database/IBParse.h"
#include "service/main.h"
#include "support/fbtest.h"
#include "worker/Section.h"

extern char** environ;

namespace koravel::bench {
namespace {

using test::FbServer;
using test::TestDb;

double CpuMsNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and client CPU time of one run of one way.
struct Cost {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// ------------------------------------------------------------------ the floor

void Check(const ISC_STATUS* status, const char* what) { CheckStatus(status, "floor", what); }

struct Sqlda {
  explicit Sqlda(int n) : mem(new char[XSQLDA_LENGTH(n)]()) {
    get()->version = SQLDA_VERSION1;
    get()->sqln = static_cast<ISC_SHORT>(n);
  }
  XSQLDA* get() { return reinterpret_cast<XSQLDA*>(mem.get()); }
  std::unique_ptr<char[]> mem;
};

// The tick written by hand against the C API: attach, start, prepare and
// execute the select, prepare the claim once; then per fetched task execute the
// claim with the task's id and fetch its row, prepare and execute the task's
// statement, prepare and execute the result update, one commit retaining for
// both; at the end close, commit and detach. Same texts, same parameter blocks,
// one connection per tick, as the worker. An empty `claim` leaves the claim out.
// `log`, when given, is called before each task with its id and statement.
// Returns the number of tasks run.
using TaskLog = std::function<void(ISC_LONG, const std::string&)>;
int FloorTick(const std::string& database, const std::string& dpb, const std::string& select,
              const std::string& claim, const std::string& table, const TaskLog* log = nullptr) {
  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  isc_attach_database(st, 0, database.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(st, "attach");
  isc_tr_handle tr = 0;
  isc_start_transaction(st, &tr, 1, &db, 0, nullptr);
  Check(st, "start");

  isc_stmt_handle sel = 0, task = 0, update = 0;
  isc_dsql_allocate_statement(st, &db, &sel);
  Check(st, "allocate");
  Sqlda out(2);
  isc_dsql_prepare(st, &tr, &sel, 0, select.c_str(), SQL_DIALECT_V6, out.get());
  Check(st, "prepare select");
  XSQLVAR& id_var = out.get()->sqlvar[0];
  XSQLVAR& text_var = out.get()->sqlvar[1];
  if ((id_var.sqltype & ~1) != SQL_LONG || (text_var.sqltype & ~1) != SQL_VARYING)
    throw std::runtime_error("floor: expects an INTEGER ID_TASKS and a VARCHAR TSK_STRING");
  ISC_LONG id = 0;
  std::vector<char> text(static_cast<std::size_t>(text_var.sqllen) + 2);
  short id_null = 0, text_null = 0;
  id_var.sqldata = reinterpret_cast<char*>(&id);
  id_var.sqlind = &id_null;
  text_var.sqldata = text.data();
  text_var.sqlind = &text_null;
  isc_dsql_execute(st, &tr, &sel, SQL_DIALECT_V6, nullptr);
  Check(st, "execute select");

  isc_dsql_allocate_statement(st, &db, &task);
  Check(st, "allocate");
  isc_dsql_allocate_statement(st, &db, &update);
  Check(st, "allocate");
  isc_stmt_handle claim_stmt = 0;
  Sqlda claim_in(1), claim_out(1);
  ISC_LONG claimed_id = 0;
  short claimed_null = 0;
  if (!claim.empty()) {
    isc_dsql_allocate_statement(st, &db, &claim_stmt);
    Check(st, "allocate");
    const std::string claim_sql = ScanParameterMarkers(claim).text;
    isc_dsql_prepare(st, &tr, &claim_stmt, 0, claim_sql.c_str(), SQL_DIALECT_V6, claim_out.get());
    Check(st, "prepare claim");
    XSQLVAR& in_var = claim_in.get()->sqlvar[0];
    claim_in.get()->sqld = 1;
    in_var.sqltype = SQL_LONG;
    in_var.sqllen = sizeof(ISC_LONG);
    in_var.sqldata = reinterpret_cast<char*>(&id);
    XSQLVAR& out_var = claim_out.get()->sqlvar[0];
    out_var.sqldata = reinterpret_cast<char*>(&claimed_id);
    out_var.sqlind = &claimed_null;
  }
  char ok[] = "OK";
  Sqlda in(1);
  in.get()->sqld = 1;
  in.get()->sqlvar[0].sqltype = SQL_TEXT;
  in.get()->sqlvar[0].sqllen = 2;
  in.get()->sqlvar[0].sqldata = ok;

  int ran = 0;
  std::string statement, update_sql;
  for (;;) {
    const ISC_STATUS fetched = isc_dsql_fetch(st, &sel, SQL_DIALECT_V6, out.get());
    if (fetched == 100) break;
    Check(st, "fetch");
    short length = 0;
    std::memcpy(&length, text.data(), sizeof length);
    statement.assign(text.data() + 2, static_cast<std::size_t>(length));
    if (!claim.empty()) {
      isc_dsql_execute(st, &tr, &claim_stmt, SQL_DIALECT_V6, claim_in.get());
      Check(st, "execute claim");
      if (isc_dsql_fetch(st, &claim_stmt, SQL_DIALECT_V6, claim_out.get()) != 0) {
        Check(st, "fetch claim");
        throw std::runtime_error("floor: the claim did not find a due task's row");
      }
      isc_dsql_free_statement(st, &claim_stmt, DSQL_close);
      Check(st, "close claim");
    }
    if (log != nullptr) (*log)(id, statement);
    isc_dsql_prepare(st, &tr, &task, 0, statement.c_str(), SQL_DIALECT_V6, nullptr);
    Check(st, "prepare task");
    isc_dsql_execute(st, &tr, &task, SQL_DIALECT_V6, nullptr);
    Check(st, "execute task");
    update_sql = "update " + table + " set TSK_LASTTIME=current_timestamp, TSK_LASTRESULT=? where ID_TASKS=" +
                 std::to_string(id);
    isc_dsql_prepare(st, &tr, &update, 0, update_sql.c_str(), SQL_DIALECT_V6, nullptr);
    Check(st, "prepare update");
    isc_dsql_execute(st, &tr, &update, SQL_DIALECT_V6, in.get());
    Check(st, "execute update");
    isc_commit_retaining(st, &tr);
    Check(st, "commit retaining");
    ++ran;
  }
  isc_dsql_free_statement(st, &sel, DSQL_drop);
  Check(st, "free");
  isc_dsql_free_statement(st, &task, DSQL_drop);
  Check(st, "free");
  isc_dsql_free_statement(st, &update, DSQL_drop);
  Check(st, "free");
  if (claim_stmt != 0) {
    isc_dsql_free_statement(st, &claim_stmt, DSQL_drop);
    Check(st, "free");
  }
  isc_commit_transaction(st, &tr);
  Check(st, "commit");
  isc_detach_database(st, &db);
  Check(st, "detach");
  return ran;
}

// The block the worker builds from its user name and password.
std::string Dpb(const std::string& user, const std::string& password) {
  return BuildDatabaseParamBlock({user, password});
}

// Switches the database's forced writes off, as `gfix -write async` does.
void SetAsyncWrites(const std::string& database, const std::string& password) {
  std::string dpb = Dpb("SYSDBA", password);
  dpb += static_cast<char>(isc_dpb_force_write);
  dpb += static_cast<char>(1);
  dpb += static_cast<char>(0);
  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  isc_attach_database(st, 0, database.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(st, "attach for asynchronous writes");
  isc_detach_database(st, &db);
  Check(st, "detach");
}

// ----------------------------------------------------------- the isql scripts

// Runs `sh script` with the credentials in isql's environment variables (not
// on its command line); returns wall time and the CPU time of the shell and
// every isql it started.
Cost RunScript(const std::string& script, const std::string& output, const std::string& password) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ISC_", 4) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("ISC_USER=SYSDBA");
  env_strings.push_back("ISC_PASSWORD=" + password);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string sh = "sh", path = script;
  char* argv[] = {sh.data(), path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start /bin/sh: " + std::string(std::strerror(rc)));
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) throw std::runtime_error("wait4 failed");
  Cost cost;
  cost.wall_ms = MsSince(start);
  cost.cpu_ms = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)) * 1e3 +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(script + " failed:\n" + test::ReadFile(output));
  return cost;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// ------------------------------------------------------------- the database

// A tasks table with a key on ID_TASKS, and N tasks, task i running
// "update ITEMS set V = V + 1 where ID = i".
class Workload {
 public:
  Workload(const FbServer& server, const std::string& scratch)
      : server_(server), db_(server, "compare_bench"), scratch_(scratch) {
    db_.CreateTasksTable();
    db_.Exec("ALTER TABLE TASKS ADD CONSTRAINT PK_TASKS PRIMARY KEY (ID_TASKS)");
    db_.Exec("CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER NOT NULL)");
    db_.Detach();
    SetAsyncWrites(db_.ConnectionString(), server_.password);
    forced_writes_ = db_.Scalar("SELECT MON$FORCED_WRITES FROM MON$DATABASE").value_or("?");
  }

  const std::string& ForcedWrites() const { return forced_writes_; }
  const std::string& Database() const { return db_.ConnectionString(); }

  static std::string Statement(int i) { return "update ITEMS set V = V + 1 where ID = " + std::to_string(i); }
  static std::string Record(int i) {
    return "update TASKS set TSK_LASTTIME=current_timestamp, TSK_LASTRESULT='OK' where ID_TASKS=" +
           std::to_string(i);
  }

  // Replaces the tasks with `n` enabled ones and writes the isql scripts for them.
  void SetTasks(int n) {
    n_ = n;
    db_.Exec("DELETE FROM TASKS");
    db_.Exec("DELETE FROM ITEMS");
    db_.Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(n) +
             ") DO BEGIN INSERT INTO ITEMS (ID, V) VALUES (:I, 0); "
             "INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) "
             "VALUES (:I, 'update ITEMS set V = V + 1 where ID = ' || :I, CURRENT_TIME, 1); I = I + 1; END END");
    std::string per_task = "set -e\n", all;
    for (int i = 1; i <= n; ++i) {
      const std::string sql = Statement(i) + ";\n" + Record(i) + ";\ncommit;\n";
      const std::string file = scratch_ + "/task" + std::to_string(i) + ".sql";
      WriteFile(file, sql);
      per_task += "isql-fb -q -b -i " + file + " " + Database() + "\n";
      all += sql;
    }
    WriteFile(scratch_ + "/all.sql", all);
    WriteFile(scratch_ + "/per_task.sh", per_task);
    WriteFile(scratch_ + "/one_script.sh", "isql-fb -q -b -i " + scratch_ + "/all.sql " + Database() + "\n");
    expected_sum_ = 0;
  }

  // Makes every task due again and clears its record, then reads both tables
  // whole so that the server collects the old record versions now rather than
  // inside the next timed run.
  void MakeDue() {
    db_.Exec("UPDATE TASKS SET TSK_LASTTIME = NULL, TSK_LASTRESULT = NULL, TSK_TIME = CURRENT_TIME");
    db_.Scalar("SELECT COUNT(*) FROM TASKS");
    db_.Scalar("SELECT COUNT(*) FROM ITEMS");
  }

  // Every way must have run every task once and recorded "OK"; a run that did
  // less measured something else.
  void CheckRan(const std::string& way) {
    expected_sum_ += n_;
    const long long sum = std::stoll(db_.Scalar("SELECT COALESCE(SUM(V), 0) FROM ITEMS").value_or("-1"));
    const int ok = std::stoi(
        db_.Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTRESULT = 'OK' AND TSK_LASTTIME IS NOT NULL")
            .value_or("-1"));
    if (sum != expected_sum_ || ok != n_)
      throw std::runtime_error(way + ": expected " + std::to_string(n_) + " tasks run and recorded, got " +
                               std::to_string(sum - (expected_sum_ - n_)) + " run and " + std::to_string(ok) +
                               " recorded (a run across midnight makes no task due)");
  }

  std::unique_ptr<TSectionModule> Worker(TFirebirdVexoScheduler& service) const {
    return MakeWorker(service, "Bench", db_.ConnectionString(), server_.password);
  }

  std::string Script(const char* name) const { return scratch_ + "/" + name; }

 private:
  FbServer server_;
  TestDb db_;
  std::string scratch_;
  std::string forced_writes_;
  int n_ = 0;
  long long expected_sum_ = 0;
};

// ---------------------------------------------------------------- the runs

Cost Timed(const std::function<void()>& run) {
  const double cpu = CpuMsNow();
  const auto start = Clock::now();
  run();
  return Cost{MsSince(start), CpuMsNow() - cpu};
}

struct Settings {
  std::vector<int> sizes;
  std::map<int, int> rounds;          // of the tick and the floor, per N
  std::map<int, int> script_rounds;   // of those, rounds that also run the isql scripts
  int breakdown_ticks;
};

std::string Range(const Summary& s, int decimals = 2) {
  return Fixed(s.min, decimals) + " / " + Fixed(s.p50, decimals) + " / " + Fixed(s.max, decimals);
}

// The samples of one way, and its ratios to the tick within each round.
struct Way {
  const char* name;
  std::function<Cost()> run;
  std::vector<double> wall, cpu, wall_vs_tick, cpu_vs_tick;
};

int Profile(int n, int rounds) {
  const FbServer server = FbServer::Main();
  ScratchDir dir("koravel-compare-profile");
  ScratchEnv env(dir.Path());
  TFirebirdVexoScheduler service;
  Workload load(server, dir.Path());
  load.SetTasks(n);
  auto worker = load.Worker(service);
  const std::string dpb = Dpb("SYSDBA", server.password);
  for (int round = 0; round < rounds; ++round) {
    load.MakeDue();
    worker->TimerTimer();
    load.CheckRan("tick");
    load.MakeDue();
    FloorTick(load.Database(), dpb, worker->DueTasksSelect(), worker->ClaimSelect(), "TASKS");
    load.CheckRan("floor");
  }
  return 0;
}

int Main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--profile") return Profile(std::stoi(argv[2]), std::stoi(argv[3]));
  const bool quick = QuickRun(argc, argv);
  const Settings set = quick ? Settings{{1, 100}, {{1, 3}, {100, 2}}, {{1, 1}, {100, 1}}, 1}
                             : Settings{{1, 100, 1000}, {{1, 61}, {100, 31}, {1000, 15}},
                                        {{1, 11}, {100, 5}, {1000, 3}}, 5};

  const FbServer server = FbServer::Main();
  ScratchDir dir("koravel-compare-bench");
  ScratchEnv env(dir.Path());
  TFirebirdVexoScheduler service;
  Workload load(server, dir.Path());
  const std::string dpb = Dpb("SYSDBA", server.password);

  std::printf("### The tick beside the floor and the isql scripts\n\n"
              "Server %s; database forced writes: %s (0 = asynchronous). Each task is a one-row update by\n"
              "primary key; `ID_TASKS` is the tasks table's primary key. Every run of every way is checked:\n"
              "all N tasks ran once and recorded \"OK\". A round runs the tick, the floor (which claims each\n"
              "task's row as the tick does), the floor that also writes the tick's log line per task and the\n"
              "floor without the claim, in an order that turns from round to round, each on\n"
              "freshly due tasks; the first rounds also run the two isql scripts. Ratios are taken within a\n"
              "round. Client CPU is the benchmark process's own CPU time for the tick and the floors, and the\n"
              "shell's and every isql's for the scripts; the server's CPU is not counted.\n\n",
              server.host.c_str(), load.ForcedWrites().c_str());

  Table times({"N", "way", "rounds", "wall ms min / median / max", "client CPU ms min / median / max"});
  Table ratios({"N", "wall tick / floor", "CPU tick / floor", "wall goal <= 1.05", "CPU goal <= 1.2",
                "CPU tick / (floor + log)", "wall, CPU: ratio of the minimums"});
  std::vector<std::string> verdicts, claim_costs;
  Table versus({"N", "wall per-task isql / tick", "CPU per-task isql / tick", "wall one isql script / tick",
                "CPU one isql script / tick"});

  for (int n : set.sizes) {
    load.SetTasks(n);
    auto worker = load.Worker(service);
    const std::string select = worker->DueTasksSelect();
    // The line the worker logs before each task.
    const TaskLog log = [&](ISC_LONG id, const std::string& statement) {
      service.WriteLog("Bench", "ID_TASKS=" + std::to_string(id) + " " + statement);
    };
    const std::string claim = worker->ClaimSelect();
    auto floor_run = [&](const std::string& with_claim, const TaskLog* with_log) {
      return Timed([&] {
        if (FloorTick(load.Database(), dpb, select, with_claim, "TASKS", with_log) != n)
          throw std::runtime_error("floor ran too few tasks");
      });
    };
    Way tick{"Koravel tick", [&] { return Timed([&] { worker->TimerTimer(); }); }, {}, {}, {}, {}};
    Way floor{"floor (C API)", [&] { return floor_run(claim, nullptr); }, {}, {}, {}, {}};
    Way floor_log{"floor + log line per task", [&] { return floor_run(claim, &log); }, {}, {}, {}, {}};
    Way floor_bare{"floor without the claim", [&] { return floor_run("", nullptr); }, {}, {}, {}, {}};
    Way each{"isql per task", [&] { return RunScript(load.Script("per_task.sh"), dir.File("isql.out"), server.password); },
             {}, {}, {}, {}};
    Way one{"one isql script",
            [&] { return RunScript(load.Script("one_script.sh"), dir.File("isql.out"), server.password); }, {}, {}, {}, {}};
    auto run = [&](Way& way) {
      load.MakeDue();
      const Cost cost = way.run();
      load.CheckRan(way.name);
      way.wall.push_back(cost.wall_ms);
      way.cpu.push_back(cost.cpu_ms);
    };
    // Warm-up: the client library's first use and the server's caches.
    run(tick);
    run(floor);
    run(floor_log);
    run(floor_bare);
    for (Way* w : {&tick, &floor, &floor_log, &floor_bare}) w->wall.clear(), w->cpu.clear();

    const int rounds = set.rounds.at(n), script_rounds = set.script_rounds.at(n);
    for (int r = 0; r < rounds; ++r) {
      std::vector<Way*> order = {&tick, &floor, &floor_log, &floor_bare};
      std::rotate(order.begin(), order.begin() + r % 4, order.end());
      if (r % 8 >= 4) std::swap(order[1], order[2]);
      if (r < script_rounds) order.insert(order.end(), {&each, &one});
      for (Way* w : order) run(*w);
      for (Way* w : order) {
        w->wall_vs_tick.push_back(w->wall.back() / tick.wall.back());
        w->cpu_vs_tick.push_back(w->cpu.back() / tick.cpu.back());
      }
    }
    const int decimals = n >= 100 ? 1 : 2;
    for (const Way* w : {&tick, &floor, &floor_log, &floor_bare, &each, &one}) {
      times.Add({Int(n), w->name, Int(static_cast<long long>(w->wall.size())), Range(Summarize(w->wall), decimals),
                 Range(Summarize(w->cpu), decimals)});
    }
    // The tick over a floor: the inverse of the floor's ratio to the tick.
    auto inverse = [](std::vector<double> v) {
      for (double& x : v) x = 1.0 / x;
      return Summarize(v);
    };
    const Summary wall = inverse(floor.wall_vs_tick), cpu = inverse(floor.cpu_vs_tick);
    const double min_wall = Summarize(tick.wall).min / Summarize(floor.wall).min;
    const double min_cpu = Summarize(tick.cpu).min / Summarize(floor.cpu).min;
    ratios.Add({Int(n), Range(wall, 3), Range(cpu, 3), wall.p50 <= 1.05 ? "met" : "missed",
                cpu.p50 <= 1.2 ? "met" : "missed", Range(inverse(floor_log.cpu_vs_tick), 3),
                Fixed(min_wall, 3) + ", " + Fixed(min_cpu, 3)});
    const double per_task = n;
    const double tick_us = Summarize(tick.cpu).p50 * 1000 / per_task;
    const double floor_us = Summarize(floor.cpu).p50 * 1000 / per_task;
    const double log_us = Summarize(floor_log.cpu).p50 * 1000 / per_task - floor_us;
    verdicts.push_back("- N = " + Int(n) + ": wall " + Fixed(wall.p50, 3) + " x the floor (goal 1.05: " +
                       (wall.p50 <= 1.05 ? "met" : "missed") + "), client CPU " + Fixed(cpu.p50, 3) +
                       " x (goal 1.2: " + (cpu.p50 <= 1.2 ? "met" : "missed") + ")." +
                       (n < 100 ? std::string(" The attachment makes most of both.")
                                : " Client CPU per task, medians: the tick " + Fixed(tick_us, 1) + " us, the floor " +
                                      Fixed(floor_us, 1) + " us; the log line alone adds " + Fixed(log_us, 1) +
                                      " us to the floor."));
    // The claim alone: the floor with it less the floor without it, within each round.
    std::vector<double> claim_wall, claim_cpu;
    for (std::size_t r = 0; r < floor.wall.size(); ++r) {
      claim_wall.push_back((floor.wall[r] - floor_bare.wall[r]) * 1000 / per_task);
      claim_cpu.push_back((floor.cpu[r] - floor_bare.cpu[r]) * 1000 / per_task);
    }
    const double claim_wall_us = Summarize(claim_wall).p50;
    const double bare_wall_us = Summarize(floor_bare.wall).p50 * 1000 / per_task;
    claim_costs.push_back("- N = " + Int(n) + ": the claim costs " + Fixed(claim_wall_us, 1) + " us of wall time and " +
                          Fixed(Summarize(claim_cpu).p50, 1) + " us of client CPU per task (medians; " +
                          Fixed(100.0 * claim_wall_us / bare_wall_us, 1) + " % of the floor without it).");
    versus.Add({Int(n), Fixed(Summarize(each.wall_vs_tick).p50, 1), Fixed(Summarize(each.cpu_vs_tick).p50, 1),
                Fixed(Summarize(one.wall_vs_tick).p50, 1), Fixed(Summarize(one.cpu_vs_tick).p50, 1)});
  }

  std::printf("Time of one run (ms):\n\n");
  times.Print();
  std::printf("The tick against the floor, ratios within a round (min / median / max; the goals apply to\n"
              "the median). \"floor + log\" is the floor that also writes the log line the tick writes per\n"
              "task. The last column divides the tick's fastest run by the floor's, the figure least touched\n"
              "by the rest of the machine:\n\n");
  ratios.Print();
  for (const std::string& line : verdicts) std::printf("%s\n", line.c_str());
  std::printf("\nWhat the claim of each task's row costs (one statement prepared once per tick, executed\n"
              "with the task's id and its row fetched): the floor against the floor without the claim, the\n"
              "difference per task within each round:\n\n");
  for (const std::string& line : claim_costs) std::printf("%s\n", line.c_str());
  std::printf("\nWhat the tick does beyond the floor, per task: its log line (Log.txt is opened, locked,\n"
              "written, unlocked and closed for every line, so that it can be moved or deleted between any\n"
              "two lines), and the component layer's bookkeeping with three local client calls per\n"
              "statement (its type, its parameters' description) that the floor, knowing its statements,\n"
              "does without. The profile below counts the layer's instructions.\n\n");
  std::printf("The isql scripts against the tick (medians of ratios within a round; above 1 the script is\n"
              "slower):\n\n");
  versus.Print();

  // Where the tick's wall time goes: time inside each client call, and the rest.
  const int n = 100;
  load.SetTasks(n);
  SetClientLibraryForTesting(&InstrumentedClient());
  auto timed_worker = load.Worker(service);
  SetClientLibraryForTesting(nullptr);
  load.MakeDue();
  timed_worker->TimerTimer();
  load.CheckRan("tick");
  ClientCalls() = {};
  double total_ms = 0;
  for (int i = 0; i < set.breakdown_ticks; ++i) {
    load.MakeDue();
    const auto start = Clock::now();
    timed_worker->TimerTimer();
    total_ms += MsSince(start);
    load.CheckRan("tick");
  }
  std::printf("Where the wall time of a tick of %d tasks goes (%d ticks; time inside each client-library call,\n"
              "then the rest: the worker's own code and its log lines):\n\n",
              n, set.breakdown_ticks);
  Table where({"client call", "calls per tick", "ms per tick", "share"});
  const ClientCallTotals& calls = ClientCalls();
  std::vector<std::size_t> order(ClientCallNames().size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return calls.ms[a] > calls.ms[b]; });
  double inside_ms = 0;
  for (std::size_t i : order) {
    if (calls.count[i] == 0) continue;
    inside_ms += calls.ms[i];
    where.Add({ClientCallNames()[i], Fixed(static_cast<double>(calls.count[i]) / set.breakdown_ticks, 0),
               Fixed(calls.ms[i] / set.breakdown_ticks, 2), Fixed(100.0 * calls.ms[i] / total_ms, 1) + " %"});
  }
  where.Add({"outside the client library", "", Fixed((total_ms - inside_ms) / set.breakdown_ticks, 2),
             Fixed(100.0 * (total_ms - inside_ms) / total_ms, 1) + " %"});
  where.Add({"whole tick", "", Fixed(total_ms / set.breakdown_ticks, 2), "100.0 %"});
  where.Print();

  const std::string log = test::ReadFile(dir.File("Log.txt"));
  if (log.find("[exception]") != std::string::npos)
    throw std::runtime_error("a tick logged a failure; see " + dir.File("Log.txt"));
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) {
  return koravel::bench::RunMain("compare_bench", koravel::bench::Main, argc, argv);
}
