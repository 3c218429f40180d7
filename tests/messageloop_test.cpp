#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/Timer.h"

namespace koravel {
namespace {

class FakeClock final : public MonotonicClock {
 public:
  int64_t NowNanos() override { return now_; }
  // Milliseconds become nanoseconds here. Nothing else moves this clock, so a timer can become due
  // only between two calls of this method.
  void AdvanceMs(int64_t ms) { now_ += ms * 1000000; }

 private:
  int64_t now_ = 5000000000;  // an arbitrary start, not 0
};

// A loop on the test's thread driven by a hand-moved clock: every delivery is
// recorded in `events`, posted codes as "#<code>".
class LoopTest : public ::testing::Test {
 protected:
  // Setting the interval arms the timer at the clock's present reading, so a test must create it
  // before advancing the clock. Tests that need other behaviour replace OnTimer afterwards, which
  // leaves the schedule alone.
  std::unique_ptr<TTimer> MakeTimer(const std::string& name, uint32_t interval_ms) {
    auto timer = std::make_unique<TTimer>();
    timer->SetInterval(interval_ms);
    timer->OnTimer = [this, name] { events.push_back(name); };
    return timer;
  }
  // Returns the loop's count of deliveries: 0 when nothing was due, 1 after a single timer event.
  int Dispatch() {
    return loop.RunReady([this](uint32_t code) { events.push_back("#" + std::to_string(code)); });
  }
  // Moves the clock in steps of `step_ms`, dispatching after each, and returns
  // the times (ms since the start) at which `name` was delivered.
  std::vector<int64_t> FireTimes(const std::string& name, int64_t until_ms, int64_t step_ms) {
    std::vector<int64_t> times;
    for (int64_t t = step_ms; t <= until_ms; t += step_ms) {
      clock.AdvanceMs(step_ms);
      // Cleared at each step so that a delivery is counted once, at the step where it came.
      // Whatever a test recorded earlier is lost.
      events.clear();
      Dispatch();
      for (const auto& e : events) {
        if (e == name) times.push_back(t);
      }
    }
    return times;
  }

