// Faults around the running program, against the clock server set to noon:
// two instances on one tasks table, and Log.txt taken away while tasks are due.
// Each task's effect is counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ibase.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "platform/linux/InstanceLock.h"
#include "service/Check.h"
#include "service/Status.h"
#include "support/dbrecord.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/process.h"
#include "support/proxy.h"

namespace koravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TCP port that takes connections and never answers them, as a server that
// hangs or a firewall that swallows the traffic does.
class SilentPort {
 public:
  SilentPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no silent port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string Database() const { return "127.0.0.1/" + std::to_string(port_) + ":/silent.fdb"; }

 private:
  int fd_;
  int port_ = 0;
};

using test::FreezingProxy;

// An attachment of the test's own that names `process` as its program, as a
// copy of Koravel that still runs would show it; detached when the object goes.
class NamedAttachment {
 public:
  // `pid`, when not 0, is the process id the server is told.
  NamedAttachment(const std::string& database, const std::string& password, const std::string& process,
                  uint32_t pid = 0) {
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    for (const auto& [item, value] : std::vector<std::pair<char, std::string>>{
             {isc_dpb_user_name, "SYSDBA"}, {isc_dpb_password, password}, {isc_dpb_process_name, process}}) {
      dpb += item;
      dpb += static_cast<char>(value.size());
      dpb += value;
    }
    if (pid != 0) {
      dpb += static_cast<char>(isc_dpb_process_id);
      dpb += static_cast<char>(4);
      for (int shift = 0; shift < 32; shift += 8) dpb += static_cast<char>((pid >> shift) & 0xFF);
    }
    ISC_STATUS_ARRAY status;
    isc_attach_database(status, 0, database.c_str(), &handle_, static_cast<short>(dpb.size()), dpb.data());
    if (status[0] == 1 && status[1] != 0) throw std::runtime_error("no attachment for " + process);
  }
  ~NamedAttachment() {
    ISC_STATUS_ARRAY status;
    if (handle_ != 0) isc_detach_database(status, &handle_);
  }
  NamedAttachment(const NamedAttachment&) = delete;
  NamedAttachment& operator=(const NamedAttachment&) = delete;

 private:
  isc_db_handle handle_ = 0;
};

