// Measures the section worker's tick against a database on the private Firebird
// server that scripts/bench.sh starts: the idle tick (connect, select, commit,
// disconnect), the idle tick over 1000 scheduled tasks against 1000 daily ones,
// and over 1000 scheduled tasks in time zones against 1000 without a zone,
// ticks with 10, 100 and 1000 due tasks (time per task), resident
// and heap memory over many ticks, and the client-library calls a tick and a
// task make.
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/client_calls.h"
#include "bench/worker_util.h"
#include "database/IBClient.h"
#include "service/main.h"
#include "support/fbtest.h"
#include "platform/ReplaceFile.h"
#include "worker/MetricsFile.h"
#include "worker/Section.h"
#include "worker/SectionTestSeam.h"

namespace koravel::bench {
namespace {

using test::FbServer;
using test::TestDb;

// ------------------------------------------------------- client-library calls

using CallCounts = std::array<unsigned long long, kMaxClientCalls>;

// ------------------------------------------------------------ the database

// A tasks table whose every task inserts one row into RAN.
class TaskDb {
 public:
  // Without `primary_key` the table has no key, as an administrator's table may
  // have none; with it, the result update's "where ID_TASKS=" can use one.
  TaskDb(const FbServer& server, const std::string& tag, const std::string& string_type, bool primary_key)
      : server_(server), db_(server, tag) {
    // The caller's type text becomes the type of TSK_STRING, so that VARCHAR and BLOB tables can
    // be compared with otherwise equal columns.
    test::TasksTableColumns columns;
    columns.string_type = string_type;
    db_.CreateTasksTable(columns);
    if (primary_key) db_.Exec("ALTER TABLE TASKS ADD CONSTRAINT PK_TASKS PRIMARY KEY (ID_TASKS)");
    // RAN has no key on purpose of the count: a task run twice leaves two rows, and CheckRan sees
    // the surplus instead of an insert that fails.
    db_.Exec("CREATE TABLE RAN (ID INTEGER)");
  }

  // Replaces the tasks with `n` enabled ones timed now; `ran_today` marks them
  // as run, so that they are not due.
  void SetTasks(int n, bool ran_today) {
    // RAN is left as it is. A caller that goes on to CheckRan must empty it first, through
    // ClearRan or MakeDue.
    db_.Exec("DELETE FROM TASKS");
    if (n == 0) return;
    // One block fills the table on the server, so 1000 rows cost a single statement. IDs run from
    // 1 to n without gaps, and row 7 carries the text "insert into RAN (ID) values (7)".
    // TSK_LASTRESULT is not set and stays NULL, which is why CheckRan(0) holds on tasks that are
    // marked as run but did not run here.
    db_.Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(n) +
             ") DO BEGIN INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED, TSK_LASTTIME) "
             "VALUES (:I, 'insert into RAN (ID) values (' || :I || ')', CURRENT_TIME, 1, " +
             std::string(ran_today ? "CURRENT_TIMESTAMP" : "NULL") + "); I = I + 1; END END");
  }

  // Adds TSK_SCHEDULE and replaces the tasks with `n` enabled ones, none due:
  // daily ones run today, or (`scheduled`) ones with `n` different schedules
  // whose last run lies ahead of every occurrence until tomorrow.
  void SetIdleTasks(int n, bool scheduled) {
    // Adding a column that exists already is an error in Firebird, so the system table is asked
    // first and the method can be called again on the same database.
    if (db_.Scalar("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'TASKS' AND "
                   "RDB$FIELD_NAME = 'TSK_SCHEDULE'") == "0")
      db_.Exec("ALTER TABLE TASKS ADD TSK_SCHEDULE VARCHAR(100)");
    db_.Exec("DELETE FROM TASKS");
    // Minute, hour and weekday are derived from the row number with integer division: row 135
    // gives 135 mod 60 = 15, 135 / 60 = 2 and 135 mod 7 = 2, hence "15 2 * * 2". Minute and hour
    // together repeat after 1440 rows, so the 1000 rows used here all differ.
    const std::string schedule = scheduled ? "(MOD(:I, 60) || ' ' || MOD(:I / 60, 24) || ' * * ' || MOD(:I, 7))" : "NULL";
    db_.Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(n) +
             ") DO BEGIN INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED, TSK_LASTTIME, TSK_SCHEDULE) "
             "VALUES (:I, 'insert into RAN (ID) values (' || :I || ')', CURRENT_TIME, 1, " +
             std::string(scheduled ? "CURRENT_TIMESTAMP + 1" : "CURRENT_TIMESTAMP") + ", " + schedule +
             "); I = I + 1; END END");
  }

