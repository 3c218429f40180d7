// Sets one tick of the section worker beside other ways of doing the same
// work, in one run against one database:
//  - the floor: the same sequence of Firebird calls made straight through the
//    C API, with nothing between (no component layer, no log), and the old
//    floor, which prepares the result update for every task as the tick did
//    up to f56e2c1; the same two with a history table (the tick's execute
//    block, and the old update followed by the history insert);
//  - the tick over the same table with the four optional columns, all NULL;
//  - what administrators run today: a cron-style shell script that starts isql
//    once per task, and one that runs a single isql script for all tasks.
// Every way runs the same N one-row updates and records "OK" and the server's
// time in each task's row. The database is in asynchronous-write mode, so that
// the disk does not hide the client. Prints Markdown: wall and client CPU time
// (min, median, max) per way, ratios taken pairwise within each round, the
// time from a tick's start to its last result recorded, and where the tick's
// wall time goes, by client-library call and by statement.
//
//   compare_bench [--quick]      the comparison
//   compare_bench --columns [--quick]
//                                only the tick over the table with the four
//                                optional columns, NULL, against the tick over
//                                the table without them: many ticks in turns,
//                                by statement
//   compare_bench --profile N R  only R ticks and R floor runs of N tasks, for a
//                                profiler to watch
#include <fcntl.h>
#include <ibase.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/client_calls.h"
#include "bench/worker_util.h"
#include "database/IBClient.h"
#include "database/IBParse.h"
#include "service/main.h"
#include "support/fbtest.h"
#include "support/worker.h"
#include "worker/HistoryTable.h"
#include "worker/Section.h"
#include "worker/TasksTable.h"

extern char** environ;

namespace koravel::bench {
namespace {

using test::FbServer;
using test::TestDb;

double CpuMsNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and client CPU time of one run of one way.
struct Cost {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// ------------------------------------------------------------------ the floor

void Check(const ISC_STATUS* status, const char* what) { CheckStatus(status, "floor", what); }

struct Sqlda {
  explicit Sqlda(int n) : mem(new char[XSQLDA_LENGTH(n)]()) {
    get()->version = SQLDA_VERSION1;
    get()->sqln = static_cast<ISC_SHORT>(n);
  }
  XSQLDA* get() { return reinterpret_cast<XSQLDA*>(mem.get()); }
  const XSQLDA* get() const { return reinterpret_cast<const XSQLDA*>(mem.get()); }
  std::unique_ptr<char[]> mem;
};

// A statement handle of the floor, dropped at the end of its scope; Drop()
// drops it where the floor's sequence does, so that a failure there is seen.
class Statement {
 public:
  explicit Statement(isc_db_handle& db) {
    ISC_STATUS_ARRAY st;
    isc_dsql_allocate_statement(st, &db, &handle_);
    Check(st, "allocate");
  }
  ~Statement() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY st;
    isc_dsql_free_statement(st, &handle_, DSQL_drop);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  isc_stmt_handle* get() { return &handle_; }
  void Drop() {
    ISC_STATUS_ARRAY st;
    isc_dsql_free_statement(st, &handle_, DSQL_drop);
    Check(st, "free");
    handle_ = 0;
  }

 private:
  isc_stmt_handle handle_ = 0;
};

// The output columns of a prepared statement, each with a buffer of its own.
class OutputRow {
 public:
  explicit OutputRow(int columns) : da_(columns) {}
  XSQLDA* get() { return da_.get(); }
  // Gives every described column its buffer; after the prepare.
  void Bind() {
    XSQLDA* da = da_.get();
    if (da->sqld > da->sqln) throw std::runtime_error("floor: a statement returns more columns than expected");
    buffers_.assign(static_cast<std::size_t>(da->sqld), {});
    nulls_.assign(static_cast<std::size_t>(da->sqld), 0);
    for (int i = 0; i < da->sqld; ++i) {
      buffers_[i].resize(static_cast<std::size_t>(da->sqlvar[i].sqllen) + 2);
      da->sqlvar[i].sqldata = buffers_[i].data();
      da->sqlvar[i].sqlind = &nulls_[i];
    }
  }
  // The column named `alias`, -1 when there is none.
  int Find(const char* alias) const {
    const XSQLDA* da = da_.get();
    for (int i = 0; i < da->sqld; ++i) {
      const XSQLVAR& v = da->sqlvar[i];
      if (std::string(v.aliasname, static_cast<std::size_t>(v.aliasname_length)) == alias) return i;
    }
    return -1;
  }
  bool IsNull(int i) const { return (da_.get()->sqlvar[i].sqltype & 1) != 0 && nulls_[i] != 0; }
  std::string Text(int i) const {
    const XSQLVAR& v = da_.get()->sqlvar[i];
    if ((v.sqltype & ~1) == SQL_TEXT) return std::string(v.sqldata, static_cast<std::size_t>(v.sqllen));
    if ((v.sqltype & ~1) != SQL_VARYING) throw std::runtime_error("floor: a column is not a text");
    short length = 0;
    std::memcpy(&length, v.sqldata, sizeof length);
    return std::string(v.sqldata + 2, static_cast<std::size_t>(length));
  }
  ISC_LONG Long(int i) const {
    const XSQLVAR& v = da_.get()->sqlvar[i];
    if ((v.sqltype & ~1) != SQL_LONG) throw std::runtime_error("floor: a column is not an INTEGER");
    ISC_LONG value = 0;
    std::memcpy(&value, v.sqldata, sizeof value);
    return value;
  }

 private:
  Sqlda da_;
  std::vector<std::vector<char>> buffers_;
  std::vector<short> nulls_;
};

// The input values of a statement whose markers are `names` (as the marker
// scan gives them), set by name: texts as CHAR, numbers as BIGINT, which the
// client converts to the markers' own types as it does for the tick.
class Inputs {
 public:
  explicit Inputs(std::vector<std::string> names)
      : names_(std::move(names)), da_(static_cast<int>(names_.size())), texts_(names_.size()),
        numbers_(names_.size()) {
    da_.get()->sqld = static_cast<ISC_SHORT>(names_.size());
  }
  XSQLDA* get() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (da_.get()->sqlvar[i].sqldata == nullptr) throw std::runtime_error("floor: no value for :" + names_[i]);
    }
    return da_.get();
  }
  void Set(const std::string& name, std::string text) {
    const std::size_t i = Index(name);
    texts_[i] = std::move(text);
    XSQLVAR& v = da_.get()->sqlvar[i];
    v.sqltype = SQL_TEXT;
    v.sqllen = static_cast<ISC_SHORT>(texts_[i].size());
    v.sqldata = texts_[i].data();
  }
  void Set(const std::string& name, ISC_INT64 number) {
    const std::size_t i = Index(name);
    numbers_[i] = number;
    XSQLVAR& v = da_.get()->sqlvar[i];
    v.sqltype = SQL_INT64;
    v.sqllen = sizeof(ISC_INT64);
    v.sqldata = reinterpret_cast<char*>(&numbers_[i]);
  }