  // Order matters: members are destroyed in reverse, so the scope ends before its loop, and the
  // loop before the clock it points to.
  FakeClock clock;
  MessageLoop loop{&clock};
  MessageLoop::ThreadScope scope{loop};
  std::vector<std::string> events;
};

using Events = std::vector<std::string>;
using Times = std::vector<int64_t>;

TEST_F(LoopTest, TimerFiresOncePerIntervalFromArming) {
  auto timer = MakeTimer("t", 100);
  EXPECT_EQ(FireTimes("t", 450, 10), (Times{100, 200, 300, 400}));
}

TEST_F(LoopTest, MissedPeriodsGiveOneEventAndTheScheduleKeepsItsPhase) {
  auto timer = MakeTimer("t", 100);
  clock.AdvanceMs(1050);  // ten periods pass unobserved
  Dispatch();
  EXPECT_EQ(events, (Events{"t"}));
  events.clear();
  EXPECT_EQ(Dispatch(), 0);
  // The next event is at the next multiple of the interval, 1100, not 1150.
  EXPECT_EQ(FireTimes("t", 100, 10), (Times{50}));
}

TEST_F(LoopTest, BusyHandlerIsFollowedByOneEventNotACatchUp) {
  int calls = 0;
  auto timer = MakeTimer("t", 100);
  timer->OnTimer = [&] {
    events.push_back("t");
    // The handler itself moves the clock past 200, 300 and 400. The same dispatch must not fire
    // the timer again, and the next one owes a single event for all three.
    if (++calls == 1) clock.AdvanceMs(350);  // runs from 100 to 450
  };
  clock.AdvanceMs(100);
  Dispatch();
  EXPECT_EQ(calls, 1);
  Dispatch();  // right after the busy one: the one pending event
  EXPECT_EQ(calls, 2);
  Dispatch();
  EXPECT_EQ(calls, 2);
  clock.AdvanceMs(49);
  Dispatch();
  EXPECT_EQ(calls, 2);
  clock.AdvanceMs(1);  // 500: back on the schedule armed at 0
  Dispatch();
  EXPECT_EQ(calls, 3);
}

TEST_F(LoopTest, PostedCodesGoBeforeTimerEventsWhichComeInDueOrder) {
  // Created in the reverse of their due order, 30 before 20, so a loop that fired in order of
  // creation would fail.
  auto late = MakeTimer("late", 30);
  auto early = MakeTimer("early", 20);
  early->OnTimer = [&] {
    events.push_back("early");
    loop.Post(9);
  };
  clock.AdvanceMs(35);
  loop.Post(7);
  loop.Post(8);
  Dispatch();
  // A code posted by a handler still goes before the timer event that waits.
  EXPECT_EQ(events, (Events{"#7", "#8", "early", "#9", "late"}));
}

TEST_F(LoopTest, ChangesOfIntervalAndEnabledState) {
  struct Case {
    const char* what;
    std::function<void(TTimer&)> change;  // applied at 60 ms
    Times fires;                          // within 0..300 ms
  };
  const Case cases[] = {
      {"same interval keeps the schedule", [](TTimer& t) { t.SetInterval(100); }, {100, 200, 300}},
      {"new interval re-arms from now", [](TTimer& t) { t.SetInterval(50); }, {110, 160, 210, 260}},
      {"interval 0 stops", [](TTimer& t) { t.SetInterval(0); }, {}},
      {"disable stops", [](TTimer& t) { t.SetEnabled(false); }, {}},
      {"enable when enabled keeps the schedule",
       [](TTimer& t) { t.SetEnabled(true); },
       {100, 200, 300}},
      {"disable and enable re-arm from now",
       [](TTimer& t) {
         t.SetEnabled(false);
         t.SetEnabled(true);
       },
       {160, 260}},
      {"interval 0 then back re-arms from now",
       [](TTimer& t) {
         t.SetInterval(0);
         t.SetInterval(100);
       },
       {160, 260}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock runs on from case to case, so each case arms a fresh timer at its own zero; the
    // previous one is gone by then.
    auto timer = MakeTimer("t", 100);
    Times fires = FireTimes("t", 60, 10);
    c.change(*timer);
    // The second run counts from 60 ms, so 60 is added back: a re-arm with interval 50 first fires
    // at 50 there, which is 110 overall.
    for (int64_t t : FireTimes("t", 240, 10)) fires.push_back(t + 60);
    EXPECT_EQ(fires, c.fires);
  }
}

TEST_F(LoopTest, StoppingDropsAnEventAlreadyDue) {
  auto timer = MakeTimer("t", 100);
  clock.AdvanceMs(150);
  timer->SetEnabled(false);
  EXPECT_EQ(Dispatch(), 0);
}

TEST_F(LoopTest, LongestIntervalDoesNotOverflow) {
  // The largest 32-bit value. In nanoseconds it is about 4.3e15, so the due time needs 64-bit
  // arithmetic; a wrapped one would fire early.
  auto timer = MakeTimer("t", 4294967295u);
  clock.AdvanceMs(4294967294);
  EXPECT_EQ(Dispatch(), 0);
  clock.AdvanceMs(1);
  EXPECT_EQ(Dispatch(), 1);
}

TEST_F(LoopTest, FreedTimerNeverFires) {
  auto first = MakeTimer("first", 10);
  auto second = MakeTimer("second", 20);
  auto third = MakeTimer("third", 30);
  first->OnTimer = [&] {
    events.push_back("first");
    second.reset();  // pending by now
  };
  third->OnTimer = [&] {
    events.push_back("third");
    third.reset();  // frees itself inside its own handler
  };
  // All three are due now, at 10, 20 and 30. The first handler removes the second timer from the
  // events still waiting in this same dispatch.
  clock.AdvanceMs(100);
  Dispatch();
  EXPECT_EQ(events, (Events{"first", "third"}));
  first.reset();
  events.clear();
  clock.AdvanceMs(1000);
  EXPECT_EQ(Dispatch(), 0);
}

TEST_F(LoopTest, FailingHandlerGoesToTheErrorPathAndTheTimerGoesOn) {
  std::vector<std::string> errors;
  loop.SetErrorHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      errors.push_back(x.what());
    } catch (...) {
      errors.push_back("other");
    }
  });
  int calls = 0;
  auto timer = MakeTimer("t", 100);
  timer->OnTimer = [&] {
    ++calls;
    if (calls == 1) throw std::runtime_error("connection lost");
    // Not a std::exception, so this shows that any thrown type reaches the error handler.
    if (calls == 2) throw 42;
  };
  FireTimes("t", 300, 50);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(errors, (std::vector<std::string>{"connection lost", "other"}));
}

