// Statements against a real private server: the text sent, parameter binding,
// cursors across retaining ends, execution by statement type and the failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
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


// Tells whether a call of that name was recorded at all, wherever it stands in the sequence.
bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class Statement : public ::testing::Test {
 protected:
  // The table has a column for each kind of binding the tests need: variable and fixed text,
  // integer, blob and timestamp. Every column accepts null, so a test can insert an ID alone.
  void SetUp() override {
    db_.Exec("create table T (ID integer, A varchar(255), C char(5), I integer, B blob sub_type text, "
             "TS timestamp)");
  }
  // Reads through db_ and not through the worker's own transaction, so a test has to commit the
  // worker's changes before it can see them here. A null result becomes "<null>", which keeps it
  // apart from an empty string.
  std::string List(const std::string& sql) { return db_.Scalar(sql).value_or("<null>"); }

  // Members are initialised in the order of their declaration, and db_ takes server_ as its
  // argument, so server_ has to come first.
  FbServer server_ = FbServer::Main();
  TestDb db_{server_, "stmt"};
};

// A cursor is named at its first opening after a prepare; the server keeps the
// name through the statement's later closes and runs, so that a positioned
// update reaches the row the cursor stands on.
TEST_F(Statement, ACursorIsNamedOncePerPrepareAndKeepsItsName) {
  db_.Exec("insert into T (ID) values (1)");
  db_.Exec("insert into T (ID) values (2)");
  RecordingClient rec;
  WorkerObjects w(db_);
  w.query.SetSQL("select ID from T where ID = :ID for update");
  w.query.SetParamAsString("ID", "1");
  w.query.Open();
  ASSERT_FALSE(w.query.Eof());
  w.query.Close();
  // Open again on row 2, and left open for the positioned update.
  w.query.SetParamAsString("ID", "2");
  w.query.Open();
  ASSERT_FALSE(w.query.Eof());
  // Two openings of one prepared statement have to produce a single naming call. The recorded
  // bytes are the cursor's name, which the test needs because the query picks the name by itself.
  const auto names = rec.CallsOf("isc_dsql_set_cursor_name");
  ASSERT_EQ(names.size(), 1u);
  // The name was given at the first opening, on row 1, and the cursor now stands on row 2. The
  // update changes row 2 only if the name still belongs to the reopened cursor.
  w.equery.SetSQL("update T set A = 'hit' where current of " + names[0].bytes);
  w.equery.ExecSQL();
  w.transaction.CommitRetaining();
  // Row 1 was never updated, so its null A shows as a dash: "1:-,2:hit".
  EXPECT_EQ(List("select list(ID || ':' || coalesce(A, '-')) from (select ID, A from T order by ID)"), "1:-,2:hit");

  // A new text is prepared again, and named again.
  w.query.SetSQL("select ID from T where ID = :ID for update");
  w.query.SetParamAsString("ID", "1");
  w.query.Open();
  EXPECT_EQ(rec.CallsOf("isc_dsql_set_cursor_name").size(), 2u);
}

TEST_F(Statement, SendsLinesWithCrLfAndMarkersAsQuestionMarks) {
  db_.Exec("insert into T (ID) values (1)");
  RecordingClient rec;
  WorkerObjects w(db_);
  // The text mixes LF, CR and CR LF, and each must reach the server as CR LF. :a and :A are one
  // parameter, so the single value set for "A" fills two question marks, and "id" matches :Id in
  // the same way.
  w.equery.SetSQL("update T\nset A = :a, C = :A\rwhere ID = :Id\r\n");
  w.equery.SetParamAsString("A", "x");
  w.equery.SetParamAsString("id", "1");
  w.equery.ExecSQL();
  const auto prepares = rec.CallsOf("isc_dsql_prepare");
  ASSERT_EQ(prepares.size(), 1u);
  EXPECT_EQ(prepares[0].bytes, "update T\r\nset A = ?, C = ?\r\nwhere ID = ?\r\n");
  EXPECT_EQ(prepares[0].number, 3);
  EXPECT_EQ(rec.CallsOf("isc_dsql_execute").size(), 1u);
  w.transaction.CommitRetaining();
  // C is char(5), so the stored x comes back with four spaces, while A keeps its length.
  EXPECT_EQ(List("select A || '|' || C from T"), "x|x    ");

  // Executing again reuses the prepared statement. A new text unprepares it
  // without a call; its handle is prepared again with the new text.
  w.equery.ExecSQL();
  EXPECT_EQ(rec.CallsOf("isc_dsql_prepare").size(), 1u);
  // Clearing the record here means that any name found next was caused by the new text alone.
  rec.Clear();
  w.equery.SetSQL("delete from T");
  EXPECT_TRUE(rec.Names().empty());
  EXPECT_FALSE(w.equery.Prepared());
  w.equery.ExecSQL();
  // The handle survives the change of text, so only a prepare is expected and no second
  // allocation.
  EXPECT_FALSE(Contains(rec.Names(), "isc_dsql_alloc_statement2"));
  ASSERT_EQ(rec.CallsOf("isc_dsql_prepare").size(), 1u);
  EXPECT_EQ(rec.CallsOf("isc_dsql_prepare")[0].bytes, "delete from T\r\n");
  w.transaction.CommitRetaining();
  EXPECT_EQ(List("select count(*) from T"), "0");
}

