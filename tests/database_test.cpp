// The connection and the transaction against a real private server: what they
// send, the states they leave and their failure texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/IBQuery.h"
#include "database/IBError.h"
#include "support/dbrecord.h"
#include "support/fbtest.h"

namespace koravel {
namespace {

using test::FailureOf;
using test::FbServer;
using test::RecordingClient;
using test::TestDb;
using test::WorkerObjects;


// Provides an empty database and no connection under test, so each test decides itself when to
// connect and what to record.
class Connection : public ::testing::Test {
 protected:
  FbServer server_ = FbServer::Main();
  TestDb db_{server_, "conn"};
};

struct BlockCase {
  const char* what;
  ConnectionOptions options;
  std::string block;
};

TEST_F(Connection, SendsTheConnectionBlockBuiltFromTheOptions) {
  const std::vector<BlockCase> cases = {
      {"SYSDBA with a 5-byte password", {"SYSDBA", "abcde"}, std::string("\x01\x1c\x06SYSDBA\x1d\x05" "abcde", 16)},
      {"empty user name", {"", "abcde"}, std::string("\x01\x1c\x00\x1d\x05" "abcde", 10)},
      {"password holding =", {"SYSDBA", "a=b=c"}, std::string("\x01\x1c\x06SYSDBA\x1d\x05" "a=b=c", 16)},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingClient rec;
    TIBDatabase database;
    database.SetDatabaseName(db_.ConnectionString());
    database.SetOptions(c.options);
    // The server refuses these credentials; the block was sent all the same.
    EXPECT_THROW(database.Open(), EIBInterBaseError);
    EXPECT_FALSE(database.Connected());
    ASSERT_EQ(rec.Names(), std::vector<std::string>{"isc_attach_database"});
    EXPECT_EQ(rec.Calls()[0].bytes, db_.ConnectionString() + "|" + c.block);
  }
}

TEST_F(Connection, ConnectReadsTheDialectAndReconnectSendsTheChangedBlock) {
  RecordingClient rec;
  WorkerObjects w(db_);
  w.database.Open();
  w.database.Open();  // already connected: nothing happens
  EXPECT_TRUE(w.database.Connected());
  EXPECT_EQ(w.database.DBSQLDialect(), 3);
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"isc_attach_database", "isc_database_info"}));

  // Settings are frozen while connected.
  for (const auto& [what, op] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"name", [&] { w.database.SetDatabaseName("elsewhere:x.fdb"); }},
           {"options", [&] { w.database.SetOptions({"OTHER", server_.password}); }}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(FailureOf(op), std::make_pair(std::string("Cannot perform operation -- DB is currently open"), 16));
  }
  w.database.SetDatabaseName(db_.ConnectionString());  // the same value is no change
  EXPECT_EQ(w.database.DatabaseName(), db_.ConnectionString());
  w.database.SetOptions(w.database.Options());
  EXPECT_EQ(w.database.Options().user, "SYSDBA");

  w.database.Close();
  w.database.Close();  // already disconnected: nothing happens
  EXPECT_FALSE(w.database.Connected());
  EXPECT_EQ(w.database.DBSQLDialect(), 1);
  w.database.SetOptions({"sysdba", server_.password});
  rec.Clear();
  w.database.Open();
  ASSERT_FALSE(rec.CallsOf("isc_attach_database").empty());
  EXPECT_EQ(rec.CallsOf("isc_attach_database")[0].bytes,
            db_.ConnectionString() + "|" + std::string("\x01\x1c\x06sysdba\x1d", 10) +
                static_cast<char>(server_.password.size()) + server_.password);
}

// The attachment's id comes with the connect, as the server knows it; it is
// kept once disconnected, and the next attachment gets another, later one:
// the server does not give an id twice.
TEST_F(Connection, ConnectGivesTheAttachmentIdOfTheServer) {
  WorkerObjects w(db_);
  EXPECT_EQ(w.database.AttachmentId(), 0);
  w.database.Open();
  w.transaction.StartTransaction();
  w.query.SetSQL("select current_connection as ID from rdb$database");
  w.query.Open();
  const int64_t first = w.query.FieldByName("ID").AsInt64();
  w.query.Close();
  EXPECT_EQ(w.database.AttachmentId(), first);
  w.database.Close();
  EXPECT_EQ(w.database.AttachmentId(), first);
  w.database.Open();
  EXPECT_GT(w.database.AttachmentId(), first);
}