// A notify socket of the test's own, as systemd gives a unit of Type=notify:
// the messages the program sends are kept.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path), fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("no notify socket");
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }
  // Everything received so far, one message a line.
  std::string Received() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
      received_ += '\n';
    }
    return received_;
  }

 private:
  std::string path_;
  int fd_;
  std::string received_;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SetClockTo(12, 0, 0);
    db_ = std::make_unique<test::TestDb>(server_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_->CreateTasksTable();
    db_->Exec("CREATE TABLE RAN (ID INTEGER)");
  }

  // A folder with its own copy of the program and a Koravel.ini of one section.
  std::string Folder(const std::string& name, const std::string& keys) {
    const std::string folder = dir_.File(name);
    fs::create_directories(folder);
    fs::copy_file(KORAVEL_BINARY, folder + "/koravel");
    std::ofstream(folder + "/Koravel.ini", std::ios::binary)
        << "[S]\nDatabase=" << db_->ConnectionString() << "\nPASSWORD=" << server_.password << "\n" << keys;
    return folder;
  }

  // Standard output and standard error go to output.txt in the folder.
  std::unique_ptr<test::ChildProcess> Start(const std::string& folder) {
    return std::make_unique<test::ChildProcess>(std::vector<std::string>{folder + "/koravel"},
                                                folder + "/output.txt");
  }

  // True once the program has ended. These tests count each task's effect; the
  // exit status of a stop is the service tests' matter. An end other than 0 is
  // still shown with what the program wrote (a sanitizer's report goes to
  // standard error), since the folder that holds it goes with the test.
  static bool Ended(test::ChildProcess& koravel, const std::string& output) {
    const std::optional<int> status = koravel.Wait(30s);
    if (status && *status != 0) {
      std::error_code ec;
      const std::string text = fs::is_regular_file(output, ec) ? test::ReadFile(output) : "(no " + output + ")";
      std::cout << "koravel (process " << koravel.Pid() << ") ended with status " << *status
                << "; its output:\n" << text << std::endl;
    }
    return status.has_value();
  }

  // More tasks tables in the test's database, and the STOP table kUntilStopped reads.
  void MoreTables(const std::vector<std::string>& tables) {
    db_->Exec("CREATE TABLE STOP (X INTEGER)");
    for (const std::string& name : tables) {
      test::TasksTableColumns columns;
      columns.table = name;
      db_->CreateTasksTable(columns);
    }
  }
  static std::string Insert(int id) { return "insert into RAN (ID) values (" + std::to_string(id) + ")"; }

  int Recorded(const std::string& table = "TASKS") {
    return std::stoi(*db_->Scalar("SELECT COUNT(*) FROM " + table + " WHERE TSK_LASTRESULT = 'OK'"));
  }
  // A section of the test's database on the tasks table `table`.
  std::string Section(const std::string& name, const std::string& table, const std::string& keys) {
    return "[" + name + "]\nDatabase=" + db_->ConnectionString() + "\nPASSWORD=" + server_.password +
           "\nTasksTableName=" + table + "\n" + keys;
  }
  // A task that runs until the test inserts into STOP: long, and as long as
  // the test wants. STOP is looked at in a transaction of its own each time,
  // as a statement keeps one view of the data on servers of read consistency.
  static constexpr char kUntilStopped[] =
      "execute block as declare n integer = 0; declare i integer; begin while (n = 0) do begin i = 0; "
      "while (i < 100000) do i = i + 1; in autonomous transaction do select count(*) from STOP into :n; end "
      "insert into RAN (ID) values (1); end";
  // The attachments whose program is `process`, as the server shows them.
  // The process name the program gives the server from `path`.
  static std::string ProgramName(const std::string& path) { return path + " [" + ProcessIdSpace() + "]"; }
  int AttachmentsOf(const std::string& process) {
    return std::stoi(*db_->Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$REMOTE_PROCESS = " +
                                  test::SqlLiteral(process)));
  }
  // A Koravel.ini of one section on the test's database through `proxy`.
  void ThroughProxy(const std::string& folder, const FreezingProxy& proxy, const std::string& table,
                    const std::string& keys) {
    std::ofstream(folder + "/Koravel.ini", std::ios::binary | std::ios::trunc)
        << "[S]\nDatabase=" << proxy.ConnectionString(db_->Path()) << "\nPASSWORD=" << server_.password
        << "\nTasksTableName=" << table << "\n" << keys;
  }
  std::map<int, int> Effects() {
    std::map<int, int> n;
    for (const auto& row : db_->Query("SELECT ID FROM RAN")) ++n[std::stoi(*row[0])];
    return n;
  }

  static std::string LogOf(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_regular_file(folder + "/Log.txt", ec)) return "";
    return test::StripStamps(test::ReadFile(folder + "/Log.txt"));
  }

  test::FbServer server_ = test::FbServer::Clock();
  test::TempDir dir_{"fault"};
  std::unique_ptr<test::TestDb> db_;
};

// Two instances (two folders of one machine, or two hosts) on one tasks table,
// ticking over each other while a slow first task runs: every task once.
TEST_F(FaultTest, TwoInstancesOnOneTableRunEachTaskOnce) {
  constexpr int kTasks = 25;
  db_->AddTask({.id = "1", .statement = test::SqlLiteral("execute block as declare i integer = 0; begin while (i < 3000000) do i = i + 1; "
          "insert into RAN (ID) values (1); end"), .time = "'11:58:00'"});
  for (int id = 2; id <= kTasks; ++id) db_->AddTask({.id = std::to_string(id), .statement = test::SqlLiteral(Insert(id))});
  const std::string a = Folder("a", "Interval=100\n");
  const std::string b = Folder("b", "Interval=130\n");
  auto first = Start(a);
  auto second = Start(b);
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == kTasks; }, 90s)) << Recorded() << " recorded";
  first->Signal(SIGTERM);
  second->Signal(SIGTERM);
  EXPECT_TRUE(Ended(*first, a + "/output.txt"));
  EXPECT_TRUE(Ended(*second, b + "/output.txt"));
  std::map<int, int> once;
  for (int id = 1; id <= kTasks; ++id) once[id] = 1;
  EXPECT_EQ(Effects(), once);
  const std::string logs = LogOf(a) + LogOf(b);
  for (int id = 1; id <= kTasks; ++id) {
    const std::string line = "S: ID_TASKS=" + std::to_string(id) + " ";
    const auto first_at = logs.find(line);
    EXPECT_NE(first_at, std::string::npos) << id;
    EXPECT_EQ(logs.find(line, first_at + 1), std::string::npos) << "task " << id << " started twice";
  }
}