// With an open cursor a new text does cause a call, unlike the case without one, where the
// statement is unprepared without any call.
TEST_F(Statement, NewTextOnAnOpenCursorReleasesTheStatement) {
  db_.Exec("insert into T (ID) values (1)");
  RecordingClient rec;
  WorkerObjects w(db_);
  w.query.SetSQL("select ID from T");
  w.query.Open();
  rec.Clear();
  w.query.SetSQL("select A from T");
  EXPECT_EQ(rec.Names(), std::vector<std::string>{"isc_dsql_free_statement"});
  // Option 2 is DSQL_drop, which gives up the handle together with its cursor. Option 1,
  // DSQL_close, would close the cursor and keep the statement.
  EXPECT_EQ(rec.Calls()[0].number, 2);
  EXPECT_FALSE(w.query.Prepared());
  w.query.Open();
  // Opening again has to work from a new handle. The row was inserted with an ID only, so A is
  // null.
  EXPECT_TRUE(w.query.FieldByName("A").IsNull());
}

// Code 65 stands for a text with nothing in it but blanks and line ends, code 55 for one that the
// marker scan refuses.
TEST_F(Statement, TextsThatNeverReachTheServer) {
  struct Case {
    std::string sql;
    std::string text;
    int number;
  };
  const std::vector<Case> cases = {
      {"", "Empty SQL Statement", 65},
      {" \r\n\t \n", "Empty SQL Statement", 65},
      {"update T set A = 'x", "SQL Parse Error:\r\n\r\nEOF in string detected", 55},
      {"update T set A = ? where B = 1", "SQL Parse Error:\r\n\r\nParameter name expected", 55},
      {"update T set A = 1 /* why?", "SQL Parse Error:\r\n\r\nEOF in comment detected", 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    RecordingClient rec;
    WorkerObjects w(db_);
    w.equery.SetSQL(c.sql);
    EXPECT_EQ(FailureOf([&] { w.equery.ExecSQL(); }), std::make_pair(c.text, c.number));
    const auto names = rec.Names();
    // A parse failure only has to come before the statement is allocated and prepared; other calls
    // may have been made by then. For an empty text the rule below is stricter and allows no call
    // whatever.
    EXPECT_FALSE(Contains(names, "isc_dsql_alloc_statement2"));
    EXPECT_FALSE(Contains(names, "isc_dsql_prepare"));
    if (c.number == 65) {
      EXPECT_TRUE(names.empty()) << "nothing at all is sent for an empty text";
    }
  }
}

TEST_F(Statement, SelectGivenToExecSqlIsPreparedButNotRun) {
  RecordingClient rec;
  WorkerObjects w(db_);
  w.equery.SetSQL("select A from T");
  EXPECT_EQ(FailureOf([&] { w.equery.ExecSQL(); }),
            std::make_pair(std::string("use Open for a Select Statement"), 66));
  // The refusal comes after the prepare and leaves the statement prepared; what must not happen is
  // either of the two execute calls.
  EXPECT_TRUE(w.equery.Prepared());
  const auto names = rec.Names();
  EXPECT_TRUE(Contains(names, "isc_dsql_prepare"));
  EXPECT_FALSE(Contains(names, "isc_dsql_execute"));
  EXPECT_FALSE(Contains(names, "isc_dsql_execute2"));
}

// A block that suspends runs as a cursor: every row is fetched, for the
// block's effects, and the cursor closed, so that the statement runs again.
TEST_F(Statement, CursorThatIsNoQueryIsFetchedToItsEndAndClosed) {
  RecordingClient rec;
  WorkerObjects w(db_);
  w.equery.SetSQL("execute block returns (r integer) as begin insert into T (ID) values (1); r = 1; suspend; "
                  "insert into T (ID) values (2); suspend; insert into T (ID) values (3); end");
  w.equery.ExecSQL();
  w.equery.ExecSQL();
  // The server gives this block type 1, the type of a select. Its text begins with "execute", so
  // IsQuery answers false and ExecSQL runs it instead of refusing it with code 66.
  EXPECT_EQ(w.equery.StatementType(), 1);
  EXPECT_FALSE(w.equery.Active());
  EXPECT_EQ(rec.CallsOf("isc_dsql_prepare").size(), 1u);
  // Each run fetches the two suspended rows and then the end. The third insert stands after the
  // last suspend, so it happens only during that final fetch; stopping after the second row would
  // lose it.
  EXPECT_EQ(rec.CallsOf("isc_dsql_fetch").size(), 6u) << "two rows and the end, twice";
  EXPECT_TRUE(rec.CallsOf("isc_dsql_set_cursor_name").empty());
  const auto frees = rec.CallsOf("isc_dsql_free_statement");
  ASSERT_EQ(frees.size(), 2u);
  // Option 1 is DSQL_close: the cursor goes but the statement stays prepared, which is why two
  // runs need just one prepare.
  EXPECT_EQ(frees[0].number, 1);
  w.transaction.Commit();
  // Three inserts in each of two runs.
  EXPECT_EQ(List("select count(*) from T"), "6");

  // A failure while fetching closes the cursor too.
  db_.Exec("create exception E_LATE 'late failure'");
  w.transaction.StartTransaction();
  w.equery.SetSQL("execute block returns (r integer) as begin r = 1; suspend; exception E_LATE; end");
  // The second run is the proof that the first one closed its cursor: with the cursor still open
  // it would fail for another reason than the exception, and its text would not contain "late
  // failure".
  for (int run = 0; run < 2; ++run) {
    const auto [text, code] = FailureOf([&] { w.equery.ExecSQL(); });
    EXPECT_NE(text.find("late failure"), std::string::npos) << text;
  }
  EXPECT_TRUE(w.equery.Prepared());
}

// An empty text is not the same as no value. It is stored as an empty string in a varchar or blob
// and as five blanks in the char(5), but as null in an integer column, where it has no meaning as
// a number. A parameter that was never set is null for both the varchar and the integer.
TEST_F(Statement, BindsTextsByTheDescribedType) {
  struct Case {
    const char* column;
    std::optional<std::string> value;  // nullopt: nothing bound
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"A", std::nullopt, std::nullopt},
      {"A", "", ""},
      {"A", "text", "text"},
      {"C", "ab", "ab   "},
      {"C", "", "     "},
      {"I", "", std::nullopt},
      {"I", "42", "42"},
      {"I", std::nullopt, std::nullopt},
      {"B", "", ""},
      {"B", "blob text", "blob text"},
      {"TS", "2024-01-02 03:04:05", "2024-01-02 03:04:05"},
  };
  WorkerObjects w(db_);
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    // Every case writes a row of its own, and the running number ties it to the check in the
    // second loop. The new text also has to discard the value bound for the previous case, or an
    // unbound one would not end up null.
    w.equery.SetSQL(std::string("insert into T (ID, ") + c.column + ") values (" + std::to_string(id) +
                    ", :V)");
    if (c.value) w.equery.SetParamAsString("v", *c.value);
    w.equery.ExecSQL();
  }
  w.transaction.Commit();
  id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(std::string(c.column) + " <- " + c.value.value_or("(unbound)"));
    // The cast adds a fraction of a second. The first 19 characters are exactly "2024-01-02
    // 03:04:05".
    const std::string column = std::string(c.column) == "TS" ? "substring(cast(TS as varchar(24)) from 1 for 19)" : c.column;
    // Scalar gives an empty optional for a null, so one comparison tells null from an empty text.
    EXPECT_EQ(db_.Scalar("select " + column + " from T where ID = " + std::to_string(id)), c.stored);
  }
}

