// koravel.exe against a real Firebird server: the service under Wine's service
// control manager reaches the private test server through gds32.dll, a bridge
// to the Linux client library (tests/windows/bridge) copied into its folder.
// Tasks run and recorded as on Linux; a server killed in the middle of a task;
// a row held by another connection; Timeout; pause, continue and stop with
// ticks; -check; -status; -run; and a Linux and a Windows instance on one tasks table.
// Each test skips when the test script started no server.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/logtext.h"
// The layout the bridge forwards unconverted, pinned here on the MinGW side.
#include "tests/windows/bridge/client_abi.h"
#include "tests/windows/support/server_db.h"
#include "tests/windows/support/service_fixture.h"
#include "tests/windows/support/unix.h"

namespace koravel {
namespace {

using Strings = std::vector<std::string>;

constexpr int kInterval = 300;

// A task time that makes a task due at once: half a minute ago on the server's
// clock, or midnight in the first minute of the day.
const std::string kDueNow =
    "case when current_time < time '00:01:00' then time '00:00:00' else dateadd(-30 second to current_time) end";

// Polls `condition` every 100 ms until it holds or `seconds` pass; returns its last value.
bool WaitUntil(const std::function<bool()>& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(100);
  }
}

int Count(const Strings& entries, const std::string& entry) {
  return static_cast<int>(std::count(entries.begin(), entries.end(), entry));
}

class ServerTest : public ServiceFixture {
 protected:
  void SetUp() override {
    server_ = TestServer::Main();
    if (!server_) GTEST_SKIP() << "no test server: KORAVEL_TEST_FB_HOST is not set (scripts/test.sh sets it)";
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(CopyFileA(BridgeFile().c_str(), (folder_ + "gds32.dll").c_str(), FALSE))
        << BridgeFile() << ": " << GetLastError();
  }

  void TearDown() override {
    if (server_) ServiceFixture::TearDown();
  }

  // A section of Koravel.ini for `db` on the server `server`.
  static std::string Section(const std::string& name, const ServerDb& db, const TestServer& server,
                             const std::string& more = "") {
    return "[" + name + "]\r\nDatabase=" + db.ConnectionString() + "\r\nPASSWORD=" + server.password +
           "\r\nInterval=" + std::to_string(kInterval) + "\r\n" + more;
  }

  static void MakeTasksTable(ServerDb& db, const std::string& table, const std::string& text_type = "VARCHAR(1000)",
                             const std::string& result_type = "VARCHAR(255)") {
    db.Exec("CREATE TABLE " + table + " (ID_TASKS INTEGER NOT NULL, TSK_STRING " + text_type +
            ", TSK_TIME TIME, TSK_LASTTIME TIMESTAMP, TSK_LASTRESULT " + result_type + ", TSK_ENABLED INTEGER)");
  }

  static void AddTask(ServerDb& db, const std::string& table, int id, const std::string& sql,
                      const std::string& enabled = "1") {
    db.Exec("INSERT INTO " + table + " (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) VALUES (" + std::to_string(id) +
            ", " + SqlLiteral(sql) + ", " + kDueNow + ", " + enabled + ")");
  }

  // Log.txt of `folder` as its entries: each line's message without its
  // timestamp, with the lines that follow it without one (a failure text's
  // further lines) joined to it by CR LF.
  static Strings Entries(const std::string& folder) {
    const std::string text = ReadWhole(folder + "Log.txt");
    Strings entries;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (test::StartsWithStamp(line)) {
        entries.push_back(line.substr(20));
      } else if (!entries.empty()) {
        entries.back() += "\r\n" + line;
      } else {
        ADD_FAILURE() << "Log.txt begins without a timestamp: " << line;
      }
      at = end + 2;
    }
    return entries;
  }
  Strings Entries() const { return Entries(folder_); }

  // The entries of section `name`, without the name.
  Strings SectionEntries(const std::string& name) const {
    Strings out;
    for (const std::string& e : Entries()) {
      if (e.rfind(name + ": ", 0) == 0) out.push_back(e.substr(name.size() + 2));
    }
    return out;
  }

