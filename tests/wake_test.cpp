// WakeAtDue: the tick at the moment a task falls due, besides the Interval.
// The plan alone, then workers against a real server whose clock the tests
// set, ticking on a loop as the service runs them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/MessageLoop.h"
#include "platform/Timer.h"
#include "service/main.h"
#include "support/dbrecord.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/worker.h"
#include "worker/Section.h"
#include "worker/SectionTestSeam.h"
#include "worker/WakeAtDue.h"

namespace koravel {
namespace {

using namespace std::chrono_literals;

TaskListing::Task Listed(int64_t id, int64_t next_due_ms, bool due_now = false) {
  TaskListing::Task t;
  t.id = id;
  t.shown_id = std::to_string(id);
  t.due_now = due_now;
  if (next_due_ms >= 0) t.next_due = next_due_ms;
  return t;
}

// The plan of the tick before, set for task `task` with a short wait of
// `short_ms` and the floor `floor` for the next.
WakePlan Before(int64_t task, int64_t short_ms, int64_t floor = kWakeFloorMs) {
  WakePlan p;
  p.task = task;
  p.short_ms = short_ms;
  p.floor_ms = floor;
  return p;
}

// The listing's moment on this machine's monotonic clock, far from its
// server time, so that a plan that mixes the two shows.
constexpr int64_t kAt = 5000000;

TEST(WakePlanTest, TheEarliestTaskAtItsTimeWithLookFloorAndIntervalCap) {
  constexpr int64_t kNow = 43200000;  // 12:00:00
  constexpr int64_t kLong = 900000;
  const WakePlan none;
  struct Case {
    const char* what;
    std::vector<TaskListing::Task> tasks;
    int64_t until_interval;
    WakePlan previous;
    std::optional<int64_t> delay, task;
    int64_t floor;
    std::set<int32_t> visited = {};  // the tasks the tick took up
    std::optional<std::vector<int64_t>> due_at = std::nullopt;
  };
  const Case cases[] = {
      {"the earliest of several, at its time; every due moment on this machine's clock",
       {Listed(1, kNow + 9000), Listed(2, kNow + 4000), Listed(3, kNow + 4000)}, kLong, none, 4000, 2, kWakeFloorMs, {},
       std::vector<int64_t>{kAt + 4000, kAt + 9000}},
      {"tasks due now that the tick left undone, and tasks never due again, are no target",
       {Listed(1, -1, true), Listed(2, -1), Listed(3, kNow + 50000)}, kLong, none, 50000, 3, kWakeFloorMs, {1, 3},
       std::vector<int64_t>{kAt + 50000}},
      {"nothing to wait for", {Listed(1, -1, true), Listed(2, -1)}, kLong, none, std::nullopt, std::nullopt, kWakeFloorMs,
       {1}, std::vector<int64_t>{}},
      {"a task that fell due after the tick's select: at once",
       {Listed(1, -1, true), Listed(2, -1, true), Listed(3, kNow + 50000)}, kLong, none, 0, 2, kWakeFloorMs, {1},
       std::vector<int64_t>{kAt, kAt + 50000}},
      {"the Interval's tick comes first", {Listed(1, kNow + 30000)}, 30000, none, std::nullopt, 1, kWakeFloorMs},
      {"just before the Interval's tick", {Listed(1, kNow + 30000)}, 30001, none, 30000, 1, kWakeFloorMs},
      {"further than a look: a look at half the wait", {Listed(1, kNow + 300000)}, kLong, none, 150000, 1, kWakeFloorMs,
       {}, std::vector<int64_t>{kAt + 300000}},
      {"nearer than two looks: a look", {Listed(1, kNow + 100000)}, kLong, none, kWakeLookMs, 1, kWakeFloorMs},
      {"within a look: its time", {Listed(1, kNow + kWakeLookMs)}, kLong, none, kWakeLookMs, 1, kWakeFloorMs},
      {"tomorrow's time before a longer Interval: half the wait", {Listed(1, kNow + 86400000 - 5000)}, 4294967295,
       none, (86400000 - 5000) / 2, 1, kWakeFloorMs},
      {"due within the floor: the difference", {Listed(1, kNow + 10)}, kLong, none, 10, 1, kWakeFloorMs},
      {"the same task after waiting the difference, no nearer: the floor, and it doubles", {Listed(1, kNow + 10)}, kLong,
       Before(1, 10), kWakeFloorMs, 1, 2 * kWakeFloorMs},
      {"and again: the doubled floor", {Listed(1, kNow + 10)}, kLong,
       Before(1, 10, 2 * kWakeFloorMs), 2 * kWakeFloorMs, 1,
       4 * kWakeFloorMs},
      {"due now and not taken after waiting for it: the floor", {Listed(1, -1, true)}, kLong,
       Before(1, 0), kWakeFloorMs, 1, 2 * kWakeFloorMs},
      {"the same task nearer than before: the difference again", {Listed(1, kNow + 3)}, kLong,
       Before(1, 10, 4 * kWakeFloorMs), 3, 1, kWakeFloorMs},
      {"another task within it: the difference", {Listed(2, kNow + 10)}, kLong,
       Before(1, 10, 8 * kWakeFloorMs), 10, 2, kWakeFloorMs},
      {"the same task beyond the floor: its time, the floor anew", {Listed(1, kNow + 50000)}, kLong,
       Before(1, 0, 8 * kWakeFloorMs), 50000, 1, kWakeFloorMs},
      {"a floored wait is no look", {Listed(1, kNow + 10)}, kLong,
       Before(1, 10, 128000), 128000, 1, 256000},
      {"a doubled floor past the Interval: none", {Listed(1, kNow + 10)}, 30000,
       Before(1, 10, 32000), std::nullopt, 1, 64000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskListing listing;
    listing.tasks = c.tasks;
    listing.now = kNow;
    const WakePlan plan = PlanWake(listing, kAt, c.until_interval, c.previous, c.visited);
    EXPECT_EQ(plan.delay_ms, c.delay);
    EXPECT_EQ(plan.task, c.task);
    EXPECT_EQ(plan.floor_ms, c.floor);
    EXPECT_TRUE(plan.listed);
    if (c.due_at) {
      EXPECT_EQ(plan.due_at, *c.due_at);
    }
  }
}

// A floor that keeps doubling for a task the select never takes: a handful of
// ticks an hour, not one a second.
TEST(WakePlanTest, ATaskThatStaysDueSoonCostsFewTicks) {
  TaskListing listing;
  listing.now = 0;
  WakePlan plan;
  int64_t waited = 0;
  int ticks = 0;
  while (waited < 3600000) {
    listing.now = waited;
    listing.tasks = {Listed(7, waited + 1)};
    plan = PlanWake(listing, waited, 4294967295, plan);
    ASSERT_TRUE(plan.delay_ms);
    waited += *plan.delay_ms;
    ++ticks;
  }
  EXPECT_LE(ticks, 13);
}

// After a tick that read no listing, from the plan of the last one.
TEST(WakePlanTest, ATickWithoutAListingRetriesFromTheLastOne) {
  constexpr int64_t kLong = 900000;
  const auto with = [](std::vector<int64_t> due_at) {
    WakePlan p;
    p.listed = true;
    p.due_at = std::move(due_at);
    return p;
  };
  const WakePlan three = with({kAt + 4000, kAt + 9000, kAt + 60000});
  WakePlan failing;
  failing.failing_since = kAt;
  struct Case {
    const char* what;
    WakePlan previous;
    int64_t now, until_interval;
    std::optional<int64_t> delay;
  };
  const Case cases[] = {
      {"the tick of a due moment failed: a second later", three, kAt + 4005, kLong, kWakeRetryMs},
      {"failed again: the time since that moment", three, kAt + 4000 + 2500, kLong, 2500},
      {"never later than the next due moment's wake", three, kAt + 8000, kLong, 1000},
      {"never sooner than a second, though", three, kAt + 8800, kLong, kWakeRetryMs},
      {"past the last due moment: still the time since it", three, kAt + 60000 + 300000, kLong, 300000},
      {"a retry past the Interval's tick: none, the Interval is one", three, kAt + 60000 + 300000, 299999,
       std::nullopt},
      {"nothing owed (a look failed): the next due moment as planned", with({kAt + 90000}), kAt + 60000, kLong, 30000},
      {"nothing owed and far: a look at half the wait", with({kAt + 300000}), kAt + 60000, kLong, 120000},
      {"a listing without tasks: nothing to try again for", with({}), kAt, kLong, std::nullopt},
      {"no listing ever read: a second after the first failure", WakePlan{}, kAt, kLong, kWakeRetryMs},
      {"and the time since it after that", failing, kAt + 7000, kLong, 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WakePlan plan = PlanRetry(c.previous, c.now, c.until_interval);
    EXPECT_EQ(plan.delay_ms, c.delay);
    EXPECT_EQ(plan.due_at, c.previous.due_at);
  }
}

// A database that stays unreachable from a due moment on: each retry waits
// at least a second and about as long as has passed, so that the tries
// thin out, and once it is back the next one comes within about the time it
// was gone.
TEST(WakePlanTest, RetriesThinOutAndFollowAReturn) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "after a due moment" : "before any listing");
    WakePlan plan;
    plan.listed = listed;
    if (listed) plan.due_at = {kAt};
    int64_t now = kAt;
    std::vector<int64_t> tries;
    while (now < kAt + 600000) {
      plan = PlanRetry(plan, now, 4294967295);
      ASSERT_TRUE(plan.delay_ms);
      EXPECT_GE(*plan.delay_ms, kWakeRetryMs);
      now += *plan.delay_ms;
      tries.push_back(now - kAt);
    }
    EXPECT_LE(tries.size(), 12u);
    for (const int64_t back : {1500, 20000, 300000}) {
      const auto next = std::find_if(tries.begin(), tries.end(), [&](int64_t t) { return t >= back; });
      ASSERT_NE(next, tries.end());
      EXPECT_LE(*next, 2 * back + kWakeRetryMs) << "back at " << back;
    }
  }
}

class WakeTest : public ::testing::Test {
 protected:
  // A fresh database; the server's clock at 12:00:00 today.
  void Make() {
    test::SetClockTo(12, 0, 0);
    db_ = std::make_unique<test::TestDb>(server_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_->CreateTasksTable();
    db_->Exec("CREATE TABLE RAN (POS INTEGER GENERATED BY DEFAULT AS IDENTITY, ID INTEGER, "
              "RAN_AT TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  }

  // A task's time `ms` after the server's time now, as TSK_TIME takes it.
  static std::string In(int ms) {
    return "CAST(DATEADD(" + std::to_string(ms) + " MILLISECOND TO CURRENT_TIMESTAMP) AS TIME)";
  }

  static std::string Insert(int id) { return test::SqlLiteral("insert into RAN (ID) values (" + std::to_string(id) + ")"); }

  std::vector<int> Ran() {
    std::vector<int> ids;
    for (const test::Row& r : db_->Query("SELECT ID FROM RAN ORDER BY POS")) ids.push_back(std::stoi(*r[0]));
    return ids;
  }

  // How late each run came after its task's time, on the server's clock.
  std::vector<int64_t> LateMs() {
    std::vector<int64_t> late;
    for (const test::Row& r : db_->Query("SELECT DATEDIFF(MILLISECOND FROM CAST(R.RAN_AT AS DATE) + T.TSK_TIME TO R.RAN_AT) "
                                         "FROM RAN R JOIN TASKS T ON T.ID_TASKS = R.ID ORDER BY R.POS"))
      late.push_back(std::stoll(*r[0]));
    return late;
  }

  std::string Log() { return test::LogText(env_.LogPath()); }

  // Lets the worker tick until `done` (for `limit` at most), then for `linger`
  // more: on its own thread, or on the loop of this thread, as the service
  // thread runs the worker's timers (a loop runs once: Quit is for good).
  bool Await(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds linger) {
    if (MessageLoop* loop = MessageLoop::Current()) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      bool met = false;
      TTimer look;
      look.SetInterval(50);
      look.OnTimer = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!met && done()) {
          met = true;
          deadline = now + linger;
        }
        if (now >= deadline) loop->Quit();
      };
      loop->Run([](uint32_t) {});
      return met;
    }
    const bool met = test::WaitUntil(done, limit);
    if (met) std::this_thread::sleep_for(linger);
    return met;
  }

