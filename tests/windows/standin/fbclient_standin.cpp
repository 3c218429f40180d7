// A stand-in for the Firebird client library on Windows, loaded by the program
// under test as gds32.dll or fbclient.dll. It exports every entry point the
// access layer binds and answers the calls of one tick from a script: one
// database of dialect 3 whose due-task select yields at most one row, whose
// claim select finds that row still due when given its id, and whose other
// statements succeed, unless the script makes them fail or wait. Every call
// that sends something is appended to standin-calls.txt beside the DLL
// (isc_dsql_sql_info, isc_interprete, isc_sqlcode and isc_vax_integer only
// read); the script is standin.txt beside it, read at each attach:
//   user=NAME        the user name the attach must send
//   password=TEXT    the password the attach must send (never written anywhere)
//   task_id=N        the due row's ID_TASKS; no task_sql: no due row
//   task_sql=TEXT    the due row's TSK_STRING
//   fail=TEXT        a prepare whose text holds TEXT fails: "Table unknown"
//   hang=TEXT        an execute whose text holds TEXT waits for
//                    fb_cancel_operation (at most 30 s), then fails "cancelled"
// Calls may come from any thread (the cancel comes from the watchdog's).
#include <windows.h>

#include <ibase.h>

// GCC 12 warns falsely about "literal" + std::string temporaries (its bug 105651).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Guards the script, the statement map, the cancel flag and the call file. Record, Find and
// ReadScript take no lock themselves, so an exported function must hold this one before it calls
// them; locking again inside them would deadlock, as std::mutex is not recursive.
std::mutex g_mutex;
std::condition_variable g_cancelled_cv;
// Shared by all attachments and statements: one cancel ends whatever wait is in progress,
// whichever database handle it names. Read and written only under g_mutex.
bool g_cancelled = false;

struct Script {
  std::string user;
  std::string password;
  std::string task_id = "0";
  std::string task_sql;
  bool has_task = false;
  std::string fail;
  std::string hang;
};
Script g_script;

// What one statement handle stands for. Prepare replaces the whole value, execute opens it and
// rewinds next_row, fetch moves next_row on, and a close only clears open, so the text and type
// stay for the next execute.
struct Statement {
  std::string sql;
  int type = 0;
  // The select's rows: one value per output column, as text.
  std::vector<std::vector<std::string>> rows;
  // One name per output column, in the order of the values in a row. It stays empty for a
  // statement that is not a select, which describe then reports as 0 columns.
  std::vector<std::string> columns;
  size_t next_row = 0;
  bool open = false;
};
// A std::map keeps its elements in place when others are added, so the Statement pointer from Find
// stays good until that handle itself is erased.
std::map<unsigned, Statement> g_statements;
// Raised before use, so the first handle is 101. Zero is thus not handed out at the start and can
// mean "no statement", the value a drop writes back.
unsigned g_next_handle = 100;

// Strings a failing status vector points to; they live as long as the library.
const char* const kUnknownTable = "NO_SUCH_TABLE";

// Finds the module through the address of this very function, so the result is the DLL's folder
// and not the program's, under whatever name it was loaded. The backslash stays on:
// C:\app\gds32.dll gives C:\app\, and a file name can be appended directly.
std::string Folder() {
  HMODULE self = nullptr;
  // UNCHANGED_REFCOUNT takes no reference on the library, so there is nothing to release
  // afterwards and the program can still unload it.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&Folder), &self);
  char path[MAX_PATH] = {};
  GetModuleFileNameA(self, path, MAX_PATH);
  std::string text(path);
  return text.substr(0, text.find_last_of('\\') + 1);
}

std::string LoadedAs() {
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&LoadedAs), &self);
  char path[MAX_PATH] = {};
  GetModuleFileNameA(self, path, MAX_PATH);
  std::string text(path);
  // Gives the file name alone, gds32.dll for C:\app\gds32.dll. Without a backslash, npos + 1 wraps
  // to 0 and the whole text is returned.
  return text.substr(text.find_last_of('\\') + 1);
}

