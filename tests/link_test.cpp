// The section worker without a Timeout when the link to its server dies or
// the holder of a task's row freezes: the bound on every call but a task's
// statement, the look at the link under a long statement, and the idle bound
// the server keeps on an attachment (Firebird 4.0 and later). Against the
// clock server set to noon, the worker reaching it through a proxy of the
// test's own, its bounds shortened through the test seam. Each task's effect
// is counted.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "service/main.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/process.h"
#include "support/proxy.h"
#include "support/worker.h"
#include "worker/Section.h"
#include "worker/SectionTestSeam.h"

namespace koravel {
namespace {

using namespace std::chrono_literals;

// A task that runs until the test inserts into STOP, looked at in a
// transaction of its own each time (a statement keeps one view of the data
// on servers of read consistency).
constexpr char kUntilStopped[] =
    "execute block as declare n integer = 0; declare i integer; begin while (n = 0) do begin i = 0; "
    "while (i < 100000) do i = i + 1; in autonomous transaction do select count(*) from STOP into :n; end "
    "insert into RAN (ID) values (1); end";

// One tick on a thread of its own, while the test thread breaks its link.
class TickThread {
 public:
  explicit TickThread(TSectionModule& worker)
      : ended_(std::async(std::launch::async, [&worker] {
          try {
            worker.TimerTimer();
          } catch (const std::exception& e) {
            return std::string(e.what());
          }
          return std::string();
        })) {}
  // True once the tick has ended, waiting at most `limit`.
  bool EndsWithin(std::chrono::seconds limit) { return ended_.wait_for(limit) == std::future_status::ready; }
  // What the tick raised, "" when it returned; waits for its end.
  std::string Raised() { return ended_.get(); }

 private:
  std::future<std::string> ended_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SetClockTo(12, 0, 0);
    db_ = std::make_unique<test::TestDb>(server_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_->CreateTasksTable();
    db_->Exec("CREATE TABLE RAN (ID INTEGER)");
    db_->Exec("CREATE TABLE STOP (X INTEGER)");
  }

  // A worker without a Timeout on the test's database through `proxy`: any
  // call but a task's statement may wait 2 s, the link is looked at every
  // 300 ms, each look may take 1 s.
  std::unique_ptr<TSectionModule> Through(const test::FreezingProxy& proxy) {
    auto worker = test::MakeWorker(service_, *db_, [&](SectionSettings& s) {
      s.database = proxy.ConnectionString(db_->Path());
    });
    SectionTestSeam::SetCallBound(*worker, 2);
    SectionTestSeam::SetLookTiming(*worker, {300ms, 1s});
    return worker;
  }