 private:
  std::size_t Index(const std::string& name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return i;
    }
    throw std::runtime_error("floor: the statement has no marker :" + name);
  }
  std::vector<std::string> names_;
  Sqlda da_;
  std::vector<std::string> texts_;
  std::vector<ISC_INT64> numbers_;
};

// How the floor records a task's result.
enum class Record {
  kUpdatePerTask,    // the update prepared for every task, its id in the text (the tick up to f56e2c1)
  kUpdate,           // the update prepared once per tick, the id a parameter (the tick since)
  kUpdateAndInsert,  // kUpdatePerTask, then the history insert prepared once per tick (up to f56e2c1)
  kBlock,            // the result and the history row in one execute block prepared once per tick (since)
};

bool WritesHistory(Record r) { return r == Record::kUpdateAndInsert || r == Record::kBlock; }

// What one floor tick does: the tick's due select and claim (empty: no claim;
// with a history table the claim that also returns the start), and how it
// records each result. `log`, when given, is called before each task with its
// id and statement.
using TaskLog = std::function<void(ISC_LONG, const std::string&)>;
struct FloorWork {
  std::string select, claim, table, history;
  Record record = Record::kUpdate;
  const TaskLog* log = nullptr;
};

// The statements that record a result, and their values.
class Recorder {
 public:
  Recorder(isc_db_handle& db, isc_tr_handle& tr, const FloorWork& work)
      : tr_(tr), work_(work), update_(db),
        update_in_(ScanParameterMarkers(ResultUpdate(work.table)).names), result_in_({"R"}),
        insert_in_(ScanParameterMarkers(HistoryInsert(work.history)).names), block_out_(1) {
    if (work.record == Record::kUpdate) Prepare(update_, ResultUpdate(work.table), nullptr, "prepare update");
    if (work.record == Record::kUpdateAndInsert) {
      insert_.emplace(db);
      Prepare(*insert_, HistoryInsert(work.history), nullptr, "prepare insert");
    }
    if (work.record == Record::kBlock) {
      const std::optional<std::string> block = RecordBlock(work.table, work.history);
      if (!block) throw std::runtime_error("floor: no execute block for " + work.table + " and " + work.history);
      block_in_.emplace(ScanParameterMarkers(*block).names);
      Prepare(update_, *block, block_out_.get(), "prepare block");
      block_out_.Bind();
      block_in_->Set("ADVANCE", ISC_INT64{1});
      block_in_->Set("WRITE", ISC_INT64{1});
      block_in_->Set("OUTCOME", "ok");
      block_in_->Set("R", "OK");
      block_in_->Set("HRESULT", "OK");
      block_in_->Set("ENDED", "NOW");
      block_in_->Set("PID", ISC_INT64{getpid()});
    }
    update_in_.Set("R", "OK");
    result_in_.Set("R", "OK");
    insert_in_.Set("OUTCOME", "ok");
    insert_in_.Set("RESULT", "OK");
    insert_in_.Set("ENDED", "NOW");
    insert_in_.Set("PID", ISC_INT64{getpid()});
  }

  // Records the result "OK" of task `id`, which started at `start` (the
  // claim's server time, with a history table).
  void Run(ISC_LONG id, const std::string& start) {
    ISC_STATUS_ARRAY st;
    if (work_.record == Record::kBlock) {
      block_in_->Set("ID", ISC_INT64{id});
      block_in_->Set("STARTED", start);
      isc_dsql_execute(st, &tr_, update_.get(), SQL_DIALECT_V6, block_in_->get());
      Check(st, "execute block");
      if (isc_dsql_fetch(st, update_.get(), SQL_DIALECT_V6, block_out_.get()) != 0) {
        Check(st, "fetch block");
        throw std::runtime_error("floor: the block returned no row");
      }
      if (block_out_.IsNull(0) || block_out_.Long(0) != 0) throw std::runtime_error("floor: the history row was refused");
      isc_dsql_free_statement(st, update_.get(), DSQL_close);
      Check(st, "close block");
      return;
    }
    update_in_.Set("ID", ISC_INT64{id});
    if (work_.record != Record::kUpdate) {
      // The id in the text, as the tick wrote it up to f56e2c1: one prepare per task.
      Prepare(update_, "update " + work_.table + " set TSK_LASTTIME=current_timestamp, TSK_LASTRESULT=:R where ID_TASKS=" +
                           std::to_string(id), nullptr, "prepare update");
      isc_dsql_execute(st, &tr_, update_.get(), SQL_DIALECT_V6, result_in_.get());
    } else {
      isc_dsql_execute(st, &tr_, update_.get(), SQL_DIALECT_V6, update_in_.get());
    }
    Check(st, "execute update");
    if (work_.record == Record::kUpdateAndInsert) {
      insert_in_.Set("ID", ISC_INT64{id});
      insert_in_.Set("STARTED", start);
      isc_dsql_execute(st, &tr_, insert_->get(), SQL_DIALECT_V6, insert_in_.get());
      Check(st, "execute insert");
    }
  }

  void Drop() {
    update_.Drop();
    if (insert_) insert_->Drop();
  }

 private:
  void Prepare(Statement& statement, const std::string& text, XSQLDA* out, const char* what) {
    ISC_STATUS_ARRAY st;
    const std::string sent = ScanParameterMarkers(text).text;
    isc_dsql_prepare(st, &tr_, statement.get(), 0, sent.c_str(), SQL_DIALECT_V6, out);
    Check(st, what);
  }

  isc_tr_handle& tr_;
  const FloorWork& work_;
  Statement update_;
  std::optional<Statement> insert_;
  Inputs update_in_, result_in_, insert_in_;
  std::optional<Inputs> block_in_;
  OutputRow block_out_;
};