TEST_F(Connection, EmptyNameFailsAndSendsNothing) {
  RecordingClient rec;
  TIBDatabase database;
  database.SetOptions({"SYSDBA", ""});
  EXPECT_EQ(FailureOf([&] { database.Open(); }), std::make_pair(std::string("Database name is missing"), 17));
  EXPECT_FALSE(database.Connected());
  EXPECT_TRUE(rec.Calls().empty());
}

TEST_F(Connection, RefusedAttachCarriesTheServerText) {
  // The server and the credentials are the right ones and only the file name is wrong, so the
  // refusal is about the file and not the login.
  WorkerObjects w(db_.ConnectionString() + ".missing", server_.password);
  try {
    w.database.Open();
    FAIL() << "attached to a missing file";
  } catch (const EIBInterBaseError& e) {
    EXPECT_EQ(e.IBErrorCode(), isc_io_error);
    // Several server messages, one per line, no final dot.
    const std::string text = e.what();
    EXPECT_NE(text.find("I/O error"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.');
  }
  EXPECT_FALSE(w.database.Connected());
}

// Two dialects are involved: DBSQLDialect follows the database that is connected, while SQLDialect
// is the one used for statements and is only lowered here, not raised.
TEST_F(Connection, DialectOneDatabaseLowersTheDialectForGood) {
  TestDb old_db(server_, "dialect1", 1);
  RecordingClient rec;
  WorkerObjects w(old_db);
  w.equery.SetSQL("select 1 from rdb$database");
  w.query.SetSQL("select 1 from rdb$database");
  // Open connects by itself, starts the transaction and prepares, so the dialect has already been
  // adjusted when the first prepare goes out.
  w.query.Open();
  EXPECT_EQ(w.database.SQLDialect(), 1);
  EXPECT_EQ(w.database.DBSQLDialect(), 1);
  // A dialect-3 database met afterwards does not raise it again.
  w.database.Close();
  w.database.SetDatabaseName(db_.ConnectionString());
  // The query kept its text through the disconnect and is prepared again on the new connection.
  w.query.Open();
  EXPECT_EQ(w.database.DBSQLDialect(), 3);
  EXPECT_EQ(w.database.SQLDialect(), 1);
  const auto prepares = rec.CallsOf("isc_dsql_prepare");
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_EQ(prepares[0].number, 1);
  // The second database has dialect 3, yet the statement is still prepared with 1, because the
  // lowered setting is what is sent.
  EXPECT_EQ(prepares[1].number, 1);
}

class Transaction : public Connection {
 protected:
  void SetUp() override { db_.Exec("create table T (ID integer, A varchar(20))"); }
  // Counts through db_, not through the connection under test, so it sees committed rows only. An
  // aggregate without grouping gives one row, so the optional holds a value.
  long Count() { return std::stol(*db_.Scalar("select count(*) from T")); }
};

TEST_F(Transaction, StartSendsTheFourByteBlockAndRefusesWrongStates) {
  RecordingClient rec;
  WorkerObjects w(db_);
  // Unlike Open and ExecSQL of a query, StartTransaction does not connect on its own; it fails
  // with code 15 instead.
  EXPECT_EQ(FailureOf([&] { w.transaction.StartTransaction(); }),
            std::make_pair(std::string("Cannot perform operation -- DB is not open"), 15));
  EXPECT_TRUE(rec.Calls().empty()) << "the start never connects by itself";

  w.database.Open();
  w.transaction.StartTransaction();
  EXPECT_TRUE(w.transaction.Active());
  const auto starts = rec.CallsOf("isc_start_multiple");
  ASSERT_EQ(starts.size(), 1u);
  // The length is given explicitly so that exactly these four bytes are compared. The lock
  // conflict test at the end depends on this block: with it a blocked update fails at once instead
  // of waiting.
  EXPECT_EQ(starts[0].bytes, std::string("\x03\x0f\x11\x07", 4));
  EXPECT_EQ(starts[0].number, 1);
  EXPECT_EQ(FailureOf([&] { w.transaction.StartTransaction(); }),
            std::make_pair(std::string("Transaction is active"), 19));

  w.transaction.Commit();
  w.transaction.StartTransaction();
  // Looks at the last start, the one after the commit: the same object can be started again and
  // sends the same block.
  EXPECT_EQ(rec.CallsOf("isc_start_multiple").back().bytes, std::string("\x03\x0f\x11\x07", 4));
}

// A read-only transaction is one the server holds to it; its options change
// only between transactions.
TEST_F(Transaction, ReadOnlyOptionReachesTheServer) {
  db_.Exec("insert into T (ID) values (1)");
  RecordingClient rec;
  WorkerObjects w(db_);
  w.transaction.SetOptions({.read_only = true});
  w.query.SetSQL("select count(*) as N from T");
  w.query.Open();
  EXPECT_EQ(w.query.FieldByName("N").AsInt64(), 1);
  w.query.Close();
  EXPECT_EQ(rec.CallsOf("isc_start_multiple").back().bytes, std::string("\x03\x0f\x11\x07\x08", 5));
  w.equery.SetSQL("insert into T (ID) values (2)");
  const auto refused = FailureOf([&] { w.equery.ExecSQL(); });
  EXPECT_NE(refused.first.find("read-only transaction"), std::string::npos) << refused.first;
  EXPECT_EQ(FailureOf([&] { w.transaction.SetOptions({}); }), std::make_pair(std::string("Transaction is active"), 19));
  w.transaction.SetOptions({.read_only = true});  // the same value is no change
  w.transaction.Commit();
  w.transaction.SetOptions({});
  w.equery.ExecSQL();
  w.transaction.Commit();
  EXPECT_EQ(Count(), 2);
}

TEST_F(Transaction, EndingOperationsNeedAnActiveTransaction) {
  WorkerObjects w(db_);
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"commit", [&] { w.transaction.Commit(); }},
      {"commit retaining", [&] { w.transaction.CommitRetaining(); }},
      {"rollback retaining", [&] { w.transaction.RollbackRetaining(); }}};
  // The order of the rounds matters, because both use the same objects: the first must run before
  // anything has connected, and the second leaves the connection open with its transaction ended.
  for (bool connected : {false, true}) {
    if (connected) {
      // Also after a transaction ended by a hard commit.
      w.database.Open();
      w.transaction.StartTransaction();
      w.transaction.Commit();
    }
    for (const auto& [what, op] : ops) {
      SCOPED_TRACE(std::string(what) + (connected ? " after a commit" : " disconnected"));
      // The three operations give the same failure in both rounds, so callers cannot tell from
      // code 18 whether the connection was missing or just the transaction.
      EXPECT_EQ(FailureOf(op), std::make_pair(std::string("Transaction is not active"), 18));
      EXPECT_FALSE(w.transaction.Active());
    }
  }
}

