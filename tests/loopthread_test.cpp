// A LoopThread with a timer on it: events come on another thread, pause holds
// them and continue gives the missed period once, a failure reaches the
// failure path, and stop ends the loop after the event that runs. Then loops
// sharing a LoopPool: each gets its events, one at a time, a slow one holds
// one thread and gets one event for the periods it missed, and none runs
// before its start has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/LoopThread.h"
#include "platform/Timer.h"

namespace koravel {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A timer of 20 ms handed to the thread, counting its events.
struct Ticking {
  Ticking() {
    timer.SetEnabled(false);
    timer.OnTimer = [this] {
      on = std::this_thread::get_id();
      ++events;
    };
  }
  std::function<void()> Start() {
    return [this] {
      timer.MoveToCurrentLoop();
      timer.SetInterval(20);
      timer.SetEnabled(true);
    };
  }
  std::atomic<int> events{0};
  std::atomic<std::thread::id> on{};
  TTimer timer;  // declared before the thread, so it outlives the loop it fires on
};

TEST(LoopThreadTest, EventsComeOnTheThreadAndPauseHoldsThemUntilContinue) {
  Ticking t;
  LoopThread thread(nullptr, t.Start(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return t.events >= 2; }));
  EXPECT_NE(t.on.load(), std::this_thread::get_id());
  thread.Pause();
  std::this_thread::sleep_for(100ms);  // an event under way when the pause came ends
  const int paused_at = t.events;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.events, paused_at) << "an event came while paused";
  thread.Continue();
  EXPECT_TRUE(WaitFor([&] { return t.events > paused_at; }));
}

// A one-shot due while the thread is paused waits for Continue and then comes
// once; one pending at a stop never comes.
TEST(LoopThreadTest, PauseHoldsAOneShotAndStopDropsIt) {
  std::atomic<int> shots{0};
  TOneShotTimer shot;
  shot.OnTimer = [&] { ++shots; };
  auto start = [&shot](uint32_t delay) {
    return [&shot, delay] {
      shot.MoveToCurrentLoop();
      shot.Start(delay);
    };
  };
  {
    LoopThread thread(nullptr, start(150), nullptr);
    thread.Pause();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(shots, 0) << "fired while paused";
    thread.Continue();
    ASSERT_TRUE(WaitFor([&] { return shots == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shots, 1);
  }
  {
    LoopThread thread(nullptr, start(150), nullptr);
    thread.Stop();
    thread.Join();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(shots, 1) << "fired after the stop";
}

TEST(LoopThreadTest, AFailureOfAnEventGoesToTheFailurePathAndTheTimerGoesOn) {
  Ticking t;
  std::mutex mutex;
  std::string failure;
  t.timer.OnTimer = [&t] {
    if (++t.events == 1) throw std::runtime_error("first event failed");
  };
  LoopThread thread(nullptr, t.Start(), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::lock_guard<std::mutex> lock(mutex);
      failure = x.what();
    }
  });
  ASSERT_TRUE(WaitFor([&] { return t.events >= 3; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(failure, "first event failed");
}

TEST(LoopThreadTest, AStartThatFailsRaisesAndLeavesNoThread) {
  try {
    LoopThread thread(nullptr, [] { throw std::runtime_error("Not enough timers available"); }, nullptr);
    ADD_FAILURE() << "made a thread";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not enough timers available");
  }
}

// Stop lets the running event finish and delivers nothing after it, paused or not.
TEST(LoopThreadTest, StopEndsTheThreadAfterTheRunningEvent) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    Ticking t;
    std::mutex mutex;
    std::condition_variable changed;
    bool in_event = false, release = false;
    std::atomic<int> finished{0};
    t.timer.OnTimer = [&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (finished == 0) {
        in_event = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      }
      ++finished;
    };
    LoopThread thread(nullptr, t.Start(), nullptr);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return in_event; }));
    }
    if (paused) thread.Pause();
    thread.Stop();
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
      thread.Join();
      joined = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(joined) << "the thread ended under a running event";
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    changed.notify_all();
    joiner.join();
    EXPECT_EQ(finished, 1) << "an event came after the stop";
  }
}