// The tick written by hand against the C API: attach, start, prepare and
// execute the select, prepare the claim once; then per fetched task execute the
// claim with the task's id and fetch its row, prepare and execute the task's
// statement, record its result as `work.record` says, one commit retaining for
// both; at the end close, commit and detach. Same texts, same parameter blocks,
// one connection per tick, as the worker. Returns the number of tasks run.
int FloorTick(const std::string& database, const std::string& dpb, const FloorWork& work) {
  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  isc_attach_database(st, 0, database.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(st, "attach");
  isc_tr_handle tr = 0;
  isc_start_transaction(st, &tr, 1, &db, 0, nullptr);
  Check(st, "start");

  Statement sel(db), task(db);
  std::optional<Statement> claim;
  OutputRow due(2);
  isc_dsql_prepare(st, &tr, sel.get(), 0, work.select.c_str(), SQL_DIALECT_V6, due.get());
  Check(st, "prepare select");
  due.Bind();
  isc_dsql_execute(st, &tr, sel.get(), SQL_DIALECT_V6, nullptr);
  Check(st, "execute select");

  OutputRow claimed(4);
  Inputs claim_in({"ID"});
  int start_column = -1;
  if (!work.claim.empty()) {
    claim.emplace(db);
    const std::string claim_sql = ScanParameterMarkers(work.claim).text;
    isc_dsql_prepare(st, &tr, claim->get(), 0, claim_sql.c_str(), SQL_DIALECT_V6, claimed.get());
    Check(st, "prepare claim");
    claimed.Bind();
    start_column = claimed.Find(kHistStartColumn);
    if (WritesHistory(work.record) && start_column < 0)
      throw std::runtime_error("floor: the claim returns no start for the history row");
  }
  Recorder recorder(db, tr, work);

  int ran = 0;
  std::string statement, start;
  for (;;) {
    const ISC_STATUS fetched = isc_dsql_fetch(st, sel.get(), SQL_DIALECT_V6, due.get());
    if (fetched == 100) break;
    Check(st, "fetch");
    const ISC_LONG id = due.Long(0);
    statement = due.Text(1);
    if (!work.claim.empty()) {
      claim_in.Set("ID", ISC_INT64{id});
      isc_dsql_execute(st, &tr, claim->get(), SQL_DIALECT_V6, claim_in.get());
      Check(st, "execute claim");
      if (isc_dsql_fetch(st, claim->get(), SQL_DIALECT_V6, claimed.get()) != 0 || claimed.IsNull(0)) {
        Check(st, "fetch claim");
        throw std::runtime_error("floor: the claim did not find a due task's row");
      }
      if (start_column >= 0) start = claimed.Text(start_column);
      isc_dsql_free_statement(st, claim->get(), DSQL_close);
      Check(st, "close claim");
    }
    if (work.log != nullptr) (*work.log)(id, statement);
    isc_dsql_prepare(st, &tr, task.get(), 0, statement.c_str(), SQL_DIALECT_V6, nullptr);
    Check(st, "prepare task");
    isc_dsql_execute(st, &tr, task.get(), SQL_DIALECT_V6, nullptr);
    Check(st, "execute task");
    recorder.Run(id, start);
    isc_commit_retaining(st, &tr);
    Check(st, "commit retaining");
    ++ran;
  }
  sel.Drop();
  task.Drop();
  recorder.Drop();
  if (claim) claim->Drop();
  isc_commit_transaction(st, &tr);
  Check(st, "commit");
  isc_detach_database(st, &db);
  Check(st, "detach");
  return ran;
}

// The block the worker builds from its user name and password.
std::string Dpb(const std::string& user, const std::string& password) {
  return BuildDatabaseParamBlock({user, password});
}

// Switches the database's forced writes off, as `gfix -write async` does.
void SetAsyncWrites(const std::string& database, const std::string& password) {
  std::string dpb = Dpb("SYSDBA", password);
  dpb += static_cast<char>(isc_dpb_force_write);
  dpb += static_cast<char>(1);
  dpb += static_cast<char>(0);
  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  isc_attach_database(st, 0, database.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
  Check(st, "attach for asynchronous writes");
  isc_detach_database(st, &db);
  Check(st, "detach");
}

// ----------------------------------------------------------- the isql scripts

// Runs `sh script` with the credentials in isql's environment variables (not
// on its command line); returns wall time and the CPU time of the shell and
// every isql it started.
Cost RunScript(const std::string& script, const std::string& output, const std::string& password) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ISC_", 4) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("ISC_USER=SYSDBA");
  env_strings.push_back("ISC_PASSWORD=" + password);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string sh = "sh", path = script;
  char* argv[] = {sh.data(), path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start /bin/sh: " + std::string(std::strerror(rc)));
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) throw std::runtime_error("wait4 failed");
  Cost cost;
  cost.wall_ms = MsSince(start);
  cost.cpu_ms = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)) * 1e3 +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(script + " failed:\n" + test::ReadFile(output));
  return cost;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// ------------------------------------------------------------- the database

constexpr char kTasks[] = "TASKS";
// The same table with the four optional columns TSK_TIMEOUT, TSK_RETRIES,
// TSK_ATTEMPT and TSK_DEADLINE, all NULL.
constexpr char kRuledTasks[] = "TASKS_RULED";
constexpr char kHistory[] = "TASKS_HISTORY";

// Where a way's tasks and runs are: the tasks table, and the history table
// (empty: none).
struct Target {
  std::string table = kTasks;
  std::string history;
};

// Two tasks tables with a key on ID_TASKS, TASKS and TASKS_RULED, each with
// the same N tasks, task i running "update ITEMS set V = V + 1 where ID = i",
// and the history table with its documented index.
class Workload {
 public:
  Workload(const FbServer& server, const std::string& scratch)
      : server_(server), db_(server, "compare_bench"), scratch_(scratch) {
    for (const char* table : {kTasks, kRuledTasks}) {
      test::TasksTableColumns columns;
      columns.table = table;
      db_.CreateTasksTable(columns);
      db_.Exec(std::string("ALTER TABLE ") + table + " ADD CONSTRAINT PK_" + table + " PRIMARY KEY (ID_TASKS)");
    }
    db_.Exec(std::string("ALTER TABLE ") + kRuledTasks +
             " ADD TSK_TIMEOUT INTEGER, ADD TSK_RETRIES INTEGER, ADD TSK_ATTEMPT INTEGER, ADD TSK_DEADLINE INTEGER");
    db_.CreateHistoryTable(kHistory);
    db_.Exec(std::string("CREATE INDEX TASKS_HISTORY_TASK ON ") + kHistory + " (ID_TASKS, HST_START)");
    db_.Exec("CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER NOT NULL)");
    db_.Detach();
    SetAsyncWrites(db_.ConnectionString(), server_.password);
    forced_writes_ = db_.Scalar("SELECT MON$FORCED_WRITES FROM MON$DATABASE").value_or("?");
    server_version_ = db_.Scalar("SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE").value_or("?");
  }

