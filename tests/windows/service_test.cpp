// koravel.exe as the registered service FirebirdVexoScheduler under Wine's
// service control manager: start, pause, interrogate, continue and stop with
// the states the manager sees and the lines Log.txt gets; a failed stop; starts
// that end at once, with their exit codes and event-log records; a stop that
// gives up after StopWait; an OnFailure script named without its path; and
// what -status says of the service.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Ascii.h"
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
  EXPECT_EQ(running.dwControlsAccepted, 0x107u) << "stop, pause and continue, shutdown, preshutdown";
  EXPECT_EQ(running.dwWaitHint, 5000u);
  EXPECT_EQ(running.dwWin32ExitCode, 0u);
  EXPECT_EQ(running.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(LogMessages(), (Strings{"found sections: ", "Start service"}));
  // A reboot waits for the service as a stop does: StopWait (3600 s without
  // sections) and 30 s.
  EXPECT_EQ(PreshutdownTimeout(), 3630000u);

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
  EXPECT_EQ(after.dwControlsAccepted, 0x107u);
  EXPECT_EQ(after.dwProcessId, pid);
}

// Starts that end before running: the service goes from start pending to
// stopped with the exit code ERROR_SERVICE_SPECIFIC_ERROR and its own code 1,
// which net start reports, the reason goes to the event log, the process
// ends, and no "Service stop" is written.
TEST_F(ServiceTest, StartsThatEndWithoutRunning) {
  struct Case {
    const char* what;
    const char* ini;
    bool standin;
    bool log_is_folder;
    Strings log;
    std::string record;
  };
  // Wine has no Firebird client library: creating a section's worker fails.
  const std::string no_library =
      "ServiceStart [exception] InterBase library gds32.dll not found in the path. Please install InterBase "
      "to use this functionality";
  const Case cases[] = {
      {"a section and no client library", "[A]\r\nDatabase=nowhere.fdb\r\n", false, false,
       {"found sections: A", no_library}, "Service did not start: " + no_library},
      {"a section without Database", "[A]\r\nInterval=0\r\n", true, false,
       {"found sections: A", "A: Database name is missing", "Start service"},
       "Service did not start: A: Database name is missing"},
      {"Log.txt cannot be written", "", false, true, {}, "Service failed on start: File access denied"},
  };
  const std::string trace_path = ServiceTracePath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA((folder_ + "Log.txt").c_str());
    DeleteFileA((folder_ + "gds32.dll").c_str());
    WriteFile("Koravel.ini", c.ini);
    if (c.standin) {
      ASSERT_NO_FATAL_FAILURE(AddStandin("user=SYSDBA\n"));
    }
    if (c.log_is_folder) {
      ASSERT_TRUE(CreateDirectoryA((folder_ + "Log.txt").c_str(), nullptr));
    }
    const std::size_t trace_from = trace_path.empty() ? 0 : ServiceTrace().size();
    Register();
    ASSERT_NO_FATAL_FAILURE(Start());
    const Strings seen = WaitForState(SERVICE_STOPPED);
    for (const std::string& state : seen) EXPECT_NE(state, "RUNNING");
    const SERVICE_STATUS_PROCESS stopped = Status();
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1u);
    if (!c.log_is_folder) {
      EXPECT_EQ(LogMessages(), c.log);
    }
    if (!trace_path.empty()) {
      const std::string trace = ServiceTrace(trace_from);
      EXPECT_NE(trace.find("RegisterEventSourceA ((null),\"FirebirdVexoScheduler\")"), std::string::npos) << trace;
      EXPECT_NE(trace.find("ReportEventW L\"" + c.record + "\"\n"), std::string::npos) << trace;
    }
    RemoveService();
    if (c.log_is_folder) RemoveDirectoryA((folder_ + "Log.txt").c_str());
  }
  if (trace_path.empty()) GTEST_SKIP() << "no event-log trace (KORAVEL_TEST_SERVICE_TRACE): run scripts/test-windows.sh";
}