  // Adds TSK_ZONE and gives the rows zones (`zoned`: eight, row by row) or NULL.
  void SetZones(bool zoned) {
    // There is no test for the column here, unlike in SetIdleTasks, so this may be called once per
    // database; a second ALTER would fail.
    db_.Exec("ALTER TABLE TASKS ADD TSK_ZONE VARCHAR(64)");
    if (!zoned) return;
    // Remainders 0 to 6 are named and 7 falls to the default at the end: ID 8 gets
    // America/New_York, ID 15 gets Asia/Tokyo. Over 1000 rows each zone has 125, and neighbouring
    // rows differ in zone.
    db_.Exec("UPDATE TASKS SET TSK_ZONE = DECODE(MOD(ID_TASKS, 8), 0, 'America/New_York', 1, 'Europe/Berlin', 2, "
             "'Australia/Sydney', 3, 'Australia/Lord_Howe', 4, 'Asia/Kolkata', 5, 'America/Santiago', 6, 'UTC', "
             "'Asia/Tokyo')");
  }

  // Empties RAN, so that CheckRan counts from here.
  void ClearRan() { db_.Exec("DELETE FROM RAN"); }

  // Makes every task due again, as an administrator would: no last run, timed now.
  void MakeDue() {
    // TSK_LASTRESULT is cleared too, so that an "OK" left by the round before cannot satisfy
    // CheckRan.
    db_.Exec("UPDATE TASKS SET TSK_LASTTIME = NULL, TSK_LASTRESULT = NULL, TSK_TIME = CURRENT_TIME");
    db_.Exec("DELETE FROM RAN");
  }

  // A benchmark of failing tasks would measure the wrong road: every task must
  // have run once and recorded "OK".
  void CheckRan(int n) {
    // A query without a value yields -1, which no expected count equals, so it ends in the
    // exception below and is not taken for zero.
    const int ran = std::stoi(db_.Scalar("SELECT COUNT(*) FROM RAN").value_or("-1"));
    const int ok = std::stoi(
        db_.Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTRESULT = 'OK' AND TSK_LASTTIME IS NOT NULL")
            .value_or("-1"));
    // Both counts are needed: RAN shows that the statements took effect, TASKS that the results
    // were recorded. If 100 tasks ran twice, RAN would hold 200 rows while the recorded count
    // stayed at 100.
    if (ran != n || ok != n)
      throw std::runtime_error("expected " + std::to_string(n) + " tasks run and recorded, got " +
                               std::to_string(ran) + " run and " + std::to_string(ok) +
                               " recorded (a tick across midnight makes no task due)");
  }

  // Builds a worker on this database; the caller owns it. Several workers may share one TaskDb, as
  // the history and metrics comparisons do, and then they compete for the same due tasks: after
  // one has ticked, MakeDue must come before the next. An empty history table or metrics file name
  // stands for running without it.
  std::unique_ptr<TSectionModule> Worker(TFirebirdVexoScheduler& service, const std::string& section,
                                         const std::string& history_table = "", const std::string& metrics_file = "") {
    return MakeWorker(service, section, db_.ConnectionString(), server_.password, history_table, metrics_file);
  }

  // The history table as the documentation gives it, with its index.
  void CreateHistory() {
    // To be called once per database, and before the first tick of a worker that was given the
    // history table's name.
    db_.CreateHistoryTable();
    db_.Exec("CREATE INDEX TASKS_HISTORY_TASK ON TASKS_HISTORY (ID_TASKS, HST_START)");
  }

  // Rows pile up over the rounds, so callers compare the count before and after a tick. A missing
  // value gives -1.
  int64_t HistoryRows() { return std::stoll(db_.Scalar("SELECT COUNT(*) FROM TASKS_HISTORY").value_or("-1")); }

  // The worker, built on the counting table of client calls.
  std::unique_ptr<TSectionModule> CountedWorker(TFirebirdVexoScheduler& service, const std::string& section) {
    // The counting table is set for the whole process, but just while the worker is built. Workers
    // made before or after it use the normal client library, so their timings carry no counting.
    SetClientLibraryForTesting(&InstrumentedClient());
    auto w = Worker(service, section);
    SetClientLibraryForTesting(nullptr);
    return w;
  }

 private:
  // Kept because Worker needs the server's password long after construction.
  FbServer server_;
  TestDb db_;
};

