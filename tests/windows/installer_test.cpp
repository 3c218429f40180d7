// The install and uninstall switches against the service control manager, in
// process through the installer's message-box seam and through the built
// koravel.exe; the event-log records as the system receives them.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/ServiceHost.h"
#include "platform/windows/ServiceInstaller.h"
#include "tests/windows/support/handles.h"
#include "tests/windows/support/unix.h"

namespace koravel {
namespace {

// The system's message for `code` as a box shows it: without the closing line break.
std::string SystemText(DWORD code) {
  char buffer[512] = {};
  // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 as they stand; without it the
  // call would look for arguments, and none are passed. If the system has no text for the code, n
  // is 0 and the result is empty.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// The information after -install from `folder`, which holds no Koravel.ini.
std::string InstalledText(const std::string& folder) {
  // The folder must end in its backslash, as both callers pass it, because the colon follows
  // directly: "C:\build\" gives "in C:\build\: the service starts".
  return "Service installed successfully\n\nThere is no Koravel.ini in " + folder +
         ": the service starts with no databases until one is written there.";
}

// `text` without its carriage returns, as a console in text mode adds them.
std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// `text` in double quotation marks (built in place: GCC 12 misreads "\"" + text).
std::string Quoted(std::string text) {
  text.insert(text.begin(), '"');
  text.push_back('"');
  return text;
}

// Removes every closing line break but keeps those inside the text and, unlike SystemText, keeps
// closing spaces too.
std::string Chomp(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Holds copies of the strings, because the pointers in QUERY_SERVICE_CONFIGA lead into a buffer
// that ends with QueryService. The result there is built by position, so a field added or moved
// here must be added or moved there as well.
struct ServiceConfig {
  DWORD type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::string binary_path;
  std::string load_order_group;
  DWORD tag = 0;
  std::string dependencies;
  std::string account;
  std::string display_name;
};

// The registered service's settings, or nothing when it is not registered.
std::optional<ServiceConfig> QueryService() {
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.Get() == nullptr) throw std::runtime_error("OpenSCManagerA: " + SystemText(GetLastError()));
  ServiceHandle service(OpenServiceA(manager.Get(), kServiceName, SERVICE_QUERY_CONFIG));
  if (service.Get() == nullptr) {
    // Only this error means "not registered". Any other failure throws, so that a refused or
    // broken query is not taken for a missing service.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::nullopt;
    throw std::runtime_error("OpenServiceA: " + SystemText(GetLastError()));
  }
  DWORD needed = 0;
  // Called without a buffer, this fails on purpose and only reports the size needed. That size
  // covers the strings stored behind the structure, so sizeof the structure would be too small.
  QueryServiceConfigA(service.Get(), nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!QueryServiceConfigA(service.Get(), config, needed, &needed)) {
    throw std::runtime_error("QueryServiceConfigA: " + SystemText(GetLastError()));
  }
  // A null pointer becomes an empty string, since building a std::string from null is undefined.
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  return ServiceConfig{config->dwServiceType,      config->dwStartType,
                       config->dwErrorControl,     text(config->lpBinaryPathName),
                       text(config->lpLoadOrderGroup), config->dwTagId,
                       text(config->lpDependencies), text(config->lpServiceStartName),
                       text(config->lpDisplayName)};
}

// Deletes the service if it is registered, so that no test sees another's.
void RemoveService() {
  // Failures pass silently here, so SetUp checks the outcome with QueryService. DeleteService only
  // marks the service for deletion; the entry goes once the last open handle to it is closed.
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.Get() == nullptr) return;
  ServiceHandle service(OpenServiceA(manager.Get(), kServiceName, DELETE));
  if (service.Get() != nullptr) DeleteService(service.Get());
}

std::string FullPath(const std::string& path) {
  char buffer[MAX_PATH];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  return std::string(buffer, n);
}

// koravel.exe of the same build: the tests live in its folder's "tests".
std::string ProgramPath() {
  // FullPath resolves the "..": "C:\build\tests\..\koravel.exe" becomes "C:\build\koravel.exe".
  // The tests compare this plain form with the registered path and cut the program's folder from
  // it.
  return FullPath(Env::Default()->ExecutableDirectory() + "..\\koravel.exe");
}

bool UnderWine() {
  // Wine's ntdll exports wine_get_version and Windows' own does not, so finding the export tells
  // the two apart.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The two streams stay separate because the tests check which of them a text was written to.
struct Outcome {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

std::string ReadWhole(const std::string& path) {
  // Binary mode keeps the carriage returns, so each test decides for itself how to treat them.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `command_line` with standard output and error in files.
Outcome RunProgram(const std::string& command_line) {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  char out_path[MAX_PATH];
  char err_path[MAX_PATH];
  // With 0 as its number the function picks a free name and creates the file at once, so the
  // second call cannot return the first one's name.
  GetTempFileNameA(folder, "ins", 0, out_path);
  GetTempFileNameA(folder, "ins", 0, err_path);
  Outcome outcome;
  {
    // TRUE makes the handles inheritable. The child gets them only because CreateProcessA is also
    // told to inherit; either one without the other would leave it without these streams. Files
    // need no reader while the process runs, so waiting for its end before reading cannot block it
    // on a full pipe.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out(CreateFileA(out_path, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
    Handle err(CreateFileA(err_path, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
    // Reading from NUL reports the end of input at once, so a child that reads standard input does
    // not wait for a keyboard.
    Handle in(CreateFileA("NUL", GENERIC_READ, 0, &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.Get();
    startup.hStdOutput = out.Get();
    startup.hStdError = err.Get();
    PROCESS_INFORMATION process{};
    // CreateProcessA takes the command line as a writable buffer, so the constant argument is
    // copied first.
    std::string line = command_line;
    const BOOL created = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    if (!created) throw std::runtime_error(command_line + ": " + SystemText(GetLastError()));
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    // After 60 s the process is ended with code 99. Termination is asynchronous, hence the second
    // wait: without it GetExitCodeProcess could still report the process as active. ADD_FAILURE
    // does not return, so the output written so far still reaches the caller.
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, 10000);
      ADD_FAILURE() << command_line << " did not end within 60 s";
    }
    GetExitCodeProcess(process.hProcess, &outcome.exit_code);
  }
  // The Handle objects end with the block above, before the files are read and deleted.
  // DeleteFileA would fail on a file still open without FILE_SHARE_DELETE.
  outcome.out = ReadWhole(out_path);
  outcome.err = ReadWhole(err_path);
  DeleteFileA(out_path);
  DeleteFileA(err_path);
  return outcome;
}

// The reason comes from the system's own message table, so the expected text follows the language
// of the machine the tests run on.
std::string InstallFailure(DWORD code) {
  return std::string("Service \"Firebird-quenta-scheduler\" failed to install with error: \"") +
         SystemText(code) + "\"";
}

std::string UninstallFailure(DWORD code) {
  return std::string("Service \"Firebird-quenta-scheduler\" failed to uninstall with error: \"") +
         SystemText(code) + "\"";
}

// Every test starts and ends without the service, also when it fails halfway.
class WindowsInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveService();
    // A fatal failure in SetUp keeps the test body from running, so no test starts from a
    // registration it did not make.
    ASSERT_FALSE(QueryService().has_value()) << "the service is left over and cannot be removed";
  }
  void TearDown() override { RemoveService(); }
};

struct Box {
  std::string text;
  std::string caption;
  unsigned style;
  // Comparing whole vectors of boxes with this checks text, caption, style, order and number in
  // one expectation; an empty expected list means that no box may appear.
  bool operator==(const Box&) const = default;
};

// GoogleTest prints boxes through this when a comparison fails. The style is a set of flags, hence
// hexadecimal; std::dec restores the stream for whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Box& box) {
  return os << "{\"" << box.text << "\", \"" << box.caption << "\", 0x" << std::hex << box.style
            << std::dec << "}";
}

// Records the boxes instead of showing them, answering as a clicked OK does.
struct BoxRecorder {
  std::vector<Box> boxes;
  // The returned function holds a pointer to this recorder, so the recorder must outlive the
  // installer that calls it. The tests declare it before a temporary installer.
  MessageBoxFunction Function() {
    return [this](const std::string& text, const std::string& caption, unsigned style) {
      boxes.push_back({text, caption, style});
      return IDOK;
    };
  }
};

ServiceCommand Command(ServiceCommand::Action action, bool silent) {
  ServiceCommand command;
  command.action = action;
  command.silent = silent;
  return command;
}

TEST_F(WindowsInstallerTest, InstallRegistersTheServiceWithItsSettingsAndShowsTheInformationBox) {
  BoxRecorder recorder;
  EXPECT_EQ(ServiceInstaller(recorder.Function()).Execute(Command(ServiceCommand::kInstall, false)), 0);
  EXPECT_EQ(recorder.boxes, (std::vector<Box>{{InstalledText(Env::Default()->ExecutableDirectory()),
                                               "Firebird-quenta-scheduler",
                                               MB_OK | MB_ICONINFORMATION}}));
  const std::optional<ServiceConfig> config = QueryService();
  ASSERT_TRUE(config.has_value());
  // An interactive service would also carry SERVICE_INTERACTIVE_PROCESS (0x100), making the value
  // 0x110.
  EXPECT_EQ(config->type, 0x10u) << "a Win32 service in its own process, not interactive";
  EXPECT_EQ(config->start_type, 2u);
  EXPECT_EQ(config->error_control, 1u);
  // The quotation marks keep a path with spaces together as one program name when the service is
  // started. In process, the registered program is the test executable itself.
  EXPECT_EQ(config->binary_path, Quoted(Env::Default()->ExecutablePath()));
  EXPECT_EQ(config->display_name, "Firebird-quenta-scheduler");
  EXPECT_EQ(config->account, "LocalSystem");
  EXPECT_EQ(config->load_order_group, "");
  EXPECT_EQ(config->tag, 0u);
  EXPECT_EQ(config->dependencies, "");
}

// One run after another, each starting from what the one before left: the
// boxes each shows, its exit status and whether the service is registered after it.
TEST_F(WindowsInstallerTest, EachSwitchShowsItsBoxesAndExitStatusSilentHidingOnlyInformation) {
  const Box kInstalled{InstalledText(Env::Default()->ExecutableDirectory()), "Firebird-quenta-scheduler",
                       MB_OK | MB_ICONINFORMATION};
  const Box kUninstalled{"Service uninstalled successfully", "Firebird-quenta-scheduler",
                         MB_OK | MB_ICONINFORMATION};
  const Box kExists{InstallFailure(ERROR_SERVICE_EXISTS), "Firebird-quenta-scheduler",
                    MB_OK | MB_ICONERROR};
  const Box kMissing{UninstallFailure(ERROR_SERVICE_DOES_NOT_EXIST), "Firebird-quenta-scheduler",
                     MB_OK | MB_ICONERROR};
  struct Step {
    ServiceCommand::Action action;
    bool silent;
    int exit_status;
    std::vector<Box> boxes;
    bool registered_after;
  };
  // The order matters. The first install succeeds without a box, so the next two fail with
  // ERROR_SERVICE_EXISTS, and the silent one still shows its error box. kRun then returns 0 and
  // leaves the registration alone, so the uninstall after it has something to remove and the two
  // that follow do not.
  const Step steps[] = {
      {ServiceCommand::kInstall, true, 0, {}, true},
      {ServiceCommand::kInstall, false, 1, {kExists}, true},
      {ServiceCommand::kInstall, true, 1, {kExists}, true},
      {ServiceCommand::kRun, false, 0, {}, true},
      {ServiceCommand::kUninstall, false, 0, {kUninstalled}, false},
      {ServiceCommand::kUninstall, false, 1, {kMissing}, false},
      {ServiceCommand::kUninstall, true, 1, {kMissing}, false},
      {ServiceCommand::kInstall, false, 0, {kInstalled}, true},
      {ServiceCommand::kUninstall, true, 0, {}, false},
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    // A new recorder for each step keeps the boxes of earlier steps out of the comparison.
    BoxRecorder recorder;
    EXPECT_EQ(ServiceInstaller(recorder.Function()).Execute(Command(step.action, step.silent)),
              step.exit_status);
    EXPECT_EQ(recorder.boxes, step.boxes);
    EXPECT_EQ(QueryService().has_value(), step.registered_after);
  }
}

// The built program: with no display, each box's text reaches its console
// instead (information on standard output, errors on standard error).
TEST_F(WindowsInstallerTest, TheProgramRegistersItselfAndAnswersEachSwitch) {
  const std::string program = ProgramPath();
  // The + 1 keeps the backslash that InstalledText expects: "C:\build\koravel.exe" gives
  // "C:\build\".
  const std::string installed = InstalledText(program.substr(0, program.find_last_of("\\") + 1));
  struct Step {
    std::string arguments;
    DWORD exit_code;
    std::string out;
    std::string err;
    bool registered_after;
  };
  // These steps also build on each other, while varying how switches are written: dash or slash,
  // upper or lower case, and -silent before or after the action.
  const Step steps[] = {
      {"-install -silent", 0, "", "", true},
      {"/INSTALL", 1, "", InstallFailure(ERROR_SERVICE_EXISTS), true},
      {"-Install -SILENT", 1, "", InstallFailure(ERROR_SERVICE_EXISTS), true},
      {"-uninstall", 0, "Service uninstalled successfully", "", false},
      {"/uninstall /silent", 1, "", UninstallFailure(ERROR_SERVICE_DOES_NOT_EXIST), false},
      {"-install", 0, installed, "", true},
      {"-silent -uninstall", 0, "", "", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.arguments);
    const Outcome outcome = RunProgram(Quoted(program) + " " + step.arguments);
    EXPECT_EQ(outcome.exit_code, step.exit_code);
    // Chomp takes off the closing line break, then the carriage returns inside go: the blank line
    // in the install text arrives as "\r\n\r\n" and must compare as "\n\n".
    EXPECT_EQ(WithoutCarriageReturns(Chomp(outcome.out)), step.out);
    EXPECT_EQ(Chomp(outcome.err), step.err);
    const std::optional<ServiceConfig> config = QueryService();
    // A mismatch ends the test here, because the later steps rely on the registration this one
    // should have left.
    ASSERT_EQ(config.has_value(), step.registered_after);
    if (config) {
      EXPECT_EQ(config->binary_path, Quoted(program));
      EXPECT_EQ(config->type, 0x10u);
      EXPECT_EQ(config->start_type, 2u);
      EXPECT_EQ(config->display_name, "Firebird-quenta-scheduler");
    }
  }
}

TEST(WindowsUsageTest, HelpPrintsTheSwitchesThatExistOnWindows) {
  const std::string text = ServiceUsageText("koravel.exe");
  for (const char* word : {"Usage: koravel.exe ", "-install", "-uninstall", "-silent", "-check", "-status", "-json",
                           "-help", "-version", "FirebirdVexoScheduler"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(text.find("systemd"), std::string::npos) << text;

  const Outcome outcome = RunProgram(Quoted(ProgramPath()) + " /?");
  EXPECT_EQ(outcome.exit_code, 0u);
  std::string out = outcome.out;
  // Each pass erases the '\r' of the first "\r\n" left, so "a\r\nb\r\n" becomes "a\nb\n". A '\r'
  // with no '\n' after it would stay and fail the exact comparison below.
  for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
  EXPECT_EQ(out, text);
  EXPECT_EQ(outcome.err, "");
}

// Runs the probe through Wine with the event-log calls traced, and returns
// the trace. Wine writes traces to the standard error of the Unix process,
// which a Windows handle cannot catch, so a Unix shell runs it.
std::string TraceEventLogCalls(const std::string& identity_argument, const std::string& message) {
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  char trace_path[MAX_PATH];
  GetTempFileNameA(folder, "evl", 0, trace_path);
  // The values are passed as positional parameters and quoted in the script, so the shell does not
  // interpret the spaces and quotation marks in a message. The exec puts wine in the shell's
  // place, so the status is wine's own.
  const LONG status = RunShell("WINEDEBUG=+eventlog exec wine \"$1\" \"$2\" \"$3\" 2>\"$4\" >/dev/null",
                               {UnixPath(Env::Default()->ExecutableDirectory() + "installer_eventlog_probe.exe"),
                                identity_argument, message, UnixPath(trace_path)});
  // The trace is read and its file deleted before the status is checked, so nothing stays behind
  // when this throws.
  std::string trace = ReadWhole(trace_path);
  DeleteFileA(trace_path);
  if (status != 0) throw std::runtime_error("the probe could not run: status " + std::to_string(status));
  return trace;
}

// Wine keeps no event log; it traces what each call receives.
TEST(WindowsEventLogTest, ErrorRecordsCarryTheirSourceAndTheMessageAsTheOnlyString) {
  if (!UnderWine()) GTEST_SKIP() << "reads Wine's trace of the event-log calls";
  struct Case {
    std::string identity_argument;
    std::string source;
    std::string message;
  };
  // The "-" makes the probe use its own file name as the source. The second message contains
  // quotation marks, which the trace prints escaped.
  const Case cases[] = {
      {"FirebirdVexoScheduler", "FirebirdVexoScheduler", "Service failed on start: File access denied"},
      {"-", "installer_eventlog_probe.exe", "Unable to complete network request to host \"db\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string trace = TraceEventLogCalls(c.identity_argument, c.message);
    EXPECT_NE(trace.find("RegisterEventSourceA ((null),\"" + c.source + "\")"), std::string::npos)
        << trace;
    // Error type 1, category 0, event identifier 0, no user, one string, no data.
    const std::size_t report = trace.find("ReportEventA (");
    // Without a match the substr below would start at npos and throw, so the test stops here and
    // shows the trace.
    ASSERT_NE(report, std::string::npos) << trace;
    const std::string arguments = trace.substr(report, trace.find('\n', report) - report);
    // Splits what follows the opening parenthesis at the commas, giving the nine arguments of
    // ReportEventA. Fields 0 and 7, the log handle and the address of the string array, differ
    // between runs and are left unchecked.
    std::istringstream fields(arguments.substr(arguments.find('(') + 1));
    std::vector<std::string> field;
    for (std::string f; std::getline(fields, f, ',');) field.push_back(f);
    ASSERT_EQ(field.size(), 9u) << arguments;
    EXPECT_EQ(field[1], "0x0001") << arguments;
    EXPECT_EQ(field[2], "0x0000") << arguments;
    EXPECT_EQ(field[3], "0x00000000") << arguments;
    // Pointers are compared as numbers, so the count of zeros printed does not matter. In field 8
    // the parsing stops at the closing parenthesis.
    EXPECT_EQ(std::stoull(field[4], nullptr, 16), 0u) << arguments;
    EXPECT_EQ(field[5], "0x0001") << arguments;
    EXPECT_EQ(field[6], "0x00000000") << arguments;
    EXPECT_EQ(std::stoull(field[8], nullptr, 16), 0u) << arguments;
    std::string escaped;
    // Writes the message as the trace does, with a backslash before each quotation mark: "db" is
    // searched for as \"db\". The closing quotation mark and line break in the search make sure
    // nothing follows the message.
    for (char ch : c.message) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    EXPECT_NE(trace.find("err:eventlog:ReportEventW L\"" + escaped + "\"\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("DeregisterEventSource"), std::string::npos) << trace;
  }
}

}  // namespace
}  // namespace koravel
