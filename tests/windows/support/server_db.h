// The private Firebird servers of the test script, for the Windows tests under
// Wine: where they are (from the variables scripts/test.sh exports), fresh
// databases on them, a server of a test's own that the test may kill, and the
// bridge to the Linux client library (tests/windows/bridge) through which this
// process and the program under test reach them. Test thread only.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/IBClient.h"
#include "database/IBQuery.h"
#include "platform/Env.h"
#include "tests/windows/support/temp_folder.h"
#include "tests/windows/support/unix.h"

namespace koravel {

inline std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bridge as built; a test copies it as gds32.dll into its own folder.
inline std::string BridgeFile() { return Env::Default()->ExecutableDirectory() + "bridge\\gds32.dll.so"; }

// Makes the access layer's objects created from now on in this process use
// the bridge, loaded once from a folder of its own that lives as long as the process.
inline void UseBridgeInThisProcess() {
  static const FbClientApi api = [] {
    static TempFolder folder("koravel-bridge");
    const std::string copy = folder.File("gds32.dll");
    if (!CopyFileA(BridgeFile().c_str(), copy.c_str(), FALSE)) {
      throw std::runtime_error("cannot copy " + BridgeFile() + ": " + std::to_string(GetLastError()));
    }
    return LoadClientLibrary(copy);
  }();
  SetClientLibraryForTesting(&api);
}

// One of the private servers.
struct TestServer {
  std::string host;      // "127.0.0.1/PORT"
  std::string data_dir;  // the Unix folder it may create databases in
  std::string password;  // SYSDBA's

  // The plain server, or nothing when the test script started none.
  static std::optional<TestServer> Main() {
    if (Variable("KORAVEL_TEST_FB_HOST").empty()) return std::nullopt;
    return TestServer{Variable("KORAVEL_TEST_FB_HOST"), Variable("KORAVEL_TEST_FB_DATA"),
                      Variable("KORAVEL_TEST_FB_PASSWORD")};
  }
};

// `text` as an SQL string literal: in single quotes, its quotes doubled.
inline std::string SqlLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

using Row = std::vector<std::optional<std::string>>;

// A fresh database on `server`, made by isql on the Unix side, and a
// connection of this process to it. Every statement runs in a transaction of
// its own, committed at once.
class ServerDb {
 public:
  ServerDb(const TestServer& server, const std::string& tag) {
    static int serial = 0;
    connection_string_ = server.host + ":" + server.data_dir + "/" + tag + "_" +
                         std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++serial) + ".fdb";
    TempFolder scratch("koravel-isql");
    {
      std::ofstream script(scratch.File("create.sql"), std::ios::binary);
      script << "create database " << SqlLiteral(connection_string_) << " user 'SYSDBA' password "
             << SqlLiteral(server.password) << ";\n";
    }
    if (RunShell("isql-fb -q -b -i \"$1\" >\"$2\" 2>&1 </dev/null",
                 {UnixPath(scratch.File("create.sql")), UnixPath(scratch.File("isql.txt"))}) != 0) {
      throw std::runtime_error("isql could not create " + connection_string_ + ": " +
                               ReadWhole(scratch.File("isql.txt")));
    }
    // The access layer's objects bind their client library when they are made.
    UseBridgeInThisProcess();
    db_ = std::make_unique<TIBDatabase>();
    db_->SetDatabaseName(connection_string_);
    db_->SetOptions({"SYSDBA", server.password});
    tr_ = std::make_unique<TIBTransaction>(*db_);
    query_ = std::make_unique<TIBQuery>(*db_, *tr_);
  }
  ServerDb(const ServerDb&) = delete;
  ServerDb& operator=(const ServerDb&) = delete;

  // "host/port:/path/file.fdb", for Koravel.ini.
  const std::string& ConnectionString() const { return connection_string_; }

  void Exec(const std::string& sql) {
    query_->SetSQL(sql);
    query_->ExecSQL();
    tr_->Commit();
  }

  // The rows of a select, its columns `names` each as text (CHAR as stored,
  // VARCHAR, BLOB whole, integers in decimal), NULL as nothing.
  std::vector<Row> Query(const std::string& sql, const std::vector<std::string>& names) {
    std::vector<Row> rows;
    query_->SetSQL(sql);
    for (query_->Open(); !query_->Eof(); query_->Next()) {
      Row row;
      for (const std::string& name : names) {
        const TIBField field = query_->FieldByName(name);
        if (field.IsNull()) {
          row.emplace_back();
        } else if (field.SQLType() == SQL_SHORT || field.SQLType() == SQL_LONG || field.SQLType() == SQL_INT64) {
          row.emplace_back(std::to_string(field.AsInt64()));
        } else {
          row.emplace_back(field.AsText());
        }
      }
      rows.push_back(std::move(row));
    }
    query_->Close();
    tr_->Commit();
    return rows;
  }

  // The one value of a select whose one column is named V.
  std::optional<std::string> Value(const std::string& sql) {
    const std::vector<Row> rows = Query(sql, {"V"});
    if (rows.size() != 1) throw std::runtime_error(std::to_string(rows.size()) + " rows from " + sql);
    return rows[0][0];
  }

  // Ends this process's connection, before its server is killed.
  void Disconnect() {
    if (db_->Connected()) db_->Close();
  }

 private:
  std::string connection_string_;
  std::unique_ptr<TIBDatabase> db_;
  std::unique_ptr<TIBTransaction> tr_;
  std::unique_ptr<TIBQuery> query_;
};