  test::FbServer server_ = test::FbServer::Clock();
  test::TempDir dir_{"wake"};
  test::FolderEnv env_{dir_.Path()};
  TFirebirdVexoScheduler service_;
  std::unique_ptr<test::TestDb> db_;
};

// With a quarter-hour Interval, a task due at the start runs right after it,
// and tasks set seconds ahead run at their time, each once.
TEST_F(WakeTest, TasksRunAtTheirTimeBetweenLongIntervalsOnceEach) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own thread" : "service thread");
    Make();
    db_->AddTask({.id = "1", .statement = Insert(1), .time = "'11:59:00'"});
    db_->AddTask({.id = "2", .statement = Insert(2), .time = "'12:00:03'"});
    db_->AddTask({.id = "3", .statement = Insert(3), .time = "'12:00:05'"});
    db_->AddTask({.id = "4", .statement = Insert(4), .time = "'13:00:00'"});
    std::optional<MessageLoop> loop;
    std::optional<MessageLoop::ThreadScope> scope;
    if (!own_thread) scope.emplace(loop.emplace());
    test::SetClockTo(12, 0, 0);
    auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.wake_at_due = true; s.interval = 900000; s.own_thread = own_thread; });
    EXPECT_TRUE(Await([&] { return Ran().size() >= 3; }, 20s, 1500ms)) << Log();
    EXPECT_EQ(Ran(), (std::vector<int>{1, 2, 3}));
    worker.reset();
    for (int id : {1, 2, 3}) {
      EXPECT_EQ(db_->Scalar("SELECT TSK_LASTRESULT FROM TASKS WHERE ID_TASKS = " + std::to_string(id)), "OK");
    }
    scope.reset();
  }
}

