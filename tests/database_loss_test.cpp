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

// Which codes count as a lost connection: the same on every call that can fail,
// including those that read and write blobs, describe inputs or fetch.
TEST(ConnectionLoss, CodesThatCloseTheConnection) {
  using Op = std::function<void(WorkerObjects&)>;
  const Op execute = [](WorkerObjects& w) { w.equery.ExecSQL(); };
  const Op fetch = [](WorkerObjects& w) { w.query.Next(); };
  const Op describe_inputs = [](WorkerObjects& w) {
    w.equery.SetSQL("update T set ID = :ID");
    w.equery.SetParamAsString("ID", "1");
    w.equery.ExecSQL();
  };
  const Op write_blob = [](WorkerObjects& w) {
    w.equery.SetSQL("update T set B = :B");
    w.equery.SetParamAsString("B", "text");
    w.equery.ExecSQL();
  };
  const Op read_blob = [](WorkerObjects& w) {
    w.query.SetSQL("select B from T");
    w.query.Open();
    w.query.FieldByName("B");
  };
  const Op name_cursor = [](WorkerObjects& w) {
    w.query.SetSQL("select ID from T");
    w.query.Open();
  };
  const Op commit = [](WorkerObjects& w) { w.transaction.Commit(); };
  struct Case {
    const char* call;
    ISC_STATUS code;
    bool closes;
    const Op& op;
  };
  const FbServer server = FbServer::Main();
  TestDb db(server, "loss_codes");
  db.Exec("create table T (ID integer, B blob sub_type text)");
  db.Exec("insert into T values (1, 'blob')");
  for (const Case& c : {Case{"isc_dsql_execute", isc_lost_db_connection, true, execute},
                        Case{"isc_dsql_execute", isc_net_read_err, true, execute},
                        Case{"isc_dsql_execute", isc_att_shutdown, true, execute},
                        Case{"isc_dsql_execute", isc_random, false, execute},
                        Case{"isc_dsql_fetch", isc_lost_db_connection, true, fetch},
                        Case{"isc_dsql_fetch", isc_random, false, fetch},
                        Case{"isc_dsql_describe_bind", isc_lost_db_connection, true, describe_inputs},
                        Case{"isc_create_blob2", isc_net_write_err, true, write_blob},
                        Case{"isc_put_segment", isc_lost_db_connection, true, write_blob},
                        Case{"isc_put_segment", isc_random, false, write_blob},
                        Case{"isc_open_blob2", isc_net_read_err, true, read_blob},
                        Case{"isc_get_segment", isc_lost_db_connection, true, read_blob},
                        Case{"isc_dsql_set_cursor_name", isc_lost_db_connection, true, name_cursor},
                        // Not a -902 code, unlike the network failures the hard commit met before.
                        Case{"isc_commit_transaction", isc_lost_db_connection, true, commit}}) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.code));
    RecordingClient rec;
    WorkerObjects w(db);
    w.query.SetSQL("select ID from T union all select ID from T");
    w.query.Open();
    w.equery.SetSQL("update T set ID = ID");
    const std::size_t before = rec.CallsOf(c.call).size();
    // The real code follows the fake one on the vector, as the client library reports it.
    rec.FailNext(c.call, {isc_arg_gds, isc_random, isc_arg_string, reinterpret_cast<ISC_STATUS>("lost"),
                          isc_arg_gds, c.code, isc_arg_end});
    EXPECT_THROW(c.op(w), EIBInterBaseError);
    EXPECT_GT(rec.CallsOf(c.call).size(), before) << "the failing call was not reached";
    EXPECT_EQ(w.database.Connected(), !c.closes);
    EXPECT_EQ(w.transaction.Active(), !c.closes);
    if (c.closes) {
      rec.Clear();
      w.query.SetSQL("select ID from T");
      w.query.Open();
      EXPECT_EQ(rec.Names().front(), "isc_attach_database");
    }
  }
}

}  // namespace
}  // namespace koravel