// A loop's timer of `interval_ms`, counting its events, the most of them at
// once, and the most events of every such loop at once.
struct Counted {
  explicit Counted(std::atomic<int>& all_now, std::atomic<int>& all_most) : all_now(all_now), all_most(all_most) {
    timer.SetEnabled(false);
    timer.OnTimer = [this] { Event(); };
  }
  std::function<void()> Start(uint32_t interval_ms) {
    return [this, interval_ms] {
      timer.MoveToCurrentLoop();
      timer.SetInterval(interval_ms);
      timer.SetEnabled(true);
    };
  }
  void Event() {
    Raise(most, ++now);
    Raise(all_most, ++all_now);
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    if (body) body();
    --all_now;
    --now;
    ++events;
  }
  static void Raise(std::atomic<int>& most, int value) {
    for (int seen = most; value > seen && !most.compare_exchange_weak(seen, value);) {
    }
  }
  std::atomic<int>& all_now;
  std::atomic<int>& all_most;
  std::atomic<int> now{0}, most{0}, events{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::function<void()> body;
  TTimer timer;
};

TEST(LoopPoolTest, MoreLoopsThanThreadsAllTickAndNoLoopOverlapsItself) {
  std::atomic<int> all_now{0}, all_most{0};
  std::vector<std::unique_ptr<Counted>> counted;
  for (int i = 0; i < 6; ++i) {
    counted.push_back(std::make_unique<Counted>(all_now, all_most));
    counted.back()->body = [] { std::this_thread::sleep_for(5ms); };
  }
  LoopPool pool(2);
  std::vector<std::unique_ptr<LoopThread>> loops;
  for (auto& c : counted) loops.push_back(std::make_unique<LoopThread>(&pool, c->Start(10), nullptr));
  EXPECT_TRUE(WaitFor([&] {
    for (auto& c : counted) {
      if (c->events < 5) return false;
    }
    return true;
  }));
  for (auto& loop : loops) loop->Stop();
  loops.clear();
  std::set<std::thread::id> threads;
  for (auto& c : counted) {
    EXPECT_EQ(c->most, 1) << "a loop's events overlapped";
    threads.insert(c->threads.begin(), c->threads.end());
  }
  EXPECT_EQ(all_most, 2) << "the events did not use the pool's two threads, or more";
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Periods that come while an event runs wait for it, though other threads are free.
TEST(LoopPoolTest, ALoopsEventsNeverOverlapThoughThreadsAreFree) {
  std::atomic<int> all_now{0}, all_most{0};
  Counted busy(all_now, all_most);
  busy.body = [] { std::this_thread::sleep_for(20ms); };
  LoopPool pool(4);
  LoopThread loop(&pool, busy.Start(5), nullptr);
  EXPECT_TRUE(WaitFor([&] { return busy.events >= 5; }));
  loop.Stop();
  loop.Join();
  EXPECT_EQ(busy.most, 1) << "the loop's events overlapped";
}

// While one loop's event runs long, the other loops share the pool's other
// thread; the long event's missed periods then give one event, not a pile.
TEST(LoopPoolTest, ASlowLoopHoldsOneThreadAndGetsOneEventForThePeriodsItMissed) {
  std::atomic<int> all_now{0}, all_most{0};
  Counted slow(all_now, all_most), b(all_now, all_most), c(all_now, all_most);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::chrono::steady_clock::time_point> slow_at;
  slow.body = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    slow_at.push_back(std::chrono::steady_clock::now());
    if (slow_at.size() == 1) changed.wait(lock, [&] { return release; });
  };
  LoopPool pool(2);
  LoopThread slow_loop(&pool, slow.Start(30), nullptr);
  LoopThread b_loop(&pool, b.Start(10), nullptr);
  LoopThread c_loop(&pool, c.Start(10), nullptr);
  ASSERT_TRUE(WaitFor([&] { return slow.now == 1; }));
  const int b_before = b.events, c_before = c.events;
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(b.events - b_before, 5) << "a loop waited for the slow one";
  EXPECT_GE(c.events - c_before, 5) << "a loop waited for the slow one";
  std::chrono::steady_clock::time_point released;
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = std::chrono::steady_clock::now();
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(WaitFor([&] { return slow.events >= 2; }));
  std::this_thread::sleep_for(100ms);
  slow_loop.Stop();
  slow_loop.Join();
  std::lock_guard<std::mutex> lock(mutex);
  // Within 45 ms of the release: the one pending event and at most two periods.
  int soon = 0;
  for (std::size_t i = 1; i < slow_at.size(); ++i) soon += slow_at[i] - released < 45ms ? 1 : 0;
  EXPECT_LE(soon, 3) << "the periods missed during the long event were made up";
  EXPECT_EQ(slow.most, 1);
  EXPECT_LE(all_most, 2);
}

// What the start arms waits for it: an event due at once runs only after the
// start has returned. Once the loop is gone its timers cannot start.
TEST(LoopPoolTest, NoEventRunsBeforeTheStartHasReturned) {
  TOneShotTimer shot;
  std::atomic<bool> started{false};
  std::atomic<int> shots{0};
  std::atomic<bool> saw_started{false};
  shot.OnTimer = [&] {
    saw_started = started.load();
    ++shots;
  };
  {
    LoopPool pool(2);
    LoopThread loop(&pool, [&] {
      shot.MoveToCurrentLoop();
      shot.Start(0);
      std::this_thread::sleep_for(100ms);
      started = true;
    }, nullptr);
    ASSERT_TRUE(WaitFor([&] { return shots == 1; }));
    EXPECT_TRUE(saw_started) << "an event ran while the start was running";
  }
  try {
    shot.Start(0);
    ADD_FAILURE() << "a timer started on a loop that is gone";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not enough timers available");
  }
}

// A paused loop holds no thread: the pool's one thread serves the other loop.
TEST(LoopPoolTest, APausedLoopHoldsNoThread) {
  std::atomic<int> all_now{0}, all_most{0};
  Counted a(all_now, all_most), b(all_now, all_most);
  LoopPool pool(1);
  LoopThread a_loop(&pool, a.Start(10), nullptr);
  LoopThread b_loop(&pool, b.Start(10), nullptr);
  ASSERT_TRUE(WaitFor([&] { return a.events >= 2 && b.events >= 2; }));
  a_loop.Pause();
  std::this_thread::sleep_for(50ms);  // an event under way when the pause came ends
  const int a_paused = a.events, b_paused = b.events;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.events, a_paused) << "an event came while paused";
  EXPECT_GE(b.events - b_paused, 5) << "the paused loop held the thread";
  a_loop.Continue();
  EXPECT_TRUE(WaitFor([&] { return a.events > a_paused; }));
}

}  // namespace
}  // namespace koravel
