/*
 * Creates, fills and queries throwaway Firebird databases by direct calls to the client library. A
 * test database keeps at most one attachment: Exec and Query open it when db_ is 0, so Detach may
 * come between any two of them. Each statement gets its own transaction, and library errors become
 * std::runtime_error with the server's text. Around this sit helpers for the environment, the
 * clock file that shifts one server's time, and folders whose names are unique per process and
 * call.
 */
#include "support/fbtest.h"

#include <ibase.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace koravel::test {
namespace {

// fb_interpret writes one message per call and moves p along the vector, returning 0 when nothing
// is left. A chain of errors thus becomes several lines of text.
std::string StatusText(const ISC_STATUS* status) {
  std::string text;
  char buf[1024];
  const ISC_STATUS* p = status;
  while (fb_interpret(buf, sizeof buf, &p) > 0) {
    if (!text.empty()) text += "\n";
    text += buf;
  }
  return text;
}

void Check(const ISC_STATUS* status, const std::string& what) {
  // An error vector starts with 1 followed by a nonzero code; 1 followed by 0 is success, possibly
  // with warnings, which are ignored here.
  if (status[0] == 1 && status[1] != 0)
    throw std::runtime_error(what + ": " + StatusText(status));
}

// Owns a descriptor area for n columns. XSQLDA ends in an array declared with one element, so the
// bytes for n of them are allocated by hand, and zeroed. At least one slot exists even for n = 0.
struct Sqlda {
  explicit Sqlda(int n) : mem(new char[XSQLDA_LENGTH(n < 1 ? 1 : n)]()) {
    get()->version = SQLDA_VERSION1;
    get()->sqln = static_cast<ISC_SHORT>(n < 1 ? 1 : n);
  }
  XSQLDA* get() { return reinterpret_cast<XSQLDA*>(mem.get()); }
  std::unique_ptr<char[]> mem;
};

std::string ReadBlob(isc_db_handle* db, isc_tr_handle* tr, ISC_QUAD* id) {
  ISC_STATUS_ARRAY st;
  isc_blob_handle blob = 0;
  isc_open_blob2(st, db, tr, &blob, id, 0, nullptr);
  Check(st, "open blob");
  std::string out;
  char buf[8192];
  for (;;) {
    unsigned short len = 0;
    ISC_STATUS rc = isc_get_segment(st, &blob, &len, sizeof buf, buf);
    // isc_segment means the buffer held only part of the segment and the next call goes on with
    // it. A segment of 20000 bytes arrives as 8192, 8192 and 3616; all pieces are appended alike.
    if (rc == 0 || st[1] == isc_segment) {
      out.append(buf, len);
      continue;
    }
    if (st[1] == isc_segstr_eof) break;
    Check(st, "read blob");
  }
  isc_close_blob(st, &blob);
  return out;
}

std::atomic<int> g_counter{0};

}  // namespace

std::string RequiredEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as not set.
  if (v == nullptr || *v == '\0')
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests through scripts/test.sh");
  return v;
}

std::string SqlLiteral(const std::string& text) {
  // For example, o'clock becomes 'o''clock'.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

FbServer FbServer::Main() {
  return {RequiredEnv("KORAVEL_TEST_FB_HOST"), RequiredEnv("KORAVEL_TEST_FB_DATA"),
          RequiredEnv("KORAVEL_TEST_FB_PASSWORD")};
}

// Has its own host and data folder but shares the password variable with Main.
FbServer FbServer::Clock() {
  return {RequiredEnv("KORAVEL_TEST_FBCLOCK_HOST"), RequiredEnv("KORAVEL_TEST_FBCLOCK_DATA"),
          RequiredEnv("KORAVEL_TEST_FB_PASSWORD")};
}

void SetClockOffset(long seconds) {
  const std::string file = RequiredEnv("KORAVEL_TEST_FBCLOCK_FILE");
  const std::string tmp = file + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename below.
    std::ofstream out(tmp, std::ios::trunc);
    // A negative number brings its own sign: 90 gives "+90s", -90 gives "-90s" and 0 gives "+0s".
    out << (seconds < 0 ? "" : "+") << seconds << "s\n";
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  // The rename swaps the file in one step, so a reader finds either the old offset or the new one,
  // never a half-written line.
  std::filesystem::rename(tmp, file);
}

void SetClockTo(int hour, int minute, int second, int days_ahead) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // May run past the end of the month; mktime turns 32 January into 1 February.
  tm.tm_mday += days_ahead;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving applies on the target day, which can differ from
  // today.
  tm.tm_isdst = -1;
  // At 10:00:00, a call for 11:59:00 today gives an offset of 7140 seconds; a time already past
  // gives a negative one.
  SetClockOffset(static_cast<long>(std::mktime(&tm) - now));
}

