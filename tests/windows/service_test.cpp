// koravel.exe as the registered service FirebirdVexoScheduler under Wine's
// service control manager: start, pause, interrogate, continue and stop with
// the states the manager sees and the lines Log.txt gets; a failed stop; starts
// that end at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/windows/support/service_fixture.h"

namespace koravel {
namespace {

using ServiceTest = ServiceFixture;
using Strings = std::vector<std::string>;

// The whole round with no sections, twice in a row: each start is a process
// of its own that reads Koravel.ini afresh; the second stop comes while paused.
TEST_F(ServiceTest, StartPauseInterrogateContinueStop) {
  WriteFile("Koravel.ini", "; no sections\r\n");
  Register();

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));
  const SERVICE_STATUS_PROCESS running = Status();
  EXPECT_EQ(running.dwServiceType, 0x10u);
  EXPECT_EQ(running.dwControlsAccepted, 7u) << "stop, pause and continue, shutdown";
  EXPECT_EQ(running.dwWaitHint, 5000u);
  EXPECT_EQ(running.dwWin32ExitCode, 0u);
  EXPECT_EQ(running.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(LogMessages(), (Strings{"found sections: ", "Start service"}));

  EXPECT_EQ(Control(SERVICE_CONTROL_PAUSE).rfind("error", 0), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_PAUSED));
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), "PAUSED");
  Sleep(200);
  EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));
  Control(SERVICE_CONTROL_CONTINUE);
  WaitForState(SERVICE_RUNNING);
  EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), "RUNNING");
  EXPECT_EQ(Status().dwProcessId, running.dwProcessId) << "pause and continue keep the process";

  Control(SERVICE_CONTROL_STOP);
  WaitForState(SERVICE_STOPPED);
  const SERVICE_STATUS_PROCESS stopped = Status();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
  EXPECT_TRUE(ProcessEnds(running.dwProcessId, 5000)) << "the process ends with the service";
  EXPECT_EQ(LogMessages(), (Strings{"found sections: ", "Start service", "Service stop"}));

  // Second start: a new process, a stop while paused.
  DeleteFileA((folder_ + "Koravel.ini").c_str());  // no file reads as no sections
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));
  EXPECT_NE(Status().dwProcessId, running.dwProcessId);
  Control(SERVICE_CONTROL_PAUSE);
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_PAUSED));
  Control(SERVICE_CONTROL_STOP);
  WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(LogMessages(), (Strings{"found sections: ", "Start service", "Service stop", "found sections: ",
                                    "Start service", "Service stop"}));
}

// "Service stop" cannot be written: the stop fails and the service goes on
// in the state it had, in the same process. (Wine's manager refuses every
// further control once a stop was sent, error 1061, so the later stop that
// would end it is left to the host's own test.)
TEST_F(ServiceTest, FailedStopKeepsTheServiceRunning) {
  Register();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));
  const DWORD pid = Status().dwProcessId;
  ASSERT_TRUE(DeleteFileA((folder_ + "Log.txt").c_str()));
  ASSERT_TRUE(CreateDirectoryA((folder_ + "Log.txt").c_str(), nullptr));

  EXPECT_EQ(Control(SERVICE_CONTROL_STOP).rfind("error", 0), std::string::npos);
  EXPECT_FALSE(ProcessEnds(pid, 1500)) << "a failed stop ended the process";
  const SERVICE_STATUS_PROCESS after = Status();
  EXPECT_EQ(after.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(after.dwControlsAccepted, 7u);
  EXPECT_EQ(after.dwProcessId, pid);
}

// Starts that end before running: the service goes from start pending to
// stopped, the process ends, and no "Service stop" is written.
TEST_F(ServiceTest, StartsThatEndWithoutRunning) {
  struct Case {
    const char* what;
    const char* ini;
    bool log_is_folder;
    Strings log;
  };
  // Wine has no Firebird client library: creating a section's worker fails.
  const Case cases[] = {
      {"a section and no client library", "[A]\r\nDatabase=nowhere.fdb\r\n", false,
       {"found sections: A",
        "ServiceStart [exception] InterBase library gds32.dll not found in the path. Please install InterBase "
        "to use this functionality"}},
      {"Log.txt cannot be written", "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA((folder_ + "Log.txt").c_str());
    WriteFile("Koravel.ini", c.ini);
    if (c.log_is_folder) {
      ASSERT_TRUE(CreateDirectoryA((folder_ + "Log.txt").c_str(), nullptr));
    }
    Register();
    ASSERT_NO_FATAL_FAILURE(Start());
    const Strings seen = WaitForState(SERVICE_STOPPED);
    for (const std::string& state : seen) EXPECT_NE(state, "RUNNING");
    if (!c.log_is_folder) {
      EXPECT_EQ(LogMessages(), c.log);
    }
    RemoveService();
    if (c.log_is_folder) RemoveDirectoryA((folder_ + "Log.txt").c_str());
  }
}

}  // namespace
}  // namespace koravel