// Log.txt replaced by a directory after start: the tasks run once all the
// same, and lines come back to the file once it can be written again.
TEST_F(FaultTest, TasksRunWhileLogTxtCannotBeWritten) {
  const std::string folder = Folder("x", "Interval=100\n");
  auto koravel = Start(folder);
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("Start service") != std::string::npos; }, 20s));
  fs::remove(folder + "/Log.txt");
  fs::create_directory(folder + "/Log.txt");
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(Insert(1))});
  db_->AddTask({.id = "2", .statement = test::SqlLiteral(Insert(2))});
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == 2; }, 20s));
  fs::remove(folder + "/Log.txt");
  db_->AddTask({.id = "3", .statement = test::SqlLiteral(Insert(3))});
  EXPECT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("S: ID_TASKS=3 ") != std::string::npos; }, 20s));
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == 3; }, 20s));
  koravel->Signal(SIGTERM);
  EXPECT_TRUE(Ended(*koravel, folder + "/output.txt"));
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(LogOf(folder), "S: ID_TASKS=3 " + Insert(3) + "\r\nService stop\r\n");
}

// The program's folder on a small filesystem of its own that runs full after
// the start: the tasks run once all the same, and lines come back to Log.txt
// once there is room again. The folder is seen through /proc/PID/root, since
// the filesystem exists only in the program's own mount namespace.
TEST_F(FaultTest, TasksRunWhileTheLogsFilesystemIsFull) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a filesystem";
  const std::string source = Folder("source", "Interval=100\n");
  const std::string folder = dir_.File("full");
  fs::create_directories(folder);
  const std::string mount_and_run =
      "mount -t tmpfs -o size=64m koravel-full \"$1\" && cp \"$2/koravel\" \"$2/Koravel.ini\" \"$1/\" && "
      "exec \"$1/koravel\"";
  test::ChildProcess koravel({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", mount_and_run, "sh", folder,
                              source},
                             dir_.File("full-output.txt"));
  const std::string seen = "/proc/" + std::to_string(koravel.Pid()) + "/root" + folder;
  if (!test::WaitUntil([&] { return LogOf(seen).find("Start service") != std::string::npos; }, 20s)) {
    if (!koravel.Running()) GTEST_SKIP() << "no private mount namespace here: " << test::ReadFile(dir_.File("full-output.txt"));
    FAIL() << "the program did not start";
  }
  // Log.txt goes first, then every page is filled: a fresh Log.txt has no
  // room for its first byte.
  fs::remove(seen + "/Log.txt");
  {
    const int fd = open((seen + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 16, 'f');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    close(fd);
  }
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(Insert(1))});
  db_->AddTask({.id = "2", .statement = test::SqlLiteral(Insert(2))});
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == 2; }, 20s));
  EXPECT_EQ(LogOf(seen).find("ID_TASKS="), std::string::npos) << LogOf(seen);
  fs::remove(seen + "/filler");
  db_->AddTask({.id = "3", .statement = test::SqlLiteral(Insert(3))});
  EXPECT_TRUE(test::WaitUntil([&] { return LogOf(seen).find("S: ID_TASKS=3 ") != std::string::npos; }, 20s));
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == 3; }, 20s));
  koravel.Signal(SIGTERM);
  EXPECT_TRUE(Ended(koravel, dir_.File("full-output.txt")));
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
}

// A server frozen (SIGSTOP) under one section: with a Timeout, each of that
// section's ticks gives up after it, so the other section's task runs on time.
TEST_F(FaultTest, AFrozenServerHoldsTheOtherSectionsNoLongerThanTheTimeout) {
  test::OwnServer frozen(dir_.File("frozen"), "pw123");
  frozen.Start();
  test::TestDb other(test::FbServer{frozen.Host(), frozen.DataDir(), frozen.Password()}, "frozen");
  other.CreateTasksTable();
  other.Detach();
  frozen.Signal(SIGSTOP);
  const std::string folder = Folder("f", "Interval=200\nTimeout=1\n");
  {
    std::ofstream ini(folder + "/Koravel.ini", std::ios::binary | std::ios::app);
    ini << "[Frozen]\nDatabase=" << other.ConnectionString() << "\nPASSWORD=pw123\nInterval=200\nTimeout=1\n";
  }
  auto koravel = Start(folder);
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("Start service") != std::string::npos; }, 20s));
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(Insert(1))});
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == 1; }, 30s)) << LogOf(folder);
  EXPECT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("Frozen: StartTask [exception] ") != std::string::npos; },
                              30s))
      << LogOf(folder);
  koravel->Signal(SIGTERM);
  EXPECT_TRUE(Ended(*koravel, folder + "/output.txt")) << LogOf(folder);
  frozen.Signal(SIGCONT);
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}}));
}