TEST_F(Transaction, RollbackRetainingUndoesOnlyTheWorkSinceTheLastCommitRetaining) {
  WorkerObjects w(db_);
  w.equery.SetSQL("insert into T (ID) values (1)");
  w.equery.ExecSQL();
  // Row 1 is fixed here, while the transaction goes on and takes rows 2 and 3. The rollback below
  // undoes just those two, and the final commit has nothing more to add.
  w.transaction.CommitRetaining();
  w.equery.SetSQL("insert into T (ID) values (2)");
  w.equery.ExecSQL();
  w.equery.SetSQL("insert into T (ID) values (3)");
  w.equery.ExecSQL();
  w.transaction.RollbackRetaining();
  EXPECT_TRUE(w.transaction.Active());
  EXPECT_EQ(Count(), 1) << "the first row is committed and visible to others";
  w.transaction.Commit();
  EXPECT_EQ(*db_.Scalar("select list(ID) from T"), "1");
}

// The disconnect follows a fixed order: both statements are dropped, then the transaction is
// committed, then the connection is detached. The insert of row 7 was never committed by the test
// itself, so the count of 1 comes from that commit.
TEST_F(Transaction, DisconnectCommitsTheActiveTransaction) {
  RecordingClient rec;
  WorkerObjects w(db_);
  w.query.SetSQL("select ID from T");
  w.query.Open();
  w.equery.SetSQL("insert into T (ID) values (7)");
  w.equery.ExecSQL();
  // Leaves out the calls for connecting and preparing, so the list below is exactly what Close
  // sends.
  rec.Clear();
  w.database.Close();
  EXPECT_FALSE(w.database.Connected());
  EXPECT_FALSE(w.transaction.Active());
  EXPECT_FALSE(w.query.Prepared());
  EXPECT_FALSE(w.query.Active());
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"isc_dsql_free_statement", "isc_dsql_free_statement",
                                                   "isc_commit_transaction", "isc_detach_database"}));
  EXPECT_EQ(Count(), 1);
}