  const std::string& ForcedWrites() const { return forced_writes_; }
  const std::string& ServerVersion() const { return server_version_; }
  const std::string& Database() const { return db_.ConnectionString(); }

  static std::string Statement(int i) { return "update ITEMS set V = V + 1 where ID = " + std::to_string(i); }
  static std::string Record(int i) {
    return "update TASKS set TSK_LASTTIME=current_timestamp, TSK_LASTRESULT='OK' where ID_TASKS=" +
           std::to_string(i);
  }

  // Replaces the tasks of both tables with `n` enabled ones and writes the
  // isql scripts for those of TASKS.
  void SetTasks(int n) {
    n_ = n;
    db_.Exec("DELETE FROM ITEMS");
    db_.Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(n) +
             ") DO BEGIN INSERT INTO ITEMS (ID, V) VALUES (:I, 0); I = I + 1; END END");
    for (const char* table : {kTasks, kRuledTasks}) {
      db_.Exec(std::string("DELETE FROM ") + table);
      db_.Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(n) +
               ") DO BEGIN INSERT INTO " + table + " (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) "
               "VALUES (:I, 'update ITEMS set V = V + 1 where ID = ' || :I, CURRENT_TIME, 1); I = I + 1; END END");
    }
    std::string per_task = "set -e\n", all;
    for (int i = 1; i <= n; ++i) {
      const std::string sql = Statement(i) + ";\n" + Record(i) + ";\ncommit;\n";
      const std::string file = scratch_ + "/task" + std::to_string(i) + ".sql";
      WriteFile(file, sql);
      per_task += "isql-fb -q -b -i " + file + " " + Database() + "\n";
      all += sql;
    }
    WriteFile(scratch_ + "/all.sql", all);
    WriteFile(scratch_ + "/per_task.sh", per_task);
    WriteFile(scratch_ + "/one_script.sh", "isql-fb -q -b -i " + scratch_ + "/all.sql " + Database() + "\n");
    expected_sum_ = 0;
  }

  // Makes every task of the target's table due again and clears its record,
  // empties the history table of a target that has one, then reads the
  // tables whole so that the server collects the old record versions now
  // rather than inside the next timed run.
  void MakeDue(const Target& target) {
    db_.Exec("UPDATE " + target.table + " SET TSK_LASTTIME = NULL, TSK_LASTRESULT = NULL, TSK_TIME = CURRENT_TIME");
    db_.Scalar("SELECT COUNT(*) FROM " + target.table);
    db_.Scalar("SELECT COUNT(*) FROM ITEMS");
    if (!target.history.empty()) {
      db_.Exec("DELETE FROM " + target.history);
      db_.Scalar("SELECT COUNT(*) FROM " + target.history);
    }
  }

  // Every way must have run every task once and recorded "OK" (and its
  // history row, with a history table); a run that did less measured
  // something else.
  void CheckRan(const std::string& way, const Target& target) {
    expected_sum_ += n_;
    const long long sum = std::stoll(db_.Scalar("SELECT COALESCE(SUM(V), 0) FROM ITEMS").value_or("-1"));
    const int ok = Count("SELECT COUNT(*) FROM " + target.table +
                         " WHERE TSK_LASTRESULT = 'OK' AND TSK_LASTTIME IS NOT NULL");
    const int rows = target.history.empty()
                         ? n_
                         : Count("SELECT COUNT(*) FROM " + target.history + " WHERE HST_OUTCOME = 'ok' AND HST_RESULT = 'OK'");
    if (sum != expected_sum_ || ok != n_ || rows != n_)
      throw std::runtime_error(way + ": expected " + std::to_string(n_) + " tasks run and recorded, got " +
                               std::to_string(sum - (expected_sum_ - n_)) + " run, " + std::to_string(ok) +
                               " recorded and " + std::to_string(rows) +
                               " history rows (a run across midnight makes no task due)");
  }

  // The time from `start` to the last result recorded in the target's table,
  // in ms: the server's clock tells how long ago it was, just now.
  double MsToLastRecord(Clock::time_point start, const Target& target) {
    const double asked = MsSince(start);
    const double ago = std::stod(db_.Scalar("SELECT DATEDIFF(MILLISECOND FROM MAX(TSK_LASTTIME) TO LOCALTIMESTAMP) "
                                            "FROM " + target.table).value_or("nan"));
    return asked - ago;
  }

  std::unique_ptr<TSectionModule> Worker(TFirebirdVexoScheduler& service, const std::string& section,
                                         const Target& target) const {
    SectionSettings settings;
    settings.name = section;
    settings.database = db_.ConnectionString();
    settings.password = server_.password;
    settings.table = target.table;
    settings.history_table = target.history;
    return test::MakeWorker(service, settings);
  }

  std::string Script(const char* name) const { return scratch_ + "/" + name; }

 private:
  int Count(const std::string& sql) { return std::stoi(db_.Scalar(sql).value_or("-1")); }

  FbServer server_;
  TestDb db_;
  std::string scratch_;
  std::string forced_writes_, server_version_;
  int n_ = 0;
  long long expected_sum_ = 0;
};

// ---------------------------------------------------------------- the runs

Cost Timed(const std::function<void()>& run) {
  const double cpu = CpuMsNow();
  const auto start = Clock::now();
  run();
  return Cost{MsSince(start), CpuMsNow() - cpu};
}

struct Settings {
  std::vector<int> sizes;
  std::map<int, int> rounds;          // of the ticks and the floors, per N
  std::map<int, int> script_rounds;   // of those, rounds that also run the isql scripts
  int breakdown_ticks;        // of 100 tasks, for the tables by call and by statement
  int small_breakdown_ticks;  // of 1 task
};

std::string Range(const Summary& s, int decimals = 2) {
  return Fixed(s.min, decimals) + " / " + Fixed(s.p50, decimals) + " / " + Fixed(s.max, decimals);
}

