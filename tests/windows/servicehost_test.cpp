// The portable service host on the Windows message loop, without the service
// control manager: the order of states, pause stopping timer events, and the
// Windows choices (a failed stop goes on; the caller reports stopped).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLog.h"
#include "platform/ServiceHost.h"
#include "platform/Timer.h"
#include "platform/windows/ServiceControl.h"
#include "tests/support/journal.h"

namespace koravel {
namespace {

using Strings = std::vector<std::string>;
using Record = RecordingEventLog::Record;

using test::Journal;
using test::JournalReporter;

// Starts one timer of `interval_ms` on the service thread, as a worker would.
class TickingService final : public HostedService {
 public:
  TickingService(Journal& journal, uint32_t interval_ms) : journal_(journal), interval_ms_(interval_ms) {}
  void OnStart(bool&) override {
    journal_.Add("OnStart");
    timer_ = std::make_unique<TTimer>();
    timer_->SetInterval(interval_ms_);
    timer_->OnTimer = [this] { journal_.Add("tick"); };
  }
  void OnStop(bool&) override {
    journal_.Add("OnStop");
    if (++stops_ == 1 && fail_first_stop) {
      timer_.reset();  // freed before the failure, like a worker
      throw std::runtime_error("File access denied");
    }
    timer_.reset();
  }
  bool fail_first_stop = false;