// One line per call: CR and LF inside a value are written as \r and \n.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The statement text as the layer sent it, without the line break it ends with.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Opens, appends and closes for every line, so a line is out of this library's buffers when the
// call returns, and a test can read it while the program still runs or after it was killed. The
// caller must hold g_mutex, or lines from two threads could mix. A file that cannot be opened
// loses the line silently.
void Record(const std::string& line) {
  std::ofstream out(Folder() + "standin-calls.txt", std::ios::app | std::ios::binary);
  out << Escaped(line) << "\n";
}

void ReadScript() {
  // Starts from the defaults, so a key that was removed from the file since the last attach does
  // not keep its old value. A missing file leaves just these defaults.
  g_script = Script{};
  std::ifstream in(Folder() + "standin.txt", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened as binary, so a CRLF line still ends in CR here; left in place it would
    // become part of the value and spoil every comparison with it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splits at the first equals sign only, because SQL holds more of them: task_sql=UPDATE T SET
    // A=1 gives the value UPDATE T SET A=1. Lines without one are skipped, spaces are kept, and
    // the last line of a repeated key wins.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "user") g_script.user = value;
    if (key == "password") g_script.password = value;
    if (key == "task_id") g_script.task_id = value;
    if (key == "task_sql") {
      g_script.task_sql = value;
      // A flag of its own, so that a due row with an empty statement text differs from no due row
      // at all.
      g_script.has_task = true;
    }
    if (key == "fail") g_script.fail = value;
    if (key == "hang") g_script.hang = value;
  }
}

// Writes a success vector: the leading isc_arg_gds with code 0, then the end. isc_interprete takes
// the 0 as "no message".
ISC_STATUS Ok(ISC_STATUS* status) {
  status[0] = isc_arg_gds;
  status[1] = 0;
  status[2] = isc_arg_end;
  return 0;
}

// Fills `status` with `codes` (after the leading isc_arg_gds) and returns the first code.
ISC_STATUS Fail(ISC_STATUS* status, std::initializer_list<ISC_STATUS> codes) {
  size_t i = 0;
  // The list must begin with isc_arg_gds and a code, since status[1] is what the caller gets back.
  // The longest list used here, the failed prepare, has 12 entries and takes 13 with the end mark,
  // within the 20 of a Firebird status vector.
  for (ISC_STATUS c : codes) status[i++] = c;
  status[i] = isc_arg_end;
  return status[1];
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 would give.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool Contains(const std::string& text, const std::string& part) {
  // An empty part counts as not found, although std::string::find would match it at 0. Without
  // this test a script with no fail or hang line would make every prepare fail and every execute
  // wait.
  return !part.empty() && text.find(part) != std::string::npos;
}

// Goes by the first word, in any case; only a select is looked at further, as a locking one is the
// claim and a plain one the search for due rows. A text that begins with any other word counts as
// DDL.
int StatementType(const std::string& sql) {
  std::istringstream words(Lower(sql));
  std::string first;
  words >> first;
  if (first == "select") {
    return Contains(Lower(sql), " with lock") || Contains(Lower(sql), " for update")
               ? isc_info_sql_stmt_select_for_upd
               : isc_info_sql_stmt_select;
  }
  if (first == "insert") return isc_info_sql_stmt_insert;
  if (first == "update") return isc_info_sql_stmt_update;
  if (first == "delete") return isc_info_sql_stmt_delete;
  if (first == "execute") return isc_info_sql_stmt_exec_procedure;
  if (first == "commit") return isc_info_sql_stmt_commit;
  if (first == "rollback") return isc_info_sql_stmt_rollback;
  return isc_info_sql_stmt_ddl;
}

// The markers ("?") of a text; quoted runs are not looked into.
int MarkerCount(const std::string& sql) {
  int count = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      // Only the same kind of quote closes a run. A doubled quote closes and reopens it at once,
      // so 'it''s ?' holds no marker, while A = ? AND B = '?' holds one.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      ++count;
    }
  }
  return count;
}