// The length can be checked only against the description the server gives, so the statement is
// prepared first and refused before its execution.
TEST_F(Statement, TextLongerThanTheParameterFailsBeforeAnythingRuns) {
  RecordingClient rec;
  WorkerObjects w(db_);
  w.equery.SetSQL("insert into T (ID, A) values (1, :R)");
  w.equery.SetParamAsString("R", std::string(300, 'x'));
  EXPECT_EQ(FailureOf([&] { w.equery.ExecSQL(); }),
            std::make_pair(std::string("Trying to store a string of length 300 into a field that can only "
                                       "contain 255"),
                           119));
  EXPECT_FALSE(Contains(rec.Names(), "isc_dsql_execute"));
  EXPECT_TRUE(w.equery.Prepared());
  // The described length is available while the statement is prepared, and the name is matched
  // without regard to case. An unknown name gives -1.
  EXPECT_EQ(w.equery.ParamByteLength("r"), 255);
  EXPECT_EQ(w.equery.ParamByteLength("nope"), -1);
  // The full length fits.
  w.equery.SetParamAsString("R", std::string(255, 'y'));
  w.equery.ExecSQL();
  w.transaction.Commit();
  EXPECT_EQ(List("select char_length(A) from T"), "255");
}

TEST_F(Statement, BlobParameterAndBlobColumnCarryTheWholeText) {
  std::string text;
  // The loop ends once the text has at least 100000 bytes. The API passes a segment's length in 16
  // bits, at most 65535, so this text cannot be written in one call. The numbered lines would
  // reveal a lost, repeated or swapped segment.
  for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + "\r\n";
  RecordingClient rec;
  WorkerObjects w(db_);
  w.equery.SetSQL("insert into T (ID, B) values (1, :B)");
  w.equery.SetParamAsString("B", text);
  w.equery.ExecSQL();
  EXPECT_GT(rec.CallsOf("isc_put_segment").size(), 1u) << "written in several segments";
  w.query.SetSQL("select B from T");
  w.query.Open();
  ASSERT_FALSE(w.query.Eof());
  const TIBField field = w.query.FieldByName("b");
  // 520 is SQL_BLOB. The API uses the lowest bit of a type code to mark a column that accepts
  // null; B is such a column, and SQLType gives the code without that bit.
  EXPECT_EQ(field.SQLType(), 520);
  EXPECT_FALSE(field.IsNull());
  // Read once through the worker's own cursor and again below through the other connection, so
  // that a fault in writing and one in reading cannot cancel out.
  EXPECT_EQ(field.AsText(), text);
  w.query.Close();
  w.transaction.Commit();
  EXPECT_EQ(db_.Scalar("select B from T"), text);
}

