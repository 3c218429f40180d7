// The service thread's loop on the Win32 message queue, under Wine: control
// codes as thread messages, worker timers as thread timers, pause as the
// thread suspending itself until a code is posted.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/Timer.h"

namespace koravel {
namespace {

using Events = std::vector<std::string>;

// prefix + number; operator+ on a literal trips GCC 12's -Wrestrict.
std::string Tagged(const char* prefix, long number) {
  std::string text(prefix);
  text.append(std::to_string(number));
  return text;
}

std::unique_ptr<TTimer> MakeTimer(uint32_t interval_ms, std::function<void()> fire) {
  auto timer = std::make_unique<TTimer>();
  timer->SetInterval(interval_ms);
  timer->OnTimer = std::move(fire);
  return timer;
}

// Codes posted before a thread binds the loop, from the loop's thread and from
// others, all arrive once and in order, and each goes before a timer event
// that is already due.
TEST(WindowsLoop, CodesKeepTheirOrderAndGoBeforeDueTimerEvents) {
  MessageLoop loop;
  loop.Post(1);  // no thread bound yet: kept until one is
  MessageLoop::ThreadScope scope(loop);
  Events events;
  auto timer = MakeTimer(10, [&] { events.push_back("t"); });
  Sleep(50);  // the timer is due
  loop.Post(2);
  std::thread([&] { loop.Post(3); }).join();
  EXPECT_EQ(loop.RunReady([&](uint32_t code) { events.push_back(Tagged("#", code)); }), 4);
  EXPECT_EQ(events, (Events{"#1", "#2", "#3", "t"}));
}

// Ten periods pass while the thread is busy: one event, not ten.
TEST(WindowsLoop, PeriodsMissedWhileBusyGiveOneEvent) {
  MessageLoop loop;
  MessageLoop::ThreadScope scope(loop);
  int ticks = 0;
  // Periods long beside the two calls below, so that a loaded machine does not
  // let a fresh period fall between them.
  auto timer = MakeTimer(200, [&] { ++ticks; });
  Sleep(1050);
  loop.RunReady([](uint32_t) {});
  EXPECT_EQ(ticks, 1);
  loop.RunReady([](uint32_t) {});
  EXPECT_EQ(ticks, 1) << "an event for periods already made good";
}

TEST(WindowsLoop, FailingTimerGoesToTheErrorHandlerAndTicksGoOn) {
  MessageLoop loop;
  std::vector<std::string> failures;
  loop.SetErrorHandler([&](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  });
  MessageLoop::ThreadScope scope(loop);
  int ticks = 0;
  std::unique_ptr<TTimer> timer;
  timer = MakeTimer(10, [&] {
    if (++ticks == 3) {
      // An event the system has queued already finds the timer gone.
      timer->SetEnabled(false);
      loop.Quit();
    }
    throw std::runtime_error(Tagged("tick ", ticks));
  });
  loop.Run([](uint32_t) {});
  EXPECT_EQ(failures, (std::vector<std::string>{"tick 1", "tick 2", "tick 3"}));
}

// A code handler's failure is the caller's: it leaves Run.
TEST(WindowsLoop, FailingCodeHandlerLeavesRun) {
  MessageLoop loop;
  MessageLoop::ThreadScope scope(loop);
  loop.Post(7);
  EXPECT_THROW(loop.Run([](uint32_t) { throw std::runtime_error("no"); }), std::runtime_error);
}

// Stopped timers never fire again, whichever thread stopped them (only the
// loop's thread can kill a thread timer); a handler may free its own timer.
TEST(WindowsLoop, StoppedTimersNeverFire) {
  MessageLoop loop;
  MessageLoop::ThreadScope scope(loop);
  int self_freeing = 0;
  int stopped_elsewhere = 0;
  int keeps = 0;
  std::unique_ptr<TTimer> a = MakeTimer(10, nullptr);
  a->OnTimer = [&] {
    ++self_freeing;
    a.reset();
  };
  const LoopRef ref = loop.Ref();
  const uint64_t b = ref.StartTimer(10, [&] { ++stopped_elsewhere; });
  auto c = MakeTimer(10, [&] {
    if (++keeps == 20) loop.Quit();
  });
  Sleep(30);  // b's event is due when another thread stops it
  std::thread([&] { ref.StopTimer(b); }).join();
  loop.Run([](uint32_t) {});
  EXPECT_EQ(self_freeing, 1);
  EXPECT_EQ(stopped_elsewhere, 0);
  EXPECT_EQ(keeps, 20);
}

// A one-shot is a thread timer that fires once, goes after codes that wait,
// and is replaced by a new Start; one stopped never fires.
TEST(WindowsLoop, OneShotFiresOnceAndIsReplacedOrStopped) {
  MessageLoop loop;
  MessageLoop::ThreadScope scope(loop);
  Events events;
  TOneShotTimer once, replaced, stopped;
  once.OnTimer = [&] { events.push_back("once"); };
  replaced.OnTimer = [&] { events.push_back(Tagged("replaced after ", replaced.Delay())); };
  stopped.OnTimer = [&] { events.push_back("stopped"); };
  once.Start(0);
  replaced.Start(10);
  replaced.Start(60);
  stopped.Start(10);
  stopped.Stop();
  loop.Post(5);
  auto end = MakeTimer(300, [&] { loop.Quit(); });
  loop.Run([&](uint32_t code) { events.push_back(Tagged("#", code)); });
  EXPECT_EQ(events, (Events{"#5", "once", "replaced after 60"}));
  EXPECT_FALSE(once.Pending());
  EXPECT_FALSE(replaced.Pending());
}

TEST(WindowsLoop, QuitFromAnotherThreadEndsAWaitingRun) {
  MessageLoop loop;
  MessageLoop::ThreadScope scope(loop);
  std::thread quitter([&] {
    Sleep(100);
    loop.Quit();
  });
  loop.Run([](uint32_t) { FAIL() << "nothing was posted"; });
  quitter.join();
  EXPECT_TRUE(loop.Quitting());
}

TEST(WindowsLoop, TimersNeedTheirLoop) {
  std::unique_ptr<TTimer> timer;
  {
    MessageLoop loop;
    MessageLoop::ThreadScope scope(loop);
    timer = std::make_unique<TTimer>();
    // The longest interval there is: the system cuts it to its own maximum.
    timer->SetInterval(4294967295u);
  }
  try {
    timer->SetInterval(500);
    FAIL() << "started without a loop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not enough timers available");
  }
  timer.reset();
  MessageLoop loop;
  EXPECT_THROW(loop.RunReady([](uint32_t) {}), std::logic_error);
  EXPECT_THROW(loop.WaitForPost(), std::logic_error);
}

// Pause: the thread suspends itself and no timer event runs until a code is
// posted. Many rounds with the code posted at once, so that a Post landing
// between the thread's look at its queue and its suspension (the lost wake-up)
// would leave a thread asleep; a watchdog tells that apart from slowness.
TEST(WindowsLoop, WaitForPostSleepsUntilAPostAndNeverMissesOne) {
  constexpr int kRounds = 300;
  MessageLoop loop;
  std::atomic<int> woken{0};
  std::atomic<int> ticks_while_waiting{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> abandon{false};
  std::atomic<int> entering{0};
  std::atomic<HANDLE> thread_handle{nullptr};
  std::thread sleeper([&] {
    MessageLoop::ThreadScope scope(loop);
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    thread_handle = self;
    bool waiting = false;
    auto timer = MakeTimer(1, [&] {
      if (waiting) ++ticks_while_waiting;
    });
    ready = true;
    for (int i = 0; i < kRounds && !abandon; ++i) {
      waiting = true;
      entering = i + 1;
      loop.WaitForPost();
      waiting = false;
      // Take the code that woke it; timer events may come too.
      int codes = 0;
      while (codes == 0) loop.RunReady([&](uint32_t) { ++codes; });
      woken = i + 1;
    }
  });
  while (!ready) Sleep(1);
  for (int i = 0; i < kRounds; ++i) {
    if (i % 50 == 0) {
      Sleep(30);  // now and then the thread is surely suspended first
    } else {
      // Most posts land while the thread is on its way into the wait, a
      // little later each round, so that some fall between its look at the
      // queue and its suspension.
      while (entering.load() < i + 1) {
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 50);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    loop.Post(2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (woken.load() < i + 1 && std::chrono::steady_clock::now() < deadline) SwitchToThread();
    if (woken.load() < i + 1) {
      ADD_FAILURE() << "round " << i << ": the thread slept through a post";
      abandon = true;
      ResumeThread(thread_handle.load());  // free it so the test can end
      break;
    }
  }
  sleeper.join();
  CloseHandle(thread_handle.load());
  EXPECT_EQ(woken.load(), kRounds);
  EXPECT_EQ(ticks_while_waiting.load(), 0);
}

}  // namespace
}  // namespace koravel