// The samples of one way, one per round it ran in; the isql scripts run in
// the first rounds only.
struct Way {
  Way(std::string n, Target t, std::function<Cost()> r, bool is_tick = false)
      : name(std::move(n)), target(std::move(t)), run(std::move(r)), tick(is_tick) {}
  std::string name;
  Target target;
  std::function<Cost()> run;
  bool tick = false;  // a worker's tick: its time to the last result recorded is read too
  std::vector<double> wall, cpu, to_last;
};

// a's figure over b's within each round both ran in.
Summary Ratio(const Way& a, const Way& b, bool cpu = false) {
  const std::vector<double>& x = cpu ? a.cpu : a.wall;
  const std::vector<double>& y = cpu ? b.cpu : b.wall;
  std::vector<double> r;
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) r.push_back(x[i] / y[i]);
  return Summarize(r);
}

std::string Verdict(bool met) { return met ? "met" : "missed"; }

// The ways of one N: the ticks, the floors, the isql scripts.
struct Ways {
  Way tick, floor, old_floor, floor_log, floor_bare;
  Way history_tick, history_floor, old_history_floor;
  Way ruled_tick, ruled_history_tick;
  Way each, one;
  std::vector<Way*> Timed() {
    return {&tick,         &floor,         &old_floor,         &floor_log,  &floor_bare,
            &history_tick, &history_floor, &old_history_floor, &ruled_tick, &ruled_history_tick};
  }
};

int Profile(int n, int rounds) {
  const FbServer server = FbServer::Main();
  ScratchDir dir("koravel-compare-profile");
  ScratchEnv env(dir.Path());
  TFirebirdVexoScheduler service;
  Workload load(server, dir.Path());
  load.SetTasks(n);
  const Target plain;
  auto worker = load.Worker(service, "Bench", plain);
  const std::string dpb = Dpb("SYSDBA", server.password);
  const FloorWork work{worker->DueTasksSelect(), worker->ClaimSelect(), kTasks, "", Record::kUpdate, nullptr};
  for (int round = 0; round < rounds; ++round) {
    load.MakeDue(plain);
    worker->TimerTimer();
    load.CheckRan("tick", plain);
    load.MakeDue(plain);
    FloorTick(load.Database(), dpb, work);
    load.CheckRan("floor", plain);
  }
  return 0;
}

// The tables of the comparison, filled N by N.
struct Report {
  Table times{{"N", "way", "rounds", "wall ms min / median / max", "client CPU ms min / median / max"}};
  Table plain{{"N", "wall tick / floor", "CPU tick / floor", "wall tick / old floor", "CPU tick / old floor",
               "goal <= 0.90", "wall floor / old floor", "CPU tick / (floor + log)", "wall, CPU: ratio of the minimums"}};
  Table history{{"N", "wall tick / floor", "CPU tick / floor", "wall tick / old floor", "CPU tick / old floor",
                 "goal <= 1.00", "wall tick / old floor without history", "goal <= 1.00 (without)",
                 "wall floor / old floor", "wall tick / tick without history"}};
  Table ruled{{"N", "wall with / without", "CPU with / without", "goal <= 1.03", "with history: wall",
               "with history: CPU", "goal <= 1.03"}};
  Table to_last{{"N", "tick", "to the last result recorded, ms min / median / max", "whole tick, median ms",
                 "goal <= 500 ms"}};
  Table versus{{"N", "wall per-task isql / tick", "CPU per-task isql / tick", "wall one isql script / tick",
                "CPU one isql script / tick"}};
  std::vector<std::string> claim_costs;
};

void AddFigures(Report& report, int n, Ways& w) {
  const int decimals = n >= 100 ? 1 : 2;
  std::vector<Way*> all = w.Timed();
  all.insert(all.end(), {&w.each, &w.one});
  for (const Way* way : all) {
    report.times.Add({Int(n), way->name, Int(static_cast<long long>(way->wall.size())),
                      Range(Summarize(way->wall), decimals), Range(Summarize(way->cpu), decimals)});
  }
  const Summary old_wall = Ratio(w.tick, w.old_floor);
  const double min_wall = Summarize(w.tick.wall).min / Summarize(w.floor.wall).min;
  const double min_cpu = Summarize(w.tick.cpu).min / Summarize(w.floor.cpu).min;
  report.plain.Add({Int(n), Range(Ratio(w.tick, w.floor), 3), Range(Ratio(w.tick, w.floor, true), 3),
                    Range(old_wall, 3), Range(Ratio(w.tick, w.old_floor, true), 3), Verdict(old_wall.p50 <= 0.90),
                    Fixed(Ratio(w.floor, w.old_floor).p50, 3), Fixed(Ratio(w.tick, w.floor_log, true).p50, 3),
                    Fixed(min_wall, 3) + ", " + Fixed(min_cpu, 3)});
  const Summary h_old = Ratio(w.history_tick, w.old_history_floor);
  const Summary h_plain_old = Ratio(w.history_tick, w.old_floor);
  report.history.Add({Int(n), Range(Ratio(w.history_tick, w.history_floor), 3),
                      Range(Ratio(w.history_tick, w.history_floor, true), 3), Range(h_old, 3),
                      Range(Ratio(w.history_tick, w.old_history_floor, true), 3), Verdict(h_old.p50 <= 1.0),
                      Range(h_plain_old, 3), Verdict(h_plain_old.p50 <= 1.0),
                      Fixed(Ratio(w.history_floor, w.old_history_floor).p50, 3),
                      Fixed(Ratio(w.history_tick, w.tick).p50, 3)});
  const Summary r_wall = Ratio(w.ruled_tick, w.tick), rh_wall = Ratio(w.ruled_history_tick, w.history_tick);
  report.ruled.Add({Int(n), Range(r_wall, 3), Range(Ratio(w.ruled_tick, w.tick, true), 3), Verdict(r_wall.p50 <= 1.03),
                    Range(rh_wall, 3), Range(Ratio(w.ruled_history_tick, w.history_tick, true), 3),
                    Verdict(rh_wall.p50 <= 1.03)});
  for (const Way* way : {&w.tick, &w.history_tick, &w.ruled_tick, &w.ruled_history_tick}) {
    const Summary last = Summarize(way->to_last);
    report.to_last.Add({Int(n), way->name, Range(last, 1), Fixed(Summarize(way->wall).p50, 1),
                        n == 1000 ? Verdict(last.p50 <= 500) : ""});
  }
  // The claim alone: the floor with it less the floor without it, within each round.
  std::vector<double> claim_wall, claim_cpu;
  for (std::size_t r = 0; r < w.floor.wall.size(); ++r) {
    claim_wall.push_back((w.floor.wall[r] - w.floor_bare.wall[r]) * 1000 / n);
    claim_cpu.push_back((w.floor.cpu[r] - w.floor_bare.cpu[r]) * 1000 / n);
  }
  const double claim_wall_us = Summarize(claim_wall).p50;
  const double bare_wall_us = Summarize(w.floor_bare.wall).p50 * 1000 / n;
  report.claim_costs.push_back("- N = " + Int(n) + ": the claim costs " + Fixed(claim_wall_us, 1) +
                               " us of wall time and " + Fixed(Summarize(claim_cpu).p50, 1) +
                               " us of client CPU per task (medians; " +
                               Fixed(100.0 * claim_wall_us / bare_wall_us, 1) + " % of the floor without it).");
  report.versus.Add({Int(n), Fixed(Ratio(w.each, w.tick).p50, 1), Fixed(Ratio(w.each, w.tick, true).p50, 1),
                     Fixed(Ratio(w.one, w.tick).p50, 1), Fixed(Ratio(w.one, w.tick, true).p50, 1)});
}