  // The tick on this thread: what it raised, "" when it returned.
  static std::string Tick(TSectionModule& worker) {
    try {
      worker.TimerTimer();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // A tick that did not end (a link the code under test waits on for ever)
  // is let go through the proxy, so that the test fails instead of hanging.
  static bool Ends(TickThread& tick, test::FreezingProxy& proxy) {
    if (tick.EndsWithin(30s)) return true;
    proxy.Thaw();
    tick.EndsWithin(60s);
    return false;
  }

  // The attachment whose statement holding `text` (by default kUntilStopped's)
  // runs on the server, once one does; 0 when none does within 20 s.
  int64_t RunningAttachment(const std::string& text = "from STOP into") {
    std::optional<std::string> id;
    test::WaitUntil(
        [&] {
          const auto rows = db_->Query(
              "SELECT MON$ATTACHMENT_ID FROM MON$STATEMENTS WHERE MON$STATE = 1 AND "
              "MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SQL_TEXT CONTAINING " + test::SqlLiteral(text));
          if (!rows.empty()) id = rows[0][0];
          return id.has_value();
        },
        20s);
    return id ? std::stoll(*id) : 0;
  }
  bool AttachmentExists(int64_t id) {
    return db_->Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(id)) == "1";
  }

  void AddTasks(int count) {
    for (int id = 1; id <= count; ++id) {
      db_->AddTask({.id = std::to_string(id),
                    .statement = test::SqlLiteral("insert into RAN (ID) values (" + std::to_string(id) + ")")});
    }
  }
  int Recorded() { return std::stoi(*db_->Scalar("SELECT COUNT(*) FROM TASKS WHERE TSK_LASTRESULT = 'OK'")); }
  std::map<int, int> Effects() {
    std::map<int, int> n;
    for (const auto& row : db_->Query("SELECT ID FROM RAN")) ++n[std::stoi(*row[0])];
    return n;
  }
  std::string Log() { return test::LogText(env_.LogPath()); }
  // A table, a log and a stop signal of a case's own, and one task that runs
  // until STOP has a row.
  void AddLongTaskAlone() {
    db_->Exec("DELETE FROM TASKS");
    db_->Exec("DELETE FROM RAN");
    db_->Exec("DELETE FROM STOP");
    std::filesystem::remove(env_.LogPath());
    db_->AddTask({.id = "1", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'"});
  }
  // The failure entry the log holds (from "S: StartTask [exception] " to the next entry); "" when none.
  std::string FailureEntry() {
    const std::string log = Log();
    const std::size_t at = log.find("S: StartTask [exception] ");
    if (at == std::string::npos) return "";
    const std::size_t next = log.find("\r\nS: ", at);
    return log.substr(at, next == std::string::npos ? std::string::npos : next + 2 - at);
  }

  test::FbServer server_ = test::FbServer::Clock();
  test::TempDir dir_{"link"};
  test::FolderEnv env_{dir_.Path()};
  TFirebirdVexoScheduler service_;
  std::unique_ptr<test::TestDb> db_;
};

// A link that stops passing traffic in the middle of a tick (while the result
// update of the 50th of 200 tasks runs on the server, held there by a trigger
// until the test lets it go) ends the tick within the call bound, with a line
// that says so; the next tick connects afresh, ends the attachment left on
// the server (which held task 50's row and its work) and runs the rest: every
// task once, and no stop needed.
TEST_F(LinkTest, AStrandEndsTheTickWithinTheCallBoundAndTheNextTickRunsTheRest) {
  constexpr int kTasks = 200;
  AddTasks(kTasks);
  // The held update says so in a row of its own: its text names no task.
  db_->Exec("CREATE TABLE HELD (X INTEGER)");
  db_->Exec("CREATE TRIGGER SLOW_RESULT FOR TASKS BEFORE UPDATE AS DECLARE n INTEGER = 0; BEGIN "
            "IF (NEW.ID_TASKS = 50) THEN BEGIN IN AUTONOMOUS TRANSACTION DO INSERT INTO HELD VALUES (1); "
            "WHILE (n = 0) DO IN AUTONOMOUS TRANSACTION DO SELECT COUNT(*) FROM STOP INTO :n; END END");
  test::FreezingProxy proxy(server_.host);
  auto worker = Through(proxy);
  TickThread tick(*worker);
  ASSERT_TRUE(test::WaitUntil([&] { return db_->Scalar("SELECT COUNT(*) FROM HELD") == "1"; }, 20s)) << Log();
  proxy.Freeze();
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");
  ASSERT_TRUE(Ends(tick, proxy)) << "the tick waited past the call bound";
  EXPECT_EQ(tick.Raised(), "");
  EXPECT_EQ(Recorded(), 49);
  EXPECT_NE(FailureEntry().find("\r\nNo answer from the server within 2 seconds\r\n"), std::string::npos) << Log();
  EXPECT_FALSE(worker->Connected());

  EXPECT_EQ(Tick(*worker), "");
  EXPECT_EQ(Recorded(), kTasks) << Log();
  std::map<int, int> once;
  for (int id = 1; id <= kTasks; ++id) once[id] = 1;
  EXPECT_EQ(Effects(), once);
  EXPECT_EQ(test::Count(Log(), "S: Ended attachment "), 1) << Log();
}

// A server that takes the connection and never answers ends the connect
// within the call bound, which the line names.
TEST_F(LinkTest, ASilentServerEndsTheConnectWithinTheCallBound) {
  AddTasks(1);
  test::FreezingProxy proxy(server_.host);
  proxy.Silence();
  auto worker = Through(proxy);
  TickThread tick(*worker);
  ASSERT_TRUE(Ends(tick, proxy)) << "the connect waited past the call bound";
  EXPECT_EQ(tick.Raised(), "");
  EXPECT_NE(FailureEntry().find("\r\nNo answer from the server within 2 seconds\r\n"), std::string::npos) << Log();
  EXPECT_EQ(Recorded(), 0);
}

// A link that dies under a long statement is found by the look: once the
// server shows the attachment idle (its statement over, the answer lost on
// the way) or has it no more, while the worker still waits, the connection is
// given up and the task is not recorded; a later tick runs it, once.
TEST_F(LinkTest, ADeadLinkUnderALongStatementIsGivenUpAndTheTaskRunsLaterOnce) {
  struct Case {
    const char* name;
    bool server_ends_attachment;
    const char* seen;  // the line's words on the attachment
  };
  for (const Case& c : {Case{"the statement ends on the server", false, " idle while this connection waits"},
                        Case{"the server ends the attachment", true, " while this connection waits"}}) {
    SCOPED_TRACE(c.name);
    AddLongTaskAlone();
    test::FreezingProxy proxy(server_.host);
    auto worker = Through(proxy);
    TickThread tick(*worker);
    const int64_t id = RunningAttachment();
    ASSERT_NE(id, 0) << Log();
    proxy.Freeze();
    if (c.server_ends_attachment) {
      db_->Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(id));
    } else {
      db_->Exec("INSERT INTO STOP (X) VALUES (1)");
    }
    ASSERT_TRUE(Ends(tick, proxy)) << "the dead link was not found";
    EXPECT_EQ(tick.Raised(), "");
    const std::string gone = c.server_ends_attachment ? "has no attachment " : "shows attachment ";
    EXPECT_NE(FailureEntry().find("\r\nThe server " + gone + std::to_string(id) + c.seen +
                                  " for its answer: the connection is given up\r\n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Recorded(), 0);
    EXPECT_TRUE(Effects().empty());

    if (c.server_ends_attachment) db_->Exec("INSERT INTO STOP (X) VALUES (1)");
    EXPECT_EQ(Tick(*worker), "");
    EXPECT_EQ(Recorded(), 1) << Log();
    EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}}));
    EXPECT_EQ(test::Count(Log(), "S: Ended attachment " + std::to_string(id) + " "),
              c.server_ends_attachment ? 0 : 1)
        << Log();
  }
}

// A long statement on a sound link is looked at and left alone, also while
// the looks get no answer (a server too busy to take a connection, a network
// that passes nothing for a while): the task is recorded once. On Firebird
// 4.0 and later it runs past the idle bound as well, which a running
// statement is not held to.
TEST_F(LinkTest, ALongStatementOnASoundLinkIsLeftAlone) {
  struct Case {
    const char* name;
    bool looks_unanswered;
  };
  for (const Case& c : {Case{"the looks see it run", false}, Case{"the looks get no answer", true}}) {
    SCOPED_TRACE(c.name);
    AddLongTaskAlone();
    test::FreezingProxy proxy(server_.host);
    auto worker = Through(proxy);
    SectionTestSeam::SetIdleBound(*worker, 1);
    TickThread tick(*worker);
    ASSERT_NE(RunningAttachment(), 0) << Log();
    if (c.looks_unanswered) proxy.Silence();
    std::this_thread::sleep_for(2500ms);
    proxy.Thaw();
    db_->Exec("INSERT INTO STOP (X) VALUES (1)");
    ASSERT_TRUE(Ends(tick, proxy));
    EXPECT_EQ(tick.Raised(), "");
    EXPECT_EQ(FailureEntry(), "");
    EXPECT_EQ(Recorded(), 1) << Log();
    EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}}));
    const LinkLook::Counts looks = SectionTestSeam::Looks(*worker);
    if (c.looks_unanswered) {
      EXPECT_GE(looks.unanswered, 1u);
    } else {
      EXPECT_GE(looks.busy, 3u);
    }
  }
}

