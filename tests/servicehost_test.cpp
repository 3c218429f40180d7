/*
 * Runs a ServiceHost around a fake service and checks how control codes move it from state to
 * state. The host mostly runs on a thread of its own while the test posts codes; these queue up
 * until the service thread is free to handle them. Reported states, handler calls and ticks all
 * land in one journal, in order, and the tests wait on its entries before they take the next step.
 * Signals turned into codes and states turned into sd_notify messages are tested at the end,
 * partly without a host.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLog.h"
#include "platform/ServiceHost.h"
#include "platform/Timer.h"
#include "platform/linux/ControlSignals.h"
#include "support/journal.h"

namespace koravel {
namespace {

// Blocked before main, so that no thread of this program ever takes a control
// signal: only ControlSignalThread receives them.
[[maybe_unused]] const bool g_signals_blocked = (BlockControlSignals(), true);

// Upper limit for a signal to arrive, so that a lost one fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(20);

using test::Journal;
using test::JournalReporter;

// A service whose handlers are set by each test; it may keep one timer, created
// on the service thread like a worker's.
class FakeService final : public HostedService {
 public:
  explicit FakeService(Journal& journal) : journal_(journal) {}
  void OnStart(bool& started) override {
    // Written before the test's own handler runs, so the entry is there even when that handler
    // throws.
    journal_.Add("OnStart");
    if (start) start(started);
  }
  void OnStop(bool& stopped) override {
    journal_.Add("OnStop");
    if (stop) stop(stopped);
  }
  std::string NotStartedReason() const override { return reason; }
  std::chrono::seconds StopWait() const override { return stop_wait; }
  void OnStopAbandoned(std::chrono::seconds waited) override {
    journal_.Add("OnStopAbandoned " + std::to_string(waited.count()));
  }
  // Called from `start`: a timer ticking every `ms`, journalled as "tick".
  void StartTimer(uint32_t ms, std::function<void()> tick = nullptr) {
    timer = std::make_unique<TTimer>();
    timer->SetInterval(ms);
    // The callback is captured by value, since the timer outlives the call that passed it in. The
    // entry comes before the callback: seeing "tick" means that the callback is about to run or is
    // running, not that it has ended.
    timer->OnTimer = [this, tick] {
      journal_.Add("tick");
      if (tick) tick();
    };
  }

  // Called from `start`: a one-shot `ms` from now, journalled as "shot".
  void StartOneShot(uint32_t ms) {
    shot = std::make_unique<TOneShotTimer>();
    shot->OnTimer = [this] { journal_.Add("shot"); };
    shot->Start(ms);
  }

  // Left empty, start and stop do nothing beyond the journal entry, and the flag keeps the value
  // the host gave it.
  std::function<void(bool&)> start;
  std::function<void(bool&)> stop;
  std::string reason;
  // Zero means no limit: unless a test sets this, a stop waits for a running tick as long as it
  // takes.
  std::chrono::seconds stop_wait{0};
  std::unique_ptr<TTimer> timer;
  std::unique_ptr<TOneShotTimer> shot;

 private:
  Journal& journal_;
};

// A host with recording seams, run on a thread of its own as the program's
// main thread would run it.
class HostTest : public ::testing::Test {
 protected:
  void Start() {
    // The status is written on the runner's thread and read only after the join, which is why it
    // needs no lock.
    runner_ = std::thread([this] { exit_status_ = host_.Run(); });
  }
  // Waits for Run to return; returns its exit status.
  int Finish() {
    runner_.join();
    return exit_status_;
  }
  void Post(uint32_t code) { host_.ServiceControlHandler(code); }
  // A failed ASSERT leaves a test before Finish with the thread still running, and destroying a
  // joinable std::thread terminates the program. Shutdown is used rather than stop because it does
  // not call OnStop, so a test's stop handler is not run here. After Finish the thread is no
  // longer joinable and nothing is posted.
  void TearDown() override {
    if (runner_.joinable()) {
      Post(kControlShutdown);
      runner_.join();
    }
  }

  // The host keeps using the objects it is given, so it is declared after them and is destroyed
  // first.
  Journal journal_;
  JournalReporter reporter_{journal_};
  RecordingEventLog log_;
  FakeService service_{journal_};
  std::ostringstream console_;
  ServiceHost host_{service_, &reporter_, &log_, &console_};

 private:
  std::thread runner_;
  // Neither 0 nor 1, the two results that the tests expect from Run.
  int exit_status_ = -1;
};

using Strings = std::vector<std::string>;
using Record = RecordingEventLog::Record;

TEST_F(HostTest, StopCallsOnStopThenEnds) {
  Start();
  journal_.WaitFor("state:running");
  Post(kControlStop);
  EXPECT_EQ(Finish(), 0);
  // Start pending is reported twice, both times before OnStart. Stop pending comes before OnStop,
  // so the manager already knows of the stop while the handler works.
  EXPECT_EQ(journal_.Entries(),
            (Strings{"state:start pending", "state:start pending", "OnStart", "state:running",
                     "state:stop pending", "OnStop", "state:stopped"}));
  EXPECT_TRUE(log_.Records().empty());
  EXPECT_EQ(console_.str(), "Service running\nService stopping\n");
}

// A stop that arrives during a long tick waits for it, and meanwhile the stop
// thread asks the manager for more time, again and again, until the stop has
// been handled; past StopWait it gives up: the service is told, and the
// process would end.
TEST_F(HostTest, AStopWaitingForATickAsksForMoreTimeUntilHandledOrStopWaitPasses) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::chrono::seconds stop_wait;
    // Longer than StopWait where there is one, so that the asks must be cut to it.
    std::chrono::milliseconds ask;
  };
  // The first case never gives up and sends its asks uncut, as "wait:200". In the second the ask
  // of 5000 ms is far beyond the 1 s limit, so an ask that was not cut would show at once.
  for (const Case& c : {Case{"no limit", 0s, 200ms}, Case{"StopWait=1", 1s, 5000ms}}) {
    SCOPED_TRACE(c.what);
    Journal journal;
    JournalReporter reporter(journal);
    // Writes each ask into the journal as "wait:" and its milliseconds; the entries compared in
    // the other tests hold no asks.
    reporter.record_waits = true;
    RecordingEventLog log;
    std::ostringstream console;
    FakeService service(journal);
    service.stop_wait = c.stop_wait;
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    const auto release = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      released_changed.notify_all();
    };
    service.start = [&](bool&) {
      service.StartTimer(10, [&] {
        // Written before the tick blocks, so a test that has seen it knows that the service thread
        // is held up and cannot handle a stop.
        journal.Add("long tick");
        std::unique_lock<std::mutex> lock(mutex);
        // The flag stays true once set, so later ticks pass straight through and only the first
        // one blocks.
        released_changed.wait(lock, [&] { return released; });
      });
    };
    ServiceHostOptions options;
    // Short against the 1 s limit, so that several asks fit into it; it is also the margin by
    // which an ask may pass StopWait.
    options.stop_wait_step = 50ms;
    options.stop_wait_ask = c.ask;
    // Stands in for ending the process, which would take the test program with it. It frees the
    // tick instead, so the queued stop is handled after all, Run returns and the runner can be
    // joined.
    options.end_process = [&] {
      journal.Add("end process");
      release();
    };
    ServiceHost host(service, &reporter, &log, &console, options);
    int status = -1;
    std::thread runner([&] { status = host.Run(); });
    journal.WaitFor("long tick");
    const auto asks = [&] {
      std::vector<int> out;
      for (const std::string& e : journal.Entries()) {
        // rfind with position 0 matches only at the start of the entry, and substr(5) drops
        // "wait:", so "wait:200" gives 200.
        if (e.rfind("wait:", 0) == 0) out.push_back(std::stoi(e.substr(5)));
      }
      return out;
    };
    EXPECT_TRUE(asks().empty()) << "asked for time before a stop came";
    host.ServiceControlHandler(kControlStop);
    if (c.stop_wait.count() == 0) {
      // Three equal entries show that the ask is repeated and not made just once.
      journal.WaitFor("wait:200", 3);
      EXPECT_EQ(journal.IndexOf("state:stop pending"), -1) << "the stop did not wait for the tick";
      release();
    } else {
      // The cut asks have no fixed value to wait for, so the journal is polled, at most 300 times
      // 10 ms or about 3 seconds.
      for (int i = 0; i < 300 && asks().size() < 3; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(journal.IndexOf("state:stop pending"), -1) << "the stop did not wait for the tick";
      journal.WaitFor("end process");
    }
    runner.join();
    EXPECT_EQ(status, 0);
    const Strings entries = journal.Entries();
    const int stopped = journal.IndexOf("state:stopped");
    // Stopped must be the last entry of all, so that no ask, tick or handler call follows it.
    ASSERT_EQ(stopped, static_cast<int>(entries.size()) - 1);
    if (c.stop_wait.count() > 0) {
      // Asks never reach past StopWait by more than one step, and shrink as it nears.
      const std::vector<int> made = asks();
      ASSERT_GE(made.size(), 3u);
      // The limit of 1000 ms plus one step of 50 ms gives 1050.
      for (int ask : made) EXPECT_LE(ask, 1050);
      EXPECT_LT(made.back(), made.front());
    }
    if (c.stop_wait.count() == 0) {
      EXPECT_EQ(journal.IndexOf("OnStopAbandoned 0"), -1);
      EXPECT_TRUE(log.Records().empty());
    } else {
      // The service hears of the give-up first, since nothing of it could run once the process has
      // ended.
      EXPECT_LT(journal.IndexOf("OnStopAbandoned 1"), journal.IndexOf("end process"));
      EXPECT_EQ(log.Records(),
                (std::vector<Record>{{kServiceName,
                                      "Service failed on stop: a running tick did not end within StopWait=1 "
                                      "seconds; the process ends without it"}}));
      // The asks ended with the give-up.
      const int ended = journal.IndexOf("end process");
      for (int i = ended + 1; i < stopped; ++i) EXPECT_NE(entries[i].rfind("wait:", 0), 0u) << entries[i];
    }
    EXPECT_LT(journal.IndexOf("state:stop pending"), journal.IndexOf("OnStop"));
  }
}

// A shutdown reports the same states as a stop and also ends with status 0; only the service's own
// stop handler is left out.
TEST_F(HostTest, ShutdownEndsWithoutOnStop) {
  Start();
  journal_.WaitFor("state:running");
  Post(kControlShutdown);
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(journal_.States(),
            (Strings{"start pending", "start pending", "running", "stop pending", "stopped"}));
  EXPECT_EQ(journal_.IndexOf("OnStop"), -1);
}

// A start that ends without running gives exit status 1 and its reason as one
// console line.
TEST_F(HostTest, StartThatEndsTheServiceRunsNoLoop) {
  struct Case {
    const char* what;
    std::function<void(bool&)> start;
    std::string reason;
    std::vector<Record> records;
    const char* console;
  };
  // With no reason the console line ends without a colon. In the last case the event log keeps the
  // error text as it is, while on the console the \r and the \n each become a space, hence the two
  // spaces before "really", and the message stays on one line.
  const Case cases[] = {
      {"start flag cleared", [](bool& started) { started = false; }, "", {}, "Service did not start\n"},
      {"start flag cleared with a reason", [](bool& started) { started = false; },
       "B: Database name is missing", {}, "Service did not start: B: Database name is missing\n"},
      {"start handler fails",
       [](bool&) { throw std::runtime_error("File access denied\r\nreally"); },
       "",
       {{kServiceName, "Service failed on start: File access denied\r\nreally"}},
       "Service failed on start: File access denied  really\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Journal journal;
    JournalReporter reporter(journal);
    RecordingEventLog log;
    std::ostringstream console;
    FakeService service(journal);
    service.reason = c.reason;
    service.start = [&](bool& started) {
      // Started before the start fails: with a 1 ms timer and a stop already queued, a loop that
      // did run would leave "tick" or "state:stop pending" among the entries below.
      service.StartTimer(1);
      c.start(started);
    };
    ServiceHost host(service, &reporter, &log, &console);
    host.ServiceControlHandler(kControlStop);  // waits in the queue; never handled
    // Called on the test's own thread, because a start that fails returns without needing a
    // control code.
    EXPECT_EQ(host.Run(), 1);
    EXPECT_EQ(journal.Entries(),
              (Strings{"state:start pending", "state:start pending", "OnStart", "state:stopped"}));
    EXPECT_EQ(log.Records(), c.records);
    EXPECT_EQ(console.str(), c.console);
  }
}

TEST_F(HostTest, PauseBlocksTicksAndRequestsUntilContinue) {
  service_.start = [this](bool&) { service_.StartTimer(10); };
  Start();
  journal_.WaitFor("tick");
  Post(kControlPause);
  journal_.WaitFor("state:paused");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // twenty intervals
  // The interrogate makes the host report its present state once more, so a second "paused" proves
  // that it still answers while the ticks are held.
  Post(kControlInterrogate);
  journal_.WaitFor("state:paused", 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int paused_at = journal_.IndexOf("state:paused");
  // An index counts from 0, so the first "paused" at index 7 means 8 entries up to it, and 9 with
  // the interrogate's report. A tick, or a handler call, would make it more.
  EXPECT_EQ(journal_.Entries().size(), static_cast<std::size_t>(paused_at + 2))
      << "nothing but the interrogate's report may happen while paused";

  Post(kControlContinue);
  journal_.WaitFor("state:running", 2);
  const Strings entries = journal_.Entries();
  // Ticks from before the pause are counted first, so that waiting for one more can only be met by
  // a tick that came after the continue.
  const int ticks_before = static_cast<int>(std::count(entries.begin(), entries.end(), "tick"));
  journal_.WaitFor("tick", ticks_before + 1);
  Post(kControlStop);
  EXPECT_EQ(Finish(), 0);
  auto states = journal_.States();
  // Skips the two start pending reports.
  EXPECT_EQ(Strings(states.begin() + 2, states.end()),
            (Strings{"running", "pause pending", "paused", "paused", "continue pending", "running",
                     "stop pending", "stopped"}));
  EXPECT_EQ(console_.str(), "Service running\nService paused\nService continued\nService stopping\n")
      << "one line per change; the interrogate changes nothing";
}

// A one-shot that falls due while the service is paused comes once, after continue.
TEST_F(HostTest, PauseHoldsAOneShotUntilContinue) {
  service_.start = [this](bool&) { service_.StartOneShot(300); };
  Start();
  journal_.WaitFor("state:running");
  Post(kControlPause);
  journal_.WaitFor("state:paused");
  // Twice the 300 ms of the one-shot, so its moment passes well within the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  Strings entries = journal_.Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "shot"), 0) << "fired while paused";
  Post(kControlContinue);
  journal_.WaitFor("shot");
  // Leaves time for a second, wrong shot to appear before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Post(kControlStop);
  EXPECT_EQ(Finish(), 0);
  entries = journal_.Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "shot"), 1);
  // The second "running" is the report made by the continue; the first came from the start.
  EXPECT_GT(journal_.IndexOf("shot"), journal_.IndexOf("state:running", 2));
}

// The workers a failed stop freed are gone: the service ends rather than claim
// to run, the failure goes to the event log and the exit status is 1.
TEST_F(HostTest, FailingStopEndsTheServiceWithStatus1) {
  struct Case {
    const char* what;
    bool paused;
  };
  for (const auto& c : {Case{"while running", false}, Case{"while paused", true}}) {
    SCOPED_TRACE(c.what);
    Journal journal;
    JournalReporter reporter(journal);
    RecordingEventLog log;
    std::ostringstream console;
    FakeService service(journal);
    int stops = 0;
    // Counts its calls, so that the check below shows that the host does not call a failed stop
    // handler again on its way out.
    service.stop = [&](bool&) {
      ++stops;
      throw std::runtime_error("Disk full");
    };
    ServiceHost host(service, &reporter, &log, &console);
    int status = -1;
    std::thread runner([&] { status = host.Run(); });
    journal.WaitFor("state:running");
    const std::string before = c.paused ? "paused" : "running";
    if (c.paused) {
      host.ServiceControlHandler(kControlPause);
      journal.WaitFor("state:paused");
    }
    host.ServiceControlHandler(kControlStop);
    runner.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(log.Records(),
              (std::vector<Record>{{kServiceName, "Service failed on stop: Disk full"}}));
    auto states = journal.States();
    // A paused service goes straight from paused to stop pending, without being continued first.
    EXPECT_EQ(Strings(states.end() - 3, states.end()), (Strings{before, "stop pending", "stopped"}));
    EXPECT_EQ(stops, 1);
    const std::string text = console.str();
    // The two lines are 17 and 34 characters long with their line ends, 51 together. Only the tail
    // is compared, because the paused case has one more line before it.
    EXPECT_EQ(text.substr(text.size() - 51), "Service stopping\nService failed on stop: Disk full\n");
  }
}

TEST_F(HostTest, RequestWaitsForTheTickInProgress) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  service_.start = [&](bool&) {
    service_.StartTimer(10, [&] {
      std::unique_lock<std::mutex> lock(gate_mutex);
      // The gate stays open once opened, so just the first tick is held.
      gate.wait(lock, [&] { return open; });
      journal_.Add("tick end");
    });
  };
  // Removes the timer within the stop, so a tick that fell due during the wait has nothing left to
  // run it.
  service_.stop = [&](bool&) { service_.timer.reset(); };
  Start();
  journal_.WaitFor("tick");
  Post(kControlStop);
  // Twenty timer intervals: by then the next tick is due as well and competes with the stop for
  // the service thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(journal_.IndexOf("state:stop pending"), -1) << "the stop interrupted the tick";
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    // Changed under the mutex, so the change cannot slip in between the waiting tick's look at the
    // flag and its going to sleep, where the notify would be lost.
    open = true;
  }
  gate.notify_all();
  EXPECT_EQ(Finish(), 0);
  // The stop comes right after the tick, before the tick that fell due meanwhile.
  const int end = journal_.IndexOf("tick end");
  // No entry may stand between the two: the stop is the next thing handled once the tick ends.
  EXPECT_EQ(journal_.IndexOf("state:stop pending"), end + 1);
  EXPECT_EQ(journal_.IndexOf("tick", 2), -1);
}

TEST_F(HostTest, FailingTickGoesToTheLogUnderTheExecutableAndTicksGoOn) {
  int ticks = 0;
  service_.start = [&](bool&) {
    service_.StartTimer(10, [&] {
      // Only the first tick throws. Reaching a third one shows that the failure ended neither the
      // loop nor the timer.
      if (++ticks == 1) throw std::runtime_error("Error while trying to close the connection");
    });
  };
  Start();
  journal_.WaitFor("tick", 3);
  Post(kControlStop);
  EXPECT_EQ(Finish(), 0);
  // Failures that escape a tick are logged under this name, unlike those of the start and stop
  // handlers, which go under kServiceName.
  EXPECT_EQ(ExecutableFileName(), "servicehost_test");
  EXPECT_EQ(
      log_.Records(),
      (std::vector<Record>{{"servicehost_test", "Error while trying to close the connection"}}));
}

TEST_F(HostTest, RefusedStatusReportIsLoggedAndTheServiceGoesOn) {
  // Just the running report is refused. The reporter still journals that state, so the wait below
  // is met, and the one record in the log shows that the other reports went through.
  reporter_.refuse = ServiceState::kRunning;
  Start();
  journal_.WaitFor("state:running");
  Post(kControlStop);
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(log_.Records(), (std::vector<Record>{{kServiceName, "Connection refused"}}));
  EXPECT_EQ(journal_.States().back(), "stopped");
}

TEST(ControlSignals, EachSignalPostsItsCode) {
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<uint32_t> codes;
  ControlSignalThread signals([&](uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
    posted.notify_all();
  });
  const std::pair<int, uint32_t> table[] = {
      {SIGTERM, kControlStop},     {SIGINT, kControlStop},        {SIGUSR1, kControlPause},
      {SIGUSR2, kControlContinue}, {SIGHUP, kControlInterrogate}, {SIGPWR, kControlShutdown},
  };
  for (const auto& [signo, code] : table) {
    SCOPED_TRACE(strsignal(signo));
    // Held while the signal is sent: the callback needs the same mutex, so it cannot add its code
    // until wait_for lets go. A code is thus neither lost to the clear nor missed by the wait.
    std::unique_lock<std::mutex> lock(mutex);
    codes.clear();
    // Sent to the process as a whole. Its threads have these signals blocked, so the signal stays
    // pending until the signal thread takes it.
    ASSERT_EQ(kill(getpid(), signo), 0);
    ASSERT_TRUE(posted.wait_for(lock, kPatience, [&] { return !codes.empty(); }));
    EXPECT_EQ(codes, (std::vector<uint32_t>{code}));
  }
  // A signal without a control code gives 0.
  EXPECT_EQ(ControlCodeForSignal(SIGALRM), 0u);
}

TEST_F(HostTest, SignalsDriveTheService) {
  ControlSignalThread signals([this](uint32_t code) { Post(code); });
  Start();
  journal_.WaitFor("state:running");
  // Each signal waits for the state brought about by the one before, since different signals
  // pending together may be delivered in another order.
  kill(getpid(), SIGUSR1);
  journal_.WaitFor("state:paused");
  kill(getpid(), SIGUSR2);
  journal_.WaitFor("state:running", 2);
  kill(getpid(), SIGTERM);
  EXPECT_EQ(Finish(), 0);
  // OnStop is the last entry but one, with only the stopped report after it.
  EXPECT_EQ(journal_.IndexOf("OnStop") + 2, static_cast<int>(journal_.Entries().size()));
}

// Receives what sd_notify sends, on an abstract socket named in NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    // The process id keeps test programs that run at the same time from binding the same name.
    name_ = "koravel-notify-" + std::to_string(getpid());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which is what marks an abstract socket on Linux; the
    // name follows from the second byte.
    std::copy(name_.begin(), name_.end(), addr.sun_path + 1);
    // The length must end with the name, because in an abstract address trailing zero bytes would
    // count as part of it. For "koravel-notify-1234" that is 2 bytes of family, 1 zero byte and 19
    // characters, 22 in all.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
    // Makes recv give up after 20 seconds, so a message that was never sent turns into "(nothing)"
    // and a failed comparison rather than a hang.
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // In this variable a leading @ stands for the zero byte of an abstract name.
    setenv("NOTIFY_SOCKET", ("@" + name_).c_str(), 1);
  }
  ~NotifySocket() {
    // Later tests in the same program must not report to a socket that is gone.
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  std::string Receive() {
    char buf[512];
    // A datagram socket hands over one whole message per call, so each Receive matches one report.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(SdNotify, ReportsStatesToTheNotifySocket) {
  NotifySocket socket;
  SdNotifyReporter reporter;
  // READY=1 goes out only with running, and STOPPING=1 among these only with stop pending; the
  // other states change nothing but the status text.
  const std::pair<ServiceState, const char*> table[] = {
      {ServiceState::kStartPending, "STATUS=start pending"},
      {ServiceState::kRunning, "READY=1\nSTATUS=running"},
      {ServiceState::kPausePending, "STATUS=pause pending"},
      {ServiceState::kPaused, "STATUS=paused"},
      {ServiceState::kContinuePending, "STATUS=continue pending"},
      {ServiceState::kStopPending, "STOPPING=1\nSTATUS=stop pending"},
      {ServiceState::kStopped, "STATUS=stopped"},
  };
  for (const auto& [state, text] : table) {
    reporter.Report(state);
    EXPECT_EQ(socket.Receive(), text);
  }
  // A stop that waits asks for more time, in microseconds.
  reporter.StopWaiting(std::chrono::milliseconds(30000));
  // 30000 ms times 1000 gives 30000000 microseconds.
  EXPECT_EQ(socket.Receive(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000");
}

TEST(SdNotify, NoSocketMeansNoReportAndABadOneIsRefused) {
  // Built before the variable is changed, so both checks hold only if the variable is looked up at
  // each report and not once at construction.
  SdNotifyReporter reporter;
  unsetenv("NOTIFY_SOCKET");
  EXPECT_NO_THROW(reporter.Report(ServiceState::kRunning));
  // The folder does not exist, so nothing can be listening there. A variable that is set but leads
  // nowhere counts as a failure, while an unset one just means that no manager wants reports.
  setenv("NOTIFY_SOCKET", "/nonexistent-koravel-dir/notify", 1);
  EXPECT_THROW(reporter.Report(ServiceState::kRunning), std::runtime_error);
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace koravel
