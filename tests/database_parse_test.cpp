// The server-free text work of the database layer: marker scan, line split,
// parameter blocks and the joining of server messages into a failure text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/IBClient.h"
#include "database/IBError.h"
#include "database/IBParse.h"

namespace koravel {
namespace {

using Strings = std::vector<std::string>;

// A test's name from its case's description.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  // Test names in GoogleTest may hold only letters, digits and underscores, so every other
  // character of the description becomes an underscore: "a single dash is no comment" turns into
  // a_single_dash_is_no_comment. Names must also be unique within one instantiation, so two
  // descriptions that differ only in punctuation would clash when the tests are registered.
  std::string name;
  // isalnum takes a value in the range of unsigned char or EOF. A plain char can be negative,
  // hence the cast.
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// One statement with its expected outcome. When detail is set the scan has to throw, and sent and
// names are not looked at; otherwise both are compared.
struct ScanCase {
  const char* what;
  std::string statement;              // one line; the scan sees it followed by CR LF
  std::string sent;                   // expected text without the final CR LF
  Strings names;
  std::optional<std::string> detail;  // expected parse failure instead
};

// GoogleTest finds this overload through the type's namespace and shows the description as the
// parameter value instead of a dump of the struct's bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.what; }

class MarkerScan : public ::testing::TestWithParam<ScanCase> {};

// The added CR LF gives the scan a line in the form TextAsSent produces. It also ends a line
// comment, while an open string or block comment runs across it to the end of the text and is
// reported as unterminated.
TEST_P(MarkerScan, SendsTextAndNamesOrFailsWithDetail) {
  const ScanCase& c = GetParam();
  if (c.detail) {
    // FAIL records the failure and returns from the test without throwing, so it cannot be
    // mistaken for the expected exception in the handler below.
    try {
      ScanParameterMarkers(c.statement + "\r\n");
      FAIL() << "scan of '" << c.statement << "' did not fail";
    } catch (const EIBClientError& e) {
      // Every parse failure carries the code 55 and the same heading followed by a blank line;
      // only the detail after it depends on the case.
      EXPECT_EQ(e.SQLCode(), 55);
      EXPECT_EQ(std::string(e.what()), "SQL Parse Error:\r\n\r\n" + *c.detail);
    }
    return;
  }
  const ScannedSQL scanned = ScanParameterMarkers(c.statement + "\r\n");
  EXPECT_EQ(scanned.text, c.sent + "\r\n");
  // Names come upper-cased, one for each marker in text order, repeats included: ":v ... ?w ...
  // :v" gives V, W, V. The list therefore lines up by position with the question marks in the sent
  // text.
  EXPECT_EQ(scanned.names, c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerScan,
    ::testing::Values(
        ScanCase{"named markers upper-cased, text kept", "update T set A = :v where B = ?w and C=:v",
                 "update T set A = ? where B = ? and C=?", {"V", "W", "V"}, {}},
        ScanCase{"name characters", "select :A$1_b, :x from T", "select ?, ? from T", {"A$1_B", "X"}, {}},
        ScanCase{"unterminated string", "update T set A = 'x", "", {}, "EOF in string detected"},
        ScanCase{"line comment hides markers", "update T set A = 1 -- why? :x", "update T set A = 1 -- why? :x",
                 {}, {}},
        ScanCase{"apostrophe in a line comment", "update T set A = :a -- it's", "update T set A = ? -- it's",
                 {"A"}, {}},
        ScanCase{"a single dash is no comment", "update T set A = 1 - :d", "update T set A = 1 - ?", {"D"}, {}},
        ScanCase{"block body variables are no markers",
                 "execute block as declare n int; begin select count(*) from T into :n; if (:n > 0) then n = 1; end",
                 "execute block as declare n int; begin select count(*) from T into :n; if (:n > 0) then n = 1; end",
                 {}, {}},
        ScanCase{"block parameters stay markers",
                 "Execute /* c */ Block (x int = :x, y varchar(5) = ?y) returns (r int) as begin r = :x; end",
                 "Execute /* c */ Block (x int = ?, y varchar(5) = ?) returns (r int) as begin r = :x; end",
                 {"X", "Y"}, {}},
        ScanCase{"a list closed right after a marker ends the header",
                 "execute block (x int = :x) as declare a int = :x; begin end",
                 "execute block (x int = ?) as declare a int = :x; begin end", {"X"}, {}},
        ScanCase{"a word ending in as is not AS", "execute block (alias int = :has) as begin end",
                 "execute block (alias int = ?) as begin end", {"HAS"}, {}},
        ScanCase{"only execute block gets a body", "update T set A = :x where B in (select C as D from E where F = :f)",
                 "update T set A = ? where B in (select C as D from E where F = ?)", {"X", "F"}, {}},
        ScanCase{"bare question mark", "select A from T where B = ?", "", {}, "Parameter name expected"},
        ScanCase{"colon at the end", "select A from T where B = :", "", {}, "Parameter name expected"},
        ScanCase{"block comment hides markers", "select 1 /* :x ? 'y */ from T where A = :z",
                 "select 1 /* :x ? 'y */ from T where A = ?", {"Z"}, {}},
        ScanCase{"unterminated comment", "select 1 /* open", "", {}, "EOF in comment detected"},
        ScanCase{"quoted runs hide markers", "select ':x', \"a:b\" from T", "select ':x', \"a:b\" from T",
                 {}, {}},
        ScanCase{"doubled quotes stay inside the run", "select 'it''s :x', \"q\"\":y\" from T where A = :z",
                 "select 'it''s :x', \"q\"\":y\" from T where A = ?", {"Z"}, {}},
        ScanCase{"quoted name", "update T set A = :\"Mixed Name\" where B = 1",
                 "update T set A = ? where B = 1", {"MIXED NAME"}, {}},
        ScanCase{"char after a name opens no string", "update T set A = :v'", "update T set A = ?'",
                 {"V"}, {}},
        ScanCase{"char after a name starts no marker", "select :a:b from T", "select ?:b from T", {"A"},
                 {}},
        ScanCase{"char after a name opens no comment", "select :a/* :x */ from T",
                 "select ?/* ? */ from T", {"A", "X"}, {}},
        ScanCase{"char after a quoted name", "select :\"a\"'x from T", "select ?'x from T", {"A"}, {}},
        ScanCase{"q strings hide markers and quotes",
                 "update T set A = q'{it's :x}' || Q'[a'b]' || q'(c'd)' || q'<e'f>' || q'!g'h!' where B = :b",
                 "update T set A = q'{it's :x}' || Q'[a'b]' || q'(c'd)' || q'<e'f>' || q'!g'h!' where B = ?",
                 {"B"}, {}},
        ScanCase{"q string hides comment and quote starts", "select q'{/* -- \" it's :x}' from T where A = :a",
                 "select q'{/* -- \" it's :x}' from T where A = ?", {"A"}, {}},
        ScanCase{"q string ends at its first closer before an apostrophe", "select q'{it's{}'||:c||'}' from T",
                 "select q'{it's{}'||?||'}' from T", {"C"}, {}},
        ScanCase{"apostrophe as the q delimiter", "select q'' :x '' from T where A = :a",
                 "select q'' :x '' from T where A = ?", {"A"}, {}},
        ScanCase{"q ending a name opens an ordinary string", "update T set A = aq'{it's}'", "", {},
                 "EOF in string detected"},
        ScanCase{"unterminated q string", "update T set A = q'{abc}", "", {}, "EOF in string detected"},
        ScanCase{"q string in a block", "execute block (p int = :p) as declare s varchar(9) = q'{it's :s}'; begin end",
                 "execute block (p int = ?) as declare s varchar(9) = q'{it's :s}'; begin end", {"P"}, {}},
        ScanCase{"procedure call keeps its markers", "execute procedure P :a, ?b", "execute procedure P ?, ?",
                 {"A", "B"}, {}},
        ScanCase{"other definitions keep their markers", "create view V as select A from T where B = :b",
                 "create view V as select A from T where B = ?", {"B"}, {}},
        ScanCase{"array bounds of a column", "create table TA (A integer [1:3], B varchar(5) [-1:1, 0:2])",
                 "create table TA (A integer [1:3], B varchar(5) [-1:1, 0:2])", {}, {}},
        ScanCase{"array bounds of a domain", "Create Domain DA as integer[0:2]",
                 "Create Domain DA as integer[0:2]", {}, {}},
        ScanCase{"array bounds after a comment", "/* :x */ alter table TA add C char(5) [0:1, 0:1]",
                 "/* :x */ alter table TA add C char(5) [0:1, 0:1]", {}, {}},
        ScanCase{"array bounds in a recreate", "recreate table TA (A integer [:3])",
                 "recreate table TA (A integer [:3])", {}, {}},
        ScanCase{"markers after array bounds", "create view V as select A from TA where B = :b and C = '[:c]'",
                 "create view V as select A from TA where B = ? and C = '[:c]'", {"B"}, {}},
        ScanCase{"brackets outside definitions keep their markers", "select A[:i] from TA",
                 "select A[?] from TA", {"I"}, {}}),
    CaseName<ScanCase>);

// A body with a variable, a quoted name holding a colon, a colon in a string
// and in a q string with an odd apostrophe, and colons in both comment forms.
const std::string kBody =
    "declare x int = 0; declare \"v:w\" int; begin \"v:w\" = :x; "
    "insert into T (A, B) values (:\"v:w\", ':s' || q'{it's :q}'); /* :c */ -- it's :d\r\nend";

// A statement that may span several lines, with CR LF already between them. It needs no expected
// text, since the scan has to return it unchanged.
struct ModuleCase {
  const char* what;
  std::string statement;
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.what; }

class ModuleScan : public ::testing::TestWithParam<ModuleCase> {};

// Defining a PSQL module is DDL: nothing in it is a parameter, header included.
TEST_P(ModuleScan, SendsTheDefinitionUnchanged) {
  // kBody holds a CR LF before its last "end" so that its line comment stops there. Without it the
  // rest of the package bodies, which goes on after kBody, would be part of that comment.
  const std::string text = GetParam().statement + "\r\n";
  const ScannedSQL scanned = ScanParameterMarkers(text);
  // Both checks are needed to show that no colon was taken for a marker: a marker would put a
  // question mark in the text and a name in the list.
  EXPECT_EQ(scanned.text, text);
  EXPECT_EQ(scanned.names, Strings{});
}

// The forms vary the words before the module's kind (create, alter, create or alter, recreate),
// their case, and comments or line breaks between them. Any of these must be recognised as a
// definition before the first colon. The last form shows the difference from execute block: "(a
// int = :x)" in a procedure header stays as written, while the same default in an execute block
// header is a parameter.
INSTANTIATE_TEST_SUITE_P(
    Forms, ModuleScan,
    ::testing::Values(
        ModuleCase{"create procedure", "create procedure P (a int, b varchar(9)) returns (r int) as " + kBody},
        ModuleCase{"alter procedure", "alter procedure P (a int) as " + kBody},
        ModuleCase{"create or alter procedure after comments, any case and line breaks",
                   "/* nightly */ -- :x\r\nCreate Or\r\nAlter PROCEDURE P as " + kBody},
        ModuleCase{"recreate procedure", "recreate procedure P as " + kBody},
        ModuleCase{"create function", "create function F (a int) returns int as " + kBody},
        ModuleCase{"alter function", "alter function F (a int) returns int as " + kBody},
        ModuleCase{"create or alter function", "create or alter function F returns int as " + kBody},
        ModuleCase{"recreate function", "recreate function F returns int as " + kBody},
        ModuleCase{"create trigger for a table", "create trigger TR for T active before insert position 0 as " + kBody},
        ModuleCase{"recreate trigger on a table",
                   "recreate trigger TR inactive after update or delete position 5 on T as " + kBody},
        ModuleCase{"create or alter trigger on connect",
                   "create or alter trigger TR active on connect position 1 as " + kBody},
        ModuleCase{"create trigger on DDL events",
                   "create trigger TR after create table or alter table position 2 as " + kBody},
        ModuleCase{"alter trigger", "alter trigger TR inactive position 3 as " + kBody},
        ModuleCase{"create package",
                   "create package PK as begin procedure P (a int); /* :c */ function F returns int; end"},
        ModuleCase{"alter package", "alter package PK as begin procedure P; end"},
        ModuleCase{"create or alter package", "create or alter package PK as begin procedure P; end -- :x"},
        ModuleCase{"recreate package", "recreate package PK as begin function F (a int) returns int; end"},
        ModuleCase{"create package body",
                   "create package body PK as begin procedure P (a int) as " + kBody +
                       " function F returns int as declare y int = 1; begin return :y; end end"},
        ModuleCase{"recreate package body", "recreate package body PK as begin procedure P as " + kBody + " end"},
        ModuleCase{"a parameter default is left to the server", "create procedure P (a int = :x) as begin end"}),
    CaseName<ModuleCase>);

// What ExecSQL refuses as a query, whatever type the server gives it.
TEST(IsQuery, FirstWordAfterCommentsAndParentheses) {
  // The first word has to match as a whole, so "selected" is no query, and a word inside a comment
  // does not count. Only select and with lead to true here; statements that return rows by other
  // means, such as "update ... returning" or a block with suspend, give false and may be run by
  // ExecSQL.
  const std::pair<const char*, bool> cases[] = {
      {"select 1 from rdb$database", true},
      {"  SeLeCt\r\n1 from T for update with lock", true},
      {"/* nightly */ -- a note\r\nselect 1 from T", true},
      {"with Q as (select 1 A from T) select A from Q", true},
      {"( (select 1 from T))", true},
      {"selected", false},
      {"update T set A = 1 returning A", false},
      {"delete from T returning A", false},
      {"execute block returns (r int) as begin suspend; end", false},
      {"insert into T select 1 from T", false},
      {"/* select */ execute procedure P", false},
      {"", false},
  };
  for (const auto& [text, query] : cases) EXPECT_EQ(IsQuery(text), query) << text;
}

// A line end is CR LF, a lone CR or a lone LF, and each becomes one CR LF. The order matters:
// "\n\r" is two line ends, so "a\n\rb" gets an empty line between a and b. A last line without an
// end receives one, and a last line that has one does not get a second.
TEST(TextAsSent, EndsEveryLineWithCrLfAndStopsAtZeroByte) {
  EXPECT_EQ(TextAsSent("a\r\nb\rc\nd"), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(TextAsSent("a\n"), "a\r\n");
  EXPECT_EQ(TextAsSent("a\n\nb"), "a\r\n\r\nb\r\n");
  EXPECT_EQ(TextAsSent("a\n\rb"), "a\r\n\r\nb\r\n");
  EXPECT_EQ(TextAsSent("\n"), "\r\n");
  // The length is passed because a string built from the bare literal would already stop at the
  // zero byte, and the function would never see it.
  EXPECT_EQ(TextAsSent(std::string("a\0b", 3)), "a\r\n");
  // A CR directly before the zero byte still counts as the end of its line, so the result has one
  // CR LF and not two.
  EXPECT_EQ(TextAsSent(std::string("a\r\0b", 4)), "a\r\n");
  // An empty text has no line to end and stays empty, whereas "\n" holds one empty line and gives
  // CR LF.
  EXPECT_EQ(TextAsSent(""), "");
}

// After the first byte each item is a tag byte, a length byte and the value. For SYSDBA and abcde
// that makes 1 + (2 + 6) + (2 + 5) = 16 bytes. The explicit length keeps zero bytes in the
// expected string. The literal is split before "abcde" because a hex escape takes in all hex
// digits that follow it, and "\x05abcde" would be read as one oversized escape.
TEST(ParamBlocks, ConnectionBlockHoldsUserPasswordAndTimeout) {
  EXPECT_EQ(BuildDatabaseParamBlock({"SYSDBA", "abcde"}), std::string("\x01\x1c\x06SYSDBA\x1d\x05" "abcde", 16));
  EXPECT_EQ(BuildDatabaseParamBlock({"u", "a=b"}), std::string("\x01\x1c\x01u\x1d\x03" "a=b", 9));
  // Empty values are still written, each with the length zero, so the block always has a user item
  // and a password item. No timeout item appears unless one is set.
  EXPECT_EQ(BuildDatabaseParamBlock({}), std::string("\x01\x1c\x00\x1d\x00", 5));
  // 255 is the largest value one length byte can express: 1 byte to open the block, 3 for the user
  // "u", 2 for the password's tag and length, and 255 for its text.
  EXPECT_EQ(BuildDatabaseParamBlock({"u", std::string(255, 'p')}).size(), 1u + 3u + 2u + 255u);
  // Each pair makes one value a single byte too long, so that the message has to name the right
  // one. A length byte would wrap from 256 to 0, which is why such a value must be refused and not
  // written.
  for (const ConnectionOptions& o : {ConnectionOptions{"u", std::string(256, 'p')}, ConnectionOptions{std::string(256, 'u'), "p"}}) {
    const std::string name = o.user.size() > 255 ? "user_name" : "password";
    try {
      BuildDatabaseParamBlock(o);
      // ADD_FAILURE lets the loop go on to the second pair, where FAIL would leave the test.
      ADD_FAILURE() << name << " of 256 bytes was taken";
    } catch (const EIBClientError& e) {
      EXPECT_EQ(std::string(e.what()), "Value of " + name + " is longer than 255 bytes");
    }
  }
  // A section's Timeout bounds the connect: seconds in four little-endian bytes.
  EXPECT_EQ(BuildDatabaseParamBlock({"u", "p", 300}),
            std::string("\x01\x1c\x01u\x1d\x01p\x39\x04\x2c\x01\x00\x00", 13));
}

// Three options are on by default and read_only is off. Turning rec_version off removes the byte
// 11 and leaves its neighbours in place; read_only appends 08 at the end. With all four off only
// the byte that opens the block remains.
TEST(ParamBlocks, TransactionBlockMapsTheOptions) {
  EXPECT_EQ(BuildTransactionParamBlock({}), std::string("\x03\x0f\x11\x07", 4));
  EXPECT_EQ(BuildTransactionParamBlock({.rec_version = false}), std::string("\x03\x0f\x07", 3));
  EXPECT_EQ(BuildTransactionParamBlock({.read_only = true}), std::string("\x03\x0f\x11\x07\x08", 5));
  EXPECT_EQ(BuildTransactionParamBlock({false, false, false, false}), std::string("\x03", 1));
}

// Status vectors whose messages are the given texts (isc_random is "@1").
class FailureText : public ::testing::Test {
 protected:
  // Each message takes four entries, the code and its one string argument, so n messages give 4n
  // entries and the end mark. The vector stores the pointers and not the characters, so the texts
  // must outlive it; the tests pass string literals, which do.
  std::vector<ISC_STATUS> Vector(const std::vector<const char*>& messages) {
    std::vector<ISC_STATUS> v;
    for (const char* m : messages) {
      v.insert(v.end(), {isc_arg_gds, isc_random, isc_arg_string, reinterpret_cast<ISC_STATUS>(m)});
    }
    // A reader of a status vector has no length to go by and stops at this mark.
    v.push_back(isc_arg_end);
    return v;
  }
  const FbClientApi& api_ = BindClientLibrary();
};

// CR LF goes between messages only where the earlier one does not already end its line: "first\n"
// is followed directly by "second". Dots inside the text stay, so "one." and "two." keep theirs,
// and "three.." loses just one.
TEST_F(FailureText, JoinsMessagesWithCrLfAndDropsOneFinalDot) {
  EXPECT_EQ(StatusVectorText(api_, Vector({"first", "second."}).data()), "first\r\nsecond");
  EXPECT_EQ(StatusVectorText(api_, Vector({"first\n", "second."}).data()), "first\nsecond");
  EXPECT_EQ(StatusVectorText(api_, Vector({"one.", "two.", "three.."}).data()), "one.\r\ntwo.\r\nthree.");
}

// A last message that is only "." is a token and stays; a sentence's final dot goes.
TEST_F(FailureText, ALastMessageThatIsOnlyADotStays) {
  EXPECT_EQ(StatusVectorText(api_, Vector({"Token unknown - line 1, column 18", "."}).data()),
            "Token unknown - line 1, column 18\r\n.");
  EXPECT_EQ(StatusVectorText(api_, Vector({"."}).data()), ".");
  EXPECT_EQ(StatusVectorText(api_, Vector({"first", "a."}).data()), "first\r\na");
  // The exception is for a message that is exactly one dot. Two dots are treated like any other
  // text and lose the last one.
  EXPECT_EQ(StatusVectorText(api_, Vector({"first", ".."}).data()), "first\r\n.");
}

// The classic calls write at most 19 entries and the end, cutting a longer
// status between two entries. Only a vector of that length whose last message
// lacks the argument the cut took is known to be cut, and says so on a line of
// its own: at that length with its messages whole it may be whole; a short one
// lacking an argument was not cut by the library; a whole status from the
// object interface is never cut, at any length.
TEST_F(FailureText, OnlyAVectorKnownToBeCutSaysSo) {
  // "four." keeps its dot because every vector built on it has a further message behind it.
  const std::string head = "one\r\ntwo\r\nthree\r\nfour.\r\n";
  // Four messages of four entries make 16. Adding a code of two entries gives 18, which already
  // counts as full length: one more argument of two entries and the end mark would make 21, past
  // the 20 the classic calls provide.
  const std::vector<ISC_STATUS> sixteen = Vector({"one", "two", "three", "four."});  // and the end
  // The message takes two arguments and the vectors supply none, so the text shows a placeholder
  // for each. These placeholders are the sign of a cut that the cases below depend on.
  const std::string missing = "COLLATION <Missing arg #1 - possibly status vector overflow> for CHARACTER SET "
                              "<Missing arg #2 - possibly status vector overflow> is not defined";
  struct Case {
    const char* what;
    std::vector<ISC_STATUS> vector;
    bool whole;
    std::string text;
  };
  // The new entries go before the end mark; behind it they would never be read. The vector is
  // taken by value, so the shared one stays as it is for the next case.
  const auto with = [](std::vector<ISC_STATUS> v, std::initializer_list<ISC_STATUS> last) {
    v.insert(v.end() - 1, last);
    return v;
  };
  // The cut line needs three things at once: full length, a missing argument in the last message
  // and a status not marked as whole. The second case has all three, and each of the others lacks
  // at least one. The seven messages of the last case take 28 entries, which only the object
  // interface can deliver.
  const Case cases[] = {
      {"full length, every message whole", with(sixteen, {isc_arg_gds, isc_lock_conflict}), false,
       head + "lock conflict on no wait transaction"},
      {"full length, the last message's arguments cut", with(sixteen, {isc_arg_gds, isc_collation_not_found}), false,
       head + missing + "\r\n" + kStatusCutLine},
      {"the same, whole from the object interface", with(sixteen, {isc_arg_gds, isc_collation_not_found}), true,
       head + missing},
      {"short, an argument missing", with(Vector({"one."}), {isc_arg_gds, isc_collation_not_found}), false,
       "one.\r\n" + missing},
      {"whole and longer than 20 entries", Vector({"one", "two", "three", "four", "five", "six", "seven."}), true,
       "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StatusVectorText(api_, c.vector.data(), c.whole), c.text);
    try {
      // The exception raised from the same vector must carry the same text, cut line included, so
      // that both ways of reporting a failure agree.
      IBDataBaseError(api_, c.vector.data(), c.whole);
    } catch (const EIBInterBaseError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // A syntax error's position ends a whole status: "Column unknown" at full length.
  const std::vector<ISC_STATUS> column = {
      isc_arg_gds, isc_dsql_error, isc_arg_gds, isc_sqlerr, isc_arg_number, -206, isc_arg_gds, isc_dsql_field_err,
      isc_arg_gds, isc_random, isc_arg_string, reinterpret_cast<ISC_STATUS>("NOPE"), isc_arg_gds,
      isc_dsql_line_col_error, isc_arg_number, 1, isc_arg_number, 8, isc_arg_end};
  // The vector has 18 entries before its end mark, the same full length as the cut case above.
  // Both numbers of the position are present, so nothing is missing and no cut line follows. The
  // -206 is shown as part of a message.
  EXPECT_EQ(StatusVectorText(api_, column.data()),
            "Dynamic SQL Error\r\nSQL error code = -206\r\nColumn unknown\r\nNOPE\r\nAt line 1, column 8");
  // The cases above compare with the constant itself and would follow any change to it. This check
  // alone fixes its wording.
  EXPECT_EQ(kStatusCutLine,
            std::string("(cut: the client library gives no more than 20 status entries of the server's message)"));
}

// Neither vector contains an SQL code, so -901 and -551 have to be derived from the status code.
// The code reported is the first one on the vector.
TEST_F(FailureText, CarriesSqlCodeFirstCodeAndKind) {
  const std::vector<ISC_STATUS> lock = {isc_arg_gds, isc_lock_conflict, isc_arg_end};
  try {
    IBDataBaseError(api_, lock.data());
  } catch (const EIBInterBaseRoleError&) {
    ADD_FAILURE() << "a lock conflict is no role failure";
  } catch (const EIBInterBaseError& e) {
    EXPECT_EQ(e.SQLCode(), -901);
    EXPECT_EQ(e.IBErrorCode(), isc_lock_conflict);
    EXPECT_EQ(std::string(e.what()), "lock conflict on no wait transaction");
  }
  // A missing privilege is the case that must arrive as the role kind. Its two strings are the
  // arguments of the message, the privilege and the object.
  const std::vector<ISC_STATUS> no_priv = {isc_arg_gds, isc_no_priv, isc_arg_string,
                                           reinterpret_cast<ISC_STATUS>("SELECT"), isc_arg_string,
                                           reinterpret_cast<ISC_STATUS>("T"), isc_arg_end};
  try {
    IBDataBaseError(api_, no_priv.data());
  } catch (const EIBInterBaseRoleError& e) {
    EXPECT_EQ(e.SQLCode(), -551);
    EXPECT_EQ(e.IBErrorCode(), isc_no_priv);
  }
}

// The first name cannot be loaded at all. The second is a real library that loads but has none of
// the client's entry points. Callers get the same code and text for both, so they need not tell
// the two apart.
TEST(ClientLibrary, MissingLibraryOrEntryPointGivesFailureOne) {
  for (const char* soname : {"libkoravel-no-such-library.so", "libc.so.6"}) {
    try {
      LoadClientLibrary(soname);
      ADD_FAILURE() << soname << " was accepted";
    } catch (const EIBClientError& e) {
      EXPECT_EQ(e.SQLCode(), 1);
      EXPECT_EQ(std::string(e.what()),
                "InterBase library gds32.dll not found in the path. Please install InterBase to use "
                "this functionality");
    }
  }
  // The library that does exist yields a table whose entry points are filled in.
  EXPECT_NE(LoadClientLibrary("libfbclient.so.2").isc_attach_database, nullptr);
}

}  // namespace
}  // namespace koravel