// The commands beside the service against a server frozen (SIGSTOP) before
// they connect, all at once: each ends within its bound (by default 10
// seconds; the section's Timeout, or -timeout over it, says otherwise) with
// the status and the line a monitor or an administrator needs, naming the
// section; -run says it did not run the task. With -timeout 0 nothing bounds
// the wait.
TEST_F(FaultTest, TheCommandsAgainstAFrozenServerAnswerWithinTheirBound) {
  test::OwnServer frozen(dir_.File("frozen"), "pw123");
  frozen.Start();
  test::TestDb other(test::FbServer{frozen.Host(), frozen.DataDir(), frozen.Password()}, "frozen_commands");
  other.CreateTasksTable();
  other.AddTask({.id = "1", .statement = "'delete from TASKS'"});
  other.Detach();
  const std::string section = "[Frozen]\nDatabase=" + other.ConnectionString() + "\nPASSWORD=pw123\n";
  struct Case {
    const char* name;
    std::string keys;
    std::vector<std::string> args;
    int status;
    std::chrono::seconds bound;
    bool on_error;  // the line is on standard error, else on standard output
    std::string shows;
  } const cases[] = {
      {"status", "", {"-status"}, 3, 10s, false,
       "\n[Frozen] unreadable: did not answer within 10 seconds (cannot connect: "},
      {"status json", "", {"-status", "-json"}, 3, 10s, false,
       "\"name\":\"Frozen\",\"readable\":false,\"error\":\"did not answer within 10 seconds (cannot connect: "},
      {"check", "", {"-check"}, 1, 10s, false,
       "\n  problem: [Frozen] did not answer within 10 seconds (cannot connect: "},
      {"run", "", {"-run", "Frozen", "1"}, 1, 10s, true,
       "Frozen: ID_TASKS=1 not run: the server did not answer within 10 seconds (cannot connect: "},
      {"status, Timeout", "Timeout=2\n", {"-status"}, 3, 2s, false,
       "\n[Frozen] unreadable: did not answer within 2 seconds (cannot connect: "},
      {"check, -timeout over Timeout", "Timeout=60\n", {"-check", "-timeout", "3"}, 1, 3s, false,
       "  problem: [Frozen] did not answer within 3 seconds ("},
      {"run, -timeout", "", {"-timeout", "1", "-run", "Frozen", "1"}, 1, 1s, true,
       "Frozen: ID_TASKS=1 not run: the server did not answer within 1 second ("},
  };
  frozen.Signal(SIGSTOP);
  std::vector<std::unique_ptr<test::ChildProcess>> runs;
  // Each folder's instance lock held as its running service would hold it.
  std::vector<std::unique_ptr<InstanceLock>> services;
  for (const Case& c : cases) {
    const std::string folder = dir_.File(std::string("cmd ") + c.name);
    fs::create_directories(folder);
    services.push_back(std::make_unique<InstanceLock>(folder));
    fs::copy_file(KORAVEL_BINARY, folder + "/koravel");
    std::ofstream(folder + "/Koravel.ini", std::ios::binary) << section << c.keys;
    std::vector<std::string> argv{folder + "/koravel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    runs.push_back(std::make_unique<test::ChildProcess>(argv, folder + "/out.txt", folder + "/err.txt"));
  }
  const std::string unbounded = dir_.File("cmd unbounded");
  fs::create_directories(unbounded);
  fs::copy_file(KORAVEL_BINARY, unbounded + "/koravel");
  std::ofstream(unbounded + "/Koravel.ini", std::ios::binary) << section;
  test::ChildProcess waits_on({unbounded + "/koravel", "-status", "-timeout", "0"}, unbounded + "/out.txt");
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A few seconds over the bound for a machine that is busy.
    const std::optional<int> status =
        runs[i]->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(began + c.bound + 5s - std::chrono::steady_clock::now()));
    ASSERT_TRUE(status.has_value()) << "still waiting " << c.bound.count() + 5 << " seconds after its start";
    EXPECT_EQ(*status, c.status);
    const std::string folder = dir_.File(std::string("cmd ") + c.name);
    const std::string text = test::ReadFile(folder + (c.on_error ? "/err.txt" : "/out.txt"));
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(folder + "/Log.txt")) << test::ReadFile(folder + "/Log.txt");
  }
  EXPECT_TRUE(waits_on.Running()) << test::ReadFile(unbounded + "/out.txt");
  waits_on.Signal(SIGKILL);
  frozen.Signal(SIGCONT);
  EXPECT_EQ(other.Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTRESULT IS NULL"), "1") << "nothing ran";
}