// Runs one tick by calling the timer handler directly on this thread, so no timer interval enters
// the time. Returns milliseconds. Resetting and checking the tables belongs outside this call.
double TimedTick(TSectionModule& worker) {
  const auto start = Clock::now();
  worker.TimerTimer();
  return MsSince(start);
}

// Whether these ticks are idle depends on the table, which the caller must have prepared with no
// task due. Callers also use it as a warm-up and drop the result.
std::vector<double> IdleTicks(TSectionModule& worker, int count) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) samples.push_back(TimedTick(worker));
  return samples;
}

// The sizes of one run. Main fills it by position, so the order of the fields must match the two
// initializer lists there.
struct Settings {
  // Also the number of samples for the bare connects and for the column-type lookups.
  int idle_ticks;
  std::array<int, 3> rounds;  // for 10, 100 and 1000 tasks
  int blob_rounds;
  int leak_ticks;
  // Should divide leak_ticks, so that the last row of the memory table shows the final tick: 2000
  // / 250 gives 8 rows after the starting one.
  int leak_sample_every;
  // Each round runs 100 tasks, so 20 rounds spread the heap growth over 2000 tasks.
  int task_leak_rounds;
};

// Runs the measurements in sequence and prints a table for each. `db` and `worker` are shared by
// several sections, so a section sets up its own tasks before it measures and must not rely on
// what the one before left behind. A failed check throws; a failure found in the log at the end
// returns 1.
int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  const Settings set = quick ? Settings{20, {3, 1, 1}, 1, 200, 50, 3}
                             : Settings{200, {20, 5, 2}, 5, 2000, 250, 20};

  const FbServer server = FbServer::Main();
  // The directory comes first because the environment, the metrics files and the log all lie in
  // it; being declared first, it is also destroyed after the service and the workers.
  ScratchDir dir("koravel-tick-bench");
  ScratchEnv env(dir.Path());
  TFirebirdVexoScheduler service;

  std::printf("### Section worker tick against %s (%s run)\n\n", server.host.c_str(), quick ? "quick" : "full");

  TaskDb db(server, "tick_bench", "VARCHAR(1000)", false);
  auto worker = db.Worker(service, "Bench");

  // ---- (a) idle ticks
  db.SetTasks(0, false);
  // Timed apart from the samples, as it bears the start-up of the client library, which later
  // ticks of the process do not pay again.
  const double first_tick = TimedTick(*worker);
  IdleTicks(*worker, 5);
  const Summary idle_empty = Summarize(IdleTicks(*worker, set.idle_ticks));
  // The table has changed, so a few ticks are thrown away again before the samples count.
  db.SetTasks(1000, true);
  IdleTicks(*worker, 5);
  const Summary idle_full = Summarize(IdleTicks(*worker, set.idle_ticks));

  std::printf("Idle tick: connect, select no due task, commit, disconnect (ms)\n\n");
  Table idle({"tasks table", "ticks", "mean", "p50", "p95", "min", "max"});
  auto idle_row = [&](const std::string& name, const Summary& s) {
    idle.Add({name, Int(static_cast<long long>(s.count)), Fixed(s.mean), Fixed(s.p50), Fixed(s.p95),
              Fixed(s.min), Fixed(s.max)});
  };
  // What the connection alone costs, for comparison with the whole idle tick.
  std::vector<double> connects;
  for (int i = 0; i < set.idle_ticks; ++i) {
    const auto start = Clock::now();
    // Uses the worker's own database object, which a tick leaves disconnected, so the attach has
    // the same settings as a real one.
    SectionTestSeam::Database(*worker).Open();
    SectionTestSeam::Database(*worker).Close();
    connects.push_back(MsSince(start));
  }
  // The column types every tick reads before its select, alone, in one transaction.
  std::vector<double> lookups;
  // The connection and the transaction are opened outside the timing, so a sample holds the lookup
  // and nothing of the attach measured above.
  SectionTestSeam::Database(*worker).Open();
  SectionTestSeam::Transaction(*worker).StartTransaction();
  for (int i = 0; i < set.idle_ticks; ++i) {
    const auto start = Clock::now();
    ReadTasksColumnTypes(SectionTestSeam::Query(*worker), worker->Settings().table);
    lookups.push_back(MsSince(start));
  }
  // Puts the worker back into the disconnected state from which its next tick starts.
  SectionTestSeam::Transaction(*worker).Commit();
  SectionTestSeam::Database(*worker).Close();
  idle_row("empty", idle_empty);
  idle_row("1000 tasks already run today", idle_full);
  idle_row("(attach and detach only)", Summarize(connects));
  idle_row("(the tick's column-type lookup only)", Summarize(lookups));
  idle.Print();
  std::printf("first tick of the process (client library start-up): %.2f ms\n\n", first_tick);

  // ---- (a2) idle ticks over scheduled rows: one select of them, their schedules parsed once
  {
    // Three databases that differ in one step each: daily against column shows the price of having
    // TSK_SCHEDULE at all, column against scheduled the price of judging schedules.
    TaskDb daily_db(server, "tick_bench_daily", "VARCHAR(1000)", true);
    TaskDb column_db(server, "tick_bench_column", "VARCHAR(1000)", true);
    TaskDb scheduled_db(server, "tick_bench_scheduled", "VARCHAR(1000)", true);
    daily_db.SetTasks(1000, true);
    column_db.SetIdleTasks(1000, false);
    scheduled_db.SetIdleTasks(1000, true);
    auto daily = daily_db.Worker(service, "Daily");
    auto column = column_db.Worker(service, "Column");
    auto scheduled = scheduled_db.Worker(service, "Scheduled");
    // Must come before the warm-up, since later ticks find the schedules already parsed. The
    // client library was started by earlier ticks, so its start-up is not in this figure.
    const double first_scheduled = TimedTick(*scheduled);
    std::vector<double> daily_ticks, column_ticks, scheduled_ticks;
    for (int i = 0; i < 5; ++i) {
      TimedTick(*daily);
      TimedTick(*column);
      TimedTick(*scheduled);
    }
    // Alternating, so that a drift of the machine weighs on all three alike.
    for (int i = 0; i < set.idle_ticks; ++i) {
      daily_ticks.push_back(TimedTick(*daily));
      column_ticks.push_back(TimedTick(*column));
      scheduled_ticks.push_back(TimedTick(*scheduled));
    }
    // Had a task run, the ticks would not have been idle and the means would be worthless; the
    // exception stops the run before they are printed.
    daily_db.CheckRan(0);
    column_db.CheckRan(0);
    scheduled_db.CheckRan(0);
    const Summary d = Summarize(daily_ticks), c = Summarize(column_ticks), sc = Summarize(scheduled_ticks);
    std::printf("Idle tick over 1000 tasks none of which is due, ticks alternating (ms); the tasks table has a key\n\n");
    Table t({"tasks table", "ticks", "mean", "p50", "p95", "min", "max"});
    auto row = [&](const std::string& name, const Summary& x) {
      t.Add({name, Int(static_cast<long long>(x.count)), Fixed(x.mean), Fixed(x.p50), Fixed(x.p95), Fixed(x.min),
             Fixed(x.max)});
    };
    row("1000 daily, no TSK_SCHEDULE column", d);
    row("1000 daily, TSK_SCHEDULE NULL", c);
    row("1000 scheduled, 1000 different schedules", sc);
    t.Print();
    std::printf("scheduled / daily without the column: %.2fx (mean), %.2fx (p50); first tick over the scheduled "
                "rows, parsing 1000 schedules: %.2f ms\n\n",
                sc.mean / d.mean, sc.p50 / d.p50, first_scheduled);
  }

  // ---- (a3) idle ticks over scheduled rows in time zones: the server's zone read, each row judged in its zone
  {
    TaskDb plain_db(server, "tick_bench_unzoned", "VARCHAR(1000)", true);
    TaskDb null_db(server, "tick_bench_zone_null", "VARCHAR(1000)", true);
    TaskDb zoned_db(server, "tick_bench_zoned", "VARCHAR(1000)", true);
    // All three tables hold the same schedules. The two calls below then add the zone column, with
    // NULL or with zones, and the first table stays without it.
    for (TaskDb* db : {&plain_db, &null_db, &zoned_db}) db->SetIdleTasks(1000, true);
    null_db.SetZones(false);
    zoned_db.SetZones(true);
    // The position in this array is the index into `ticks`: 0 without the column, 1 with NULL, 2
    // with zones. The summaries below rely on that order.
    std::unique_ptr<TSectionModule> workers[] = {plain_db.Worker(service, "Unzoned"), null_db.Worker(service, "ZoneNull"),
                                                 zoned_db.Worker(service, "Zoned")};
    std::vector<double> ticks[3];
    // The first of these ticks parses the 1000 schedules, which therefore stays out of the
    // samples.
    for (int i = 0; i < 5; ++i) {
      for (auto& w : workers) TimedTick(*w);
    }
    for (int i = 0; i < set.idle_ticks; ++i) {
      for (int k = 0; k < 3; ++k) ticks[k].push_back(TimedTick(*workers[k]));
    }
    for (TaskDb* db : {&plain_db, &null_db, &zoned_db}) db->CheckRan(0);
    const Summary p = Summarize(ticks[0]), n = Summarize(ticks[1]), z = Summarize(ticks[2]);
    std::printf("Idle tick over 1000 scheduled tasks none of which is due, ticks alternating (ms)\n\n");
    Table t({"tasks table", "ticks", "mean", "p50", "p95", "min", "max"});
    auto row = [&](const std::string& name, const Summary& x) {
      t.Add({name, Int(static_cast<long long>(x.count)), Fixed(x.mean), Fixed(x.p50), Fixed(x.p95), Fixed(x.min),
             Fixed(x.max)});
    };
    row("no TSK_ZONE column", p);
    row("TSK_ZONE NULL", n);
    row("TSK_ZONE in 8 zones", z);
    t.Print();
    std::printf("zoned / without the column: %.2fx (mean), %.2fx (p50); NULL / without: %.2fx (mean), %.2fx (p50)\n\n",
                z.mean / p.mean, z.p50 / p.p50, n.mean / p.mean, n.p50 / p.p50);
  }

  // ---- (b) ticks with due tasks
  std::printf("Ticks with due tasks, each task one small insert (ms); table: whether ID_TASKS is a\n"
              "primary key, and the type of TSK_STRING\n\n");
  Table tasks({"tasks", "table", "rounds", "tick mean", "tick min", "per task", "per task over idle"});
  // Measures one row of the table: fills the tasks once, then for each round makes them due, times
  // a single tick and checks its effect. MakeDue and CheckRan stand outside the timed call, so
  // their statements do not count.
  auto task_rounds = [&](TaskDb& taskdb, TSectionModule& w, int n, int rounds, const std::string& type) {
    taskdb.SetTasks(n, false);
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
      taskdb.MakeDue();
      samples.push_back(TimedTick(w));
      taskdb.CheckRan(n);
    }
    const Summary s = Summarize(samples);
    // With a mean of 52 ms for 100 tasks and an idle tick of 2 ms, this prints 0.520 per task and
    // 0.500 over idle. The idle tick is that of the empty table without a key, for the key and
    // BLOB rows too.
    tasks.Add({Int(n), type, Int(rounds), Fixed(s.mean, 1), Fixed(s.min, 1), Fixed(s.mean / n, 3),
               Fixed((s.mean - idle_empty.mean) / n, 3)});
  };
  const std::array<int, 3> sizes = {10, 100, 1000};
  // sizes[i] belongs with set.rounds[i]; the bigger the tick, the fewer the rounds. The calls
  // further down pick rounds[1] for 100 tasks and rounds[2] for 1000 by hand.
  for (std::size_t i = 0; i < sizes.size(); ++i) task_rounds(db, *worker, sizes[i], set.rounds[i], "no key, VARCHAR");
  TaskDb key_db(server, "tick_bench_key", "VARCHAR(1000)", true);
  auto key_worker = key_db.Worker(service, "BenchKey");
  task_rounds(key_db, *key_worker, 100, set.rounds[1], "key, VARCHAR");
  task_rounds(key_db, *key_worker, 1000, set.rounds[2], "key, VARCHAR");
  TaskDb blob_db(server, "tick_bench_blob", "BLOB SUB_TYPE TEXT", false);
  // The 100 tasks this leaves in blob_db are used again for the call counts in (d).
  auto blob_worker = blob_db.Worker(service, "BenchBlob");
  task_rounds(blob_db, *blob_worker, 100, set.blob_rounds, "no key, BLOB");
  tasks.Print();
  std::printf("\n");

  // ---- (b2) the same tick with a history table: one more insert per task
  std::printf("Ticks of 100 due tasks without and with HistoryTable (key, VARCHAR), rounds alternating (ms)\n\n");
  key_db.CreateHistory();
  auto history_worker = key_db.Worker(service, "BenchHistory", "TASKS_HISTORY");
  // key_db still holds 1000 tasks from the rounds above.
  key_db.SetTasks(100, false);
  std::vector<double> without_history, with_history;
  const int history_rounds = quick ? 3 : 20;
  for (int r = 0; r < history_rounds; ++r) {
    // Both workers read the same table, and a tick marks its tasks as run. Without a second
    // MakeDue before the other worker's tick, that tick would find nothing to do.
    key_db.MakeDue();
    without_history.push_back(TimedTick(*key_worker));
    key_db.CheckRan(100);
    // Rows of former rounds remain, so the difference is tested: from 0 to 100 in the first round,
    // from 100 to 200 in the second.
    const int64_t rows_before = key_db.HistoryRows();
    key_db.MakeDue();
    with_history.push_back(TimedTick(*history_worker));
    key_db.CheckRan(100);
    if (key_db.HistoryRows() != rows_before + 100) throw std::runtime_error("expected 100 history rows per tick");
  }
  const Summary no_history = Summarize(without_history);
  const Summary history = Summarize(with_history);
  Table history_table({"HistoryTable", "rounds", "tick mean", "tick min", "per task"});
  history_table.Add({"none", Int(history_rounds), Fixed(no_history.mean, 1), Fixed(no_history.min, 1),
                     Fixed(no_history.mean / 100, 3)});
  history_table.Add({"TASKS_HISTORY", Int(history_rounds), Fixed(history.mean, 1), Fixed(history.min, 1),
                     Fixed(history.mean / 100, 3)});
  history_table.Print();
  std::printf("\nwith history / without: %.2fx (mean), %.2fx (min)\n\n", history.mean / no_history.mean,
              history.min / no_history.min);

  // ---- (b3) the same tick with a metrics file, and the file's write alone
  std::printf("Ticks of 100 due tasks without and with MetricsFile (key, VARCHAR), rounds alternating (ms)\n\n");
  auto metrics_worker = key_db.Worker(service, "BenchMetrics", "", dir.File("koravel.prom"));
  key_db.SetTasks(100, false);
  std::vector<double> without_metrics, with_metrics;
  const int metrics_rounds = quick ? 3 : 20;
  for (int r = 0; r < metrics_rounds; ++r) {
    key_db.MakeDue();
    without_metrics.push_back(TimedTick(*key_worker));
    key_db.CheckRan(100);
    key_db.MakeDue();
    with_metrics.push_back(TimedTick(*metrics_worker));
    key_db.CheckRan(100);
  }
  // The counter must have reached the number of rounds, 3 in a quick run. It is looked up for the
  // last task, 100, under the section of the worker that has the file; the other worker's runs of
  // the same tasks do not enter it.
  const std::string metrics_text = test::ReadFile(dir.File("koravel.prom"));
  if (metrics_text.find("koravel_task_runs_total{section=\"BenchMetrics\",task=\"100\",outcome=\"ok\"} " +
                        std::to_string(metrics_rounds)) == std::string::npos) {
    throw std::runtime_error("the metrics file does not count the ticks' runs");
  }
  const Summary no_metrics = Summarize(without_metrics);
  const Summary metrics = Summarize(with_metrics);
  Table metrics_table({"MetricsFile", "rounds", "tick mean", "tick min", "per task"});
  metrics_table.Add({"none", Int(metrics_rounds), Fixed(no_metrics.mean, 1), Fixed(no_metrics.min, 1),
                     Fixed(no_metrics.mean / 100, 3)});
  metrics_table.Add({"koravel.prom", Int(metrics_rounds), Fixed(metrics.mean, 1), Fixed(metrics.min, 1),
                     Fixed(metrics.mean / 100, 3)});
  metrics_table.Print();
  // The write alone, without the server's noise: the text of 100 tasks built
  // and the file replaced through its temporary, as each tick does.
  MetricsBySection sections;
  // Invented entries of the same number as in the ticks above; the first value differs from task
  // to task.
  for (int32_t id = 1; id <= 100; ++id) sections["BenchMetrics"].tasks[id] = {int64_t{1767225600123} + id, true, 7, 1, 0};
  sections["BenchMetrics"].ticked = true;
  const int writes = quick ? 200 : 5000;
  std::vector<double> text_ms, write_ms;
  for (int i = 0; i < writes; ++i) {
    const auto start = Clock::now();
    const std::string text = MetricsText(sections);
    // Both samples start from the same moment: this one holds the building of the text, the one
    // below the text and the replacement together. The difference of the two is the cost of the
    // file alone.
    text_ms.push_back(MsSince(start));
    ReplaceFileWhole(dir.File("alone.prom"), text);
    write_ms.push_back(MsSince(start));
  }
  const Summary text_cost = Summarize(text_ms);
  const Summary write_cost = Summarize(write_ms);
  std::printf("\nwith metrics / without: %.2fx (mean), %.2fx (min); the write alone, 100 tasks (%zu bytes), %d "
              "times: text %.1f us, text and replace %.1f us (p50), %.1f us (p95)\n\n",
              metrics.mean / no_metrics.mean, metrics.min / no_metrics.min, metrics_text.size(), writes,
              text_cost.p50 * 1000, write_cost.p50 * 1000, write_cost.p95 * 1000);

  // ---- (b4) the idle tick over 1000 tasks without and with MetricsFile: with
  // it, each tick reads every row for the file (and for OnFailure)
  {
    db.SetTasks(1000, true);
    // RAN still holds the rows of the task rounds in (b), which SetTasks does not remove; without
    // this, CheckRan(0) below would throw.
    db.ClearRan();
    auto plain = db.Worker(service, "IdlePlain");
    auto watched = db.Worker(service, "IdleMetrics", "", dir.File("idle.prom"));
    for (int i = 0; i < 5; ++i) {
      TimedTick(*plain);
      TimedTick(*watched);
    }
    std::vector<double> plain_ticks, watched_ticks;
    for (int i = 0; i < set.idle_ticks; ++i) {
      plain_ticks.push_back(TimedTick(*plain));
      watched_ticks.push_back(TimedTick(*watched));
    }
    db.CheckRan(0);
    // No task was due, so a line for the last row, 1000, can appear only because the tick read the
    // rows for the file.
    if (test::ReadFile(dir.File("idle.prom")).find("koravel_task_enabled{section=\"IdleMetrics\",task=\"1000\"} 1") ==
        std::string::npos) {
      throw std::runtime_error("the metrics file does not show the rows read");
    }
    const Summary p = Summarize(plain_ticks), w = Summarize(watched_ticks);
    std::printf("Idle tick over 1000 tasks run today, without and with MetricsFile (the rows read), ticks "
                "alternating (ms)\n\n");
    Table t({"MetricsFile", "ticks", "mean", "p50", "p95", "min", "max"});
    t.Add({"none", Int(static_cast<long long>(p.count)), Fixed(p.mean), Fixed(p.p50), Fixed(p.p95), Fixed(p.min),
           Fixed(p.max)});
    t.Add({"idle.prom", Int(static_cast<long long>(w.count)), Fixed(w.mean), Fixed(w.p50), Fixed(w.p95),
           Fixed(w.min), Fixed(w.max)});
    t.Print();
    // The first 1000 turns milliseconds into microseconds, the second divides by the number of
    // rows. A difference of 0.8 ms per tick is thus 0.8 us per row.
    std::printf("\nwith / without: %.2fx (p50), %.1f us more per task row (p50)\n\n", w.p50 / p.p50,
                (w.p50 - p.p50) * 1000 / 1000);
  }

  // ---- (c) memory over many ticks
  std::printf("Memory over %d idle ticks of one worker (after 100 warm-up ticks)\n\n", set.leak_ticks);
  db.SetTasks(0, false);
  // Lets caches and buffers that grow in the first ticks reach their size before the starting
  // values are taken, so that they do not look like a leak.
  IdleTicks(*worker, 100);
  Table memory({"ticks", "RSS KiB", "heap in use KiB", "peak RSS KiB"});
  const long rss_start = CurrentRssKiB();
  const long long heap_start = HeapInUseBytes();
  auto memory_row = [&](int ticks) {
    memory.Add({Int(ticks), Int(CurrentRssKiB()), Fixed(static_cast<double>(HeapInUseBytes()) / 1024.0, 1),
                Int(PeakRssKiB())});
  };
  memory_row(0);
  const auto leak_start = Clock::now();
  // Counts from 1, as the row for 0 is already there: a quick run adds rows at 50, 100, 150 and
  // 200.
  for (int t = 1; t <= set.leak_ticks; ++t) {
    worker->TimerTimer();
    if (t % set.leak_sample_every == 0) memory_row(t);
  }
  const double leak_ms = MsSince(leak_start);
  memory.Print();
  // The differences are signed and may be negative when memory was given back. The time includes
  // the taking of the samples between the ticks.
  std::printf("growth: RSS %+ld KiB, heap %+lld bytes (%+.1f bytes per tick); %.1f s, %.2f ms per tick\n\n",
              CurrentRssKiB() - rss_start, HeapInUseBytes() - heap_start,
              static_cast<double>(HeapInUseBytes() - heap_start) / set.leak_ticks, leak_ms / 1000.0,
              leak_ms / set.leak_ticks);

  db.SetTasks(100, false);
  db.MakeDue();
  // One tick with tasks goes uncounted, since the idle ticks before it never used the code that
  // runs and records a task.
  worker->TimerTimer();
  const long long task_heap_start = HeapInUseBytes();
  const long task_rss_start = CurrentRssKiB();
  for (int r = 0; r < set.task_leak_rounds; ++r) {
    // MakeDue and CheckRan run in this process as well, so memory they kept would show in the
    // growth below.
    db.MakeDue();
    worker->TimerTimer();
    db.CheckRan(100);
  }
  std::printf("Memory over %d ticks of 100 tasks each (after one warm-up tick): RSS %+ld KiB, heap %+lld bytes "
              "(%+.1f bytes per task)\n\n",
              set.task_leak_rounds, CurrentRssKiB() - task_rss_start, HeapInUseBytes() - task_heap_start,
              static_cast<double>(HeapInUseBytes() - task_heap_start) / (100.0 * set.task_leak_rounds));

  // ---- (d) client-library calls
  auto counted_tick = [](TSectionModule& w) {
    // The counters are running totals that are not reset, so a copy is taken and subtracted. The
    // worker must come from CountedWorker; for others the difference would be zero.
    const CallCounts before = ClientCalls().count;
    w.TimerTimer();
    CallCounts delta{};
    for (std::size_t i = 0; i < kMaxClientCalls; ++i) delta[i] = ClientCalls().count[i] - before[i];
    return delta;
  };
  db.SetTasks(0, false);
  auto counted = db.CountedWorker(service, "Counted");
  const CallCounts idle_calls = counted_tick(*counted);
  db.SetTasks(100, false);
  // Also empties RAN, so that the check after the tick sees the rows of that tick alone.
  db.MakeDue();
  const CallCounts task_calls = counted_tick(*counted);
  db.CheckRan(100);
  auto counted_blob = blob_db.CountedWorker(service, "CountedBlob");
  blob_db.MakeDue();
  const CallCounts blob_calls = counted_tick(*counted_blob);
  blob_db.CheckRan(100);

  std::printf("Client-library calls: per idle tick, and per task (a tick of 100 tasks less an idle tick, / 100)\n\n");
  Table calls({"call", "idle tick", "per task, VARCHAR", "per task, BLOB"});
  unsigned long long idle_total = 0;
  double task_total = 0, blob_total = 0;
  for (std::size_t i = 0; i < ClientCallNames().size(); ++i) {
    // If a call is made 5 times in an idle tick and 305 times in a tick of 100 tasks, this gives
    // 3.00 per task. The conversion comes before the subtraction because the counts are unsigned,
    // and a call made less often than in the idle tick would wrap round to a huge number.
    const double per_task = (static_cast<double>(task_calls[i]) - static_cast<double>(idle_calls[i])) / 100.0;
    // Uses the idle tick of the VARCHAR table as its base too, as no idle tick is counted on the
    // BLOB table.
    const double per_blob = (static_cast<double>(blob_calls[i]) - static_cast<double>(idle_calls[i])) / 100.0;
    idle_total += idle_calls[i];
    task_total += per_task;
    blob_total += per_blob;
    // Leaves out calls that neither kind of tick made; as they are zero, the totals lose nothing.
    if (idle_calls[i] == 0 && per_task == 0 && per_blob == 0) continue;
    calls.Add({ClientCallNames()[i], Int(static_cast<long long>(idle_calls[i])), Fixed(per_task), Fixed(per_blob)});
  }
  calls.Add({"all calls", Int(static_cast<long long>(idle_total)), Fixed(task_total), Fixed(blob_total)});
  calls.Print();

  // A tick that failed inside its loop logs the failure and goes on; such a run
  // measured something else.
  const std::string log = test::ReadFile(dir.File("Log.txt"));
  // Idle ticks in particular need this: one that failed early leaves no task run, which is just
  // what CheckRan(0) expects. The log covers the workers of the whole run.
  if (log.find("[exception]") != std::string::npos) {
    // Shows up to 600 characters around the first failure, beginning 200 before it, or at the
    // start of the log if it lies nearer: position 1000 starts at 800, position 50 at 0.
    std::fprintf(stderr, "tick_bench: a tick logged a failure; see the log:\n%s\n",
                 log.substr(log.find("[exception]") > 200 ? log.find("[exception]") - 200 : 0, 600).c_str());
    // The tables are already printed by now, so the exit status tells a caller not to use them.
    return 1;
  }
  std::printf("\npeak RSS %ld KiB\n", PeakRssKiB());
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) {
  return koravel::bench::RunMain("tick_bench", koravel::bench::Main, argc, argv);
}