std::string LocalDate(int days_ahead) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += days_ahead;
  // At noon a daylight saving shift of an hour cannot push the result into a neighbouring day.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string UniqueName(const std::string& tag) {
  std::string clean;
  // Leaves only letters, digits and underscores, so the name fits in a path: "time zone" in
  // process 4711 gives "time_zone_4711_0" at the first call. The cast is needed because isalnum is
  // undefined for negative char values.
  for (char c : tag) clean += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return clean + "_" + std::to_string(getpid()) + "_" + std::to_string(g_counter++);
}

TestDb::TestDb(const FbServer& server, const std::string& tag, int dialect, const std::string& charset)
    : server_(server) {
  path_ = server.data_dir + "/" + UniqueName(tag) + ".fdb";
  connection_string_ = server.ConnectionString(path_);
  std::string sql = "CREATE DATABASE " + SqlLiteral(connection_string_) + " USER 'SYSDBA' PASSWORD " +
                    SqlLiteral(server.password);
  // Goes into the statement unquoted, so it must be a plain character set name.
  if (!charset.empty()) sql += " DEFAULT CHARACTER SET " + charset;
  ISC_STATUS_ARRAY st;
  isc_tr_handle tr = 0;
  // Both handles start at 0: CREATE DATABASE needs no attachment and leaves its own in db_.
  isc_dsql_execute_immediate(st, &db_, &tr, 0, sql.c_str(), static_cast<unsigned short>(dialect),
                             nullptr);
  Check(st, "create database " + path_);
  if (dialect != 3) {
    // A database created in dialect 1 reports dialect 1 only after the setting is stored.
    Detach();
  }
}

TestDb::~TestDb() {
  // Only the attachment ends here; the database file stays in the server's folder.
  Detach();
}

void TestDb::Attach() {
  if (db_ != 0) return;
  // The block is a version byte followed by items of tag, length byte and data; 6 is the length of
  // "SYSDBA". With a single length byte, the password can have at most 255 characters.
  std::string dpb;
  dpb += char(isc_dpb_version1);
  dpb += char(isc_dpb_user_name);
  dpb += char(6);
  dpb += "SYSDBA";
  dpb += char(isc_dpb_password);
  dpb += char(server_.password.size());
  dpb += server_.password;
  ISC_STATUS_ARRAY st;
  isc_attach_database(st, 0, connection_string_.c_str(), &db_, static_cast<short>(dpb.size()),
                      dpb.data());
  Check(st, "attach " + connection_string_);
}

void TestDb::Detach() {
  if (db_ == 0) return;
  ISC_STATUS_ARRAY st;
  isc_detach_database(st, &db_);
  // Cleared whatever the call returned, so that after a lost connection the next Attach opens a
  // new one instead of keeping a dead handle.
  db_ = 0;
}

void TestDb::CreateTasksTable(const TasksTableColumns& columns) {
  // The types are pasted in as SQL text, so a value may carry a length or a whole clause such as
  // BLOB SUB_TYPE TEXT.
  Exec("CREATE TABLE " + columns.table + " (ID_TASKS " + columns.id_type + (columns.id_not_null ? " NOT NULL" : "") +
       ", TSK_STRING " + columns.string_type + (columns.string_not_null ? " NOT NULL" : "") +
       ", TSK_TIME " + columns.time_type + ", TSK_LASTTIME " + columns.last_time_type + ", TSK_LASTRESULT " +
       columns.result_type +
       ", TSK_ENABLED INTEGER)");
}

void TestDb::AddTask(const TaskRow& row) {
  // Values are pasted in as SQL expressions, so literal text must arrive quoted, for instance
  // through SqlLiteral. TSK_LASTRESULT is not listed and starts as NULL.
  Exec("INSERT INTO " + row.table + " (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED, TSK_LASTTIME) VALUES (" + row.id +
       ", " + row.statement + ", " + row.time + ", " + row.enabled + ", " + row.last + ")");
}

void TestDb::CreateHistoryTable(const std::string& name, const std::string& stamp_type) {
  Exec("CREATE TABLE " + name + " (ID_TASKS INTEGER NOT NULL, HST_START " + stamp_type + " NOT NULL, HST_END " +
       stamp_type + " NOT NULL, HST_OUTCOME VARCHAR(6) NOT NULL, HST_RESULT VARCHAR(1000), HST_HOST VARCHAR(255), "
       "HST_PID BIGINT)");
}

void TestDb::Exec(const std::string& sql) {
  Attach();
  ISC_STATUS_ARRAY st;
  isc_tr_handle tr = 0;
  isc_start_transaction(st, &tr, 1, &db_, 0, nullptr);
  Check(st, "start");
  isc_dsql_execute_immediate(st, &db_, &tr, 0, sql.c_str(), 3, nullptr);
  // The same test as in Check, written out because the transaction must be rolled back before the
  // throw. The text is taken first, and the rollback writes to a vector of its own.
  if (st[0] == 1 && st[1] != 0) {
    std::string text = StatusText(st);
    ISC_STATUS_ARRAY st2;
    isc_rollback_transaction(st2, &tr);
    throw std::runtime_error("exec '" + sql + "': " + text);
  }
  isc_commit_transaction(st, &tr);
  Check(st, "commit '" + sql + "'");
}