// A server that freezes once -status or -check is connected, before its first
// read: the read is given up on at the bound, and the section is said not to
// have answered.
TEST_F(FaultTest, AServerThatFreezesUnderACommandsReadIsGivenUpOnAtTheBound) {
  test::OwnServer frozen(dir_.File("frozen"), "pw123");
  frozen.Start();
  test::TestDb other(test::FbServer{frozen.Host(), frozen.DataDir(), frozen.Password()}, "frozen_reads");
  other.CreateTasksTable();
  // From 4.0 on a run that may hold a task's row sets its idle timeout first, -check's too.
  const int check_reads_from = other.ServerMajorVersion() >= 4 ? 2 : 1;
  other.Detach();
  SectionSettings s;
  s.name = "Frozen";
  s.database = other.ConnectionString();
  s.password = "pw123";
  s.password_given = true;
  struct Case {
    const char* name;
    std::function<int(std::ostream&)> command;
    int status;
    std::string shows;
    int first_read;  // the prepare that reads
  } const cases[] = {
      {"status", [&](std::ostream& out) { return ShowStatus({s}, out, false, 1); }, 3,
       "\n[Frozen] unreadable: did not answer within 1 second (cannot read the tasks table: ", 1},
      {"check", [&](std::ostream& out) { return CheckSection(s, out, {}, 1).usable ? 0 : 1; }, 1,
       "\n  problem: [Frozen] did not answer within 1 second (reading the tasks table: ", check_reads_from},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingClient client;
    // The connect and the transaction's start are through; the first statement meets a frozen server.
    client.Before("isc_dsql_prepare", c.first_read, [&] { frozen.Signal(SIGSTOP); });
    std::ostringstream out;
    auto ran = std::async(std::launch::async, [&] { return c.command(out); });
    const bool ended = ran.wait_for(20s) == std::future_status::ready;
    frozen.Signal(SIGCONT);
    ASSERT_TRUE(ended) << "the command still waits on the frozen server";
    EXPECT_EQ(ran.get(), c.status);
    EXPECT_NE(out.str().find(c.shows), std::string::npos) << out.str();
  }
}

// A task of one section that runs for as long as the test says: a section with
// a thread of its own runs its due task meanwhile; the long task's own section
// (on the service thread) waits for it.
TEST_F(FaultTest, ALongTaskHoldsNoSectionWithAThreadOfItsOwn) {
  MoreTables({"QUICK", "SHARED"});
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'"});
  const std::string folder = Folder("long", "Interval=200\n");
  std::ofstream(folder + "/Koravel.ini", std::ios::binary | std::ios::app)
      << Section("Quick", "QUICK", "Interval=200\nOwnThread=1\n") << Section("Shared", "SHARED", "Interval=200\n");
  auto koravel = Start(folder);
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("S: ID_TASKS=1 ") != std::string::npos; }, 20s))
      << LogOf(folder);
  db_->AddTask({.id = "2", .statement = test::SqlLiteral(Insert(2)), .time = "'11:59:00'", .table = "QUICK"});
  db_->AddTask({.id = "3", .statement = test::SqlLiteral(Insert(3)), .time = "'11:59:00'", .table = "SHARED"});
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded("QUICK") == 1; }, 30s)) << LogOf(folder);
  EXPECT_EQ(Recorded(), 0) << "the long task is still running";
  EXPECT_EQ(Recorded("SHARED"), 0) << "a section on the service thread ticked during the long task";
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == 1 && Recorded("SHARED") == 1; }, 30s)) << LogOf(folder);
  koravel->Signal(SIGTERM);
  EXPECT_TRUE(Ended(*koravel, folder + "/output.txt"));
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
}