// A row with a crontab schedule gets its one-shot from its next occurrence,
// as a daily row from its time of day.
TEST_F(WakeTest, AScheduledTaskRunsAtItsNextOccurrence) {
  Make();
  db_->Exec("ALTER TABLE TASKS ADD TSK_SCHEDULE VARCHAR(40)");
  db_->Exec("INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_ENABLED, TSK_SCHEDULE) VALUES (5, " +
            test::SqlLiteral("insert into RAN (ID) values (5)") + ", 1, '1 12 * * *')");
  test::SetClockTo(12, 0, 57);
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.wake_at_due = true; s.interval = 900000; s.own_thread = true; });
  EXPECT_TRUE(Await([&] { return !Ran().empty(); }, 20s, 1500ms)) << Log();
  worker.reset();
  EXPECT_EQ(Ran(), (std::vector<int>{5}));
  EXPECT_EQ(db_->Scalar("SELECT IIF(TSK_LASTTIME >= CURRENT_DATE + TIME '12:01:00', 1, 0) FROM "
                        "TASKS WHERE ID_TASKS = 5"),
            "1");
}

// A schedule to the second, in a time zone, runs each occurrence on its
// second, once, between long Interval ticks.
TEST_F(WakeTest, AScheduleToTheSecondInAZoneRunsOnEachSecond) {
  Make();
  db_->Exec("ALTER TABLE TASKS ADD TSK_SCHEDULE VARCHAR(40), ADD TSK_ZONE VARCHAR(40)");
  db_->Exec("INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_ENABLED, TSK_SCHEDULE, TSK_ZONE) VALUES (6, " +
            test::SqlLiteral("insert into RAN (ID) values (6)") + ", 1, '*/2 * * * * *', 'Asia/Kolkata')");
  test::SetClockTo(12, 0, 1);
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.wake_at_due = true; s.interval = 900000; s.own_thread = true; });
  EXPECT_TRUE(Await([&] { return Ran().size() >= 4; }, 20s, 0ms)) << Log();
  worker.reset();
  // The first at the start, for 12:00:00; then 12:00:02, :04, :06, each within its second.
  const std::vector<test::Row> runs =
      db_->Query("SELECT DATEDIFF(MILLISECOND FROM CURRENT_DATE + TIME '12:00:00' TO RAN_AT) FROM RAN "
                 "ORDER BY POS");
  ASSERT_GE(runs.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    const int64_t after_noon = std::stoll(*runs[i][0]);
    EXPECT_GE(after_noon, static_cast<int64_t>(2000 * i)) << i;
    EXPECT_LT(after_noon, static_cast<int64_t>(2000 * i + 1000)) << i;
  }
}