// Runs every way of N = `n` for the rounds `set` gives, in an order that turns
// from round to round, each on freshly due tasks, and adds their figures.
void Compare(Report& report, Workload& load, TFirebirdVexoScheduler& service, const FbServer& server,
             const ScratchDir& dir, const Settings& set, int n) {
  load.SetTasks(n);
  const Target plain, history{kTasks, kHistory}, ruled{kRuledTasks, ""}, ruled_history{kRuledTasks, kHistory};
  auto worker = load.Worker(service, "Bench", plain);
  auto history_worker = load.Worker(service, "History", history);
  auto ruled_worker = load.Worker(service, "Ruled", ruled);
  auto ruled_history_worker = load.Worker(service, "RuledHistory", ruled_history);
  const std::string dpb = Dpb("SYSDBA", server.password);
  // The line the worker logs before each task.
  const TaskLog log = [&](ISC_LONG id, const std::string& statement) {
    service.WriteLog("Bench", "ID_TASKS=" + std::to_string(id) + " " + statement);
  };
  const std::string select = worker->DueTasksSelect(), claim = worker->ClaimSelect();
  const std::string history_claim = history_worker->ClaimSelect();
  auto floor = [&](const std::string& with_claim, const std::string& history_table, Record record,
                   const TaskLog* with_log = nullptr) {
    FloorWork work{select, with_claim, kTasks, history_table, record, with_log};
    return [&, work] {
      return Timed([&] {
        if (FloorTick(load.Database(), dpb, work) != n) throw std::runtime_error("floor ran too few tasks");
      });
    };
  };
  auto tick = [](TSectionModule& w) {
    return [&w] { return Timed([&] { w.TimerTimer(); }); };
  };
  auto script = [&](const char* name) {
    return [&, name] { return RunScript(load.Script(name), dir.File("isql.out"), server.password); };
  };
  Ways w{{"Koravel tick", plain, tick(*worker), true},
         {"floor (C API)", plain, floor(claim, "", Record::kUpdate)},
         {"old floor: update prepared per task", plain, floor(claim, "", Record::kUpdatePerTask)},
         {"floor + log line per task", plain, floor(claim, "", Record::kUpdate, &log)},
         {"floor without the claim", plain, floor("", "", Record::kUpdate)},
         {"tick, HistoryTable=", history, tick(*history_worker), true},
         {"history floor: one execute block", history, floor(history_claim, kHistory, Record::kBlock)},
         {"old history floor: update per task, insert", history,
          floor(history_claim, kHistory, Record::kUpdateAndInsert)},
         {"tick, four optional columns NULL", ruled, tick(*ruled_worker), true},
         {"tick, four columns NULL, HistoryTable=", ruled_history, tick(*ruled_history_worker), true},
         {"isql per task", plain, script("per_task.sh")},
         {"one isql script", plain, script("one_script.sh")}};
  auto run = [&](Way& way) {
    load.MakeDue(way.target);
    const auto start = Clock::now();
    const Cost cost = way.run();
    if (way.tick) way.to_last.push_back(load.MsToLastRecord(start, way.target));
    load.CheckRan(way.name, way.target);
    way.wall.push_back(cost.wall_ms);
    way.cpu.push_back(cost.cpu_ms);
  };
  // Warm-up: the client library's first use, the server's caches, the history's first prune.
  for (Way* way : w.Timed()) run(*way);
  for (Way* way : w.Timed()) way->wall.clear(), way->cpu.clear(), way->to_last.clear();

  const int rounds = set.rounds.at(n), script_rounds = set.script_rounds.at(n);
  for (int r = 0; r < rounds; ++r) {
    std::vector<Way*> order = w.Timed();
    const int count = static_cast<int>(order.size());
    std::rotate(order.begin(), order.begin() + r % count, order.end());
    if ((r / count) % 2 == 1) std::reverse(order.begin(), order.end());
    if (r < script_rounds) order.insert(order.end(), {&w.each, &w.one});
    for (Way* way : order) run(*way);
  }
  AddFigures(report, n, w);
}

void PrintReport(const Report& report) {
  std::printf("Time of one run (ms):\n\n");
  report.times.Print();
  std::printf("The tick against its floors, without a history table: ratios within a round (min / median / max;\n"
              "the goals apply to the median). \"floor\" records each result with the update prepared once per\n"
              "tick, the id a parameter, as the tick does; \"old floor\" prepares the update for every task\n"
              "with the id in its text, as the tick did up to f56e2c1; the goal is the tick at most 0.90 x the\n"
              "old floor. \"floor + log\" is the floor that also writes the log line the tick writes per task.\n"
              "The last column divides the tick's fastest run by the floor's, the figure least touched by the\n"
              "rest of the machine:\n\n");
  report.plain.Print();
  std::printf("With HistoryTable= (the documented index on (ID_TASKS, HST_START)): \"floor\" records the\n"
              "result and the history row in one execute block prepared once per tick, as the tick does;\n"
              "\"old floor\" prepares the update for every task with the id in its text and runs the history\n"
              "insert, prepared once per tick, after it, as the tick did up to f56e2c1. The goal is the tick\n"
              "at most 1.00 x the old floor with history; the next column sets it against the old floor\n"
              "without history, the stricter reading:\n\n");
  report.history.Print();
  std::printf("The tick over TASKS_RULED, the same table with TSK_TIMEOUT, TSK_RETRIES, TSK_ATTEMPT and\n"
              "TSK_DEADLINE (INTEGER, all NULL), against the tick over TASKS, within a round:\n\n");
  report.ruled.Print();
  std::printf("From the tick's start to the last result recorded (the server's TSK_LASTTIME of the last task,\n"
              "read on the server's clock just after the tick), beside the whole tick; for N = 1000 all due\n"
              "at one time, the goal is at most 500 ms:\n\n");
  report.to_last.Print();
  std::printf("What the claim of each task's row costs (one statement prepared once per tick, executed\n"
              "with the task's id and its row fetched): the floor against the floor without the claim, the\n"
              "difference per task within each round:\n\n");
  for (const std::string& line : report.claim_costs) std::printf("%s\n", line.c_str());
  std::printf("\nThe isql scripts against the tick (medians of ratios within a round; above 1 the script is\n"
              "slower):\n\n");
  report.versus.Print();
}