// Sections on servers that never answer, each on a thread of its own: the
// section on the service thread runs its task on time, and each silent
// section says that no answer came within its Timeout.
TEST_F(FaultTest, SilentServersHoldNoOtherSection) {
  SilentPort silent;
  std::string ini;
  for (int i = 0; i < 5; ++i) {
    ini += "[Silent" + std::to_string(i) + "]\nDatabase=" + silent.Database() + "\nInterval=200\nTimeout=3\nOwnThread=1\n";
  }
  // The silent sections first: on one thread they would hold the one after them.
  const std::string folder = Folder("silent", "");
  std::ofstream(folder + "/Koravel.ini", std::ios::binary | std::ios::trunc) << ini << Section("S", "TASKS", "Interval=200\n");
  auto koravel = Start(folder);
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("Start service") != std::string::npos; }, 20s));
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(Insert(1))});
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == 1; }, 10s)) << LogOf(folder);
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return LogOf(folder).find("Silent4: StartTask [exception] ") != std::string::npos;
      },
      30s))
      << LogOf(folder);
  const std::string log = LogOf(folder);
  const std::size_t at = log.find("Silent4: StartTask [exception] ");
  EXPECT_NE(log.find("\r\nNo answer from the server within Timeout=3 seconds\r\n", at), std::string::npos) << log;
  koravel->Signal(SIGTERM);
  EXPECT_TRUE(Ended(*koravel, folder + "/output.txt"));
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}}));
}

// Pause holds every section's next tick, own threads included, while a long
// task on one of them goes on; a stop waits for that task and records it.
TEST_F(FaultTest, PauseAndStopWhileATaskRunsOnAThreadOfItsOwn) {
  MoreTables({"OTHER"});
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'"});
  const std::string folder = Folder("pause", "Interval=200\nOwnThread=1\n");
  std::ofstream(folder + "/Koravel.ini", std::ios::binary | std::ios::app)
      << Section("Other", "OTHER", "Interval=200\nOwnThread=1\n");
  auto koravel = Start(folder);
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("S: ID_TASKS=1 ") != std::string::npos; }, 20s))
      << LogOf(folder);
  koravel->Signal(SIGUSR1);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::ReadFile(folder + "/output.txt").find("Service paused") != std::string::npos; }, 20s));
  // A tick of Other's that had begun by the pause finishes, and may take a task
  // added meanwhile: the task comes once such a tick has had time to connect
  // and is gone again, leaving only the long task's connection.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return db_->Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                           "AND MON$SYSTEM_FLAG = 0") == "1";
      },
      20s));
  db_->AddTask({.id = "2", .statement = test::SqlLiteral(Insert(2)), .time = "'11:59:00'", .table = "OTHER"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Recorded("OTHER"), 0) << "a tick started while paused";
  koravel->Signal(SIGUSR2);
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded("OTHER") == 1; }, 20s)) << LogOf(folder);
  koravel->Signal(SIGTERM);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(koravel->Running()) << "the stop did not wait for the running task";
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");
  EXPECT_TRUE(Ended(*koravel, folder + "/output.txt"));
  EXPECT_EQ(Recorded(), 1) << "the running task was recorded before the stop";
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}, {2, 1}}));
  const std::string log = LogOf(folder);
  EXPECT_EQ(log.size() - log.rfind("Service stop\r\n"), std::string("Service stop\r\n").size()) << log;
  EXPECT_EQ(log.find("Service stop"), log.rfind("Service stop")) << log;
}