// A task that falls due while a long task of the same tick runs is not in the
// tick's select; it runs right after the tick, not at the next Interval.
TEST_F(WakeTest, ATaskThatFallsDueDuringALongTickRunsRightAfterIt) {
  Make();
  const std::string busy =
      "execute block as declare t timestamp; begin t = dateadd(3000 millisecond to current_timestamp); "
      "while (cast('now' as timestamp) < t) do begin end insert into RAN (ID) values (1); end";
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(busy)});
  db_->AddTask({.id = "2", .statement = Insert(2), .time = "'12:00:01'"});
  test::SetClockTo(12, 0, 0);
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.wake_at_due = true; s.interval = 900000; s.own_thread = true; });
  EXPECT_TRUE(Await([&] { return Ran().size() >= 2; }, 20s, 0ms)) << Log();
  worker.reset();
  EXPECT_EQ(Ran(), (std::vector<int>{1, 2}));
}

// Rows that stay due because they cannot be run (held by another connection,
// or their result refused) are left to the Interval: beside a task that falls
// due meanwhile, two ticks in all (the start's and that task's), not a loop.
TEST_F(WakeTest, DueTasksThatCannotRunDoNotMakeItTickInALoop) {
  Make();
  db_->Exec("CREATE EXCEPTION E_REFUSE 'result refused'");
  db_->Exec("CREATE TRIGGER T_REFUSE FOR TASKS BEFORE UPDATE AS BEGIN "
            "IF (NEW.ID_TASKS = 2 AND NEW.TSK_LASTRESULT IS NOT NULL) THEN EXCEPTION E_REFUSE; END");
  db_->AddTask({.id = "1", .statement = Insert(1), .time = "'11:59:00'"});
  db_->AddTask({.id = "2", .statement = Insert(2), .time = "'11:59:30'"});
  db_->AddTask({.id = "3", .statement = Insert(3), .time = "'12:00:02'"});
  test::WorkerObjects other(*db_);
  other.equery.SetSQL("update TASKS set TSK_ENABLED = 1 where ID_TASKS = 1");
  other.equery.ExecSQL();
  test::SetClockTo(12, 0, 0);
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.wake_at_due = true; s.interval = 900000; s.own_thread = true; });
  EXPECT_TRUE(Await([&] { return Ran() == std::vector<int>{3}; }, 20s, 3s)) << Log();
  worker.reset();
  other.transaction.RollbackRetaining();
  const std::string log = Log();
  std::size_t held = 0, refused = 0;
  for (std::size_t at = 0; (at = log.find("S: Rows held by another connection, not run: ID_TASKS=1\r\n", at)) !=
                           std::string::npos;
       ++at)
    ++held;
  for (std::size_t at = 0; (at = log.find("result refused", at)) != std::string::npos; ++at) ++refused;
  EXPECT_EQ(held, 2u) << log;
  EXPECT_EQ(refused, 2u) << log;
  EXPECT_EQ(Ran(), (std::vector<int>{3}));
}