TEST_F(Statement, FieldsCopyTheCurrentRow) {
  db_.Exec("create table F (S smallint, I integer, G bigint, N numeric(10,2), C char(4), V varchar(10), "
           "Z integer)");
  db_.Exec("insert into F values (-7, 123456, 9000000000, -12.5, 'ab', 'xyz', null)");
  WorkerObjects w(db_);
  w.query.SetSQL("select S, I, G, N, C, V as \"Alias\", Z from F");
  w.query.Open();
  ASSERT_FALSE(w.query.Eof());
  struct Case {
    const char* name;
    int type;
    int64_t number;
    std::string text;
  };
  // A numeric(10,2) is held as a whole number of hundredths: -12.5 is stored as -1250 with the
  // scale -2, AsInt64 gives the stored number, and AsText puts the point back and shows both
  // decimals. A text column gives 0 as a number. Fields are found in any case of letters, even for
  // the quoted "Alias".
  for (const Case& c : {Case{"s", 500, -7, "-7"}, Case{"I", 496, 123456, "123456"},
                        Case{"g", 580, 9000000000, "9000000000"}, Case{"N", 580, -1250, "-12.50"},
                        Case{"c", 452, 0, "ab  "}, Case{"alias", 448, 0, "xyz"}}) {
    SCOPED_TRACE(c.name);
    const TIBField f = w.query.FieldByName(c.name);
    EXPECT_EQ(f.SQLType(), c.type);
    EXPECT_FALSE(f.IsNull());
    EXPECT_EQ(f.AsInt64(), c.number);
    EXPECT_EQ(f.AsText(), c.text);
  }
  EXPECT_EQ(w.query.FieldByName("N").Scale(), -2);
  EXPECT_TRUE(w.query.FieldByName("Z").IsNull());
  // An unknown column name raises a failure; it is not reported as a null field.
  EXPECT_THROW(w.query.FieldByName("MISSING"), EIBError);
  w.query.Next();
  EXPECT_TRUE(w.query.Eof());
}

