// WakeAtDue: (a) how late tasks set seconds ahead start with WakeAtDue=1 and a
// quarter-hour Interval, a section worker ticking on a thread of its own against
// the private server's real clock, each task's lateness measured by the server
// (the time its statement ran less its due time) and every connect counted by
// an ON CONNECT trigger; (b) connects per idle day with a handful of daily tasks,
// with and without it, from the tick's own decisions (the due rule's next due
// time and the one-shot's plan) over simulated days; (c) the idle tick with and
// without it, since with it each tick also reads the task listing.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "service/main.h"
#include "support/fbtest.h"
#include "worker/DueRule.h"
#include "worker/Section.h"
#include "worker/WakeAtDue.h"

namespace koravel::bench {
namespace {

using namespace std::chrono_literals;
using test::FbServer;

std::unique_ptr<TSectionModule> Worker(TFirebirdVexoScheduler& service, const test::TestDb& db,
                                       const FbServer& server, bool wake, int32_t interval, bool own_thread) {
  auto w = std::make_unique<TSectionModule>(service);
  SectionSettings s;
  // Not `s.name = "S"`: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
  s.name = std::string("S");
  s.database = db.ConnectionString();
  s.password = server.password;
  s.interval = interval;
  s.wake_at_due = wake;
  s.own_thread = own_thread;
  w->Configure(s);
  return w;
}

// ------------------------------------------------------------------ (a)

void Lateness(const FbServer& server, int samples) {
  constexpr int kSpacingMs = 2500;
  constexpr int kFirstMs = 4000;
  test::TestDb db(server, "wake_bench");
  db.CreateTasksTable();
  db.Exec("CREATE TABLE DUE (ID INTEGER, DUE_AT TIMESTAMP)");
  db.Exec("CREATE TABLE RAN (ID INTEGER, RAN_AT TIMESTAMP)");
  db.Exec("CREATE TABLE CONNECTS (ATT BIGINT)");
  db.Exec("CREATE TRIGGER T_CONNECT ON CONNECT AS BEGIN INSERT INTO CONNECTS VALUES (CURRENT_CONNECTION); END");
  const std::string own = *db.Scalar("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  // The samples must not cross midnight on the server's clock: their times are times of day.
  const int span_s = (kFirstMs + samples * kSpacingMs) / 1000 + 120;
  for (;;) {
    const int64_t left = std::stoll(*db.Scalar(
        "SELECT DATEDIFF(SECOND FROM CURRENT_TIMESTAMP TO CAST(CURRENT_DATE + 1 AS TIMESTAMP)) FROM RDB$DATABASE"));
    if (left > span_s) break;
    std::fprintf(stderr, "wake_bench: waiting %lld s for midnight to pass\n", static_cast<long long>(left + 5));
    std::this_thread::sleep_for(std::chrono::seconds(left + 5));
  }
  // Due moments spaced a few seconds apart, each at a random millisecond, so
  // that the ticks' phase does not favour them.
  std::mt19937 random(20270101);
  std::uniform_int_distribution<int> jitter(0, 999);
  for (int i = 1; i <= samples; ++i) {
    const int at_ms = kFirstMs + (i - 1) * kSpacingMs + jitter(random);
    db.Exec("INSERT INTO DUE VALUES (" + std::to_string(i) + ", DATEADD(" + std::to_string(at_ms) +
            " MILLISECOND TO CURRENT_TIMESTAMP))");
    db.Exec("INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) SELECT ID, " +
            test::SqlLiteral("insert into RAN values (" + std::to_string(i) + ", current_timestamp)") +
            ", CAST(DUE_AT AS TIME), 1 FROM DUE WHERE ID = " + std::to_string(i));
  }
  TFirebirdVexoScheduler service;
  const auto started = Clock::now();
  auto worker = Worker(service, db, server, true, 900000, true);
  const auto limit = std::chrono::milliseconds(kFirstMs + samples * kSpacingMs) + 30s;
  while (std::stoi(*db.Scalar("SELECT COUNT(*) FROM RAN")) < samples) {
    if (Clock::now() - started > limit) throw std::runtime_error("not every task ran within the limit");
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(2s);
  worker.reset();
  const double run_s = MsSince(started) / 1000.0;
  std::vector<double> late;
  int runs = 0;
  for (const test::Row& r :
       db.Query("SELECT DATEDIFF(MILLISECOND FROM D.DUE_AT TO R.RAN_AT) FROM RAN R JOIN DUE D ON D.ID = R.ID")) {
    late.push_back(std::stod(*r[0]));
    ++runs;
  }
  if (runs != samples) throw std::runtime_error(std::to_string(runs) + " runs of " + std::to_string(samples) + " tasks");
  const long long connects = std::stoll(*db.Scalar("SELECT COUNT(*) FROM CONNECTS WHERE ATT <> " + own));
  const Summary s = Summarize(late);

  std::printf("### (a) Lateness with WakeAtDue=1 and Interval=900000\n\n");
  std::printf(
      "%d tasks due %.1f s apart (the first %.0f s after the start, each at a random millisecond), one "
      "section with `WakeAtDue=1`, `Interval=900000` and `OwnThread=1` started once they stand in the table. "
      "Lateness is what the server measures: the `current_timestamp` of the task's own statement less its "
      "due moment. Connects are counted by an `ON CONNECT` trigger; the run lasted %.1f s, so no Interval "
      "tick fell into it.\n\n",
      samples, kSpacingMs / 1000.0, kFirstMs / 1000.0, run_s);
  Table t({"lateness, ms", "value"});
  t.Add({"samples (tasks, each run once)", Int(runs)});
  t.Add({"min", Fixed(s.min, 0)});
  t.Add({"median", Fixed(s.p50, 0)});
  t.Add({"mean", Fixed(s.mean, 0)});
  t.Add({"p95", Fixed(s.p95, 0)});
  t.Add({"max", Fixed(s.max, 0)});
  t.Add({"connects (ticks) in the run", Int(connects)});
  t.Print();
}

// ------------------------------------------------------------------ (b)

struct DayResult {
  long long connects = 0, one_shots = 0, runs = 0;
  double max_late_s = 0, mean_late_s = 0;
};

// Days of a section started at `start` on day 0 (its Interval ticks keep that
// phase) and, with WakeAtDue, whose one-shots follow PlanWake; each tick runs the tasks due at
// its moment (as NextDueMs, the due rule, finds them) and takes no time. The
// figures are those of the days after the first.
DayResult SimulateDays(const std::vector<int64_t>& times, int64_t start, int64_t interval, bool wake, int days) {
  struct Task {
    int64_t time;
    std::optional<int64_t> last;  // absolute ms
  };
  std::vector<Task> tasks;
  for (int64_t t : times) tasks.push_back({t, std::nullopt});
  DayResult r;
  double late_sum = 0;
  WakePlan plan;
  std::optional<int64_t> one_shot = wake ? std::optional<int64_t>(start) : std::nullopt;
  int64_t next_interval = start + interval;
  const int64_t end = days * kDayMs;
  for (;;) {
    const bool from_one_shot = one_shot && *one_shot < next_interval;
    const int64_t now = from_one_shot ? *one_shot : next_interval;
    if (now >= end) break;
    if (from_one_shot) {
      one_shot.reset();
    } else {
      next_interval += interval;
    }
    const bool counted = now >= kDayMs;
    const int64_t day = now / kDayMs;
    const int64_t rel = now - day * kDayMs;
    TaskListing listing;
    listing.now = rel;
    for (Task& t : tasks) {
      const int64_t last_rel = t.last ? *t.last - day * kDayMs : 0;
      if (NextDueMs(rel, t.time, t.last ? &last_rel : nullptr) == rel) {
        t.last = now;
        if (counted) {
          const double late = static_cast<double>(rel - t.time) / 1000.0;
          r.max_late_s = std::max(r.max_late_s, late);
          late_sum += late;
          ++r.runs;
        }
      }
      TaskListing::Task listed;
      listed.id = static_cast<int64_t>(&t - tasks.data());
      const int64_t ran_rel = t.last ? *t.last - day * kDayMs : 0;
      if (const int64_t next = NextDueMs(rel + 1, t.time, t.last ? &ran_rel : nullptr); next >= 0) listed.next_due = next;
      listing.tasks.push_back(listed);
    }
    if (counted) {
      ++r.connects;
      if (from_one_shot) ++r.one_shots;
    }
    if (wake) {
      plan = PlanWake(listing, now, next_interval - now, plan);
      one_shot.reset();
      if (plan.delay_ms) one_shot = now + *plan.delay_ms;
    }
  }
  const double counted_days = days - 1;
  r.mean_late_s = r.runs ? late_sum / static_cast<double>(r.runs) : 0;
  r.connects = static_cast<long long>(static_cast<double>(r.connects) / counted_days + 0.5);
  r.one_shots = static_cast<long long>(static_cast<double>(r.one_shots) / counted_days + 0.5);
  r.runs = static_cast<long long>(static_cast<double>(r.runs) / counted_days + 0.5);
  return r;
}

void ConnectsPerDay() {
  const auto hms = [](int h, int m, int s) { return ((h * 60 + m) * 60 + s) * int64_t{1000}; };
  const std::vector<int64_t> times = {hms(2, 0, 0), hms(6, 30, 0), hms(12, 0, 0), hms(12, 0, 30), hms(18, 15, 30)};
  constexpr int kDays = 8;
  // Not on a round minute, as a service starts when it starts.
  const int64_t start = hms(0, 7, 13) + 700;
  std::printf("### (b) Connects per idle day\n\n");
  std::printf(
      "Five daily tasks (02:00:00, 06:30:00, 12:00:00, 12:00:30, 18:15:30) over %d simulated days of a "
      "section started at 00:07:13.7 on the first, which is left out: each tick is a connect and runs what the due rule (`NextDueMs`, the function "
      "`-check` and the tick's listing use) finds due at its moment; with `WakeAtDue=1` each tick sets its "
      "one-shot by `PlanWake`, the function the tick calls (a one-shot that would wait more than a minute "
      "is a look a minute on, a tick that reads the server's clock again), and a tick takes no time. Idle: "
      "nothing else happens, no task is added or held. Lateness is that of each run after its time.\n\n",
      kDays);
  Table t({"Interval, ms", "WakeAtDue", "connects per day", "of them one-shots", "runs per day", "mean late, s",
           "max late, s"});
  const std::pair<int64_t, bool> configs[] = {{60000, false}, {900000, false}, {60000, true}, {900000, true},
                                              {3600000, true}};
  for (const auto& [interval, wake] : configs) {
    const DayResult r = SimulateDays(times, start, interval, wake, kDays);
    t.Add({Int(interval), wake ? "1" : "0", Int(r.connects), Int(r.one_shots), Int(r.runs), Fixed(r.mean_late_s, 3),
           Fixed(r.max_late_s, 3)});
  }
  t.Print();
}

// ------------------------------------------------------------------ (c)

void IdleTick(const FbServer& server, int rounds) {
  test::TestDb db(server, "wake_bench_idle");
  db.CreateTasksTable();
  // Five tasks that ran just now: none is due, each falls due again tomorrow.
  for (int i = 1; i <= 5; ++i) {
    db.Exec("INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED, TSK_LASTTIME) VALUES (" +
            std::to_string(i) + ", 'select 1 from rdb$database', DATEADD(" + std::to_string(-i) +
            " MINUTE TO CAST(CURRENT_TIMESTAMP AS TIME)), 1, CURRENT_TIMESTAMP)");
  }
  TFirebirdVexoScheduler service;
  auto without = Worker(service, db, server, false, 900000, false);
  auto with = Worker(service, db, server, true, 900000, false);
  std::vector<double> a, b;
  for (int i = 0; i < rounds + 5; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool first = (i + side) % 2 == 0;
      TSectionModule& w = first ? *without : *with;
      const auto start = Clock::now();
      w.TimerTimer();
      if (i >= 5) (first ? a : b).push_back(MsSince(start));
    }
  }
  const Summary sa = Summarize(a), sb = Summarize(b);
  std::printf("### (c) The idle tick with and without WakeAtDue\n\n");
  std::printf(
      "One worker of each kind on one table of five tasks that are not due, ticked by hand in turn, %d "
      "ticks each after 5 of warm-up; wall time of `TimerTimer` (connect to disconnect). With `WakeAtDue=1` "
      "the tick also reads the task listing: the due select once more and one select of every enabled task.\n\n",
      rounds);
  Table t({"WakeAtDue", "ticks", "mean ms", "p50 ms", "p95 ms", "min ms"});
  t.Add({"0", Int(static_cast<long long>(sa.count)), Fixed(sa.mean), Fixed(sa.p50), Fixed(sa.p95), Fixed(sa.min)});
  t.Add({"1", Int(static_cast<long long>(sb.count)), Fixed(sb.mean), Fixed(sb.p50), Fixed(sb.p95), Fixed(sb.min)});
  t.Print();
}

int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  const FbServer server = FbServer::Main();
  ScratchDir dir("koravel-wake-bench");
  ScratchEnv env(dir.Path());
  Lateness(server, quick ? 4 : 50);
  ConnectsPerDay();
  IdleTick(server, quick ? 20 : 200);
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) { return koravel::bench::RunMain("wake_bench", koravel::bench::Main, argc, argv); }