  std::optional<TestServer> server_;
};

// The tasks of four sections, each with its own tasks table in one database,
// run by the service and recorded as the Linux program records them: "OK",
// failure texts with their CR LF lines, an execute block with a variable,
// texts and results in BLOBs, a row held by another connection, a statement
// cancelled by Timeout. Then pause holds a new task until continue, and stop
// ends the service.
TEST_F(ServerTest, TheServiceRunsAndRecordsEachTaskAsOnLinux) {
  ServerDb db(*server_, "service");
  db.Exec("CREATE TABLE RAN (ID INTEGER, NOTE VARCHAR(100))");
  MakeTasksTable(db, "TASKS");
  MakeTasksTable(db, "BLOB_TASKS", "BLOB SUB_TYPE TEXT", "BLOB SUB_TYPE TEXT");
  MakeTasksTable(db, "HELD_TASKS");
  MakeTasksTable(db, "SLOW_TASKS");

  const std::string long_note = std::string(300, 'x');
  const std::string forever =
      "execute block as declare i bigint = 0; begin while (i < 20000000000) do i = i + 1; "
      "insert into RAN (ID) values (31); end";
  struct Task {
    const char* section;
    const char* table;
    int id;
    std::string sql;
    std::string result;  // also the log's line after the task's own line, unless "OK"
  };
  const Task tasks[] = {
      {"Plain", "TASKS", 1, "insert into RAN (ID) values (1)", "OK"},
      {"Plain", "TASKS", 2, "insert into NO_SUCH_TABLE values (2)",
       "Dynamic SQL Error\r\nSQL error code = -204\r\nTable unknown\r\nNO_SUCH_TABLE\r\nAt line 1, column 13"},
      {"Plain", "TASKS", 3,
       "execute block as declare n integer; begin select count(*) from RAN into :n; "
       "insert into RAN (ID, NOTE) values (3, :n); end",
       "OK"},
      {"Blob", "BLOB_TASKS", 1, "insert into RAN (ID) values (11)", "OK"},
      {"Blob", "BLOB_TASKS", 2, "insert into RAN (ID, NOTE) values (12, '" + long_note + "')",
       "arithmetic exception, numeric overflow, or string truncation\r\nstring right truncation\r\n"
       "expected length 100, actual 300"},
      {"Held", "HELD_TASKS", 1, "insert into RAN (ID) values (21)", "OK"},
      {"Slow", "SLOW_TASKS", 1, forever, "operation was cancelled"},
      {"Slow", "SLOW_TASKS", 2, "insert into RAN (ID) values (32)", "OK"},
  };
  for (const Task& t : tasks) AddTask(db, t.table, t.id, t.sql);
  WriteFile("Koravel.ini", Section("Plain", db, *server_) + Section("Blob", db, *server_, "TasksTableName=BLOB_TASKS\r\n") +
                               Section("Held", db, *server_, "TasksTableName=HELD_TASKS\r\n") +
                               Section("Slow", db, *server_, "TasksTableName=SLOW_TASKS\r\nTimeout=1\r\n"));
  // An administrator's unsaved edit of the held task's row.
  HeldChange held(db, server_->password, "update HELD_TASKS set TSK_ENABLED = 1 where ID_TASKS = 1");

  auto recorded = [&](const std::string& table) {
    return std::stoi(*db.Value("SELECT COUNT(*) AS V FROM " + table + " WHERE TSK_LASTTIME IS NOT NULL"));
  };
  Register();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return recorded("TASKS") == 3 && recorded("BLOB_TASKS") == 2 && recorded("SLOW_TASKS") == 2 &&
               !SectionEntries("Held").empty();
      },
      60))
      << "the tasks were not all recorded; Log.txt:\n"
      << ReadWhole(folder_ + "Log.txt");
  const Strings held_lines = SectionEntries("Held");
  // The claim on the row is refused, and the tick names the held row in its one line.
  const std::string held_line = "Rows held by another connection, not run: ID_TASKS=1";
  ASSERT_EQ(held_lines[0], held_line);
  EXPECT_EQ(recorded("HELD_TASKS"), 0);
  EXPECT_EQ(db.Value("SELECT COUNT(*) AS V FROM RAN WHERE ID = 21"), "0") << "the held task ran";
  held.Release();
  ASSERT_TRUE(WaitUntil([&] { return recorded("HELD_TASKS") == 1; }, 20)) << ReadWhole(folder_ + "Log.txt");

  // Paused, the service runs no tick: a task made due now waits for continue.
  EXPECT_EQ(Control(SERVICE_CONTROL_PAUSE).rfind("error", 0), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_PAUSED));
  AddTask(db, "TASKS", 4, "insert into RAN (ID) values (4)");
  Sleep(4 * kInterval);
  EXPECT_EQ(recorded("TASKS"), 3) << "a task ran while the service was paused";
  EXPECT_EQ(Control(SERVICE_CONTROL_CONTINUE).rfind("error", 0), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));
  EXPECT_TRUE(WaitUntil([&] { return recorded("TASKS") == 4; }, 20)) << "continue did not bring the ticks back";
  Control(SERVICE_CONTROL_STOP);
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_STOPPED));
  EXPECT_EQ(Status().dwWin32ExitCode, 0u);

  std::map<std::string, Strings> expected_lines;
  for (const Task& t : tasks) {
    SCOPED_TRACE(std::string(t.table) + " " + std::to_string(t.id));
    const std::vector<Row> rows = db.Query("SELECT TSK_LASTRESULT AS R FROM " +
                                               std::string(t.table) + " WHERE ID_TASKS = " + std::to_string(t.id),
                                           {"R"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], t.result);
    Strings& lines = expected_lines[t.section];
    lines.push_back("ID_TASKS=" + std::to_string(t.id) + " " + t.sql);
    if (t.result != "OK") lines.push_back(t.result);
  }
  expected_lines["Plain"].push_back("ID_TASKS=4 insert into RAN (ID) values (4)");
  for (const char* section : {"Plain", "Blob", "Slow"}) {
    EXPECT_EQ(SectionEntries(section), expected_lines[section]) << section;
  }
  // The held row: one line per tick while held, then its task once.
  Strings held_after = SectionEntries("Held");
  ASSERT_FALSE(held_after.empty());
  EXPECT_EQ(held_after.back(), expected_lines["Held"][0]);
  held_after.pop_back();
  for (const std::string& line : held_after) EXPECT_EQ(line, held_line);

  const std::vector<Row> ran = db.Query("SELECT ID AS I, NOTE AS N FROM RAN ORDER BY ID", {"I", "N"});
  const std::vector<Row> expected_ran = {{"1", std::nullopt}, {"3", "1"},  {"4", std::nullopt},
                                         {"11", std::nullopt}, {"21", std::nullopt}, {"32", std::nullopt}};
  EXPECT_EQ(ran, expected_ran) << "each task that succeeded ran once; no failed task left a row";

  const Strings all = Entries();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0], "found sections: Plain,Blob,Held,Slow");
  EXPECT_EQ(all[1], "Start service");
  EXPECT_EQ(all.back(), "Service stop");
  EXPECT_EQ(Count(all, "Service stop"), 1);
}

