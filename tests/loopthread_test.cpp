// A LoopThread with a timer on it: events come on that thread, pause holds
// them and continue gives the missed period once, a failure reaches the
// failure path, and stop ends the thread after the event that runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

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
  LoopThread thread(t.Start(), nullptr);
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
    LoopThread thread(start(150), nullptr);
    thread.Pause();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(shots, 0) << "fired while paused";
    thread.Continue();
    ASSERT_TRUE(WaitFor([&] { return shots == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shots, 1);
  }
  {
    LoopThread thread(start(150), nullptr);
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
  LoopThread thread(t.Start(), [&](std::exception_ptr e) {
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
    LoopThread thread([] { throw std::runtime_error("Not enough timers available"); }, nullptr);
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
    LoopThread thread(t.Start(), nullptr);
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

}  // namespace
}  // namespace koravel