// Prepares with a one-slot descriptor to learn the column count, describes into one of the right
// size, then binds buffers and fetches. A failure on the way is kept as text so that the statement
// and transaction are released before it is thrown.
std::vector<Row> TestDb::Query(const std::string& sql) {
  Attach();
  ISC_STATUS_ARRAY st;
  isc_tr_handle tr = 0;
  isc_start_transaction(st, &tr, 1, &db_, 0, nullptr);
  Check(st, "start");
  isc_stmt_handle stmt = 0;
  std::vector<Row> rows;
  std::string failure;
  try {
    isc_dsql_allocate_statement(st, &db_, &stmt);
    Check(st, "allocate");
    Sqlda out(1);
    isc_dsql_prepare(st, &tr, &stmt, 0, sql.c_str(), 3, out.get());
    Check(st, "prepare '" + sql + "'");
    // sqld holds the real number of columns even when the descriptor had room for only one.
    int n = out.get()->sqld;
    Sqlda outn(n);
    isc_dsql_describe(st, &stmt, 1, outn.get());
    Check(st, "describe");
    std::vector<std::unique_ptr<char[]>> bufs;
    std::vector<short> inds(n);
    for (int i = 0; i < n; ++i) {
      XSQLVAR& v = outn.get()->sqlvar[i];
      // The lowest bit of sqltype only marks a column as nullable, so it is masked out before
      // comparing types.
      if ((v.sqltype & ~1) != SQL_BLOB) {
        // Asking for VARCHAR makes the library convert numbers, dates and times to text; the added
        // 1 keeps the column nullable, so NULL is reported through the indicator.
        v.sqltype = SQL_VARYING | 1;
        v.sqllen = 32000;
      }
      // The 2 extra bytes hold the length that precedes VARCHAR data.
      bufs.emplace_back(new char[v.sqllen + 2]());
      v.sqldata = bufs.back().get();
      v.sqlind = &inds[i];
    }
    isc_dsql_execute(st, &tr, &stmt, 1, nullptr);
    Check(st, "execute '" + sql + "'");
    for (;;) {
      ISC_STATUS rc = isc_dsql_fetch(st, &stmt, 1, outn.get());
      // 100 is the end of the rows, not an error, so it is tested before Check.
      if (rc == 100) break;
      Check(st, "fetch");
      Row row;
      for (int i = 0; i < n; ++i) {
        XSQLVAR& v = outn.get()->sqlvar[i];
        if (inds[i] < 0) {
          row.emplace_back(std::nullopt);
        } else if ((v.sqltype & ~1) == SQL_BLOB) {
          // The buffer holds only the blob's id, so the content is read now, while the transaction
          // that fetched it is open.
          row.emplace_back(ReadBlob(&db_, &tr, reinterpret_cast<ISC_QUAD*>(v.sqldata)));
        } else {
          unsigned short len;
          std::memcpy(&len, v.sqldata, 2);
          // Copied out because the next fetch reuses the same buffers.
          row.emplace_back(std::string(v.sqldata + 2, len));
        }
      }
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (stmt != 0) isc_dsql_free_statement(st, &stmt, DSQL_drop);
  ISC_STATUS_ARRAY st2;
  // Ends the transaction after a failure as well; its own result is not checked, so the first
  // failure is the one reported.
  isc_commit_transaction(st2, &tr);
  if (!failure.empty()) throw std::runtime_error(failure);
  return rows;
}

std::optional<std::string> TestDb::Scalar(const std::string& sql) {
  auto rows = Query(sql);
  if (rows.empty() || rows[0].empty()) throw std::runtime_error("no row from '" + sql + "'");
  return rows[0][0];
}

int TestDb::ServerMajorVersion() {
  const std::string version =
      Scalar("SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE").value_or("0");
  // stoi stops at the first dot, so 4.0.N gives 4; a NULL version gives 0.
  return std::stoi(version);
}

int ClientMajorVersion() {
  // isc_get_client_major_version answers 6 (the InterBase numbering) for every
  // version; the text ends in "Firebird N.M".
  char version[256] = {};
  isc_get_client_version(version);
  const char* at = std::strstr(version, "Firebird ");
  // The number starts 9 characters on, after "Firebird " with its space; atoi stops at the dot.
  // Without that word the answer is 0.
  return at ? std::atoi(at + 9) : 0;
}

TempDir::TempDir(const std::string& tag) {
  const char* work = std::getenv("KORAVEL_TEST_WORK");
  // Unlike RequiredEnv, a missing or empty variable is no error here: the system's temporary
  // folder takes its place.
  std::string base = work && *work ? work : std::filesystem::temp_directory_path().string();
  path_ = base + "/" + UniqueName(tag);
  // Process ids come round again, so an earlier run may have left a folder of this name.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken write rights away; give them back so the folder can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator yields a folder before it steps into it, so the rights added here come in time
    // to read its content.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Errors go into ec throughout, because a destructor must not throw; what cannot be removed
  // stays behind.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are, line ends included.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace koravel::test
