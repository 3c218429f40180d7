// koravel.exe registered as the service FirebirdVexoScheduler under the service
// control manager, for the tests that run it there: each test runs its own copy
// of the program in a folder of its own and removes the service and the folder
// again, also when it fails. Test thread only.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/ServiceHost.h"
#include "tests/windows/support/handles.h"
#include "tests/windows/support/service_state.h"
#include "tests/windows/support/temp_folder.h"
#include "tests/windows/support/unix.h"

namespace koravel {

struct ProgramRun {
  DWORD exit_code = 0;
  std::string output;  // standard output and standard error, together
};

// Runs `command_line` in `folder` with `extra_env` ("NAME=value") added to this
// process's environment, and returns what it wrote and its exit code.
inline ProgramRun RunProgram(const std::string& command_line, const std::string& folder,
                             const std::vector<std::string>& extra_env, DWORD timeout_ms) {
  ProgramRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!CreatePipe(read_end.Out(), write_end.Out(), &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return run;
  }
  SetHandleInformation(read_end.Get(), HANDLE_FLAG_INHERIT, 0);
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
  si.hStdOutput = write_end.Get();
  si.hStdError = write_end.Get();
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
  while (ReadFile(read_end.Get(), buffer, sizeof buffer, &n, nullptr) && n > 0) run.output.append(buffer, n);
  if (WaitForSingleObject(process.Get(), timeout_ms) != WAIT_OBJECT_0) {
    TerminateProcess(process.Get(), 99);
    ADD_FAILURE() << command_line << " did not end";
  }
  GetExitCodeProcess(process.Get(), &run.exit_code);
  return run;
}

class ServiceFixture : public ::testing::Test {
 protected:
  using Strings = std::vector<std::string>;

  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    static int serial = 0;
    folder_ = std::string(temp) + "koravel-service-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(++serial) + "\\";
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
    ASSERT_TRUE(CopyFileA((TestsFolder() + "..\\koravel.exe").c_str(), (folder_ + "koravel.exe").c_str(), FALSE));
    manager_.Reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_NE(manager_.Get(), nullptr) << GetLastError();
    RemoveService();  // a leftover of a run that was killed
  }

  void TearDown() override {
    RemoveService();
    RemoveTree(folder_);
  }

  // The folder of the test programs and their helpers.
  static std::string TestsFolder() { return Env::Default()->ExecutableDirectory(); }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream out(folder_ + name, std::ios::binary);
    out << content;
  }

  // The stand-in client library (tests/windows/standin) beside the program as
  // gds32.dll, answering from `script` (its standin.txt).
  void AddStandin(const std::string& script) {
    ASSERT_TRUE(CopyFileA((TestsFolder() + "fbclient_standin.dll").c_str(), (folder_ + "gds32.dll").c_str(), FALSE));
    WriteFile("standin.txt", script);
  }

  std::string ReadFile(const std::string& name) {
    std::ifstream in(folder_ + name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // Polls until `done` holds, `timeout_ms` at most; whether it held.
  template <class Done>
  static bool Eventually(Done done, int timeout_ms = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Sleep(50);
    }
    return true;
  }

  // The preshutdown timeout the manager keeps for the service, in ms.
  DWORD PreshutdownTimeout() {
    SERVICE_PRESHUTDOWN_INFO info{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceConfig2A(service_.Get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, reinterpret_cast<BYTE*>(&info),
                                     sizeof info, &needed))
        << GetLastError();
    return info.dwPreshutdownTimeout;
  }

  // Wine keeps no event log: scripts/test-windows.sh starts Wine's service
  // control manager with the event-log calls traced into the file that
  // KORAVEL_TEST_SERVICE_TRACE names, and the services it starts write there.
  // Its Windows path; empty when the tests run without it.
  static std::string ServiceTracePath() {
    const char* unix_path = std::getenv("KORAVEL_TEST_SERVICE_TRACE");
    if (unix_path == nullptr || *unix_path == '\0') return "";
    try {
      return WindowsPath(unix_path);
    } catch (const std::exception&) {
      return "";
    }
  }

  // The trace from byte `from` on.
  static std::string ServiceTrace(std::size_t from = 0) {
    std::ifstream in(ServiceTracePath(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    return from < text.size() ? text.substr(from) : "";
  }

  void Register() {
    const std::string image = "\"" + folder_ + "koravel.exe\"";
    service_.Reset(CreateServiceA(manager_.Get(), kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(service_.Get(), nullptr) << "CreateService: " << GetLastError();
  }

  void Start() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!StartServiceA(service_.Get(), 0, nullptr)) {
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
    EXPECT_TRUE(QueryServiceStatusEx(service_.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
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
    const std::string tests = TestsFolder();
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
    if (process.Get() == nullptr) return true;  // gone already
    return WaitForSingleObject(process.Get(), timeout_ms) == WAIT_OBJECT_0;
  }

  // Stops the service (by force when it does not stop), deletes it and waits
  // until the manager has let go of its name, so that the next Register does
  // not meet 1072 (marked for deletion).
  void RemoveService() {
    ServiceHandle service(OpenServiceA(manager_.Get(), kServiceName, SERVICE_ALL_ACCESS));
    if (service.Get() == nullptr) {
      service_.Reset(nullptr);
      return;
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                         &needed);
    if (status.dwCurrentState != SERVICE_STOPPED) {
      SERVICE_STATUS ignored;
      ControlService(service.Get(), SERVICE_CONTROL_STOP, &ignored);
      if (!ProcessEnds(status.dwProcessId, 10000)) {
        Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId));
        if (process.Get() != nullptr && TerminateProcess(process.Get(), 1)) {
          WaitForSingleObject(process.Get(), 10000);
        }
      }
    }
    DeleteService(service.Get());
    service.Reset(nullptr);
    service_.Reset(nullptr);
    WaitUntilDeleted();
  }

  // Waits until the service's name no longer opens: the manager keeps a deleted
  // service while anything still holds it (its process, a handle).
  void WaitUntilDeleted() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      ServiceHandle left(OpenServiceA(manager_.Get(), kServiceName, SERVICE_QUERY_STATUS));
      const DWORD error = left.Get() == nullptr ? GetLastError() : ERROR_SUCCESS;
      if (error == ERROR_SERVICE_DOES_NOT_EXIST) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the deleted service " << kServiceName
                      << " was still registered after 30 s (OpenService: "
                      << (error == ERROR_SUCCESS ? "opened" : std::to_string(error)) << ")";
        return;
      }
      Sleep(100);
    }
  }

  std::string folder_;
  ServiceHandle manager_;
  ServiceHandle service_;
};

}  // namespace koravel