// A change made by a connection of its own and not committed: it holds its rows
// (as an administrator's unsaved edit would) until Release.
class HeldChange {
 public:
  HeldChange(const ServerDb& db, const std::string& password, const std::string& sql) {
    db_.SetDatabaseName(db.ConnectionString());
    db_.SetOptions({"SYSDBA", password});
    query_.SetSQL(sql);
    query_.ExecSQL();
  }
  void Release() {
    if (tr_.Active()) tr_.Commit();
  }

 private:
  TIBDatabase db_;
  TIBTransaction tr_{db_};
  TIBQuery query_{db_, tr_};
};

// Where the search for an own server's port starts: above the range the
// system hands out to outgoing connections (`range`, "LOW HIGH"), which may
// take a port between the look for a free one and the server's bind, plus
// `offset`. A range that cannot be read stands for Linux's default one; a
// range reaching the top leaves no room above it, and the search then starts
// inside it. Never below 1024, where only root may listen.
inline int OwnServerPortBase(const std::string& range, long offset) {
  long low = 0, high = 0;
  char rest = 0;
  if (std::sscanf(range.c_str(), "%ld %ld %c", &low, &high, &rest) != 2 || low < 1 || high < low ||
      high > 65535) {
    low = 32768;
    high = 60999;
  }
  long base = high + 1 + offset;
  if (base > 65000) base = 54000 + offset;
  if (base < 1024 || base > 65000) throw std::runtime_error("no port for an own server from " + std::to_string(base));
  return static_cast<int>(base);
}

// A private server of a test's own, which the test may kill and start again:
// laid out by the test script's fbserver.sh under the test work folder (never
// under a folder the Windows side removes: it holds links to the system's
// Firebird folders). Nothing when the test script did not say where these are.
class OwnServer {
 public:
  static std::unique_ptr<OwnServer> Make(const std::string& password) {
    const std::string script = Variable("KORAVEL_TEST_FBSERVER_SCRIPT");
    const std::string work = Variable("KORAVEL_TEST_WORK");
    if (script.empty() || work.empty()) return nullptr;
    static int serial = 0;
    const std::string root =
        work + "/windows-server-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    return std::unique_ptr<OwnServer>(new OwnServer(script, root, password));
  }
  // Kills the server and removes its folder.
  ~OwnServer() {
    Kill();
    RunShell("rm -rf \"$1\"", {root_});
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  // Starts the server; returns once it accepts connections. The first start
  // moves to another port when the one chosen was taken before the server
  // could listen on it; later starts keep the port the tests connect to.
  void Start() {
    for (int attempt = 1;; ++attempt) {
      if (RunShell("\"$1\" run \"$2\" >>\"$2.log\" 2>&1 </dev/null & echo $! >\"$2.pid\"", {script_, root_}) == 0 &&
          RunShell("\"$1\" wait \"$2\" 30", {script_, std::to_string(port_)}) == 0 && Alive()) {
        running_ = true;
        started_ = true;
        return;
      }
      running_ = true;
      Kill();
      if (started_ || attempt == 3) {
        throw std::runtime_error("the own server did not come up on port " + std::to_string(port_) + ": " +
                                 ReadWhole(WindowsPath(root_ + ".log")));
      }
      LayOut(port_ + 1);
    }
  }
  // Kills the server at once (SIGKILL) and waits until it is gone.
  void Kill() {
    if (!running_) return;
    RunShell(
        "p=$(cat \"$1.pid\"); kill -KILL $p; for i in $(seq 300); do "
        "kill -0 $p 2>/dev/null && ! grep -q '^State:.*Z' /proc/$p/status 2>/dev/null || exit 0; sleep 0.1; done",
        {root_});
    running_ = false;
  }
  TestServer Server() const { return {"127.0.0.1/" + std::to_string(port_), root_ + "/data", password_}; }

 private:
  OwnServer(const std::string& script, const std::string& root, const std::string& password)
      : script_(script), root_(root), password_(password) {
    // Read whole: a sysctl file may answer the byte-wise reads of the shell's
    // `read` with its first byte only, which left the range empty.
    RunShell("cat /proc/sys/net/ipv4/ip_local_port_range >\"$1.range\" 2>/dev/null", {root_});
    const long offset = static_cast<long>(GetCurrentProcessId() % 500) * 2;
    LayOut(OwnServerPortBase(ReadWhole(WindowsPath(root_ + ".range")), offset));
  }

 private:
  // Lays the server out afresh on the first free port from `from`.
  void LayOut(int from) {
    if (RunShell("\"$1\" free-port $3 >\"$2.port\"", {script_, root_, std::to_string(from)}) != 0) {
      throw std::runtime_error("no free port for an own server");
    }
    const std::string found = ReadWhole(WindowsPath(root_ + ".port"));
    port_ = std::atoi(found.c_str());
    if (port_ < from || port_ > 65535) throw std::runtime_error("no free port for an own server: " + found);
    if (RunShell("\"$1\" setup \"$2\" $3 \"$4\" >\"$2.log\" 2>&1", {script_, root_, std::to_string(port_), password_}) != 0) {
      throw std::runtime_error("the own server could not be laid out: " + ReadWhole(WindowsPath(root_ + ".log")));
    }
  }

  // The server process still runs (a server that could not listen has ended).
  bool Alive() const {
    return RunShell("p=$(cat \"$1.pid\"); kill -0 $p 2>/dev/null && ! grep -q '^State:.*Z' /proc/$p/status 2>/dev/null",
                    {root_}) == 0;
  }

  std::string script_;
  std::string root_;
  std::string password_;
  int port_ = 0;
  bool running_ = false;
  bool started_ = false;
};

}  // namespace koravel
