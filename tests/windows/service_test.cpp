// koravel.exe as the registered service FirebirdVexoScheduler under Wine's
// service control manager: start, pause, interrogate, continue and stop with
// the states the manager sees and the lines Log.txt gets; a failed stop; starts
// that end at once.
// Each test runs its own copy of the program in a folder of its own and
// removes the service and the folder again, also when it fails.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/ServiceHost.h"

#include "tests/windows/support/service_state.h"
#include "tests/windows/support/temp_folder.h"

namespace koravel {
namespace {

using Strings = std::vector<std::string>;

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  void Reset(SC_HANDLE h) {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = h;
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void Close() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

struct ProgramRun {
  DWORD exit_code = 0;
  std::string output;  // standard output and standard error, together
};

// Runs `command_line` in `folder` with `extra_env` ("NAME=value") added to this
// process's environment, and returns what it wrote and its exit code.
ProgramRun RunProgram(const std::string& command_line, const std::string& folder, const Strings& extra_env,
                      DWORD timeout_ms) {
  ProgramRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return run;
  }
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  std::string env;
  for (const std::string& e : extra_env) env.append(e).push_back('\0');
  char* own = GetEnvironmentStringsA();
  for (const char* p = own; *p != '\0'; p += std::strlen(p) + 1) env.append(p).push_back('\0');
  FreeEnvironmentStringsA(own);
  env.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = write_end.get();
  si.hStdError = write_end.get();
  PROCESS_INFORMATION pi{};
  std::string line = command_line;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, env.data(), folder.c_str(), &si, &pi)) {
    ADD_FAILURE() << "CreateProcess " << command_line << ": " << GetLastError();
    return run;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Our copy of the write end must go, or the read below never sees the end.
  write_end.Close();
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) run.output.append(buffer, n);
  if (WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 99);
    ADD_FAILURE() << command_line << " did not end";
  }
  GetExitCodeProcess(process.get(), &run.exit_code);
  return run;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    static int serial = 0;
    folder_ = std::string(temp) + "koravel-service-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(++serial) + "\\";
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
    const std::string tests = Env::Default()->ExecutableDirectory();
    ASSERT_TRUE(CopyFileA((tests + "..\\koravel.exe").c_str(), (folder_ + "koravel.exe").c_str(), FALSE));
    manager_.Reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_NE(manager_.get(), nullptr) << GetLastError();
    RemoveService();  // a leftover of a run that was killed
  }

  void TearDown() override {
    RemoveService();
    RemoveTree(folder_);
  }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream out(folder_ + name, std::ios::binary);
    out << content;
  }

  void Register() {
    const std::string image = "\"" + folder_ + "koravel.exe\"";
    service_.Reset(CreateServiceA(manager_.get(), kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(service_.get(), nullptr) << "CreateService: " << GetLastError();
  }

  void Start() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!StartServiceA(service_.get(), 0, nullptr)) {
      const DWORD error = GetLastError();
      // A fresh Wine prefix keeps the database locked while it starts its own
      // services; Wine's manager answers 1359 for a while after the previous
      // process of the service was ended by force, until it has let go of it.
      ASSERT_TRUE((error == ERROR_SERVICE_DATABASE_LOCKED || error == ERROR_INTERNAL_ERROR) &&
                  std::chrono::steady_clock::now() < deadline)
          << "StartService: " << error;
      Sleep(200);
    }
  }

  // Fails the test at once when the service does not reach `state`.
  void Reach(DWORD state) { ASSERT_EQ(WaitForState(state).back(), StateName(state)); }

  SERVICE_STATUS_PROCESS Status() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                     sizeof status, &needed));
    return status;
  }

  // Polls until the service is in `state`; returns the states seen on the way
  // (each change once), the last one being where it stopped.
  Strings WaitForState(DWORD state, int timeout_ms = 15000) {
    Strings seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const DWORD now = Status().dwCurrentState;
      if (seen.empty() || seen.back() != StateName(now)) seen.push_back(StateName(now));
      if (now == state) return seen;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "never reached " << StateName(state) << "; last " << StateName(now);
        return seen;
      }
      Sleep(20);
    }
  }

  // Sends `code` through svcctl.exe, as an administrator's tool would; returns
  // the state the manager answered with, or svcctl's error text.
  std::string Control(DWORD code) {
    const std::string tests = Env::Default()->ExecutableDirectory();
    ProgramRun run = RunProgram("\"" + tests + "svcctl.exe\" " + kServiceName + " " + std::to_string(code), tests,
                                {}, 20000);
    while (!run.output.empty() && (run.output.back() == '\n' || run.output.back() == '\r')) run.output.pop_back();
    return run.output;
  }

  // The messages of Log.txt's lines, each line's timestamp and blank taken off.
  Strings LogMessages() {
    std::ifstream in(folder_ + "Log.txt", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    Strings messages;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "line without CR LF: " << text.substr(at);
        break;
      }
      const std::string line = text.substr(at, end - at);
      // "yyyy.mm.dd_hh:nn:ss " before the message.
      if (line.size() < 20 || line[4] != '.' || line[10] != '_' || line[19] != ' ') {
        ADD_FAILURE() << "no timestamp: " << line;
      } else {
        messages.push_back(line.substr(20));
      }
      at = end + 2;
    }
    return messages;
  }

  bool ProcessEnds(DWORD pid, DWORD timeout_ms) {
    Handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (process.get() == nullptr) return true;  // gone already
    return WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0;
  }

  void RemoveService() {
    ScHandle service(OpenServiceA(manager_.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (service.get() == nullptr) {
      service_.Reset(nullptr);
      return;
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                         &needed);
    if (status.dwCurrentState != SERVICE_STOPPED) {
      SERVICE_STATUS ignored;
      ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
      if (!ProcessEnds(status.dwProcessId, 10000)) {
        Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId));
        if (process.get() != nullptr && TerminateProcess(process.get(), 1)) {
          WaitForSingleObject(process.get(), 10000);
        }
      }
    }
    DeleteService(service.get());
    service_.Reset(nullptr);
  }

  std::string folder_;
  ScHandle manager_;
  ScHandle service_;
};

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