// INT128 (Firebird 4.0 on) reads as an integer with its decimal text; beyond
// BIGINT AsInt64 gives the bound on its side. A client library older than 4.0
// cannot describe it.
TEST_F(Statement, Int128FieldsReadAsIntegers) {
  if (db_.ServerMajorVersion() < 4) GTEST_SKIP() << "the server is Firebird 3.0, which has no INT128";
  db_.Exec("create table H (K smallint, V int128, N numeric(38,3))");
  db_.Exec("insert into H values (1, -5, -1.234)");
  db_.Exec("insert into H values (2, 170141183460469231731687303715884105727, 0)");
  db_.Exec("insert into H values (3, -170141183460469231731687303715884105728, null)");
  db_.Exec("insert into H values (4, 12345678901234567890, 0.05)");
  WorkerObjects w(db_);
  w.query.SetSQL("select V, N from H order by K");
  // With an older client library the failure comes when the cursor is opened, so there is no row
  // to check and the test ends here.
  if (test::ClientMajorVersion() < 4) {
    const auto [text, code] = FailureOf([&] { w.query.Open(); });
    EXPECT_EQ(text, "Data type unknown");
    return;
  }
  struct Case {
    int64_t number;
    std::string text;
    std::optional<std::string> scaled;
  };
  // 12345678901234567890 is above the largest 64-bit value, 9223372036854775807, so AsInt64 stops
  // at INT64_MAX, while AsText still gives every digit. The two middle rows are the ends of the
  // INT128 range. The scaled column always shows three decimals, so 0.05 reads "0.050".
  const Case cases[] = {
      {-5, "-5", "-1.234"},
      {INT64_MAX, "170141183460469231731687303715884105727", "0.000"},
      {INT64_MIN, "-170141183460469231731687303715884105728", std::nullopt},
      {INT64_MAX, "12345678901234567890", "0.050"},
  };
  w.query.Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(w.query.Eof());
    const TIBField v = w.query.FieldByName("V");
    EXPECT_EQ(v.SQLType(), 32752);
    EXPECT_EQ(v.AsInt64(), c.number);
    EXPECT_EQ(v.AsText(), c.text);
    const TIBField n = w.query.FieldByName("N");
    // The third row has a null in N, and only there may the field report null.
    EXPECT_EQ(n.IsNull(), !c.scaled.has_value());
    if (c.scaled) {
      EXPECT_EQ(n.AsText(), *c.scaled);
    }
    w.query.Next();
  }
  EXPECT_TRUE(w.query.Eof());
}

// Outputs of the newer types run as a task's, and reads are left as they
// were. A 3.0 client library cannot describe them: the statement is prepared
// with them bound as text, and the binding is given back to the server's own
// types at once, so that a later read still meets them as they are.
TEST_F(Statement, NewerOutputTypesAreTakenAndDiscarded) {
  if (db_.ServerMajorVersion() < 4) GTEST_SKIP() << "the server is Firebird 3.0, which has no DECFLOAT";
  db_.Exec("create table N (D decfloat(34), I int128, TS timestamp with time zone, B boolean)");
  const std::string sql =
      "insert into N values (1.5e300, 170141183460469231731687303715884105727, "
      "'2024-01-01 10:00 Europe/Berlin', true) returning D, I, TS, B";
  RecordingClient rec;
  WorkerObjects w(db_);
  w.equery.SetSQL(sql);
  w.equery.ExecSQL();
  w.transaction.CommitRetaining();
  EXPECT_EQ(List("select count(*) from N"), "1");
  // The record shows the whole text of each prepare in order, which also reveals the statements
  // the layer sends on its own account.
  std::vector<std::string> prepared;
  for (const auto& call : rec.CallsOf("isc_dsql_prepare")) prepared.push_back(call.bytes);
  if (test::ClientMajorVersion() >= 4) {
    EXPECT_EQ(prepared, std::vector<std::string>{sql + "\r\n"});
  } else {
    // The first prepare fails, the three bindings to char follow, and the same text is prepared
    // once more. The bindings are then set back to native. Left in place, they would turn these
    // types into text for every later statement on the connection.
    EXPECT_EQ(prepared, (std::vector<std::string>{
                            sql + "\r\n", "set bind of DECFLOAT to char", "set bind of INT128 to char",
                            "set bind of TIME ZONE to char", sql + "\r\n", "set bind of DECFLOAT to native",
                            "set bind of INT128 to native", "set bind of TIME ZONE to native"}));
  }
  // A read of such a value is refused as before, by this client library or the layer.
  w.query.SetSQL("select D from N");
  const auto [text, code] = FailureOf([&] { w.query.Open(); });
  // The refused read proves that the binding was given back: with DECFLOAT still bound to char, D
  // would arrive as text and the query would open.
  EXPECT_EQ(text, test::ClientMajorVersion() >= 4 ? "Unknown SQL Data type (32762)" : "Data type unknown");
  // A refused opening leaves no prepared statement behind.
  EXPECT_FALSE(w.query.Prepared());
}

