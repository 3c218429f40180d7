// Test support: the private Firebird servers started by scripts/test.sh, and
// fresh databases on them with a tasks table of chosen column types. Talks to
// the client library directly, beside the code under test. Test threads only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace koravel::test {

// The value of an environment variable scripts/test.sh sets; throws, naming it,
// when it is not set.
std::string RequiredEnv(const char* name);

// `text` as an SQL string literal: in single quotes, its quotes doubled.
std::string SqlLiteral(const std::string& text);

// One of the private servers; read from the environment that scripts/test.sh sets.
struct FbServer {
  std::string host;      // "127.0.0.1/PORT"
  std::string data_dir;  // folder the server may create databases in
  std::string password;  // SYSDBA's password

  // The plain server. Fails the calling test (throws) when it is not configured.
  static FbServer Main();
  // The server whose clock tests set with SetClockOffset.
  static FbServer Clock();

  std::string ConnectionString(const std::string& file) const { return host + ":" + file; }
};

// Moves the clock of FbServer::Clock() to real time plus `seconds`.
void SetClockOffset(long seconds);
// Sets the clock of FbServer::Clock() to the local date `days_ahead` from
// today at the given time; from there it runs on in real time.
void SetClockTo(int hour, int minute, int second, int days_ahead = 0);
// This machine's local date `days_ahead` from today, "yyyy-mm-dd": the clock
// server's date once SetClockTo has set its time of day.
std::string LocalDate(int days_ahead);

// Column types of a tasks table; the defaults are what an administrator would pick.
struct TasksTableColumns {
  std::string table = "TASKS";
  std::string id_type = "INTEGER";                // SMALLINT, INTEGER, BIGINT, INT128 (4.0 on)
  std::string string_type = "VARCHAR(1000)";      // CHAR(n), VARCHAR(n), BLOB SUB_TYPE TEXT
  std::string result_type = "VARCHAR(255)";       // VARCHAR(n), BLOB SUB_TYPE TEXT
  std::string time_type = "TIME";                 // TIME, TIME WITH TIME ZONE (4.0 on)
  std::string last_time_type = "TIMESTAMP";       // TIMESTAMP, TIMESTAMP WITH TIME ZONE (4.0 on)
  bool id_not_null = true;
  bool string_not_null = false;
};

using Row = std::vector<std::optional<std::string>>;

// A row of a tasks table as a test adds it: each value an SQL expression (a
// quoted literal, a number, NULL or an expression of the server's).
struct TaskRow {
  std::string id;
  std::string statement = "NULL";   // TSK_STRING
  std::string time = "'11:59:00'";  // TSK_TIME
  std::string enabled = "1";        // TSK_ENABLED
  std::string last = "NULL";        // TSK_LASTTIME
  std::string table = "TASKS";
};

// A fresh database file on a private server, attached for the test's own checks.
// Every statement runs in its own transaction, committed at once.
class TestDb {
 public:
  // Creates a new database named after `tag` (plus a unique suffix); dialect 3
  // unless given, with `charset` as its default character set when not empty.
  TestDb(const FbServer& server, const std::string& tag, int dialect = 3, const std::string& charset = "");
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // "host/port:/path/file.fdb", for the code under test.
  const std::string& ConnectionString() const { return connection_string_; }
  const std::string& Path() const { return path_; }
  const FbServer& Server() const { return server_; }

  void CreateTasksTable(const TasksTableColumns& columns = {});
  void AddTask(const TaskRow& row);
  // The history table as the documentation creates it, its two times of `stamp_type`.
  void CreateHistoryTable(const std::string& name = "TASKS_HISTORY", const std::string& stamp_type = "TIMESTAMP");
  // Runs one statement (DDL or DML); throws std::runtime_error with the server's text.
  void Exec(const std::string& sql);
  // Runs a select; every column comes back as text (blobs read whole), NULL as nullopt.
  std::vector<Row> Query(const std::string& sql);
  // First column of the first row, or nullopt for NULL; throws when there is no row.
  std::optional<std::string> Scalar(const std::string& sql);

  // The server's major version: 3, 4, 5, ...
  int ServerMajorVersion();

  // Detaches the test's own attachment (for example before the database is dropped
  // or a server is stopped); the next Exec or Query attaches again.
  void Detach();

 private:
  void Attach();

  FbServer server_;
  std::string path_;
  std::string connection_string_;
  unsigned db_ = 0;
};

// The major version of the client library the process loaded (3 for Debian's,
// 4 or 5 for a newer one on LD_LIBRARY_PATH).
int ClientMajorVersion();

// A unique name for a file or folder of the calling test.
std::string UniqueName(const std::string& tag);

// A fresh empty folder under the test work folder, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole content of a file; throws when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace koravel::test
