// The Firebird client library on Windows: a tick through a stand-in client DLL
// (the log lines and the calls it received), the DLL found under either of its
// names, and the service start where neither is present. The library is bound
// once per process and searched for in the program's folder first, so each
// case runs in a copy of this program in a folder of its own, which holds the
// DLLs of that case, Koravel.ini and Log.txt.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "database/IBParse.h"
#include "platform/Env.h"
#include "service/main.h"
#include "support/logtext.h"
#include "tests/windows/support/handles.h"
#include "worker/Section.h"

namespace koravel {
namespace {

// What the child does: "tick" runs one tick of a worker built here, "start"
// runs the service start from Koravel.ini.
constexpr char kChildMode[] = "KORAVEL_CLIENT_CHILD";
// The password the child's worker sends; the seconds of its Timeout.
constexpr char kChildPassword[] = "KORAVEL_CLIENT_PASSWORD";
constexpr char kChildTimeout[] = "KORAVEL_CLIENT_TIMEOUT";
// The stand-in the "start" child copies as fbclient.dll after the failed start.
constexpr char kChildStandin[] = "KORAVEL_CLIENT_STANDIN";

constexpr char kPassword[] = "Pw-7sQx2";
constexpr char kDatabase[] = "dbhost:C:\\data\\tasks.fdb";

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets environment variables of this process for the children started while it lives.
class ScopedVariables {
 public:
  explicit ScopedVariables(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {
    for (const auto& [name, value] : values_) SetEnvironmentVariableA(name.c_str(), value.c_str());
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : values_) SetEnvironmentVariableA(name.c_str(), nullptr);
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// A folder with a copy of this program, removed with the object.
class CaseFolder {
 public:
  CaseFolder() {
    static int counter = 0;
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    path_ = std::string(temp) + "koravel-client-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter) + "\\";
    std::filesystem::create_directories(path_);
    Copy(Env::Default()->ExecutablePath(), "client_test.exe");
  }
  ~CaseFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  CaseFolder(const CaseFolder&) = delete;
  CaseFolder& operator=(const CaseFolder&) = delete;

  const std::string& Path() const { return path_; }

  static std::string Standin() { return Env::Default()->ExecutableDirectory() + "fbclient_standin.dll"; }
  // The stand-in under a client library name.
  void AddLibrary(const std::string& name) { Copy(Standin(), name); }
  void Write(const std::string& name, const std::string& text) { WriteWhole(path_ + name, text); }
  std::string Read(const std::string& name) const { return ReadWhole(path_ + name); }
  // Log.txt without its timestamps.
  std::string Log() const { return test::StripStamps(Read("Log.txt")); }
  // The stand-in's record, one call a line.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(Read("standin-calls.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Runs the copy in child mode `mode` and waits for it; its exit code.
  int RunChild(const std::string& mode, const std::string& password = kPassword, int timeout = 0) {
    ScopedVariables variables({{kChildMode, mode},
                               {kChildPassword, password},
                               {kChildTimeout, std::to_string(timeout)},
                               {kChildStandin, Standin()}});
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle output(CreateFileA((path_ + "child-output.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_NE(output.Get(), INVALID_HANDLE_VALUE);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output.Get();
    startup.hStdError = output.Get();
    std::string command = "\"" + path_ + "client_test.exe\" --gtest_filter=ClientChild.*";
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, path_.c_str(), &startup,
                        &process)) {
      ADD_FAILURE() << "CreateProcessA failed: " << GetLastError();
      return -1;
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, 10000);
      ADD_FAILURE() << "the child did not end";
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
  }

  std::string ChildOutput() const { return Read("child-output.txt"); }

 private:
  void Copy(const std::string& from, const std::string& name) {
    ASSERT_TRUE(CopyFileA(from.c_str(), (path_ + name).c_str(), FALSE)) << from << ": " << GetLastError();
  }

  std::string path_;
};

// The stand-in's script: the credentials it accepts and the one due task.
std::string Script(const std::string& task_sql, const std::string& more = "") {
  return "user=SYSDBA\npassword=" + std::string(kPassword) + "\ntask_id=7\ntask_sql=" + task_sql + "\n" + more;
}

// Fails unless every entry of `expected` begins a line of `calls`, in that order.
void ExpectCallsInOrder(const std::vector<std::string>& calls, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& e : expected) {
    while (at < calls.size() && calls[at].rfind(e, 0) != 0) ++at;
    if (at == calls.size()) {
      std::string all;
      for (const std::string& c : calls) all += "  " + c + "\n";
      ADD_FAILURE() << "no call \"" << e << "\" in order among:\n" << all;
      return;
    }
    ++at;
  }
}

const std::string kDueSelect =
    "select t.id_tasks, t.tsk_string from TASKS t where ((t.tsk_lasttime is null)or(t.tsk_lasttime+0.8<="
    "current_timestamp)) and (t.tsk_time+current_date) between current_timestamp-0.05 and current_timestamp and "
    "tsk_enabled=1 order by t.tsk_time, t.id_tasks";
// The column types every tick reads first, with the server's time; the
// stand-in finds none, so the select is the one for a TIME column.
const std::string kColumnTypes =
    "select trim(rf.rdb$field_name) as NAME, f.rdb$field_type as FTYPE, coalesce(f.rdb$field_sub_type, 0) as "
    "SUBTYPE, coalesce(f.rdb$field_scale, 0) as FSCALE, coalesce(f.rdb$field_precision, 0) as FPRECISION, "
    "cast(floor(datediff(millisecond from cast('1970-01-01 00:00:00' as timestamp) to cast(current_timestamp as "
    "timestamp))) as bigint) as NOW_MS from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = "
    "rf.rdb$field_source where rf.rdb$relation_name = 'TASKS' and rf.rdb$field_name in ('ID_TASKS', 'TSK_TIME', "
    "'TSK_SCHEDULE', 'TSK_TIMEOUT', 'TSK_RETRIES', 'TSK_DEADLINE', 'TSK_ATTEMPT', 'TSK_ZONE')";
const std::string kClaim =
    "select iif(((TSK_LASTTIME is null)or(TSK_LASTTIME+0.8<=current_timestamp)) and TSK_ENABLED=1, ID_TASKS, null) "
    "as ID_TASKS from TASKS where ID_TASKS=? and ((TSK_LASTTIME is null)or(TSK_LASTTIME+0.8<=current_timestamp))"
    " and TSK_ENABLED=1 with lock";
const std::string kMissed = koravel::MissedWindowsSelect("TASKS", false, "");
const std::string kNextWindowEnd = koravel::NextWindowEndSelect("TASKS", false);
// Prepared once per tick: the task's id is a parameter.
const std::string kResultUpdate = "update TASKS set TSK_LASTTIME=current_timestamp, TSK_LASTRESULT=? where ID_TASKS=?";

TEST(ClientTickTest, RunsTheDueTaskThroughGds32AndRecordsOk) {
  CaseFolder folder;
  folder.AddLibrary("gds32.dll");
  folder.Write("standin.txt", Script("update T set X=1"));
  ASSERT_EQ(folder.RunChild("tick"), 0) << folder.ChildOutput();

  EXPECT_EQ(folder.Read("outcome.txt"), "returned");
  EXPECT_EQ(folder.Log(), "S: ID_TASKS=7 update T set X=1\r\n");
  const std::string kLeftBehind =
      "select a.MON$ATTACHMENT_ID as ID, a.MON$REMOTE_PID as PID, a.MON$REMOTE_PROCESS as PROCESS, "
      "a.MON$REMOTE_HOST as HOST, a.MON$REMOTE_ADDRESS as ADDRESS, a.MON$USER as USR from MON$ATTACHMENTS a "
      "where a.MON$SYSTEM_FLAG = 0 and (a.MON$ATTACHMENT_ID = current_connection or a.MON$REMOTE_PROCESS = "
      "(select m.MON$REMOTE_PROCESS from MON$ATTACHMENTS m where m.MON$ATTACHMENT_ID = current_connection))";
  const std::vector<std::string> expected = {
      // Without a Timeout the connect waits at most the 60 seconds of any call but a task's statement.
      std::string("isc_attach_database ") + kDatabase +
          " loaded-as=gds32.dll user=SYSDBA password=matches connect_timeout=60",
      "isc_database_info",
      "isc_start_multiple count=1 db=1 tpb=3,15,17,7,",
      "isc_dsql_alloc_statement2",
      // The first tick looks for attachments that an ended copy left behind.
      "isc_dsql_prepare " + kLeftBehind + " dialect=3",
      "isc_dsql_describe sqln=1 version=1",
      "isc_dsql_execute2 " + kLeftBehind,
      // Each naming takes a name the process never gave before.
      "isc_dsql_set_cursor_name KORAVEL_C1",
      "isc_dsql_fetch " + kLeftBehind + " -> end",
      "isc_dsql_free_statement " + kLeftBehind + " close",
      "isc_dsql_prepare " + kColumnTypes + " dialect=3",
      "isc_dsql_describe sqln=1 version=1",
      "isc_dsql_execute2 " + kColumnTypes,
      "isc_dsql_set_cursor_name KORAVEL_C2",
      "isc_dsql_fetch " + kColumnTypes + " -> end",
      "isc_dsql_free_statement " + kColumnTypes + " close",
      "isc_dsql_prepare " + kDueSelect + " dialect=3",
      "isc_dsql_describe sqln=1 version=1",
      "isc_dsql_describe sqln=2 version=1",
      "isc_dsql_execute2 " + kDueSelect,
      "isc_dsql_set_cursor_name KORAVEL_C3",
      "isc_dsql_fetch " + kDueSelect + " -> row [7] [update T set X=1]",
      "isc_dsql_alloc_statement2",
      "isc_dsql_prepare " + kClaim + " dialect=3",
      "isc_dsql_describe_bind sqln=1",
      "isc_dsql_describe sqln=1 version=1",
      "isc_dsql_execute2 " + kClaim + " params=[7]",
      "isc_dsql_set_cursor_name KORAVEL_C4",
      "isc_dsql_fetch " + kClaim + " -> row [7]",
      "isc_dsql_free_statement " + kClaim + " close",
      "isc_dsql_alloc_statement2",
      "isc_dsql_prepare update T set X=1 dialect=3",
      "isc_dsql_execute update T set X=1",
      "isc_dsql_alloc_statement2",
      "isc_dsql_prepare " + kResultUpdate + " dialect=3",
      "isc_dsql_describe_bind sqln=2",
      "isc_dsql_execute " + kResultUpdate + " params=[OK][7]",
      "isc_commit_retaining",
      "isc_dsql_fetch " + kDueSelect + " -> end",
      "isc_dsql_free_statement " + kDueSelect + " close",
      // The look for missed windows, at the first tick.
      "isc_dsql_prepare " + kMissed + " dialect=3",
      "isc_dsql_describe sqln=1 version=1",
      "isc_dsql_execute2 " + kMissed,
      "isc_dsql_set_cursor_name KORAVEL_C5",
      "isc_dsql_fetch " + kMissed + " -> end",
      "isc_dsql_free_statement " + kMissed + " close",
      // With it, when the next window ends: no look before then.
      "isc_dsql_prepare " + kNextWindowEnd + " dialect=3",
      "isc_dsql_describe sqln=1 version=1",
      "isc_dsql_execute2 " + kNextWindowEnd,
      "isc_dsql_set_cursor_name KORAVEL_C6",
      "isc_dsql_fetch " + kNextWindowEnd + " -> end",
      "isc_dsql_free_statement " + kNextWindowEnd + " close",
      "isc_dsql_free_statement " + kNextWindowEnd + " drop",
      "isc_dsql_free_statement update T set X=1 drop",
      "isc_dsql_free_statement " + kClaim + " drop",
      "isc_dsql_free_statement " + kResultUpdate + " drop",
      "isc_commit_transaction",
      "isc_detach_database",
  };
  EXPECT_EQ(folder.Calls(), expected);
}

// The library is looked for as gds32.dll first, then as fbclient.dll, the name
// current Firebird installers give it.
TEST(ClientTickTest, LoadsTheFirstClientLibraryNameThatIsPresent) {
  struct Case {
    std::vector<std::string> present;
    std::string loaded;
  };
  const Case cases[] = {
      {{"fbclient.dll"}, "fbclient.dll"},
      {{"gds32.dll", "fbclient.dll"}, "gds32.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present.size() == 1 ? "fbclient.dll only" : "both");
    CaseFolder folder;
    for (const std::string& name : c.present) folder.AddLibrary(name);
    folder.Write("standin.txt", Script("update T set X=1"));
    ASSERT_EQ(folder.RunChild("tick"), 0) << folder.ChildOutput();
    EXPECT_EQ(folder.Read("outcome.txt"), "returned");
    EXPECT_EQ(folder.Log(), "S: ID_TASKS=7 update T set X=1\r\n");
    ExpectCallsInOrder(folder.Calls(), {"isc_attach_database " + std::string(kDatabase) + " loaded-as=" + c.loaded,
                                        "isc_dsql_execute update T set X=1",
                                        "isc_dsql_execute " + kResultUpdate + " params=[OK][7]",
                                        "isc_commit_transaction", "isc_detach_database"});
  }
}

// A statement the server refuses: its failure text, read through
// isc_interprete from a status vector of pointer-sized entries, becomes the
// task's result after the rollback.
TEST(ClientTickTest, RefusedTaskStatementIsRolledBackAndItsFailureRecorded) {
  CaseFolder folder;
  folder.AddLibrary("gds32.dll");
  folder.Write("standin.txt", Script("insert into NO_SUCH_TABLE values (1)", "fail=NO_SUCH_TABLE\n"));
  ASSERT_EQ(folder.RunChild("tick"), 0) << folder.ChildOutput();

  const std::string failure = "Dynamic SQL Error\r\nSQL error code = -204\r\nTable unknown\r\nNO_SUCH_TABLE";
  EXPECT_EQ(folder.Read("outcome.txt"), "returned");
  EXPECT_EQ(folder.Log(), "S: ID_TASKS=7 insert into NO_SUCH_TABLE values (1)\r\nS: " + failure + "\r\n");
  ExpectCallsInOrder(folder.Calls(), {"isc_dsql_prepare insert into NO_SUCH_TABLE values (1)",
                                      "isc_rollback_retaining",
                                      "isc_dsql_execute2 " + kClaim + " params=[7]",
                                      "isc_dsql_fetch " + kClaim + " -> row [7]",
                                      "isc_dsql_execute " + kResultUpdate + " params=[" +
                                          "Dynamic SQL Error\\r\\nSQL error code = -204\\r\\nTable unknown\\r\\n"
                                          "NO_SUCH_TABLE][7]",
                                      "isc_commit_retaining", "isc_commit_transaction", "isc_detach_database"});
  for (const std::string& call : folder.Calls())
    EXPECT_EQ(call.rfind("isc_dsql_execute insert", 0), std::string::npos) << "the refused statement ran: " << call;
}

TEST(ClientTickTest, RefusedLoginIsLoggedAndThePasswordIsNeverWritten) {
  CaseFolder folder;
  folder.AddLibrary("gds32.dll");
  folder.Write("standin.txt", Script("update T set X=1"));
  const std::string wrong = "Wr0ng-Pw-51";
  ASSERT_EQ(folder.RunChild("tick", wrong), 0) << folder.ChildOutput();

  // Nothing was attached, so the closing steps have nothing to commit.
  EXPECT_EQ(folder.Read("outcome.txt"), "returned");
  EXPECT_EQ(folder.Log(),
            "S: StartTask [exception] Your user name and password are not defined. Ask your database administrator "
            "to set up a Firebird login\r\n");
  const std::vector<std::string> calls = folder.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::string("isc_attach_database ") + kDatabase +
                          " loaded-as=gds32.dll user=SYSDBA password=differs connect_timeout=60");
  for (const char* file : {"Log.txt", "standin-calls.txt", "child-output.txt"}) {
    EXPECT_EQ(folder.Read(file).find(wrong), std::string::npos) << file;
    EXPECT_EQ(folder.Read(file).find(kPassword), std::string::npos) << file;
  }
}

// With a Timeout, the limit goes into the connect and a task statement that
// does not return is cancelled from the watchdog's own thread; the tick goes on.
TEST(ClientTickTest, TimeoutCancelsAHangingTaskStatementFromTheWatchdogThread) {
  CaseFolder folder;
  folder.AddLibrary("gds32.dll");
  folder.Write("standin.txt", Script("execute procedure SLOW", "hang=SLOW\n"));
  ASSERT_EQ(folder.RunChild("tick", kPassword, 1), 0) << folder.ChildOutput();

  EXPECT_EQ(folder.Read("outcome.txt"), "returned");
  EXPECT_EQ(folder.Log(), "S: ID_TASKS=7 execute procedure SLOW\r\nS: operation was cancelled\r\n");
  ExpectCallsInOrder(folder.Calls(), {"isc_attach_database " + std::string(kDatabase) +
                                          " loaded-as=gds32.dll user=SYSDBA password=matches connect_timeout=1",
                                      "isc_dsql_execute2 execute procedure SLOW",
                                      "fb_cancel_operation db=1 option=raise",
                                      "cancelled-wait ended by cancel",
                                      "isc_rollback_retaining",
                                      "isc_dsql_execute " + kResultUpdate + " params=[operation was cancelled][7]",
                                      "isc_commit_retaining", "isc_commit_transaction", "isc_detach_database"});
  for (const std::string& call : folder.Calls())
    EXPECT_NE(call, "fb_cancel_operation db=1 option=abort") << "the connection was aborted";
}

// Without gds32.dll and fbclient.dll the first worker cannot be created, and the
// start says why; a later creation tries the library again.
TEST(ClientStartTest, WithoutEitherLibraryTheStartFailsWithTheLibraryText) {
  CaseFolder folder;
  folder.Write("Koravel.ini", "[S]\r\nDatabase=dbhost:C:\\data\\tasks.fdb\r\nPASSWORD=" + std::string(kPassword) +
                                  "\r\n");
  ASSERT_EQ(folder.RunChild("start"), 0) << folder.ChildOutput();

  EXPECT_EQ(folder.Log(),
            "found sections: S\r\n"
            "ServiceStart [exception] InterBase library gds32.dll not found in the path. Please install InterBase "
            "to use this functionality\r\n");
  EXPECT_EQ(folder.Read("outcome.txt"), "started=0 workers=0\nafter fbclient.dll appeared: created\n");
}

// long is 32 bits on Windows: the timeout's four bytes must still be the
// number's, little-endian, as on Linux.
TEST(ClientParamBlockTest, ConnectTimeoutBytesAreTheSameAsOnLinux) {
  const struct {
    uint32_t seconds;
    std::string bytes;
  } cases[] = {
      {300, std::string("\x2c\x01\x00\x00", 4)},
      {2147483647, std::string("\xff\xff\xff\x7f", 4)},
      {4294967295u, std::string("\xff\xff\xff\xff", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildDatabaseParamBlock({"", "", c.seconds}), std::string("\x01\x1c\x00\x1d\x00\x39\x04", 7) + c.bytes)
        << c.seconds;
  }
}

// The child side of the cases above; skipped when run on its own.
TEST(ClientChild, Run) {
  const std::string mode = Variable(kChildMode);
  if (mode.empty()) GTEST_SKIP() << "only run by the client tests, in a folder of their own";
  const std::string folder = Env::Default()->ExecutableDirectory();
  std::ofstream outcome(folder + "outcome.txt", std::ios::binary);
  if (mode == "tick") {
    TFirebirdVexoScheduler service;
    TSectionModule worker(service);
    SectionSettings settings;
    settings.name = "S";
    settings.database = kDatabase;
    settings.password = Variable(kChildPassword);
    settings.timeout = std::stoi(Variable(kChildTimeout));
    worker.Configure(settings);
    try {
      worker.TimerTimer();
      outcome << "returned";
    } catch (const std::exception& e) {
      outcome << "raised: " << e.what();
    }
  } else if (mode == "start") {
    TFirebirdVexoScheduler service;
    bool started = true;
    service.ServiceStart(started);
    outcome << "started=" << started << " workers=" << service.SectionModules.size() << "\n";
    ASSERT_TRUE(CopyFileA(Variable(kChildStandin).c_str(), (folder + "fbclient.dll").c_str(), FALSE));
    try {
      TSectionModule worker(service);
      outcome << "after fbclient.dll appeared: created\n";
    } catch (const std::exception& e) {
      outcome << "after fbclient.dll appeared: " << e.what() << "\n";
    }
  } else {
    FAIL() << "unknown child mode " << mode;
  }
}

}  // namespace
}  // namespace koravel