TEST_F(Transaction, HardCommitReleasesTheStatementsFirst) {
  db_.Exec("insert into T (ID) values (1)");
  RecordingClient rec;
  WorkerObjects w(db_);
  w.query.SetSQL("select ID from T");
  w.query.Open();
  w.equery.SetSQL("insert into T (ID) values (2)");
  w.equery.ExecSQL();
  rec.Clear();
  // Sends the same releases and commit as a disconnect but no detach: the connection stays, and
  // both queries must be prepared again before their next run.
  w.transaction.Commit();
  EXPECT_FALSE(w.transaction.Active());
  EXPECT_TRUE(w.database.Connected());
  EXPECT_FALSE(w.query.Prepared());
  EXPECT_FALSE(w.query.Active());
  EXPECT_FALSE(w.equery.Prepared());
  ASSERT_EQ(rec.Names(), (std::vector<std::string>{"isc_dsql_free_statement", "isc_dsql_free_statement",
                                                   "isc_commit_transaction"}));
  // Both releases use option 2, which drops the statement, for the one with an open cursor as well
  // as for the finished insert.
  EXPECT_EQ(rec.Calls()[0].number, 2);
  EXPECT_EQ(rec.Calls()[1].number, 2);
  EXPECT_EQ(Count(), 2);
}

// A refused hard commit keeps the transaction, unless the connection is gone.
TEST_F(Transaction, RefusedHardCommit) {
  struct Case {
    const char* what;
    ISC_STATUS code;
    // Whether the failure means that the connection is lost. If so, both the transaction and the
    // database must end up closed; if not, both stay as they were and the commit can be tried
    // again.
    bool closes;
  };
  for (const Case& c : {Case{"lock conflict", isc_lock_conflict, false},
                        Case{"network request failed", isc_network_error, true},
                        Case{"write to the server failed", isc_net_write_err, true}}) {
    SCOPED_TRACE(c.what);
    RecordingClient rec;
    WorkerObjects w(db_);
    w.equery.SetSQL("insert into T (ID) values (1)");
    w.equery.ExecSQL();
    // The commit is answered by the fake and does not reach the server, so the row is still
    // uncommitted after the failure.
    rec.FailNext("isc_commit_transaction", {isc_arg_gds, c.code, isc_arg_end});
    try {
      w.transaction.Commit();
      FAIL() << "commit went through";
    } catch (const EIBInterBaseError& e) {
      EXPECT_EQ(e.IBErrorCode(), c.code);
    }
    EXPECT_EQ(w.transaction.Active(), !c.closes);
    EXPECT_EQ(w.database.Connected(), !c.closes);
    if (c.closes) {
      // The force-close abandoned the connection before ending the transaction:
      // its row was never committed.
      w.database.Open();
      EXPECT_TRUE(w.database.Connected());
    } else {
      // The fake answer is used up, so this attempt reaches the server and stores the one row that
      // the final count expects from the three rounds.
      w.transaction.Commit();
    }
    w.database.Close();
  }
  EXPECT_EQ(Count(), 1) << "only the commit tried again after the lock conflict went through";
}