// A wake whose tick cannot connect, or fails before it reads the listing, is
// tried again a second later and then less often: the task runs soon after
// the database is back, not at the Interval's tick, and the tries do not
// come in a loop. The section ticks on this thread's loop, which also breaks
// and mends its database between ticks.
TEST_F(WakeTest, AWakeWhoseTickFailsIsTriedAgainSoon) {
  struct Case {
    const char* what;
    std::function<void(TSectionModule&)> fail, mend;
  };
  const Case cases[] = {
      {"the server unreachable",
       [](TSectionModule& w) { SectionTestSeam::Database(w).SetDatabaseName("127.0.0.1/1:/nowhere.fdb"); },
       [this](TSectionModule& w) { SectionTestSeam::Database(w).SetDatabaseName(db_->ConnectionString()); }},
      {"the due select failing", [this](TSectionModule&) { db_->Exec("ALTER TABLE TASKS ALTER TSK_TIME TO TSK_WHEN"); },
       [this](TSectionModule&) { db_->Exec("ALTER TABLE TASKS ALTER TSK_WHEN TO TSK_TIME"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    db_->AddTask({.id = "1", .statement = Insert(1), .time = In(2000)});
    const std::size_t before = Log().size();  // the lines of the cases before
    MessageLoop loop;
    MessageLoop::ThreadScope scope(loop);
    auto worker = test::MakeWorker(service_, *db_, [](SectionSettings& s) { s.wake_at_due = true; s.interval = 900000; });
    // After the start's tick, before the wake at the task's time; back 1.4 s after it.
    TOneShotTimer fail, mend;
    fail.OnTimer = [&] { c.fail(*worker); };
    mend.OnTimer = [&] { c.mend(*worker); };
    fail.Start(700);
    mend.Start(3400);
    EXPECT_TRUE(Await([&] { return !Ran().empty(); }, 12s, 0ms)) << Log();
    worker.reset();
    EXPECT_EQ(Ran(), std::vector<int>{1});
    const std::vector<int64_t> late = LateMs();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_GE(late[0], 1000) << "it ran before the database was back";
    EXPECT_LE(late[0], 4000);
    const std::string log = Log();
    std::size_t failures = 0;
    for (std::size_t at = before; (at = log.find("StartTask [exception]", at)) != std::string::npos; ++at) ++failures;
    EXPECT_GE(failures, 1u) << log;
    EXPECT_LE(failures, 3u) << log;
  }
}

// A step of the server's clock between ticks moves the wake: forward, the
// task runs at its time on the server's new clock, not the step later; back,
// not before it. The one-shots look at the server's clock every second here.
TEST_F(WakeTest, AStepOfTheServersClockMovesTheWake) {
  struct Case {
    const char* what;
    int due_in_ms;
    int hour, minute, second;  // the server's clock from 0.3 s on
  } cases[] = {
      {"forward, about 5 s", 8000, 12, 0, 5},
      {"back, about 1.5 s", 2000, 11, 59, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    db_->AddTask({.id = "1", .statement = Insert(1), .time = In(c.due_in_ms)});
    MessageLoop loop;
    MessageLoop::ThreadScope scope(loop);
    auto worker = test::MakeWorker(service_, *db_, [](SectionSettings& s) { s.wake_at_due = true; s.interval = 900000; });
    SectionTestSeam::SetWakeLook(*worker, 1000);
    TOneShotTimer step;
    step.OnTimer = [&] { test::SetClockTo(c.hour, c.minute, c.second); };
    step.Start(300);
    EXPECT_TRUE(Await([&] { return !Ran().empty(); }, 15s, 0ms)) << Log();
    worker.reset();
    const std::vector<int64_t> late = LateMs();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_GE(late[0], 0);
    EXPECT_LE(late[0], 1500);
  }
}

// Without WakeAtDue, or with an Interval of 0, nothing ticks before the Interval.
TEST_F(WakeTest, WithoutItOrWithoutIntervalNoTickComesEarly) {
  struct Case {
    const char* what;
    bool wake;
    int32_t interval;
  } cases[] = {{"WakeAtDue=0", false, 900000}, {"Interval=0", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    db_->AddTask({.id = "1", .statement = Insert(1), .time = "'11:59:00'"});
    db_->AddTask({.id = "2", .statement = Insert(2), .time = "'12:00:01'"});
    auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.wake_at_due = c.wake; s.interval = c.interval; s.own_thread = true; });
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(SectionTestSeam::WakeTimer(*worker).Pending());
    worker.reset();
    EXPECT_EQ(Ran(), std::vector<int>{});
    EXPECT_EQ(Log(), "");
  }
}

// Each tick sets the one-shot from what it read, replacing the pending one:
// a changed time moves it, and none is left when no task falls due before the
// Interval's next tick. Ticks by hand, with no loop to fire it.
TEST_F(WakeTest, EachTickReplacesTheOneShotWithWhatItRead) {
  Make();
  auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) { s.wake_at_due = true; s.interval = 900000; s.own_thread = false; });
  const TOneShotTimer& wake = SectionTestSeam::WakeTimer(*worker);
  EXPECT_TRUE(wake.Pending()) << "the first tick comes right after the start";
  EXPECT_EQ(wake.Delay(), 0u);
  db_->AddTask({.id = "1", .statement = Insert(1), .time = "'12:00:20'"});
  db_->AddTask({.id = "2", .statement = Insert(2), .time = "'13:00:00'"});
  struct Step {
    const char* what;
    std::string change;
    std::optional<uint32_t> at_most;  // nullopt: none pending
  } steps[] = {
      {"20 s ahead", "", 20000},
      {"moved to 40 s ahead", "UPDATE TASKS SET TSK_TIME = '12:00:40' WHERE ID_TASKS = 1", 40000},
      {"the next one an hour ahead, after the Interval's tick",
       "UPDATE TASKS SET TSK_ENABLED = 0 WHERE ID_TASKS = 1", std::nullopt},
      {"an empty table", "DELETE FROM TASKS", std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.change.empty()) db_->Exec(s.change);
    test::SetClockTo(12, 0, 0);
    worker->TimerTimer();
    EXPECT_EQ(wake.Pending(), s.at_most.has_value());
    if (s.at_most) {
      EXPECT_LE(wake.Delay(), *s.at_most);
      EXPECT_GT(wake.Delay(), *s.at_most - 3000) << "more than the setup's time early";
    }
  }
  EXPECT_EQ(Ran(), std::vector<int>{});
}

}  // namespace
}  // namespace koravel