// The field is one of the 32-byte name arrays of XSQLVAR, so the name must be no longer than that.
// The length goes into its own field; the name need not end in a zero byte.
void SetName(char* field, ISC_SHORT& length, const std::string& name) {
  std::memset(field, 0, 32);
  std::memcpy(field, name.data(), name.size());
  length = static_cast<ISC_SHORT>(name.size());
}

// Describes column `name` into `v`: ID_TASKS an INTEGER, anything else a VARCHAR(1000).
void DescribeColumn(XSQLVAR& v, const std::string& name) {
  std::memset(&v, 0, sizeof v);
  if (name == "ID_TASKS") {
    v.sqltype = SQL_LONG;
    v.sqllen = 4;
  } else {
    // The low bit of sqltype marks the column as nullable; the type itself is in the other bits,
    // which is why readers mask with ~1.
    v.sqltype = SQL_VARYING | 1;
    v.sqllen = 1000;
  }
  SetName(v.sqlname, v.sqlname_length, name);
  SetName(v.aliasname, v.aliasname_length, name);
  SetName(v.relname, v.relname_length, "TASKS");
}

std::string ParamText(const XSQLVAR& v) {
  // A value is null only if the type allows it and the indicator says -1. This comes first because
  // the data of a null parameter need not be set.
  if ((v.sqltype & 1) && v.sqlind != nullptr && *v.sqlind == -1) return "NULL";
  switch (v.sqltype & ~1) {
    case SQL_TEXT:
      return std::string(v.sqldata, static_cast<size_t>(v.sqllen));
    case SQL_VARYING: {
      // A VARYING value is a two-byte length followed by that many bytes, so its real length comes
      // from the data and not from sqllen. The memcpy avoids relying on the alignment of sqldata.
      unsigned short length = 0;
      std::memcpy(&length, v.sqldata, 2);
      return std::string(v.sqldata + 2, length);
    }
    default:
      return "<type " + std::to_string(v.sqltype & ~1) + ">";
  }
}

Statement* Find(isc_stmt_handle* handle) {
  auto it = g_statements.find(*handle);
  return it == g_statements.end() ? nullptr : &it->second;
}

ISC_STATUS BadStatement(ISC_STATUS* status) { return Fail(status, {isc_arg_gds, isc_bad_stmt_handle}); }

// Runs a statement: a hanging one waits for a cancel; the lock is released meanwhile.
ISC_STATUS Run(std::unique_lock<std::mutex>& lock, ISC_STATUS* status, const Statement& s) {
  if (!Contains(s.sql, g_script.hang)) return Ok(status);
  // Clears a cancel left from before this wait, which would otherwise end the wait at once.
  g_cancelled = false;
  // The wait gives up g_mutex; fb_cancel_operation needs it to set the flag. The predicate keeps a
  // spurious wake from passing for a cancel. After 30 seconds the statement fails with the same
  // code, so only the recorded line tells the two endings apart.
  g_cancelled_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_cancelled; });
  Record(std::string("cancelled-wait ") + (g_cancelled ? "ended by cancel" : "timed out"));
  return Fail(status, {isc_arg_gds, isc_cancelled});
}

// Both execute entry points end here and differ only in the recorded name. It uses a unique_lock,
// as Run has to release the lock while it waits.
ISC_STATUS Execute(ISC_STATUS* status, isc_stmt_handle* stmt, const XSQLDA* in, const char* name) {
  std::unique_lock<std::mutex> lock(g_mutex);
  Statement* s = Find(stmt);
  if (s == nullptr) return BadStatement(status);
  std::string params;
  // A null descriptor means no parameters. Each value gets its own brackets, so two parameters 12
  // and 3 read [12][3] and cannot be taken for one value 123.
  for (int i = 0; in != nullptr && i < in->sqld; ++i) params += "[" + ParamText(in->sqlvar[i]) + "]";
  Record(std::string(name) + " " + s->sql + (params.empty() ? "" : " params=" + params));
  if (s->type == isc_info_sql_stmt_select || s->type == isc_info_sql_stmt_select_for_upd) {
    s->open = true;
    s->next_row = 0;
  }
  // The claim finds the due row when it is given that row's id.
  if (s->type == isc_info_sql_stmt_select_for_upd) {
    // Rows of an earlier execute go first, so a claim repeated on the same prepared statement
    // yields one row and not two.
    s->rows.clear();
    // Compares the whole parameter text: with task_id=12 a single text parameter 12 gives [12] and
    // matches, while [NULL], [12][3] or an integer parameter, shown as its type number, finds no
    // row.
    if (params == "[" + g_script.task_id + "]") s->rows.push_back({g_script.task_id});
  }
  return Run(lock, status, *s);
}