// A failure during Close stops it where it stands, with the connection kept, so that Close can be
// called again. A statement the server no longer knows counts as released and does not stop it.
TEST_F(Transaction, DisconnectStopsAtARefusedReleaseOrDetach) {
  struct Case {
    const char* what;
    const char* call;
    ISC_STATUS code;
    bool stays_connected;
  };
  for (const Case& c : {Case{"release refused", "isc_dsql_free_statement", isc_random, true},
                        Case{"statement already gone", "isc_dsql_free_statement", isc_bad_stmt_handle, false},
                        Case{"detach refused", "isc_detach_database", isc_random, true}}) {
    SCOPED_TRACE(c.what);
    RecordingClient rec;
    WorkerObjects w(db_);
    w.equery.SetSQL("insert into T (ID) values (1)");
    w.equery.ExecSQL();
    // The last part is a pointer carried as an ISC_STATUS, as status vectors do for text
    // arguments; a string literal is used because it lives as long as the program.
    rec.FailNext(c.call, {isc_arg_gds, c.code, isc_arg_string, reinterpret_cast<ISC_STATUS>("refused"),
                          isc_arg_end});
    if (c.stays_connected) {
      EXPECT_THROW(w.database.Close(), EIBInterBaseError);
    } else {
      w.database.Close();
    }
    EXPECT_EQ(w.database.Connected(), c.stays_connected);
    w.database.Close();  // the next try goes through
    EXPECT_FALSE(w.database.Connected());
  }
  // Each of the three rounds inserted one row, and each ended with a disconnect that went through,
  // so no round lost its work.
  EXPECT_EQ(Count(), 3);
}

TEST_F(Transaction, ReleaseCommitsAndClosesWithoutReportingInAnyOrder) {
  {
    WorkerObjects w(db_);
    w.equery.SetSQL("insert into T (ID) values (1)");
    w.equery.ExecSQL();
  }
  {
    // The connection goes first, while a statement still has an open cursor.
    auto database = std::make_unique<TIBDatabase>();
    database->SetDatabaseName(db_.ConnectionString());
    database->SetOptions({"SYSDBA", server_.password});
    auto transaction = std::make_unique<TIBTransaction>(*database);
    auto query = std::make_unique<TIBQuery>(*database, *transaction);
    auto equery = std::make_unique<TIBQuery>(*database, *transaction);
    query->SetSQL("select ID from T");
    query->Open();
    equery->SetSQL("insert into T (ID) values (2)");
    equery->ExecSQL();
    database.reset();
    EXPECT_FALSE(transaction->Active());
    EXPECT_FALSE(query->Active());
    EXPECT_EQ(FailureOf([&] { equery->ExecSQL(); }).second, 15);
    transaction.reset();
    query.reset();
  }
  EXPECT_EQ(*db_.Scalar("select list(ID) from (select ID from T order by ID)"), "1,2");
}

TEST_F(Transaction, LockConflictFromASecondConnectionFailsAtOnce) {
  db_.Exec("insert into T (ID, A) values (1, 'old')");
  WorkerObjects first(db_);
  WorkerObjects second(db_);
  first.equery.SetSQL("update T set A = 'first' where ID = 1");
  // Left uncommitted on purpose, so that this connection holds the row while the second one tries
  // to change it.
  first.equery.ExecSQL();
  second.equery.SetSQL("update T set A = 'second' where ID = 1");
  try {
    second.equery.ExecSQL();
    FAIL() << "the second update did not meet the lock";
  } catch (const EIBInterBaseError& e) {
    // Firebird 3 reports a row held by another transaction this way, without waiting.
    EXPECT_EQ(e.IBErrorCode(), isc_deadlock);
    // Only the start of the text is compared, since the server may add details after these two
    // lines.
    EXPECT_EQ(std::string(e.what()).rfind("deadlock\r\nupdate conflicts with concurrent update\r\n", 0), 0u)
        << e.what();
  }
  // The failed update does not end its transaction, so the caller still has to end it, here with a
  // retaining rollback.
  EXPECT_TRUE(second.transaction.Active());
  first.transaction.Commit();
  second.transaction.RollbackRetaining();
  // The first connection's value stands. The second update was refused, and no later attempt was
  // made once the lock was gone.
  EXPECT_EQ(*db_.Scalar("select A from T"), "first");
}

}  // namespace
}  // namespace koravel