// Five sections with OwnThread=1 on a pool of two threads (the larger
// OwnThreadPool of the two sections that give one): while one runs a long
// task the other four run theirs on the thread left; once a second long task
// holds that thread too, the tasks of the rest wait for one of them to end.
TEST_F(FaultTest, SectionsWithOwnThreadShareOwnThreadPoolThreads) {
  const std::vector<std::string> quick = {"Q1", "Q2", "Q3"};
  MoreTables({"LONG2", "Q1", "Q2", "Q3"});
  std::string second_long = kUntilStopped;
  second_long.replace(second_long.find("values (1)"), 10, "values (2)");
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'"});
  const std::string folder = Folder("pool", "Interval=200\nOwnThread=1\nOwnThreadPool=1\n");
  {
    std::ofstream ini(folder + "/Koravel.ini", std::ios::binary | std::ios::app);
    ini << Section("Long2", "LONG2", "Interval=200\nOwnThread=1\nOwnThreadPool=2\n");
    for (const std::string& q : quick) ini << Section(q, q, "Interval=200\nOwnThread=1\n");
  }
  auto koravel = Start(folder);
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("S: ID_TASKS=1 ") != std::string::npos; }, 20s))
      << LogOf(folder);
  for (std::size_t i = 0; i < quick.size(); ++i) db_->AddTask({.id = "1", .statement = test::SqlLiteral(Insert(11 + static_cast<int>(i))), .time = "'11:59:00'", .table = quick[i]});
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded("Q1") + Recorded("Q2") + Recorded("Q3") == 3; }, 30s))
      << "the sections beside the long task did not all tick on the thread left\n" << LogOf(folder);
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(second_long), .time = "'11:58:00'", .table = "LONG2"});
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("Long2: ID_TASKS=1 ") != std::string::npos; }, 20s))
      << LogOf(folder);
  for (std::size_t i = 0; i < quick.size(); ++i) db_->AddTask({.id = "2", .statement = test::SqlLiteral(Insert(21 + static_cast<int>(i))), .time = "'11:59:00'", .table = quick[i]});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Recorded("Q1") + Recorded("Q2") + Recorded("Q3"), 3) << "a section ticked beyond the pool's two threads";
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");
  EXPECT_TRUE(test::WaitUntil(
      [&] { return Recorded() + Recorded("LONG2") == 2 && Recorded("Q1") + Recorded("Q2") + Recorded("Q3") == 6; },
      30s))
      << LogOf(folder);
  koravel->Signal(SIGTERM);
  EXPECT_TRUE(Ended(*koravel, folder + "/output.txt"));
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}, {2, 1}, {11, 1}, {12, 1}, {13, 1}, {21, 1}, {22, 1}, {23, 1}}));
}

// A connection that stops passing traffic while its task runs (its sockets
// stay open, new connections pass): Timeout gives it up, and the next tick
// ends the attachment it left on the server, which held the task's row, so
// the task runs at that tick. Another copy's attachment survives.
TEST_F(FaultTest, AnAbandonedAttachmentIsEndedAndItsTaskRunsAtTheNextTick) {
  MoreTables({});
  FreezingProxy proxy(server_.host);
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'"});
  const std::string folder = Folder("abandon", "");
  ThroughProxy(folder, proxy, "TASKS", "Interval=500\nTimeout=2\n");
  NamedAttachment live_copy(db_->ConnectionString(), server_.password, ProgramName(folder + "/koravel"));
  auto koravel = Start(folder);
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("S: ID_TASKS=1 ") != std::string::npos; }, 20s))
      << LogOf(folder);
  proxy.Freeze();
  // The frozen task ends on the server; its transaction, behind the frozen
  // connection, keeps the row. Its next run ends at once.
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == 1; }, 30s)) << LogOf(folder);
  koravel->Signal(SIGTERM);
  EXPECT_TRUE(Ended(*koravel, folder + "/output.txt"));
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}}));
  const std::string log = LogOf(folder);
  EXPECT_NE(log.find("S: Ended attachment "), std::string::npos) << log;
  EXPECT_EQ(log.find("S: Ended attachment "), log.rfind("S: Ended attachment ")) << log;
  EXPECT_EQ(AttachmentsOf(ProgramName(folder + "/koravel")), 1) << "the live copy's attachment was ended";
}