TEST_F(Statement, CursorGoesOnAcrossCommitRetainingAndRollbackRetaining) {
  for (int id : {1, 2, 3}) db_.Exec("insert into T (ID) values (" + std::to_string(id) + ")");
  WorkerObjects w(db_);
  w.query.SetSQL("select ID from T where ID > :LOW order by ID");
  w.query.SetParamAsString("low", "0");
  w.query.Open();
  std::vector<int64_t> seen;
  // The flag alternates the two ways of ending the work: row 1 is committed, row 2 rolled back,
  // row 3 committed. The update of row 2 is therefore undone and the final list is "1,3".
  bool commit = true;
  while (!w.query.Eof()) {
    const int64_t id = w.query.FieldByName("ID").AsInt64();
    seen.push_back(id);
    w.equery.SetSQL("update T set A = 'done' where ID = " + std::to_string(id));
    w.equery.ExecSQL();
    if (commit) {
      w.transaction.CommitRetaining();
    } else {
      w.transaction.RollbackRetaining();
    }
    commit = !commit;
    // The next row is fetched only after the retaining end, so each step tests that the cursor is
    // still usable.
    w.query.Next();
  }
  // All three rows are seen, so neither kind of retaining end moved or restarted the cursor.
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(w.query.Active());
  w.query.Close();
  EXPECT_FALSE(w.query.Active());
  // Closing ends the cursor but keeps the statement prepared.
  EXPECT_TRUE(w.query.Prepared());
  w.transaction.Commit();
  EXPECT_EQ(List("select list(ID) from (select ID from T where A = 'done' order by ID)"), "1,3");
}

// A session reset while a cursor is open leaves the server holding that cursor
// open and its name taken: the same statement opens again, and a new text is
// named and reached by a positioned update.
TEST_F(Statement, CursorsOpenAgainAfterASessionReset) {
  if (db_.ServerMajorVersion() < 4) GTEST_SKIP() << "the server is Firebird 3.0, which has no ALTER SESSION RESET";
  for (int id : {1, 2}) db_.Exec("insert into T (ID) values (" + std::to_string(id) + ")");
  RecordingClient rec;
  WorkerObjects w(db_);
  w.query.SetSQL("select ID from T order by ID");
  w.query.Open();
  ASSERT_EQ(w.query.FieldByName("ID").AsInt64(), 1);
  w.equery.SetSQL("alter session reset");
  w.equery.ExecSQL();

  // The query still counts as open although the session was reset beneath it. Closing and opening
  // the same statement must start again at the first row.
  w.query.Close();
  w.query.Open();
  EXPECT_EQ(w.query.FieldByName("ID").AsInt64(), 1);
  w.query.Next();
  EXPECT_EQ(w.query.FieldByName("ID").AsInt64(), 2);

  w.query.SetSQL("select ID from T where ID = 2 for update");
  w.query.Open();
  ASSERT_FALSE(w.query.Eof());
  const auto names = rec.CallsOf("isc_dsql_set_cursor_name");
  // At least two, because the reopening may name its cursor as well as the new text.
  ASSERT_GE(names.size(), 2u);
  // The server still holds the first name, so every later one has to differ from it or the naming
  // would be refused.
  for (size_t i = 1; i < names.size(); ++i) EXPECT_NE(names[i].bytes, names[0].bytes);
  w.equery.SetSQL("update T set A = 'hit' where current of " + names.back().bytes);
  w.equery.ExecSQL();
  w.transaction.Commit();
  EXPECT_EQ(List("select list(ID || ':' || coalesce(A, '-')) from (select ID, A from T order by ID)"), "1:-,2:hit");
}

TEST_F(Statement, CursorEndCodesAndCloseCodes) {
  for (int id : {1, 2}) db_.Exec("insert into T (ID) values (" + std::to_string(id) + ")");
  RecordingClient rec;
  WorkerObjects w(db_);
  w.query.SetSQL("select ID from T");

  // A fetch refused with 335544572 counts as the end of the rows.
  w.query.Open();
  // The next fetch gets this status as its answer. FailNext affects that one call, and the calls
  // after it go to the real library again.
  rec.FailNext("isc_dsql_fetch", {isc_arg_gds, isc_dsql_cursor_err, isc_arg_end});
  w.query.Next();
  EXPECT_TRUE(w.query.Eof());
  w.query.Close();

  // Closing ignores a cursor that is already closed or a statement that is gone.
  for (ISC_STATUS code : {isc_dsql_cursor_close_err, isc_bad_stmt_handle}) {
    w.query.Open();
    rec.FailNext("isc_dsql_free_statement", {isc_arg_gds, code, isc_arg_end});
    w.query.Close();
    // The query has to count as closed for either code, since there is nothing left on the server
    // to close.
    EXPECT_FALSE(w.query.Active());
    w.query.SetSQL("select ID from T");  // the cursor the fake answer left open goes with the statement
  }
  w.query.Open();

  // Any other fetch failure closes the cursor and is raised.
  rec.FailNext("isc_dsql_fetch", {isc_arg_gds, isc_random, isc_arg_string,
                                  reinterpret_cast<ISC_STATUS>("fetch refused."), isc_arg_end});
  // The text loses its final dot on the way, as in every failure text.
  EXPECT_EQ(FailureOf([&] { w.query.Next(); }).first, "fetch refused");
  EXPECT_FALSE(w.query.Active());
  // The last release has option 1, so the failed fetch closes the cursor and does not drop the
  // statement. isc_random is no code of a lost connection, which is why the database stays
  // connected.
  EXPECT_EQ(rec.CallsOf("isc_dsql_free_statement").back().number, 1);
  EXPECT_TRUE(w.database.Connected());
}