// The server killed while a task's statement runs: the line names the lost
// connection, and once the server is back a later tick runs the task, whose
// effect then happens once.
TEST_F(ServerTest, AServerKilledDuringATaskRunsItOnceOnALaterTick) {
  std::unique_ptr<OwnServer> own = OwnServer::Make("own-Pw-9");
  if (!own) GTEST_SKIP() << "no own server: KORAVEL_TEST_FBSERVER_SCRIPT or KORAVEL_TEST_WORK is not set";
  own->Start();
  const TestServer server = own->Server();
  ServerDb db(server, "killed");
  db.Exec("CREATE TABLE RAN (ID INTEGER)");
  db.Exec("CREATE TABLE GATE (ID INTEGER)");
  db.Exec("INSERT INTO GATE VALUES (1)");
  MakeTasksTable(db, "TASKS");
  // Runs until the GATE row is gone: killed while it waits, it then goes through.
  const std::string task =
      "execute block as declare i bigint = 0; begin while (exists(select 1 from GATE)) do i = i + 1; "
      "insert into RAN (ID) values (1); end";
  AddTask(db, "TASKS", 1, task);
  db.Disconnect();
  WriteFile("Koravel.ini", Section("S", db, server));
  Register();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));

  const std::string task_line = "ID_TASKS=1 " + task;
  ASSERT_TRUE(WaitUntil([&] { return Count(SectionEntries("S"), task_line) == 1; }, 30)) << ReadWhole(folder_ + "Log.txt");
  Sleep(300);
  own->Kill();
  ASSERT_TRUE(WaitUntil([&] { return SectionEntries("S").size() >= 2; }, 30)) << ReadWhole(folder_ + "Log.txt");
  own->Start();
  db.Exec("DELETE FROM GATE");
  ASSERT_TRUE(WaitUntil([&] { return db.Value("SELECT TSK_LASTRESULT AS V FROM TASKS") == "OK"; }, 60))
      << ReadWhole(folder_ + "Log.txt");
  Control(SERVICE_CONTROL_STOP);
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_STOPPED));

  EXPECT_EQ(db.Value("SELECT COUNT(*) AS V FROM RAN"), "1");
  const Strings lines = SectionEntries("S");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], task_line);
  EXPECT_EQ(lines[1].rfind("StartTask [exception] ", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].find("Error reading data from the connection") != std::string::npos ||
              lines[1].find("Error writing data to the connection") != std::string::npos)
      << lines[1];
  EXPECT_EQ(lines.back(), task_line) << "the later tick ran the task";
  EXPECT_EQ(Count(lines, task_line), 2);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("StartTask [exception] ", 0), 0u) << "while the server was away: " << lines[i];
  }
}

