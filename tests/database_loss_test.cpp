// A connection whose server goes away: the failing call closes the connection
// and the transaction, and the next connect attaches afresh.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <string>

#include "database/IBQuery.h"
#include "database/IBError.h"
#include "support/dbrecord.h"
#include "support/fbtest.h"

namespace koravel {
namespace {

using test::FbServer;
using test::OwnServer;
using test::RecordingClient;
using test::TempDir;
using test::TestDb;
using test::WorkerObjects;

struct LossCase {
  const char* what;
  std::function<void(WorkerObjects&)> op;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.what; }

class KilledServer : public ::testing::TestWithParam<LossCase> {};

TEST_P(KilledServer, NextOperationFailsAndLeavesEverythingClosedUntilTheNextConnect) {
  TempDir dir("killed_server");
  OwnServer server(dir.Path() + "/fb", "pw123");
  server.Start();
  TestDb db(FbServer{server.Host(), server.DataDir(), server.Password()}, "killed");
  db.Exec("create table T (ID integer)");
  db.Exec("insert into T values (1)");
  db.Detach();

  WorkerObjects w(db);
  w.query.SetSQL("select ID from T");
  w.query.Open();
  w.equery.SetSQL("insert into T values (2)");
  w.equery.ExecSQL();

  server.Kill();
  server.Start();

  try {
    GetParam().op(w);
    FAIL() << "the operation went through on a dead connection";
  } catch (const EIBInterBaseError& e) {
    std::cout << GetParam().what << ": SQL code " << e.SQLCode() << ", status code " << e.IBErrorCode()
              << ", text \"" << e.what() << "\"\n";
    EXPECT_EQ(e.SQLCode(), -902);
    EXPECT_TRUE(IsConnectionLossCode(e.IBErrorCode())) << e.IBErrorCode();
  }
  EXPECT_FALSE(w.database.Connected());
  EXPECT_FALSE(w.transaction.Active());
  EXPECT_FALSE(w.query.Active());
  EXPECT_FALSE(w.query.Prepared());
  EXPECT_FALSE(w.equery.Prepared());

  w.equery.SetSQL("insert into T values (3)");
  w.equery.ExecSQL();
  EXPECT_TRUE(w.database.Connected());
  w.transaction.Commit();
  w.database.Close();
  // The uncommitted row died with the server.
  EXPECT_EQ(db.Scalar("select list(ID) from (select ID from T order by ID)"), "1,3");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, KilledServer,
    ::testing::Values(LossCase{"execute", [](WorkerObjects& w) { w.equery.ExecSQL(); }},
                      LossCase{"prepare", [](WorkerObjects& w) {
                                 w.equery.SetSQL("update T set ID = ID");
                                 w.equery.ExecSQL();
                               }},
                      LossCase{"commit_retaining", [](WorkerObjects& w) { w.transaction.CommitRetaining(); }},
                      LossCase{"rollback_retaining", [](WorkerObjects& w) { w.transaction.RollbackRetaining(); }},
                      // The client defers closing a cursor; the commit after it meets the loss.
                      LossCase{"close_select_then_commit", [](WorkerObjects& w) {
                                 w.query.Close();
                                 w.transaction.Commit();
                               }},
                      LossCase{"hard_commit", [](WorkerObjects& w) { w.transaction.Commit(); }}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.what); });

// A start refused for the loss closes the connection too, or every later tick
// would find it open and fail to start again.
TEST(KilledServerBeforeStart, StartClosesTheConnection) {
  TempDir dir("killed_before_start");
  OwnServer server(dir.Path() + "/fb", "pw123");
  server.Start();
  TestDb db(FbServer{server.Host(), server.DataDir(), server.Password()}, "killed_start");
  db.Detach();

  WorkerObjects w(db);
  w.database.Open();
  server.Kill();
  server.Start();
  try {
    w.transaction.StartTransaction();
    FAIL() << "the start went through on a dead connection";
  } catch (const EIBInterBaseError& e) {
    EXPECT_TRUE(IsConnectionLossCode(e.IBErrorCode())) << e.IBErrorCode();
  }
  EXPECT_FALSE(w.database.Connected());
  EXPECT_FALSE(w.transaction.Active());
  w.database.Open();
  w.transaction.StartTransaction();
  EXPECT_TRUE(w.transaction.Active());
  w.database.Close();
}

// The server reports the loss and then reads nothing more on that connection
// (a frozen server stands in for one that left a connection it shut down
// unread): the closing calls fail on the client side instead of waiting for an
// answer that never comes.
TEST(ConnectionLoss, AServerSilentAfterTheLossDoesNotHoldTheClose) {
  TempDir dir("silent_after_loss");
  OwnServer server(dir.Path() + "/fb", "pw123");
  server.Start();
  TestDb db(FbServer{server.Host(), server.DataDir(), server.Password()}, "silent");
  db.Exec("create table T (ID integer)");
  db.Detach();

  RecordingClient rec;
  WorkerObjects w(db);
  w.equery.SetSQL("insert into T values (1)");
  w.equery.ExecSQL();
  rec.Before("isc_dsql_execute", 1, [&] { server.Signal(SIGSTOP); });
  rec.FailNext("isc_dsql_execute", {isc_arg_gds, isc_att_shutdown, isc_arg_end});
  auto failing = std::async(std::launch::async, [&] { return test::FailureOf([&] { w.equery.ExecSQL(); }); });
  const bool returned = failing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  server.Signal(SIGCONT);
  ASSERT_TRUE(returned) << "the close waited for the silent server";
  EXPECT_EQ(failing.get().first, "connection shutdown");
  EXPECT_FALSE(w.database.Connected());
  EXPECT_FALSE(w.transaction.Active());
  EXPECT_FALSE(w.equery.Prepared());

  w.equery.ExecSQL();
  w.transaction.Commit();
  w.database.Close();
  EXPECT_EQ(db.Scalar("select list(ID) from T"), "1") << "the row of the lost connection is not committed";
}

// Which codes count as a lost connection, on a call with loss handling and on one without.
TEST(ConnectionLoss, CodesThatCloseTheConnection) {
  struct Case {
    const char* call;
    ISC_STATUS code;
    bool closes;
  };
  const FbServer server = FbServer::Main();
  TestDb db(server, "loss_codes");
  db.Exec("create table T (ID integer)");
  db.Exec("insert into T values (1)");
  for (const Case& c : {Case{"isc_dsql_execute", isc_lost_db_connection, true},
                        Case{"isc_dsql_execute", isc_net_read_err, true},
                        Case{"isc_dsql_execute", isc_att_shutdown, true},
                        Case{"isc_dsql_execute", isc_random, false},
                        Case{"isc_dsql_fetch", isc_lost_db_connection, false}}) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.code));
    RecordingClient rec;
    WorkerObjects w(db);
    w.query.SetSQL("select ID from T union all select ID from T");
    w.query.Open();
    w.equery.SetSQL("update T set ID = ID");
    // The real code follows the fake one on the vector, as the client library reports it.
    rec.FailNext(c.call, {isc_arg_gds, isc_random, isc_arg_string, reinterpret_cast<ISC_STATUS>("lost"),
                          isc_arg_gds, c.code, isc_arg_end});
    EXPECT_THROW(std::string(c.call) == "isc_dsql_fetch" ? w.query.Next() : w.equery.ExecSQL(),
                 EIBInterBaseError);
    EXPECT_EQ(w.database.Connected(), !c.closes);
    EXPECT_EQ(w.transaction.Active(), !c.closes);
    if (c.closes) {
      rec.Clear();
      w.query.Open();
      EXPECT_EQ(rec.Names().front(), "isc_attach_database");
    }
  }
}

}  // namespace
}  // namespace koravel