// A stop that waits for a tick hung in a task gives up after StopWait: the
// manager is told the service stopped, with exit code 1, before the process
// ends (Wine's manager does not see a process end by itself).
TEST_F(ServiceTest, AStopThatGivesUpReportsStoppedWithItsExitCode) {
  ASSERT_NO_FATAL_FAILURE(AddStandin("user=SYSDBA\npassword=pw\ntask_id=1\ntask_sql=execute procedure SLOW\nhang=SLOW\n"));
  WriteFile("Koravel.ini", "[A]\r\nDatabase=db:C:\\t.fdb\r\nUSERNAME=SYSDBA\r\nPASSWORD=pw\r\nInterval=100\r\n"
                           "StopWait=2\r\n");
  Register();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));
  EXPECT_EQ(PreshutdownTimeout(), 32000u) << "StopWait=2 and 30 s";
  const DWORD pid = Status().dwProcessId;
  ASSERT_TRUE(Eventually([&] { return ReadFile("Log.txt").find("A: ID_TASKS=1 execute procedure SLOW") != std::string::npos; }))
      << ReadFile("Log.txt");
  Control(SERVICE_CONTROL_STOP);
  const Strings seen = WaitForState(SERVICE_STOPPED, 20000);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "STOP_PENDING"), seen.end());
  const SERVICE_STATUS_PROCESS stopped = Status();
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1u);
  EXPECT_TRUE(ProcessEnds(pid, 5000));
  const Strings log = LogMessages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Service stop abandoned: a running tick did not end within StopWait=2 seconds"),
            log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "Service stop"), log.end());
}

// OnFailure=dump.cmd without a path: -check names the file in koravel.exe's
// folder, run through cmd.exe, and the service runs that very file for a
// failed task, with its argument, whatever folder each of them runs in.
TEST_F(ServiceTest, AnOnFailureScriptNamedWithoutItsPathRunsAsCheckFoundIt) {
  ASSERT_NO_FATAL_FAILURE(
      AddStandin("user=SYSDBA\npassword=pw\ntask_id=4\ntask_sql=execute procedure BOOM\nfail=BOOM\n"));
  WriteFile("dump.cmd",
            "@echo %~f0> \"%~dp0ran.part\"\r\n"
            "@echo %KORAVEL_EVENT% %KORAVEL_TASK% %~1>> \"%~dp0ran.part\"\r\n"
            "@move /y \"%~dp0ran.part\" \"%~dp0ran.txt\" >nul\r\n");
  WriteFile("Koravel.ini", "[A]\r\nDatabase=db:C:\\t.fdb\r\nUSERNAME=SYSDBA\r\nPASSWORD=pw\r\nInterval=200\r\n"
                           "OnFailure=dump.cmd \"ops team\"\r\n");

  // -check from another folder than the program's.
  const ProgramRun check = RunProgram("\"" + folder_ + "koravel.exe\" -check", TestsFolder(), {}, 60000);
  const std::string marker = "  OnFailure program: ";
  const std::size_t at = check.output.find(marker);
  ASSERT_NE(at, std::string::npos) << check.output;
  const std::string shown = check.output.substr(at + marker.size(), check.output.find_first_of("\r\n", at) - at - marker.size());
  const std::string via = ", run by ";
  ASSERT_NE(shown.find(via), std::string::npos) << shown;
  const std::string script = shown.substr(0, shown.find(via));
  EXPECT_TRUE(EqualsIgnoringAsciiCase(script, folder_ + "dump.cmd")) << script;
  EXPECT_NE(shown.find("cmd.exe /c"), std::string::npos) << shown;

  Register();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));
  ASSERT_TRUE(Eventually([&] { return !ReadFile("ran.txt").empty(); })) << ReadFile("Log.txt");
  std::istringstream ran(ReadFile("ran.txt"));
  std::string ran_as;
  std::string event;
  std::getline(ran, ran_as);
  std::getline(ran, event);
  if (!ran_as.empty() && ran_as.back() == '\r') ran_as.pop_back();
  if (!event.empty() && event.back() == '\r') event.pop_back();
  EXPECT_EQ(ran_as, script) << "the service ran another file than -check named";
  EXPECT_EQ(event, "failed 4 ops team");
  Control(SERVICE_CONTROL_STOP);
  WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(ReadFile("Log.txt").find("OnFailure for failed ID_TASKS=4 exited"), std::string::npos) << ReadFile("Log.txt");
}