// A failure's text is whole where the client library gives the whole status
// (4.0 and later, through the object interface), which the classic calls cut
// at 20 entries; the cut line stands only where the cut shows, which none of
// these does. Each statement runs once: the sequence counts its runs.
TEST_F(Statement, FailureTextsAreWholeWhereTheClientGivesThem) {
  // Nine arguments make the failure long, so that its whole status no longer fits in the 20
  // entries of the classic calls.
  db_.Exec("create exception E_ARGS 'a @1 b @2 c @3 d @4 e @5 f @6 g @7 h @8 i @9'");
  db_.Exec("create sequence G");
  db_.Exec("create procedure PO returns (R integer) as begin R = gen_id(G, 1); "
           "exception E_ARGS using (1, 2, 3, 4, 5, 6, 7, 8, 9); end");
  const bool whole = test::ClientMajorVersion() >= 4;
  const std::string args = "exception 1\r\nE_ARGS\r\na 1 b 2 c 3 d 4 e 5 f 6 g 7 h 8 i 9";
  struct Case {
    std::string sql;
    std::string text;        // with every client
    std::string whole_tail;  // what only the whole status adds
  };
  // Each text is the part that arrives with every client. The tail is a last line with the
  // position, which only the whole status includes; for the first case there is none.
  const Case cases[] = {
      // 18 entries, whole with every client.
      {"recreate table TCI (ID int, NAME varchar(30) character set win1252 collate CI_COLL)",
       "unsuccessful metadata update\r\nRECREATE TABLE TCI failed\r\nDynamic SQL Error\r\nSQL error code = -204\r\n"
       "COLLATION CI_COLL for CHARACTER SET WIN1252 is not defined",
       ""},
      {"create procedure PN as begin insert into NOPE values (1); end",
       "unsuccessful metadata update\r\nCREATE PROCEDURE PN failed\r\nDynamic SQL Error\r\nSQL error code = -204\r\n"
       "Table unknown\r\nNOPE",
       "\r\nAt line 1, column 42"},
      {"execute block as declare i int; begin i = gen_id(G, 1); exception E_ARGS using (1, 2, 3, 4, 5, 6, 7, 8, 9); end",
       args, "\r\nAt block line: 1, col: 57"},
      // Run with its output row, and as a cursor fetched to its end.
      {"execute procedure PO", args, "\r\nAt procedure 'PO' line: 1, col: 68"},
      {"execute block returns (R integer) as begin R = gen_id(G, 1); suspend; "
       "exception E_ARGS using (1, 2, 3, 4, 5, 6, 7, 8, 9); end",
       args, "\r\nAt block line: 1, col: 71"},
  };
  WorkerObjects w(db_);
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    w.equery.SetSQL(c.sql);
    const std::string text = FailureOf([&] { w.equery.ExecSQL(); }).first;
    EXPECT_EQ(text, c.text + (whole ? c.whole_tail : ""));
    EXPECT_EQ(text.find("(cut:"), std::string::npos);
    // Undoes the failed statement's work so that the next case starts from the same state. The
    // sequence is not affected, because its steps are not undone by a rollback.
    w.transaction.RollbackRetaining();
    // Counts the statements that step the sequence: the two blocks by their "G, 1" and the
    // procedure call by its name, three in all.
    if (c.sql.find("G, 1") != std::string::npos || c.sql.find("PO") != std::string::npos) ++runs;
  }
  w.transaction.Commit();
  // A step of 0 reads the sequence without moving it. If the layer had run a failing statement a
  // second time to get its full text, the value would be higher than the count.
  EXPECT_EQ(List("select gen_id(G, 0) from rdb$database"), std::to_string(runs));
}