// Short names of the statement texts the tables by statement show, given in
// the order they are first shown.
class StatementLabels {
 public:
  std::string Of(const std::string& text) {
    const auto [at, added] = labels_.emplace(text, "S" + Int(static_cast<long long>(labels_.size() + 1)));
    if (added) order_.push_back(text);
    return at->second;
  }
  void Print() const {
    std::printf("The statements, as sent (digits written N):\n\n");
    for (const std::string& text : order_) {
      std::string shown = text;
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r' || shown.back() == ' ')) shown.pop_back();
      std::replace(shown.begin(), shown.end(), '\r', ' ');
      std::replace(shown.begin(), shown.end(), '\n', ' ');
      std::printf("- %s: `%s`\n", labels_.at(text).c_str(), shown.c_str());
    }
    std::printf("\n");
  }

 private:
  std::map<std::string, std::string> labels_;
  std::vector<std::string> order_;
};

// What instrumented ticks of one worker spent, by client call and by statement.
struct Timing {
  Timing(std::string l, Target t) : label(std::move(l)), target(std::move(t)) {}
  std::string label;  // after "a tick of N tasks"
  Target target;
  std::unique_ptr<TSectionModule> worker;
  ClientCallTotals calls{};
  std::map<std::string, StatementTotals> statements;
  double total_ms = 0;
  int ticks = 0;
  std::vector<double> tick_ms;  // each tick's
};

// One tick of `t`'s worker on freshly due tasks, its calls added to `t`.
void TimedTick(Workload& load, Timing& t) {
  load.MakeDue(t.target);
  const ClientCallTotals calls = ClientCalls();
  const std::map<std::string, StatementTotals> statements = StatementCalls();
  const auto start = Clock::now();
  t.worker->TimerTimer();
  t.tick_ms.push_back(MsSince(start));
  t.total_ms += t.tick_ms.back();
  ++t.ticks;
  load.CheckRan("tick", t.target);
  for (std::size_t i = 0; i < kMaxClientCalls; ++i) {
    t.calls.count[i] += ClientCalls().count[i] - calls.count[i];
    t.calls.ms[i] += ClientCalls().ms[i] - calls.ms[i];
  }
  for (const auto& [text, now] : StatementCalls()) {
    const auto was = statements.find(text);
    const StatementTotals before = was == statements.end() ? StatementTotals{} : was->second;
    StatementTotals& into = t.statements[text];
    into.prepares += now.prepares - before.prepares;
    into.executes += now.executes - before.executes;
    into.fetches += now.fetches - before.fetches;
    into.calls += now.calls - before.calls;
    into.ms += now.ms - before.ms;
  }
}

void PrintByCall(const Timing& t, int n) {
  std::printf("Where the wall time of a tick of %d tasks%s goes (%d ticks; time inside each client-library\n"
              "call, then the rest: the worker's own code and its log lines):\n\n",
              n, t.label.c_str(), t.ticks);
  Table where({"client call", "calls per tick", "ms per tick", "share"});
  std::vector<std::size_t> order(ClientCallNames().size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return t.calls.ms[a] > t.calls.ms[b]; });
  double inside_ms = 0;
  for (std::size_t i : order) {
    if (t.calls.count[i] == 0) continue;
    inside_ms += t.calls.ms[i];
    where.Add({ClientCallNames()[i], Fixed(static_cast<double>(t.calls.count[i]) / t.ticks, 0),
               Fixed(t.calls.ms[i] / t.ticks, 2), Fixed(100.0 * t.calls.ms[i] / t.total_ms, 1) + " %"});
  }
  where.Add({"outside the client library", "", Fixed((t.total_ms - inside_ms) / t.ticks, 2),
             Fixed(100.0 * (t.total_ms - inside_ms) / t.total_ms, 1) + " %"});
  where.Add({"whole tick", "", Fixed(t.total_ms / t.ticks, 2), "100.0 %"});
  where.Print();
}