// The message of one status code, "@n" standing for its n-th argument.
std::string MessageOf(ISC_STATUS code) {
  switch (code) {
    case isc_dsql_error: return "Dynamic SQL Error";
    case isc_sqlerr: return "SQL error code = @1";
    case isc_dsql_relation_err: return "Table unknown";
    case isc_random: return "@1";
    case isc_login:
      return "Your user name and password are not defined. Ask your database administrator to set up a "
             "Firebird login.";
    case isc_cancelled: return "operation was cancelled";
    case isc_bad_stmt_handle: return "invalid statement handle";
  }
  return "stand-in status code " + std::to_string(code);
}

}  // namespace

extern "C" {

ISC_STATUS ISC_EXPORT isc_attach_database(ISC_STATUS* status, short name_length, const ISC_SCHAR* name,
                                          isc_db_handle* db, short dpb_length, const ISC_SCHAR* dpb) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ReadScript();
  std::string user, password, timeout;
  bool has_password = false;
  const std::string block(dpb, static_cast<size_t>(dpb_length));
  std::string line = "isc_attach_database " + std::string(name, static_cast<size_t>(name_length)) +
                     " loaded-as=" + LoadedAs();
  if (block.empty() || block[0] != isc_dpb_version1) line += " bad-dpb-version";
  // Byte 0 is the version; after it come items of one code byte, one length byte and the value.
  // The condition makes sure the length byte exists. A user name of 6 bytes moves i on by 8.
  for (size_t i = 1; i + 1 < block.size();) {
    const char item = block[i];
    // Through unsigned char, as a length above 127 would turn negative in a signed char and then
    // huge as a size_t.
    const size_t length = static_cast<unsigned char>(block[i + 1]);
    const std::string value = block.substr(i + 2, length);
    if (item == isc_dpb_user_name) {
      user = value;
    } else if (item == isc_dpb_password) {
      password = value;
      has_password = true;
    } else if (item == isc_dpb_connect_timeout && length == 4) {
      int32_t seconds = 0;
      std::memcpy(&seconds, value.data(), 4);
      timeout = std::to_string(seconds);
    } else {
      // Only the item's number is recorded, not its value. A connect timeout whose length is not 4
      // ends up here too.
      line += " item" + std::to_string(static_cast<int>(item));
    }
    i += 2 + length;
  }
  line += " user=" + user;
  // Tells whether a password came and whether it is the expected one, without putting its text
  // into the call file.
  line += std::string(" password=") + (!has_password ? "none" : password == g_script.password ? "matches" : "differs");
  if (!timeout.empty()) line += " connect_timeout=" + timeout;
  Record(line);
  // Recorded before this test, so a refused attach can be seen in the call file too. On refusal
  // the caller's handle is left as it was.
  if (user != g_script.user || password != g_script.password) return Fail(status, {isc_arg_gds, isc_login});
  *db = 1;
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_detach_database(ISC_STATUS* status, isc_db_handle* db) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Record("isc_detach_database");
  *db = 0;
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_database_info(ISC_STATUS* status, isc_db_handle*, short item_length,
                                        const ISC_SCHAR* items, short buffer_length, ISC_SCHAR* buffer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Record("isc_database_info");
  std::memset(buffer, 0, static_cast<size_t>(buffer_length));
  // Dialect 3 and attachment id 7, in the order asked; other items are left out.
  std::string answer;
  // Each answer is the item code, a two-byte length with the low byte first, and the value: length
  // 1 and value 3 for the dialect, length 4 and bytes 7 0 0 0 for the attachment id.
  // isc_vax_integer reads both numbers.
  for (short i = 0; i < item_length; ++i) {
    if (items[i] == isc_info_db_sql_dialect) answer += std::string{static_cast<char>(isc_info_db_sql_dialect), 1, 0, 3};
    if (items[i] == isc_info_attachment_id)
      answer += std::string{static_cast<char>(isc_info_attachment_id), 4, 0, 7, 0, 0, 0};
  }
  answer += static_cast<char>(isc_info_end);
  // An answer that does not fit is not written in part; the buffer then stays all zeros.
  if (answer.size() <= static_cast<size_t>(buffer_length)) std::memcpy(buffer, answer.data(), answer.size());
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_start_multiple(ISC_STATUS* status, isc_tr_handle* tr, short count, void* vector) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Has to match, in order and types, the block the client API takes through its void pointer: the
  // database handle's address, the length of the parameter buffer, the buffer.
  struct Element {
    isc_db_handle* db;
    int tpb_length;
    const char* tpb;
  };
  const Element* e = static_cast<const Element*>(vector);
  std::string line = "isc_start_multiple count=" + std::to_string(count);
  // Only the first block is recorded, and it is read only if the count says there is one. The
  // parameter bytes appear as decimal numbers, each followed by a comma.
  if (count >= 1) {
    line += " db=" + std::to_string(*e->db) + " tpb=";
    for (int i = 0; i < e->tpb_length; ++i) line += std::to_string(static_cast<int>(e->tpb[i])) + ",";
  }
  Record(line);
  *tr = 2;
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_commit_transaction(ISC_STATUS* status, isc_tr_handle* tr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Record("isc_commit_transaction");
  *tr = 0;
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_commit_retaining(ISC_STATUS* status, isc_tr_handle*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Record("isc_commit_retaining");
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_rollback_transaction(ISC_STATUS* status, isc_tr_handle* tr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Record("isc_rollback_transaction");
  *tr = 0;
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_rollback_retaining(ISC_STATUS* status, isc_tr_handle*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Record("isc_rollback_retaining");
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_dsql_alloc_statement2(ISC_STATUS* status, isc_db_handle*, isc_stmt_handle* stmt) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *stmt = ++g_next_handle;
  g_statements[*stmt] = Statement{};
  Record("isc_dsql_alloc_statement2");
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_dsql_prepare(ISC_STATUS* status, isc_tr_handle*, isc_stmt_handle* stmt,
                                       unsigned short length, const ISC_SCHAR* text, unsigned short dialect,
                                       XSQLDA*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Statement* s = Find(stmt);
  if (s == nullptr) return BadStatement(status);
  // In this API a length of 0 means that the text ends with a zero byte.
  const std::string sql = Trimmed(length == 0 ? std::string(text) : std::string(text, length));
  Record("isc_dsql_prepare " + sql + " dialect=" + std::to_string(dialect));
  *s = Statement{};
  // Set before the scripted failure, so later calls on the handle still record the text that
  // failed.
  s->sql = sql;
  // The failing text is compared with case, unlike the recognition of the selects below. The
  // vector carries four messages: Dynamic SQL Error, SQL error code = -204, Table unknown and the
  // table's name.
  if (Contains(sql, g_script.fail)) {
    return Fail(status, {isc_arg_gds, isc_dsql_error, isc_arg_gds, isc_sqlerr, isc_arg_number, -204,
                         isc_arg_gds, isc_dsql_relation_err, isc_arg_gds, isc_random, isc_arg_string,
                         reinterpret_cast<ISC_STATUS>(kUnknownTable)});
  }
  s->type = StatementType(sql);
  const std::string lower = Lower(sql);
  // The due-task select is known by its column list, so a change to that list in the access layer
  // must be made here too. Any other plain select gets one column and no rows, and its first fetch
  // reports the end.
  if (s->type == isc_info_sql_stmt_select && Contains(lower, "t.id_tasks, t.tsk_string")) {
    s->columns = {"ID_TASKS", "TSK_STRING"};
    if (g_script.has_task) s->rows.push_back({g_script.task_id, g_script.task_sql});
  } else if (s->type == isc_info_sql_stmt_select_for_upd) {
    // No row yet: whether the claim finds one depends on the parameter, which is known only at
    // execute.
    s->columns = {"ID_TASKS"};
  } else if (s->type == isc_info_sql_stmt_select) {
    s->columns = {"VALUE"};
  }
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_dsql_sql_info(ISC_STATUS* status, isc_stmt_handle* stmt, short item_length,
                                        const ISC_SCHAR* items, short buffer_length, ISC_SCHAR* buffer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Statement* s = Find(stmt);
  if (s == nullptr) return BadStatement(status);
  std::memset(buffer, 0, static_cast<size_t>(buffer_length));
  if (item_length == 1 && items[0] == isc_info_sql_stmt_type && buffer_length >= 8) {
    // The type as an info item: code, length 4 as two bytes, the value in four bytes with the low
    // byte first, end mark. These are the 8 bytes the condition asks room for.
    const char answer[] = {isc_info_sql_stmt_type, 4, 0, static_cast<char>(s->type), 0, 0, 0, isc_info_end};
    std::memcpy(buffer, answer, sizeof answer);
  } else {
    buffer[0] = isc_info_end;
  }
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_dsql_describe_bind(ISC_STATUS* status, isc_stmt_handle* stmt, unsigned short,
                                             XSQLDA* in) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Statement* s = Find(stmt);
  if (s == nullptr) return BadStatement(status);
  Record("isc_dsql_describe_bind sqln=" + std::to_string(in->sqln));
  // sqld gets the full number even if the caller's array is smaller, so the caller can compare it
  // with sqln, enlarge the array and ask again. With 3 markers and sqln 1, sqld is 3 and one entry
  // is filled.
  in->sqld = static_cast<ISC_SHORT>(MarkerCount(s->sql));
  for (int i = 0; i < in->sqld && i < in->sqln; ++i) {
    XSQLVAR& v = in->sqlvar[i];
    std::memset(&v, 0, sizeof v);
    // Every parameter is described as text, whatever it is compared with. The claim relies on
    // this, since Execute matches the id by its text.
    v.sqltype = SQL_VARYING | 1;
    v.sqllen = 255;
  }
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_dsql_describe(ISC_STATUS* status, isc_stmt_handle* stmt, unsigned short,
                                        XSQLDA* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Statement* s = Find(stmt);
  if (s == nullptr) return BadStatement(status);
  Record("isc_dsql_describe sqln=" + std::to_string(out->sqln) + " version=" + std::to_string(out->version));
  out->sqld = static_cast<ISC_SHORT>(s->columns.size());
  // As with the parameters, sqld tells how many are needed and only the entries that exist are
  // filled.
  for (int i = 0; i < out->sqld && i < out->sqln; ++i) DescribeColumn(out->sqlvar[i], s->columns[i]);
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_dsql_execute(ISC_STATUS* status, isc_tr_handle*, isc_stmt_handle* stmt,
                                       unsigned short, const XSQLDA* in) {
  return Execute(status, stmt, in, "isc_dsql_execute");
}

ISC_STATUS ISC_EXPORT isc_dsql_execute2(ISC_STATUS* status, isc_tr_handle*, isc_stmt_handle* stmt,
                                        unsigned short, const XSQLDA* in, const XSQLDA*) {
  return Execute(status, stmt, in, "isc_dsql_execute2");
}

ISC_STATUS ISC_EXPORT isc_dsql_set_cursor_name(ISC_STATUS* status, isc_stmt_handle* stmt, const ISC_SCHAR* name,
                                               unsigned short) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Find(stmt) == nullptr) return BadStatement(status);
  Record(std::string("isc_dsql_set_cursor_name ") + name);
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_dsql_fetch(ISC_STATUS* status, isc_stmt_handle* stmt, unsigned short,
                                     const XSQLDA* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Statement* s = Find(stmt);
  if (s == nullptr) return BadStatement(status);
  // A cursor that is not open counts as finished. The end is return value 100 with a success
  // vector, so a caller has to test the returned value; the vector alone looks like a fetched row.
  if (!s->open || s->next_row >= s->rows.size()) {
    Record("isc_dsql_fetch " + s->sql + " -> end");
    Ok(status);
    return 100;
  }
  const std::vector<std::string>& row = s->rows[s->next_row++];
  std::string line = "isc_dsql_fetch " + s->sql + " -> row";
  for (int i = 0; i < out->sqld && static_cast<size_t>(i) < row.size(); ++i) {
    const XSQLVAR& v = out->sqlvar[i];
    if (v.sqlind != nullptr) *v.sqlind = 0;
    // Follows the type the caller left in the descriptor. An integer is converted from the
    // script's text, so task_id must be a number that fits 32 bits; anything else gets the VARYING
    // layout of length and bytes.
    if ((v.sqltype & ~1) == SQL_LONG) {
      const int32_t value = std::stoi(row[i]);
      std::memcpy(v.sqldata, &value, 4);
    } else {
      const unsigned short length = static_cast<unsigned short>(row[i].size());
      std::memcpy(v.sqldata, &length, 2);
      std::memcpy(v.sqldata + 2, row[i].data(), length);
    }
    line += " [" + row[i] + "]";
  }
  Record(line);
  return Ok(status);
}

ISC_STATUS ISC_EXPORT isc_dsql_free_statement(ISC_STATUS* status, isc_stmt_handle* stmt, unsigned short option) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Statement* s = Find(stmt);
  if (s == nullptr) return BadStatement(status);
  // Recorded before the erase below, which frees the statement that s points to.
  Record("isc_dsql_free_statement " + s->sql + (option == DSQL_drop ? " drop" : " close"));
  if (option == DSQL_drop) {
    g_statements.erase(*stmt);
    *stmt = 0;
  } else {
    // The text, type and rows stay, so the statement can be executed again without a new prepare.
    s->open = false;
  }
  return Ok(status);
}

// The tick binds no BLOB parameter and reads no BLOB column: refused if asked.
ISC_STATUS ISC_EXPORT isc_create_blob2(ISC_STATUS* status, isc_db_handle*, isc_tr_handle*, isc_blob_handle*,
                                       ISC_QUAD*, short, const ISC_SCHAR*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Record("isc_create_blob2");
  return Fail(status, {isc_arg_gds, isc_random, isc_arg_string, reinterpret_cast<ISC_STATUS>("no blobs here")});
}

ISC_STATUS ISC_EXPORT isc_put_segment(ISC_STATUS* status, isc_blob_handle*, unsigned short, const ISC_SCHAR*) {
  // Uses nothing shared and records nothing, so it needs no lock. The vector holds only the
  // message's address, which stays good because a string literal lives as long as the library.
  return Fail(status, {isc_arg_gds, isc_random, isc_arg_string, reinterpret_cast<ISC_STATUS>("no blobs here")});
}

ISC_STATUS ISC_EXPORT isc_open_blob2(ISC_STATUS* status, isc_db_handle*, isc_tr_handle*, isc_blob_handle*,
                                     ISC_QUAD*, ISC_USHORT, const ISC_UCHAR*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Record("isc_open_blob2");
  return Fail(status, {isc_arg_gds, isc_random, isc_arg_string, reinterpret_cast<ISC_STATUS>("no blobs here")});
}

ISC_STATUS ISC_EXPORT isc_get_segment(ISC_STATUS* status, isc_blob_handle*, unsigned short*, unsigned short,
                                      ISC_SCHAR*) {
  return Fail(status, {isc_arg_gds, isc_random, isc_arg_string, reinterpret_cast<ISC_STATUS>("no blobs here")});
}

ISC_STATUS ISC_EXPORT isc_close_blob(ISC_STATUS* status, isc_blob_handle* blob) {
  *blob = 0;
  return Ok(status);
}

// Writes the message of the status code at *vector, with its arguments, and
// moves *vector to the next code; 0 at the end of the vector.
ISC_LONG ISC_EXPORT isc_interprete(ISC_SCHAR* buffer, ISC_STATUS** vector) {
  ISC_STATUS* p = *vector;
  // The vector as the call filled it starts with isc_arg_gds and its code.
  if (p[0] != isc_arg_gds || p[1] == 0) {
    buffer[0] = 0;
    return 0;
  }
  std::string text = MessageOf(p[1]);
  p += 2;
  std::vector<std::string> args;
  // Collects the arguments up to the next code. A counted string takes three entries (kind,
  // length, address) and the other kinds two; a wrong step here would read an argument as a kind.
  while (*p != isc_arg_end && *p != isc_arg_gds && *p != isc_arg_warning) {
    if (*p == isc_arg_number) {
      args.push_back(std::to_string(p[1]));
      p += 2;
    } else if (*p == isc_arg_string || *p == isc_arg_interpreted || *p == isc_arg_sql_state) {
      args.push_back(reinterpret_cast<const char*>(p[1]));
      p += 2;
    } else if (*p == isc_arg_cstring) {
      args.emplace_back(reinterpret_cast<const char*>(p[2]), static_cast<size_t>(p[1]));
      p += 3;
    } else {
      p += 2;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string marker = "@" + std::to_string(i + 1);
    const size_t at = text.find(marker);
    // Puts the n-th argument in place of @n: the code isc_sqlerr with the number -204 becomes "SQL
    // error code = -204".
    if (at != std::string::npos) text.replace(at, marker.size(), args[i]);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  // The next call starts at the next code, or finds the end (or the warnings).
  *vector = p;
  return static_cast<ISC_LONG>(text.size());
}

ISC_LONG ISC_EXPORT isc_sqlcode(const ISC_STATUS* status) {
  for (const ISC_STATUS* p = status; *p != isc_arg_end; p += 2) {
    // An explicit SQL code in the vector wins over the table below. For the failed prepare the
    // second cluster is isc_sqlerr followed by a number, so the result is -204.
    if (*p == isc_arg_gds && p[1] == isc_sqlerr && p[2] == isc_arg_number) return static_cast<ISC_LONG>(p[3]);
    // A counted string is one entry longer than the other clusters; the extra step keeps p on the
    // start of a cluster.
    if (*p == isc_arg_cstring) ++p;
  }
  switch (status[1]) {
    case isc_login: return -902;
    case isc_cancelled: return -901;
    case isc_bad_stmt_handle: return -901;
  }
  return -999;
}

ISC_LONG ISC_EXPORT isc_vax_integer(const ISC_SCHAR* bytes, short length) {
  ISC_LONG value = 0;
  int shift = 0;
  // Adds the bytes with the lowest first, so 7 0 0 0 gives 7 and 0 1 gives 256. At most four bytes
  // are used, as more would shift past the 32-bit result.
  for (short i = 0; i < length && i < 4; ++i, shift += 8)
    value += static_cast<ISC_LONG>(static_cast<unsigned char>(bytes[i])) << shift;
  return value;
}

ISC_STATUS ISC_EXPORT fb_cancel_operation(ISC_STATUS* status, isc_db_handle* db, ISC_USHORT option) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record("fb_cancel_operation db=" + std::to_string(*db) + " option=" +
           (option == fb_cancel_raise ? "raise" : option == fb_cancel_abort ? "abort" : std::to_string(option)));
    // Set under the lock, so a waiter cannot miss it between testing the flag and going to sleep.
    // The option is only recorded; the flag is set for any of them.
    g_cancelled = true;
  }
  // Called after the lock is released, so the woken thread does not at once block on a mutex still
  // held here.
  g_cancelled_cv.notify_all();
  return Ok(status);
}

}  // extern "C"