TEST_F(Statement, RefusedPrepareKeepsNoStatement) {
  db_.Exec("create table BOOLS (FLAG boolean)");
  struct Case {
    std::string sql;
    std::string text;  // prefix of the failure text
    int sql_code;
  };
  // The first text is refused by the server with its own SQL code. The other two carry the layer's
  // own texts and codes, 35 for a type it cannot hold and 5 for a kind of statement it does not
  // run.
  const std::vector<Case> cases = {
      {"select * from NOPE", "Dynamic SQL Error\r\nSQL error code = -204\r\nTable unknown\r\nNOPE\r\n", -204},
      {"select FLAG from BOOLS", "Unknown SQL Data type (32764)", 35},
      {"set transaction", "Not permitted", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    RecordingClient rec;
    WorkerObjects w(db_);
    w.query.SetSQL(c.sql);
    const auto [text, code] = FailureOf([&] { w.query.Open(); });
    // rfind with the position 0 can match only at the start, so this checks a prefix. The server's
    // text goes on with a position after NOPE.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_NE(text.back(), '.');
    EXPECT_EQ(code, c.sql_code);
    EXPECT_FALSE(w.query.Prepared());
    ASSERT_FALSE(rec.CallsOf("isc_dsql_free_statement").empty());
    // The last release must be a drop, option 2, because a handle whose prepare was refused is of
    // no further use. The transaction is not touched by it.
    EXPECT_EQ(rec.CallsOf("isc_dsql_free_statement").back().number, 2);
    EXPECT_TRUE(w.transaction.Active());
  }
}

class Procedure : public Statement {
 protected:
  void SetUp() override {
    // This override replaces the base version, so the table T exists only if that one is called.
    // CALLS and the exception must be there before the procedure, which refers to both.
    Statement::SetUp();
    db_.Exec("create table CALLS (N integer)");
    db_.Exec("create exception ERR_X 'procedure failed'");
    // Leaves a trace of every call that survives the call's own failure.
    db_.Exec(
        "create procedure LOGGED_FAILURE (X integer) as begin "
        "in autonomous transaction do insert into CALLS values (:X); "
        "exception ERR_X; end");
  }
};

// What a failing procedure did outside the transaction must happen once.
TEST_F(Procedure, FailingCallRunsOnce) {
  RecordingClient rec;
  WorkerObjects w(db_);
  w.equery.SetSQL("execute procedure LOGGED_FAILURE :X");
  w.equery.SetParamAsString("X", "5");
  const auto [text, code] = FailureOf([&] { w.equery.ExecSQL(); });
  EXPECT_NE(text.find("procedure failed"), std::string::npos) << text;
  // The count of calls and the logged rows check the same rule from two sides: a silent second
  // attempt would show as another isc_dsql_execute2 and as "5,5" in the list.
  EXPECT_EQ(rec.CallsOf("isc_dsql_execute2").size(), 1u);
  EXPECT_EQ(rec.CallsOf("isc_dsql_prepare").size(), 1u);
  EXPECT_TRUE(w.transaction.Active());
  // Nothing has been committed by the worker. The row is visible because the procedure wrote it in
  // an autonomous transaction, which was committed before the exception was raised.
  EXPECT_EQ(List("select list(N) from CALLS"), "5");
}

TEST_F(Procedure, LockConflictIsAttemptedOnce) {
  RecordingClient rec;
  WorkerObjects w(db_);
  w.equery.SetSQL("execute procedure LOGGED_FAILURE 1");
  // The conflict is a made-up answer for one call, so the procedure itself does not run. A second
  // attempt would reach the server and leave a row, which is why CALLS must be empty at the end.
  rec.FailNext("isc_dsql_execute2", {isc_arg_gds, isc_lock_conflict, isc_arg_end});
  try {
    w.equery.ExecSQL();
    FAIL() << "no failure";
  } catch (const EIBInterBaseError& e) {
    EXPECT_EQ(e.IBErrorCode(), isc_lock_conflict);
  }
  EXPECT_EQ(rec.CallsOf("isc_dsql_execute2").size(), 1u);
  EXPECT_EQ(rec.CallsOf("isc_dsql_prepare").size(), 1u);
  EXPECT_EQ(List("select count(*) from CALLS"), "0");
}

TEST_F(Statement, ProcedureOutputsAndSuccessRunOnce) {
  db_.Exec("create procedure DOUBLED (X integer) returns (Y integer) as begin Y = X * 2; end");
  RecordingClient rec;
  WorkerObjects w(db_);
  w.equery.SetSQL("execute procedure DOUBLED :X");
  w.equery.SetParamAsString("X", "21");
  w.equery.ExecSQL();
  // A procedure with outputs returns its single row in the execute call itself, so there is one
  // isc_dsql_execute2 and no cursor to fetch from. Type 8 is what the API reports for execute
  // procedure.
  EXPECT_EQ(rec.CallsOf("isc_dsql_execute2").size(), 1u);
  EXPECT_EQ(w.equery.StatementType(), 8);
}

}  // namespace
}  // namespace koravel