// The own server's port is searched from above the range of outgoing ports,
// whatever its read gave: never below 1024, where an ordinary user may not
// listen. "3" is what a byte-wise read of the range gave on some kernels.
TEST(OwnServerPort, AboveTheOutgoingRangeAndNeverAPrivilegedOne) {
  struct Case {
    std::string range;
    long offset;
    int base;
  } cases[] = {
      {"32768\t60999\n", 0, 61000}, {"40000 50000", 2, 50003},  {"3", 368, 61368},
      {"", 10, 61010},             {"60999 32768", 0, 61000}, {"1024 65535\n", 4, 54004},
      {"a b", 0, 61000},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnServerPortBase(c.range, c.offset), c.base) << "[" << c.range << "]";
}

// -check reaches the server through the same library: a usable section with
// its due task, and one whose password the server refuses. Nothing runs,
// nothing is changed, nothing is logged.
TEST_F(ServerTest, CheckConnectsThroughTheBridgeAndShowsWhatIsDue) {
  ServerDb db(*server_, "check");
  db.Exec("CREATE TABLE RAN (ID INTEGER)");
  MakeTasksTable(db, "TASKS");
  AddTask(db, "TASKS", 1, "insert into RAN (ID) values (1)");
  WriteFile("Koravel.ini", Section("Good", db, *server_) + "[WrongPassword]\r\nDatabase=" + db.ConnectionString() +
                               "\r\nPASSWORD=not" + server_->password + "\r\n");
  ProgramRun run = RunProgram("\"" + folder_ + "koravel.exe\" -check", folder_, {}, 60000);
  std::string out;
  for (char c : run.output) {
    if (c != '\r') out += c;
  }
  EXPECT_EQ(run.exit_code, 1u) << out;
  const std::string good = out.substr(0, out.find("[WrongPassword]"));
  const std::string wrong = out.substr(good.size());
  for (const std::string& piece :
       {std::string("[Good]\n  Database=") + db.ConnectionString() + "\n  USERNAME=SYSDBA\n  PASSWORD is given (not shown)\n",
        std::string("  connected\n  table TASKS: the six columns are there, with usable types\n"),
        std::string("    ID_TASKS=1 TSK_TIME="), std::string(": due now\n"), std::string("  usable\n")}) {
    EXPECT_NE(good.find(piece), std::string::npos) << piece << "\n" << out;
  }
  for (const std::string& piece :
       {std::string("  problem: cannot connect: Your user name and password are not defined"),
        std::string("; check USERNAME and PASSWORD in this section"), std::string("  NOT usable\n")}) {
    EXPECT_NE(wrong.find(piece), std::string::npos) << piece << "\n" << out;
  }
  EXPECT_EQ(out.find(server_->password), std::string::npos) << "the password is never shown";
  EXPECT_EQ(db.Value("SELECT COUNT(*) AS V FROM RAN"), "0");
  EXPECT_EQ(db.Value("SELECT COUNT(*) AS V FROM TASKS WHERE TSK_LASTTIME IS NOT NULL"), "0");
  EXPECT_EQ(GetFileAttributesA((folder_ + "Log.txt").c_str()), INVALID_FILE_ATTRIBUTES) << "nothing is logged";
}