// -status asks the service control manager: not installed, stopped, and
// installed for another folder's koravel.exe do not run this Koravel.ini's
// tasks, CRITICAL with the line that says so; running, it names the
// service's process and when it started.
TEST_F(ServiceTest, StatusSaysWhetherTheServiceRunsForThisProgram) {
  ASSERT_NO_FATAL_FAILURE(AddStandin("user=SYSDBA\npassword=pw\n"));
  const std::string ini = "[A]\r\nDatabase=db:C:\\t.fdb\r\nUSERNAME=SYSDBA\r\nPASSWORD=pw\r\nInterval=0\r\n";
  WriteFile("Koravel.ini", ini);
  const auto status = [](const std::string& folder) {
    return RunProgram("\"" + folder + "koravel.exe\" -status", folder, {}, 60000);
  };
  const std::string down = "KORAVEL CRITICAL - service not running, ";
  const std::string name = std::string("the service ") + kServiceName;
  ProgramRun run = status(folder_);
  EXPECT_EQ(run.exit_code, 2u) << run.output;
  EXPECT_EQ(run.output.rfind(down, 0), 0u) << run.output;
  EXPECT_NE(run.output.find("\nservice not running: " + name + " is not installed\r\n"), std::string::npos) << run.output;

  Register();
  run = status(folder_);
  EXPECT_EQ(run.exit_code, 2u) << run.output;
  EXPECT_NE(run.output.find("\nservice not running: " + name + " is STOPPED\r\n"), std::string::npos) << run.output;

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));
  const std::string pid = std::to_string(Status().dwProcessId);
  run = status(folder_);
  EXPECT_EQ(run.output.find("service not running"), std::string::npos) << run.output;
  const std::size_t line = run.output.find("\nservice running since ");
  ASSERT_NE(line, std::string::npos) << run.output;
  const std::string rest = run.output.substr(line + 1, run.output.find('\r', line) - line - 1);
  // service running since yyyy-mm-ddThh:nn:ss+hh:nn (process N)
  EXPECT_EQ(rest.size(), std::string("service running since ").size() + 25 + std::string(" (process )").size() + pid.size())
      << rest;
  EXPECT_EQ(rest.substr(rest.size() - pid.size() - 11), " (process " + pid + ")") << rest;

  // A copy of the program in another folder, with a Koravel.ini of its own.
  const std::string other = folder_ + "other\\";
  ASSERT_TRUE(CreateDirectoryA(other.c_str(), nullptr));
  ASSERT_TRUE(CopyFileA((folder_ + "koravel.exe").c_str(), (other + "koravel.exe").c_str(), FALSE));
  ASSERT_TRUE(CopyFileA((folder_ + "Koravel.ini").c_str(), (other + "Koravel.ini").c_str(), FALSE));
  run = status(other);
  EXPECT_EQ(run.exit_code, 2u) << run.output;
  EXPECT_NE(run.output.find("\nservice not running: " + name + " runs " + folder_ + "koravel.exe, not " + other +
                            "koravel.exe\r\n"),
            std::string::npos)
      << run.output;
  Control(SERVICE_CONTROL_STOP);
  WaitForState(SERVICE_STOPPED);
}

// Without a client library -check says, in Windows' terms, where to put one.
TEST_F(ServiceTest, CheckSaysWhereAWindowsClientLibraryGoes) {
  WriteFile("Koravel.ini", "[A]\r\nDatabase=db:C:\\t.fdb\r\nUSERNAME=TASKS\r\nPASSWORD=pw\r\n");
  const ProgramRun check = RunProgram("\"" + folder_ + "koravel.exe\" -check", folder_, {}, 60000);
  EXPECT_EQ(check.exit_code, 1u);
  EXPECT_NE(check.output.find("problem: cannot connect: InterBase library gds32.dll not found in the path. Please "
                              "install InterBase to use this functionality; install a 64-bit Firebird client: put "
                              "the folder of a 64-bit Firebird installation's fbclient.dll on the system PATH, or "
                              "copy fbclient.dll beside koravel.exe with the DLLs that lie beside it"),
            std::string::npos)
      << check.output;
  EXPECT_EQ(check.output.find("libfbclient2"), std::string::npos) << check.output;
}

}  // namespace
}  // namespace koravel