void PrintByStatement(const Timing& t, int n, StatementLabels& labels) {
  std::printf("By statement, a tick of %d task%s%s (%d ticks):\n\n", n, n == 1 ? "" : "s", t.label.c_str(), t.ticks);
  std::vector<std::pair<std::string, StatementTotals>> statements(t.statements.begin(), t.statements.end());
  std::erase_if(statements, [](const auto& s) { return s.second.calls == 0; });
  std::sort(statements.begin(), statements.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
  Table by({"statement", "prepares per tick", "executes per tick", "fetches per tick", "calls per tick", "ms per tick",
            "share"});
  double statements_ms = 0;
  for (const auto& [text, s] : statements) {
    statements_ms += s.ms;
    const auto per_tick = [&](unsigned long long count) { return Fixed(static_cast<double>(count) / t.ticks, 0); };
    by.Add({labels.Of(text), per_tick(s.prepares), per_tick(s.executes), per_tick(s.fetches), per_tick(s.calls),
            Fixed(s.ms / t.ticks, 2), Fixed(100.0 * s.ms / t.total_ms, 1) + " %"});
  }
  by.Add({"the rest: attach, commits, detach, the worker", "", "", "", "",
          Fixed((t.total_ms - statements_ms) / t.ticks, 2),
          Fixed(100.0 * (t.total_ms - statements_ms) / t.total_ms, 1) + " %"});
  by.Add({"whole tick", "", "", "", "", Fixed(t.total_ms / t.ticks, 2), "100.0 %"});
  by.Print();
}

// Where the wall time of ticks of `n` tasks goes, for each of `timings`, their
// ticks taken in turns so that the machine's moments weigh on all alike: by
// client call for the first (when `by_call`), by statement for all.
void Breakdown(Workload& load, TFirebirdVexoScheduler& service, std::vector<Timing>& timings, int n, int ticks,
               bool by_call, StatementLabels& labels) {
  load.SetTasks(n);
  // Set for the whole run: the worker makes some of its statements' objects at its ticks.
  SetClientLibraryForTesting(&InstrumentedClient());
  for (Timing& t : timings) {
    t.worker = load.Worker(service, "Timed", t.target);
    load.MakeDue(t.target);
    t.worker->TimerTimer();
    load.CheckRan("tick", t.target);
  }
  for (int i = 0; i < ticks; ++i) {
    for (std::size_t k = 0; k < timings.size(); ++k) TimedTick(load, timings[(i + k) % timings.size()]);
  }
  for (Timing& t : timings) t.worker.reset();
  SetClientLibraryForTesting(nullptr);
  if (by_call) PrintByCall(timings.front(), n);
  for (const Timing& t : timings) PrintByStatement(t, n, labels);
  for (std::size_t k = 1; k < timings.size(); ++k) {
    // The ticks of one turn as pairs: the machine's moment weighs on both.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < timings[k].tick_ms.size(); ++i) ratios.push_back(timings[k].tick_ms[i] / timings[0].tick_ms[i]);
    const Summary r = Summarize(ratios);
    double var = 0;
    for (double x : ratios) var += (x - r.mean) * (x - r.mean);
    const double half = 1.96 * std::sqrt(var / static_cast<double>(ratios.size() - 1) / static_cast<double>(ratios.size()));
    std::printf("A tick of %d task%s%s against one without (%zu pairs, each of a turn): ratio median %s (min %s, max "
                "%s), mean %s +- %s (95 %%); mean ms %s against %s.\n\n",
                n, n == 1 ? "" : "s", timings[k].label.c_str(), ratios.size(), Fixed(r.p50, 3).c_str(),
                Fixed(r.min, 3).c_str(), Fixed(r.max, 3).c_str(), Fixed(r.mean, 3).c_str(), Fixed(half, 3).c_str(),
                Fixed(timings[k].total_ms / timings[k].ticks, 2).c_str(),
                Fixed(timings[0].total_ms / timings[0].ticks, 2).c_str());
  }
}

// The tick over TASKS_RULED against the tick over TASKS alone, in many turns,
// by statement: what the four optional columns cost when all are NULL.
int Columns(bool quick) {
  const FbServer server = FbServer::Main();
  ScratchDir dir("koravel-compare-columns");
  ScratchEnv env(dir.Path());
  TFirebirdVexoScheduler service;
  Workload load(server, dir.Path());
  std::printf("### The four optional columns, NULL: the tick over TASKS_RULED against the tick over TASKS\n\n"
              "Server %s, Firebird %s. The two workers tick in turns on freshly due tasks, the first of a turn\n"
              "changing from turn to turn, every call timed by statement:\n\n",
              server.host.c_str(), load.ServerVersion().c_str());
  StatementLabels labels;
  const std::map<int, int> turns = quick ? std::map<int, int>{{0, 3}, {1, 3}, {100, 2}}
                                         : std::map<int, int>{{0, 300}, {1, 300}, {100, 150}, {1000, 60}};
  for (const auto& [n, ticks] : turns) {
    std::vector<Timing> timings;
    timings.emplace_back("", Target{});
    timings.emplace_back(" over the four optional columns, NULL", Target{kRuledTasks, ""});
    Breakdown(load, service, timings, n, ticks, false, labels);
  }
  labels.Print();
  return 0;
}

int Main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--profile") return Profile(std::stoi(argv[2]), std::stoi(argv[3]));
  const bool quick = QuickRun(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--columns") return Columns(quick);
  }
  const Settings set = quick ? Settings{{1, 100}, {{1, 3}, {100, 2}}, {{1, 1}, {100, 1}}, 1, 3}
                             : Settings{{1, 100, 1000}, {{1, 101}, {100, 61}, {1000, 25}},
                                        {{1, 11}, {100, 5}, {1000, 3}}, 20, 100};

  const FbServer server = FbServer::Main();
  ScratchDir dir("koravel-compare-bench");
  ScratchEnv env(dir.Path());
  TFirebirdVexoScheduler service;
  Workload load(server, dir.Path());

  std::printf("### The tick beside the floors and the isql scripts\n\n"
              "Server %s, Firebird %s; database forced writes: %s (0 = asynchronous). Each task is a one-row\n"
              "update by primary key; `ID_TASKS` is the tasks table's primary key. Every run of every way is\n"
              "checked: all N tasks ran once and recorded \"OK\" (and their history rows). A round runs the\n"
              "ticks and the floors below, in an order that turns from round to round, each on freshly due\n"
              "tasks (the history table emptied before each run that writes it); the first rounds also run\n"
              "the two isql scripts. Ratios are taken within a round. Client CPU is the benchmark process's\n"
              "own CPU time for the ticks and the floors, and the shell's and every isql's for the scripts;\n"
              "the server's CPU is not counted.\n\n",
              server.host.c_str(), load.ServerVersion().c_str(), load.ForcedWrites().c_str());

  Report report;
  for (int n : set.sizes) Compare(report, load, service, server, dir, set, n);
  PrintReport(report);

  StatementLabels labels;
  for (const int n : {100, 1, 0}) {
    std::vector<Timing> timings;
    timings.emplace_back("", Target{});
    timings.emplace_back(" over the four optional columns, NULL", Target{kRuledTasks, ""});
    if (n == 100) timings.emplace_back(" with HistoryTable=", Target{kTasks, kHistory});
    Breakdown(load, service, timings, n, n == 100 ? set.breakdown_ticks : set.small_breakdown_ticks, n == 100, labels);
  }
  labels.Print();

  const std::string log = test::ReadFile(dir.File("Log.txt"));
  if (log.find("[exception]") != std::string::npos)
    throw std::runtime_error("a tick logged a failure; see " + dir.File("Log.txt"));
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) {
  return koravel::bench::RunMain("compare_bench", koravel::bench::Main, argc, argv);
}