// A worker frozen (SIGSTOP) in a process of its own while it holds a task's
// row, its statement over on the server: on Firebird 4.0 and later the server
// ends the attachment once it has sat idle past the bound the worker asked
// for (the statement, which ran longer than that, was not ended), and the
// other instance runs the task; its effect is there once, also after the
// frozen worker goes on.
TEST_F(LinkTest, AFrozenHoldersAttachmentIsEndedAndTheOtherInstanceRunsTheTask) {
  if (db_->ServerMajorVersion() < 4) GTEST_SKIP() << "Firebird 3.0 has no idle timeout to end a frozen holder";
  db_->AddTask({.id = "1", .statement = test::SqlLiteral(kUntilStopped), .time = "'11:58:00'"});
  const std::string output = dir_.File("holder.txt");
  test::ChildProcess holder({KORAVEL_SECTION_PROCESS, db_->ConnectionString(), server_.password, "2"}, output);
  const int64_t id = RunningAttachment();
  ASSERT_NE(id, 0) << test::ReadFile(output);
  holder.Signal(SIGSTOP);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(AttachmentExists(id)) << "a running statement was ended as idle";
  db_->Exec("INSERT INTO STOP (X) VALUES (1)");

  auto other = test::MakeWorker(service_, *db_);
  EXPECT_TRUE(test::WaitUntil([&] { return Tick(*other).empty() && Recorded() == 1; }, 30s)) << Log();
  EXPECT_NE(Log().find("S: Rows held by another connection, not run: ID_TASKS=1\r\n"), std::string::npos) << Log();
  EXPECT_FALSE(AttachmentExists(id));
  holder.Signal(SIGCONT);
  EXPECT_EQ(holder.Wait(30s), std::optional<int>(0)) << test::ReadFile(output);
  EXPECT_NE(test::ReadFile(output).find("Holder: StartTask [exception] "), std::string::npos) << test::ReadFile(output);
  EXPECT_EQ(Recorded(), 1);
  EXPECT_EQ(Effects(), (std::map<int, int>{{1, 1}}));
}

}  // namespace
}  // namespace koravel