// A copy killed while its connection is frozen leaves its attachment, which
// holds its task's row: the next start of that copy ends it, and the task
// runs. The attachments of another program (a copy in another folder, killed
// the same way) and of a copy that still runs survive.
TEST_F(FaultTest, AStartEndsTheAttachmentsOfAKilledCopyOnly) {
  MoreTables({"OTHER"});
  FreezingProxy proxy(server_.host);
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'"});
  db_->AddTask({.id = "2", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'", .table = "OTHER"});
  const std::string mine = Folder("mine", "");
  const std::string other = Folder("other", "");
  ThroughProxy(mine, proxy, "TASKS", "Interval=300\n");
  ThroughProxy(other, proxy, "OTHER", "Interval=300\n");
  NamedAttachment live_copy(db_->ConnectionString(), server_.password, ProgramName(mine + "/koravel"));
  // A copy on another machine of this host name behind this address (or in
  // another container), whose id means nothing here: the server shows it under
  // the program's path without this machine's mark.
  const uint32_t not_here = 0x7FFFFFF0;
  NamedAttachment elsewhere(db_->ConnectionString(), server_.password, mine + "/koravel", not_here);
  {
    auto first = Start(mine);
    auto second = Start(other);
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          return LogOf(mine).find("S: ID_TASKS=1 ") != std::string::npos &&
                 LogOf(other).find("S: ID_TASKS=2 ") != std::string::npos;
        },
        20s))
        << LogOf(mine) << LogOf(other);
    proxy.Freeze();
    first->Signal(SIGKILL);
    second->Signal(SIGKILL);
    first->Wait(10s);
    second->Wait(10s);
  }
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");
  ASSERT_EQ(AttachmentsOf(ProgramName(mine + "/koravel")), 2);
  ASSERT_EQ(AttachmentsOf(ProgramName(other + "/koravel")), 1);
  auto again = Start(mine);
  EXPECT_TRUE(test::WaitUntil([&] { return Recorded() == 1; }, 30s)) << LogOf(mine);
  again->Signal(SIGTERM);
  EXPECT_TRUE(Ended(*again, mine + "/output.txt"));
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}}));
  EXPECT_EQ(Recorded("OTHER"), 0);
  EXPECT_EQ(AttachmentsOf(ProgramName(mine + "/koravel")), 1) << "the live copy's attachment was ended";
  EXPECT_EQ(AttachmentsOf(mine + "/koravel"), 1) << "the attachment of a copy elsewhere was ended";
  EXPECT_EQ(AttachmentsOf(ProgramName(other + "/koravel")), 1) << "another program's attachment was ended";
  const std::string log = LogOf(mine);
  EXPECT_NE(log.find("S: Ended attachment "), std::string::npos) << log;
}

// Under systemd a stop during a long task asks for more time while it waits,
// so that the task is not killed with its work undone: the task ends and its
// result is recorded before the process ends.
TEST_F(FaultTest, AStopDuringALongTaskAsksForMoreTimeAndRecordsTheTask) {
  MoreTables({});
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'"});
  const std::string folder = Folder("notify", "Interval=200\n");
  NotifySocket notify(dir_.File("notify.socket"));
  auto koravel = std::make_unique<test::ChildProcess>(std::vector<std::string>{folder + "/koravel"},
                                                      folder + "/output.txt", "", notify.Path());
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("S: ID_TASKS=1 ") != std::string::npos; }, 20s))
      << LogOf(folder);
  EXPECT_NE(notify.Received().find("READY=1"), std::string::npos) << notify.Received();
  EXPECT_EQ(notify.Received().find("EXTEND_TIMEOUT_USEC="), std::string::npos) << notify.Received();
  koravel->Signal(SIGTERM);
  EXPECT_TRUE(test::WaitUntil([&] { return notify.Received().find("EXTEND_TIMEOUT_USEC=") != std::string::npos; }, 5s))
      << notify.Received();
  EXPECT_TRUE(koravel->Running()) << "the stop did not wait for the running task";
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");
  EXPECT_TRUE(Ended(*koravel, folder + "/output.txt"));
  EXPECT_EQ(Recorded(), 1);
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}}));
  const std::string log = LogOf(folder);
  EXPECT_EQ(log.size() - log.rfind("Service stop\r\n"), std::string("Service stop\r\n").size()) << log;
}

// A tick that does not end (here a task that never does; a server that stops
// answering without a Timeout is the same) holds a stop for StopWait seconds,
// no longer: the process then ends, and says so.
TEST_F(FaultTest, AStopEndsTheProcessAfterStopWaitWhenTheTickDoesNotEnd) {
  MoreTables({});
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'"});
  const std::string folder = Folder("bounded", "Interval=200\nStopWait=2\n");
  auto koravel = Start(folder);
  ASSERT_TRUE(test::WaitUntil([&] { return LogOf(folder).find("S: ID_TASKS=1 ") != std::string::npos; }, 20s))
      << LogOf(folder);
  koravel->Signal(SIGTERM);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(koravel->Running()) << "the stop did not wait for the running task";
  EXPECT_EQ(koravel->Wait(10s), std::optional<int>(1));
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");
  EXPECT_EQ(Recorded(), 0);
  const std::string log = LogOf(folder);
  EXPECT_NE(log.find("\r\nService stop abandoned: a running tick did not end within StopWait=2 seconds\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Service stop\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace koravel