TEST_F(LoopTest, RunEndsAfterQuitAndDrainsWithoutWaiting) {
  auto timer = MakeTimer("t", 100);
  // Due at 100000 while the clock stands at 100 and nobody moves it during Run.
  auto far = MakeTimer("far", 100000);
  clock.AdvanceMs(100);
  loop.Post(1);
  loop.Post(2);
  loop.Post(3);
  loop.Run([&](uint32_t code) {
    events.push_back("#" + std::to_string(code));
    if (code == 2) loop.Quit();
  });
  // The due event and the queued code are still delivered; "far" is not waited for.
  EXPECT_EQ(events, (Events{"#1", "#2", "#3", "t"}));
}

// A one-shot fires once at its moment; a new Start replaces the pending one,
// Stop and freeing drop it; delay 0 fires at the next pass, after posted codes.
TEST_F(LoopTest, OneShotFiresOnceAtItsMomentAndIsReplacedOrDropped) {
  struct Case {
    const char* what;
    std::function<void(TOneShotTimer&)> at_30;  // applied 30 ms after Start(100)
    Times fires;                               // within 0..400 ms
  };
  const Case cases[] = {
      {"untouched", [](TOneShotTimer&) {}, {100}},
      {"a new Start replaces the pending one", [](TOneShotTimer& t) { t.Start(200); }, {230}},
      {"an earlier one too", [](TOneShotTimer& t) { t.Start(10); }, {40}},
      {"Stop drops it", [](TOneShotTimer& t) { t.Stop(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TOneShotTimer shot;
    shot.OnTimer = [this] { events.push_back("s"); };
    shot.Start(100);
    EXPECT_TRUE(shot.Pending());
    Times fires = FireTimes("s", 30, 10);
    c.at_30(shot);
    for (int64_t t : FireTimes("s", 370, 10)) fires.push_back(t + 30);
    EXPECT_EQ(fires, c.fires);
    EXPECT_FALSE(shot.Pending());
  }
}

TEST_F(LoopTest, OneShotBesideAnIntervalTimerAndFromItsOwnHandler) {
  auto periodic = MakeTimer("p", 100);
  TOneShotTimer shot;
  int shots = 0;
  // A handler that arms its timer again, as a tick sets the next one.
  shot.OnTimer = [&] {
    events.push_back("s");
    if (++shots < 3) shot.Start(0);
  };
  shot.Start(0);
  loop.Post(4);
  Dispatch();
  // Delay 0: at the next pass, after the code that waits; armed again inside
  // its handler, it waits for the next pass and is not delivered twice in one.
  EXPECT_EQ(events, (Events{"#4", "s"}));
  events.clear();
  Dispatch();
  Dispatch();
  EXPECT_EQ(events, (Events{"s", "s"}));
  EXPECT_FALSE(shot.Pending());
  // Due while the loop was held, it fires once, beside the periodic event.
  events.clear();
  shot.Start(50);
  clock.AdvanceMs(1000);
  Dispatch();
  EXPECT_EQ(events, (Events{"s", "p"}));
  events.clear();
  clock.AdvanceMs(1000);
  Dispatch();
  EXPECT_EQ(events, (Events{"p"}));
}

TEST_F(LoopTest, FreedOneShotNeverFires) {
  auto shot = std::make_unique<TOneShotTimer>();
  shot->OnTimer = [this] { events.push_back("s"); };
  shot->Start(10);
  clock.AdvanceMs(20);
  shot.reset();
  EXPECT_EQ(Dispatch(), 0);
}

TEST(LoopThreads, TimerWithoutLoopOnlyKeepsItsSettings) {
  // A new thread has no current loop, and a timer made there accepts settings without throwing,
  // unlike one whose loop has been destroyed.
  std::thread([] {
    ASSERT_EQ(MessageLoop::Current(), nullptr);
    TTimer timer;
    timer.SetInterval(1);
    timer.SetEnabled(false);
    timer.SetEnabled(true);
    EXPECT_EQ(timer.Interval(), 1u);
    EXPECT_TRUE(timer.Enabled());
  }).join();
}

TEST(LoopThreads, TimerOutlivingItsLoopCannotStartButStopsQuietly) {
  std::unique_ptr<TTimer> timer;
  {
    MessageLoop loop;
    MessageLoop::ThreadScope scope(loop);
    timer = std::make_unique<TTimer>();
  }
  EXPECT_EQ(MessageLoop::Current(), nullptr);
  try {
    timer->SetInterval(500);
    FAIL() << "started without a loop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not enough timers available");
  }
  // Disabling and freeing must work without the loop, which no longer exists.
  timer->SetEnabled(false);
  timer.reset();
}

TEST(LoopThreads, OneShotWithoutLoopKeepsItsDelayAndOutlivingItsLoopCannotStart) {
  std::thread([] {
    TOneShotTimer shot;
    shot.Start(250);
    EXPECT_TRUE(shot.Pending());
    EXPECT_EQ(shot.Delay(), 250u);
  }).join();
  std::unique_ptr<TOneShotTimer> shot;
  {
    MessageLoop loop;
    MessageLoop::ThreadScope scope(loop);
    shot = std::make_unique<TOneShotTimer>();
    shot->Start(100000);
  }
  try {
    shot->Start(10);
    FAIL() << "started without a loop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not enough timers available");
  }
  EXPECT_FALSE(shot->Pending());
  shot.reset();
}

TEST(LoopThreads, RunWaitsForAOneShot) {
  MessageLoop loop;
  MessageLoop::ThreadScope scope(loop);
  TTimer far;
  far.SetInterval(100000);
  TOneShotTimer shot;
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  shot.OnTimer = [&] {
    waited = std::chrono::steady_clock::now() - began;
    loop.Quit();
  };
  shot.Start(30);
  loop.Run([](uint32_t) {});
  EXPECT_GE(waited, std::chrono::milliseconds(30));
}

TEST(LoopThreads, LoopIsUsableOnlyOnItsThread) {
  MessageLoop loop;
  // No ThreadScope was made, so the loop isn't current even on the thread that created it.
  EXPECT_THROW(loop.RunReady([](uint32_t) {}), std::logic_error);
  EXPECT_THROW(loop.WaitForPost(), std::logic_error);
}

TEST(LoopThreads, RunWaitsForTimersAndCodesPostedFromAnotherThread) {
  MessageLoop loop;
  MessageLoop::ThreadScope scope(loop);
  TTimer timer;
  timer.SetInterval(10);
  int ticks = 0;
  std::atomic<bool> stop_sent{false};
  std::thread poster;
  timer.OnTimer = [&] {
    // Equality, not >=, starts the thread once even if more ticks come before its code arrives.
    if (++ticks == 3) {
      poster = std::thread([&] {
        stop_sent = true;
        loop.Post(1);
      });
    }
  };
  std::vector<uint32_t> codes;
  loop.Run([&](uint32_t code) {
    codes.push_back(code);
    loop.Quit();
  });
  poster.join();
  EXPECT_TRUE(stop_sent);
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(codes, (std::vector<uint32_t>{1}));
}

TEST(LoopThreads, WaitForPostBlocksUntilACodeIsPosted) {
  MessageLoop loop;
  MessageLoop::ThreadScope scope(loop);
  TTimer timer;
  timer.SetInterval(5);
  int ticks = 0;
  timer.OnTimer = [&] { ++ticks; };
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the post, so a wait that returned early would find it false.
    posted = true;
    loop.Post(3);
  });
  loop.WaitForPost();
  EXPECT_TRUE(posted);
  // About twenty periods passed during the wait, yet no handler ran: waiting delivers nothing, and
  // the missed periods later give one event.
  EXPECT_EQ(ticks, 0);
  poster.join();
  // The code that woke it is the next delivery, before the timer's event.
  std::vector<std::string> order;
  timer.OnTimer = [&] { order.push_back("t"); };
  loop.RunReady([&](uint32_t code) { order.push_back("#" + std::to_string(code)); });
  EXPECT_EQ(order, (std::vector<std::string>{"#3", "t"}));
  // A code already queued does not block at all.
  loop.Post(4);
  loop.WaitForPost();
}

}  // namespace
}  // namespace koravel