 private:
  Journal& journal_;
  uint32_t interval_ms_;
  int stops_ = 0;
  std::unique_ptr<TTimer> timer_;
};

ServiceHostOptions WindowsOptions() {
  ServiceHostOptions options;
  options.failed_stop_ends_service = false;
  options.run_reports_stopped = false;
  return options;
}

// Pause suspends the service thread: no tick while paused, interrogate is
// answered and the thread suspends again, continue brings the ticks back.
TEST(WindowsServiceHost, PauseHoldsTicksUntilContinue) {
  Journal journal;
  JournalReporter reporter(journal);
  RecordingEventLog log;
  std::ostringstream console;
  TickingService service(journal, 10);
  ServiceHost host(service, &reporter, &log, &console, WindowsOptions());
  std::thread runner([&] { host.Run(); });
  journal.WaitFor("tick", 3);
  service.ServiceControlHandler(kControlPause);
  journal.WaitFor("state:paused");
  const int ticks = journal.Count("tick");
  Sleep(200);  // twenty periods
  service.ServiceControlHandler(kControlInterrogate);
  journal.WaitFor("state:paused", 2);
  Sleep(100);
  EXPECT_EQ(journal.Count("tick"), ticks) << "a tick ran while paused";
  service.ServiceControlHandler(kControlContinue);
  journal.WaitFor("state:running", 2);
  journal.WaitFor("tick", ticks + 2);
  service.ServiceControlHandler(kControlStop);
  runner.join();
  const Strings states = journal.States();
  EXPECT_EQ(states, (Strings{"start pending", "start pending", "running", "pause pending", "paused", "paused",
                             "continue pending", "running", "stop pending"}))
      << "stopped is the caller's to report";
  EXPECT_EQ(journal.Entries().back(), "OnStop");
  EXPECT_TRUE(log.Records().empty());
}

// A stop whose handler fails reports the state before it again, goes to the
// event log, and the service goes on; the next stop ends it.
TEST(WindowsServiceHost, FailedStopLeavesTheServiceInItsStateBefore) {
  struct Case {
    const char* what;
    bool paused;
  };
  for (const Case& c : {Case{"running", false}, Case{"paused", true}}) {
    SCOPED_TRACE(c.what);
    Journal journal;
    JournalReporter reporter(journal);
    RecordingEventLog log;
    std::ostringstream console;
    TickingService service(journal, 10);
    service.fail_first_stop = true;
    ServiceHost host(service, &reporter, &log, &console, WindowsOptions());
    int status = -1;
    std::thread runner([&] { status = host.Run(); });
    journal.WaitFor("tick");
    if (c.paused) {
      service.ServiceControlHandler(kControlPause);
      journal.WaitFor("state:paused");
    }
    service.ServiceControlHandler(kControlStop);
    journal.WaitFor("state:" + std::string(c.what), 2);
    service.ServiceControlHandler(kControlInterrogate);
    journal.WaitFor("state:" + std::string(c.what), 3);
    // The record is written after the report; the interrogate comes after both.
    EXPECT_EQ(log.Records(), (std::vector<Record>{{kServiceName, "Service failed on stop: File access denied"}}));
    service.ServiceControlHandler(kControlStop);
    runner.join();
    EXPECT_EQ(journal.Count("OnStop"), 2);
    const Strings states = journal.States();
    const Strings tail(states.end() - 5, states.end());
    EXPECT_EQ(tail, (Strings{c.what, "stop pending", c.what, c.what, "stop pending"}));
    EXPECT_EQ(status, 0);
  }
}

// Shutdown wakes a paused service and ends it without OnStop; stopped is the
// caller's to report. (A tick already due may still run in the drain.)
TEST(WindowsServiceHost, ShutdownWhilePausedEndsWithoutOnStop) {
  Journal journal;
  JournalReporter reporter(journal);
  RecordingEventLog log;
  std::ostringstream console;
  TickingService service(journal, 10);
  ServiceHost host(service, &reporter, &log, &console, WindowsOptions());
  std::thread runner([&] { host.Run(); });
  journal.WaitFor("tick");
  service.ServiceControlHandler(kControlPause);
  journal.WaitFor("state:paused");
  service.ServiceControlHandler(kControlShutdown);
  runner.join();
  EXPECT_EQ(journal.Count("OnStop"), 0);
  const Strings states = journal.States();
  EXPECT_EQ(Strings(states.end() - 3, states.end()), (Strings{"pause pending", "paused", "stop pending"}));
  EXPECT_TRUE(log.Records().empty());
}

// A start that ends without running: on Windows, whose service has no
// console, the reason goes to the event log too, and Run gives 1, which the
// caller reports to the manager as the service's exit code.
TEST(WindowsServiceHost, AStartThatDoesNotRunTellsTheEventLogWhy) {
  class NotStarting final : public HostedService {
   public:
    void OnStart(bool& started) override { started = false; }
    void OnStop(bool&) override {}
    std::string NotStartedReason() const override { return "A: Database name is missing"; }
  } service;
  Journal journal;
  JournalReporter reporter(journal);
  RecordingEventLog log;
  std::ostringstream console;
  ServiceHostOptions options = WindowsOptions();
  options.log_not_started = true;
  ServiceHost host(service, &reporter, &log, &console, options);
  EXPECT_EQ(host.Run(), 1);
  EXPECT_EQ(log.Records(),
            (std::vector<Record>{{kServiceName, "Service did not start: A: Database name is missing"}}));
  EXPECT_EQ(journal.States(), (Strings{"start pending", "start pending"})) << "stopped is the caller's";
}

// What the manager's codes become: preshutdown, which a reboot sends first, is
// a stop; codes the service does not handle are refused. A reboot may wait
// StopWait and 30 seconds.
TEST(WindowsServiceControl, PreshutdownIsAStopAndWaitsAsLongAsAStop) {
  EXPECT_EQ(HostControlCode(SERVICE_CONTROL_STOP), kControlStop);
  EXPECT_EQ(HostControlCode(SERVICE_CONTROL_PAUSE), kControlPause);
  EXPECT_EQ(HostControlCode(SERVICE_CONTROL_CONTINUE), kControlContinue);
  EXPECT_EQ(HostControlCode(SERVICE_CONTROL_INTERROGATE), kControlInterrogate);
  EXPECT_EQ(HostControlCode(SERVICE_CONTROL_SHUTDOWN), kControlShutdown);
  EXPECT_EQ(HostControlCode(SERVICE_CONTROL_PRESHUTDOWN), kControlStop);
  EXPECT_EQ(HostControlCode(SERVICE_CONTROL_PARAMCHANGE), 0u);
  EXPECT_EQ(HostControlCode(200), 0u);
  EXPECT_EQ(PreshutdownTimeoutMs(std::chrono::seconds(3600)), 3630000u);
  EXPECT_EQ(PreshutdownTimeoutMs(std::chrono::seconds(2)), 32000u);
  EXPECT_EQ(PreshutdownTimeoutMs(std::chrono::seconds(0)), 0x7FFFFFFFu) << "no limit";
  EXPECT_EQ(PreshutdownTimeoutMs(std::chrono::seconds(100000000)), 0x7FFFFFFFu);
}

}  // namespace
}  // namespace koravel