// -status in a console: its first line and exit status come through as the
// monitoring plugins' convention has them (no service is registered here, so
// the first line says so before the counts), and -json gives one document;
// nothing runs and nothing is logged.
TEST_F(ServerTest, StatusInAConsoleGivesItsFirstLineAndExitStatus) {
  ServerDb db(*server_, "status");
  db.Exec("CREATE TABLE RAN (ID INTEGER)");
  MakeTasksTable(db, "TASKS");
  db.Exec("INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_LASTTIME, TSK_LASTRESULT, TSK_ENABLED) VALUES "
          "(1, 'insert into RAN (ID) values (1)', current_time, current_timestamp, 'OK', 1)");
  db.Exec("INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_LASTTIME, TSK_LASTRESULT, TSK_ENABLED) VALUES "
          "(2, 'insert into RAN (ID) values (2)', current_time, current_timestamp, 'Table unknown' || "
          "ascii_char(13) || ascii_char(10) || 'NOPE', 1)");
  WriteFile("Koravel.ini", Section("Good", db, *server_));
  struct Case {
    const char* args;
    DWORD exit_code;
    std::string first_line;
  };
  const Case cases[] = {
      {"-status", 2u, "KORAVEL CRITICAL - service not running, 1 failed, 0 missed, 1 ok | failed=1 missed=0 ok=1 "
                      "never_run=0 disabled=0 unreadable=0"},
      {"/status good -json", 2u, "{\"state\":\"CRITICAL\",\"exit_status\":2,"},
      {"-status Other", 3u, "KORAVEL UNKNOWN - Koravel.ini has no section Other; its sections: Good"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ProgramRun run = RunProgram("\"" + folder_ + "koravel.exe\" " + c.args, folder_, {}, 60000);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_EQ(run.output.substr(0, run.output.find_first_of("\r\n")).substr(0, c.first_line.size()), c.first_line)
        << run.output;
    EXPECT_EQ(run.output.find(server_->password), std::string::npos) << "the password is never shown";
  }
  const ProgramRun good = RunProgram("\"" + folder_ + "koravel.exe\" -status", folder_, {}, 60000);
  EXPECT_NE(good.output.find("  ID_TASKS=2 enabled; TSK_TIME="), std::string::npos) << good.output;
  EXPECT_NE(good.output.find("; failed: Table unknown; next due "), std::string::npos) << good.output;
  EXPECT_EQ(db.Value("SELECT COUNT(*) AS V FROM RAN"), "0");
  EXPECT_EQ(GetFileAttributesA((folder_ + "Log.txt").c_str()), INVALID_FILE_ATTRIBUTES) << "nothing is logged";
}

// -run through the same library, without the service: a task that succeeds,
// one that fails, a disabled one and one whose row another connection holds,
// each with its exit status, its output and its row; only the two that ran
// leave lines, marked as run by hand.
TEST_F(ServerTest, RunByHandRunsOneTaskThroughTheBridge) {
  ServerDb db(*server_, "runnow");
  db.Exec("CREATE TABLE RAN (ID INTEGER)");
  MakeTasksTable(db, "TASKS");
  AddTask(db, "TASKS", 1, "insert into RAN (ID) values (1)");
  AddTask(db, "TASKS", 2, "insert into NOWHERE (ID) values (2)");
  AddTask(db, "TASKS", 3, "insert into RAN (ID) values (3)", "0");
  AddTask(db, "TASKS", 4, "insert into RAN (ID) values (4)");
  WriteFile("Koravel.ini", Section("S", db, *server_));
  HeldChange held(db, server_->password, "update TASKS set TSK_ENABLED = 1 where ID_TASKS = 4");
  const std::string failure = "Dynamic SQL Error";
  struct Case {
    int id;
    DWORD status;
    std::string output;  // its start
    std::optional<std::string> result;  // its start
  } cases[] = {
      {1, 0, "S: ID_TASKS=1 OK\n", "OK"},
      {2, 1, "S: ID_TASKS=2 failed: " + failure, failure},
      {3, 1, "S: ID_TASKS=3 is disabled (TSK_ENABLED is not 1), not run", std::nullopt},
      {4, 1, "S: ID_TASKS=4 is held by another connection, not run: ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ProgramRun run =
        RunProgram("\"" + folder_ + "koravel.exe\" -run S " + std::to_string(c.id), folder_, {}, 60000);
    std::string out;
    for (char ch : run.output) {
      if (ch != '\r') out += ch;
    }
    EXPECT_EQ(run.exit_code, c.status) << out;
    EXPECT_EQ(out.rfind(c.output, 0), 0u) << out;
    const std::optional<std::string> result =
        db.Value("SELECT TSK_LASTRESULT AS V FROM TASKS WHERE ID_TASKS = " + std::to_string(c.id));
    EXPECT_EQ(result.has_value(), c.result.has_value());
    if (result && c.result) {
      EXPECT_EQ(result->rfind(*c.result, 0), 0u) << *result;
    }
  }
  held.Release();
  EXPECT_EQ(db.Value("SELECT LIST(ID) AS V FROM RAN"), "1");
  const Strings entries = Entries();
  ASSERT_EQ(entries.size(), 3u) << ReadWhole(folder_ + "Log.txt");
  EXPECT_EQ(entries[0], "S [by hand]: ID_TASKS=1 insert into RAN (ID) values (1)");
  EXPECT_EQ(entries[1], "S [by hand]: ID_TASKS=2 insert into NOWHERE (ID) values (2)");
  EXPECT_EQ(entries[2].rfind("S [by hand]: " + failure, 0), 0u) << entries[2];
}

// The Linux program, started on the Unix side from a folder of its own, and
// ended by SIGTERM; its exit status is kept.
class LinuxInstance {
 public:
  LinuxInstance(const std::string& program, const std::string& folder) : folder_(folder) {
    if (RunShell("mkdir -p \"$2\" && cp \"$1\" \"$2/koravel\"", {program, folder_}) != 0) {
      throw std::runtime_error("cannot copy " + program + " to " + folder_);
    }
  }
  ~LinuxInstance() {
    Stop();
    RunShell("rm -rf \"$1\"", {folder_});
  }
  LinuxInstance(const LinuxInstance&) = delete;
  LinuxInstance& operator=(const LinuxInstance&) = delete;

  std::string File(const std::string& name) const { return WindowsPath(folder_) + "\\" + name; }

  void Start() {
    RunShell(
        "cd \"$1\" && { ./koravel >output.txt 2>&1 </dev/null & echo $! >pid; wait $!; echo $? >status; } "
        ">/dev/null 2>&1 </dev/null &",
        {folder_});
    started_ = true;
  }
  // Sends SIGTERM and waits for the end; the exit status, or -1 when it did not end.
  int Stop() {
    if (!started_) return -1;
    started_ = false;
    RunShell("kill -TERM $(cat \"$1/pid\")", {folder_});
    int status = -1;
    WaitUntil(
        [&] {
          const std::string text = ReadWhole(File("status"));
          if (text.empty()) return false;
          status = std::stoi(text);
          return true;
        },
        30);
    return status;
  }

 private:
  std::string folder_;
  bool started_ = false;
};

// The Linux and the Windows program on one tasks table, ticking every 100 ms
// over each other: the claim each makes on a task's row before it runs lets
// every task run once, whichever of the two runs it.
TEST_F(ServerTest, ALinuxAndAWindowsInstanceOnOneTableRunEachTaskOnce) {
  const std::string program = Variable("KORAVEL_TEST_LINUX_PROGRAM");
  if (program.empty()) GTEST_SKIP() << "no Linux program: KORAVEL_TEST_LINUX_PROGRAM is not set";
  const std::string work = Variable("KORAVEL_TEST_WORK");
  if (work.empty()) GTEST_SKIP() << "no test work folder: KORAVEL_TEST_WORK is not set";
  constexpr int kTasks = 30;
  ServerDb db(*server_, "both");
  db.Exec("CREATE TABLE RAN (ID INTEGER)");
  MakeTasksTable(db, "TASKS");
  // Each task takes a while, so that the two meet on the same rows.
  for (int id = 1; id <= kTasks; ++id) {
    AddTask(db, "TASKS", id,
            "execute block as declare i integer = 0; begin while (i < 300000) do i = i + 1; "
            "insert into RAN (ID) values (" + std::to_string(id) + "); end",
            "0");
  }
  const std::string keys = "Database=" + db.ConnectionString() + "\r\nPASSWORD=" + server_->password +
                           "\r\nInterval=100\r\n";
  LinuxInstance linux_side(program, work + "/windows-linux-" + std::to_string(GetCurrentProcessId()));
  {
    std::ofstream ini(linux_side.File("Koravel.ini"), std::ios::binary);
    ini << "[L]\r\n" << keys;
  }
  WriteFile("Koravel.ini", "[W]\r\n" + keys);
  linux_side.Start();
  Register();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_RUNNING));
  const std::string linux_folder = linux_side.File("");
  ASSERT_TRUE(WaitUntil([&] { return Count(Entries(linux_folder), "Start service") == 1; }, 30))
      << ReadWhole(linux_side.File("output.txt"));
  db.Exec("UPDATE TASKS SET TSK_ENABLED = 1");
  const bool all = WaitUntil(
      [&] { return db.Value("SELECT COUNT(*) AS V FROM TASKS WHERE TSK_LASTTIME IS NOT NULL") == std::to_string(kTasks); },
      120);
  EXPECT_EQ(linux_side.Stop(), 0) << ReadWhole(linux_side.File("output.txt"));
  Control(SERVICE_CONTROL_STOP);
  ASSERT_NO_FATAL_FAILURE(Reach(SERVICE_STOPPED));
  ASSERT_TRUE(all) << "not every task was recorded";

  const std::vector<Row> ran = db.Query("SELECT ID AS I, COUNT(*) AS N FROM RAN GROUP BY ID ORDER BY ID", {"I", "N"});
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kTasks));
  for (int id = 1; id <= kTasks; ++id) {
    EXPECT_EQ(ran[id - 1], (Row{std::to_string(id), "1"})) << "task " << id;
  }
  EXPECT_EQ(db.Value("SELECT COUNT(*) AS V FROM TASKS WHERE TSK_LASTRESULT = 'OK'"), std::to_string(kTasks));

  // Each task has its line in exactly one of the two logs.
  std::map<int, Strings> runners;
  auto collect = [&](const std::string& who, const Strings& entries) {
    int n = 0;
    for (const std::string& e : entries) {
      const std::string head = who + ": ID_TASKS=";
      if (e.rfind(head, 0) != 0) continue;
      runners[std::stoi(e.substr(head.size()))].push_back(who);
      ++n;
    }
    return n;
  };
  const int by_linux = collect("L", Entries(linux_folder));
  const int by_windows = collect("W", Entries());
  EXPECT_EQ(by_linux + by_windows, kTasks);
  for (int id = 1; id <= kTasks; ++id) EXPECT_EQ(runners[id].size(), 1u) << "task " << id;
  EXPECT_GT(by_linux, 0) << "the Linux instance ran nothing: the two did not meet";
  EXPECT_GT(by_windows, 0) << "the Windows instance ran nothing: the two did not meet";
}

}  // namespace
}  // namespace koravel
