// The start and stop handlers on their own: what each section of Koravel.ini
// becomes in its worker, and the service's log lines.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/EventLog.h"
#include "platform/Failure.h"
#include "platform/MessageLoop.h"
#include "service/main.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/process.h"
#include "worker/Section.h"
#include "worker/SectionTestSeam.h"

namespace koravel {
namespace {

// Each test gets its own temporary folder, and env_ is built from that folder's path, so the ini
// and the log belong to one test alone. Members are built in the order they are declared: the
// folder exists before env_ takes its path, and both are still there while service_ is destroyed.
class ServiceStartTest : public ::testing::Test {
 protected:
  void WriteIni(const std::string& text) {
    // Opening truncates the file, so a second call within one test replaces the former ini. Binary
    // mode writes the text byte for byte.
    std::ofstream out(dir_.File("Koravel.ini"), std::ios::binary);
    out << text;
  }
  std::string Log() { return test::StripStamps(test::ReadFile(env_.LogPath())); }

  test::TempDir dir_{"service_start"};
  test::FolderEnv env_{dir_.Path()};
  TFirebirdVexoScheduler service_;
};

TEST_F(ServiceStartTest, EachSectionBecomesAWorkerWithItsSettingsAndDefaults) {
  // The value s3cr=t has an equals sign of its own, so a line must be split at the first one. The
  // key appears as USERNAME and as username, and both must be read.
  WriteIni(
      "[Accounts]\nDatabase=dbserver:accounts\nUSERNAME=REPORTER\nPASSWORD=s3cr=t\n"
      "TasksTableName=NIGHT_TASKS\nInterval=300000\n"
      "[Bare]\nDatabase=dbserver:bare\n"
      "[Odd]\nDatabase=x:y\nusername=\nInterval=-1\n");
  bool started = true;
  service_.ServiceStart(started);
  EXPECT_TRUE(started);
  ASSERT_EQ(service_.SectionModules.size(), 3u);

  // An absent key and an empty one differ for the user: [Bare] has no such key and gets SYSDBA,
  // while [Odd] gives an empty one and keeps it empty. Interval=-1 wraps around in the unsigned
  // 32-bit field to 4294967295 instead of falling back to 60000.
  struct Expected {
    std::string section, database, user, password, table;
    uint32_t interval;
  } expected[] = {
      {"Accounts", "dbserver:accounts", "REPORTER", "s3cr=t", "NIGHT_TASKS", 300000},
      {"Bare", "dbserver:bare", "SYSDBA", FallbackPassword(), "TASKS", 60000},
      {"Odd", "x:y", "", FallbackPassword(), "TASKS", 4294967295u},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const TSectionModule& w = *service_.SectionModules[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.section);
    EXPECT_EQ(w.Settings().name, e.section);
    EXPECT_EQ(SectionTestSeam::Database(w).DatabaseName(), e.database);
    EXPECT_EQ(SectionTestSeam::Database(w).Options().user, e.user);
    EXPECT_EQ(SectionTestSeam::Database(w).Options().password, e.password);
    EXPECT_EQ(w.Settings().table, e.table);
    EXPECT_EQ(SectionTestSeam::Timer(w).Interval(), e.interval);
    EXPECT_TRUE(SectionTestSeam::Timer(w).Enabled());
    EXPECT_FALSE(w.Connected()) << "the start connects nothing";
  }
  const std::string log = Log();
  EXPECT_EQ(log, "found sections: Accounts,Bare,Odd\r\nStart service\r\n");
  EXPECT_EQ(log.find(FallbackPassword()), std::string::npos);

  bool stopped = true;
  service_.ServiceStop(stopped);
  EXPECT_TRUE(service_.SectionModules.empty());
  // The stop appends to the log: the text read before it must still stand in front of the one new
  // line.
  EXPECT_EQ(Log(), log + "Service stop\r\n");
}

// How long a stop may wait is the longest StopWait of the sections; a 0 in
// any of them means no limit.
TEST_F(ServiceStartTest, TheStopWaitsAsLongAsTheLongestStopWaitOfTheSections) {
  // A section without StopWait counts as 3600, and so does an ini without sections. That default
  // is no lower bound, since 10 alone gives 10. The 7200 stands in the middle section, so taking
  // the first or the last one would fail. In the last case B's 0 beats both A's 10 and C's
  // default.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 3600},
      {"[A]\nDatabase=a:b\n", 3600},
      {"[A]\nDatabase=a:b\nStopWait=10\n[B]\nDatabase=a:c\nStopWait=7200\n[C]\nDatabase=a:d\nStopWait=5\n", 7200},
      {"[A]\nDatabase=a:b\nStopWait=10\n", 10},
      {"[A]\nDatabase=a:b\nStopWait=10\n[B]\nDatabase=a:c\nStopWait=0\n[C]\nDatabase=a:d\n", 0},
  };
  for (const auto& [ini, seconds] : cases) {
    SCOPED_TRACE(ini);
    WriteIni(ini);
    TFirebirdVexoScheduler service;
    bool started = true;
    service.ServiceStart(started);
    EXPECT_TRUE(started);
    EXPECT_EQ(service.StopWait(), std::chrono::seconds(seconds));
  }
}

TEST_F(ServiceStartTest, SectionWithoutDatabaseIsSetUpAndNamedAndClearsStarted) {
  // [B] lacks the key and [C] has it empty; both count as missing. Every section still gets its
  // worker, and [B] keeps its other settings.
  WriteIni("[A]\nDatabase=a:b\n[B]\nTasksTableName=T2\nInterval=5\n[C]\nDatabase=\n");
  bool started = true;
  service_.ServiceStart(started);
  EXPECT_FALSE(started);
  ASSERT_EQ(service_.SectionModules.size(), 3u);
  EXPECT_EQ(service_.SectionModules[1]->Settings().table, "T2");
  EXPECT_EQ(SectionTestSeam::Timer(*service_.SectionModules[1]).Interval(), 5u);
  EXPECT_EQ(Log(),
            "found sections: A,B,C\r\nB: Database name is missing\r\nC: Database name is missing\r\n"
            "Start service\r\n");
  EXPECT_EQ(service_.NotStartedReason(), "B: Database name is missing; C: Database name is missing");
}

TEST_F(ServiceStartTest, AFailingStepIsLoggedAndEndsTheStart) {
  // A directory under the ini's name cannot be read as a file, so the step fails whatever rights
  // the user running the tests has.
  std::filesystem::create_directory(dir_.File("Koravel.ini"));
  bool started = true;
  service_.ServiceStart(started);
  EXPECT_FALSE(started) << "no service without its configuration";
  EXPECT_TRUE(service_.SectionModules.empty());
  EXPECT_EQ(Log(), "ServiceStart [exception] File access denied\r\n");
  EXPECT_EQ(service_.NotStartedReason(), "ServiceStart [exception] File access denied");
}

TEST_F(ServiceStartTest, ALogThatCannotBeWrittenEscapesTheStart) {
  WriteIni("[A]\nDatabase=a:b\n");
  // The same trick blocks the log. With nowhere to write a failure, the start lets the exception
  // out instead of clearing the flag.
  std::filesystem::create_directory(env_.LogPath());
  bool started = true;
  EXPECT_THROW(service_.ServiceStart(started), std::exception);
}

// A failure that escapes a tick on a section's own thread takes the path the
// service thread's loop gives its own: the system log under the executable's name.
TEST(OwnThreadTest, AFailureThatEscapesATickTakesTheServiceThreadsErrorPath) {
  MessageLoop service_loop;
  MessageLoop::ThreadScope scope(service_loop);
  RecordingEventLog log;
  service_loop.SetErrorHandler([&log](std::exception_ptr e) { log.Error("koravel", FailureText(e)); });
  TFirebirdVexoScheduler service;
  TSectionModule worker(service);
  std::atomic<std::thread::id> ticked_on{};
  // Set before Configure, because the ticks may begin on the other thread as soon as the worker
  // has its settings.
  SectionTestSeam::Timer(worker).OnTimer = [&ticked_on] {
    ticked_on = std::this_thread::get_id();
    throw std::runtime_error("Transaction is not active");
  };
  SectionSettings settings;
  settings.name = "S";
  settings.database = "dbserver:tasks";
  settings.interval = 20;
  settings.own_thread = true;
  worker.Configure(settings);
  ASSERT_NE(worker.OwnThread(), nullptr);
  // The timer may tick and throw again every 20 ms, so the test waits for one record and looks at
  // the first. The tick stores its thread id before it throws, so once a record exists the id is
  // set.
  ASSERT_TRUE(test::WaitUntil([&] { return !log.Records().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(log.Records().front(), (RecordingEventLog::Record{"koravel", "Transaction is not active"}));
  EXPECT_NE(ticked_on.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace koravel
