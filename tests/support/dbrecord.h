// Test support for the database access layer: a client-library table that
// records what the layer sends (and can fail chosen calls), and a Firebird
// server process of a test's own that the test may kill. Test threads only.
#pragma once

#include <sys/types.h>

#include <ibase.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/IBClient.h"
#include "database/IBQuery.h"
#include "database/IBError.h"
#include "support/fbtest.h"
#include "support/process.h"

namespace koravel::test {

// Runs `op` and returns the failure's text and SQL code; fails the test when it succeeds.
template <typename Op>
std::pair<std::string, int> FailureOf(Op op) {
  try {
    op();
  } catch (const EIBError& e) {
    return {e.what(), e.SQLCode()};
  }
  ADD_FAILURE() << "no failure";
  return {};
}

// While alive, objects created afterwards talk to the real client library
// through this recorder. One at a time.
class RecordingClient {
 public:
  struct Call {
    std::string name;   // "isc_attach_database", ...
    std::string bytes;  // what it sent: connection string + "|" + block, block, text, ...
    long number = 0;    // dialect of a prepare, option of a free, ...
  };

  RecordingClient();
  ~RecordingClient();
  RecordingClient(const RecordingClient&) = delete;
  RecordingClient& operator=(const RecordingClient&) = delete;

  const std::vector<Call>& Calls() const { return calls_; }
  void Clear() { calls_.clear(); }
  // The calls of that name, in order.
  std::vector<Call> CallsOf(const std::string& name) const;
  // Names of every call, in order (isc_interprete, isc_sqlcode and isc_vax_integer
  // are not listed: they send nothing).
  std::vector<std::string> Names() const;

  // The next call of that name does not reach the library and fails with `status`
  // (strings in it must outlive the call).
  void FailNext(const std::string& name, std::vector<ISC_STATUS> status);
  // Runs `action` just before the `nth` (1-based) call of that name from now on
  // reaches the library, for example to kill the connection on the server.
  void Before(const std::string& name, int nth, std::function<void()> action);

  // Used by the table's entries.
  static RecordingClient& Current();
  void Note(const char* name, std::string bytes = {}, long number = 0);
  bool TakeFailure(const char* name, ISC_STATUS* status);

 private:
  FbClientApi table_{};
  std::vector<Call> calls_;
  std::map<std::string, std::vector<ISC_STATUS>> failures_;
  struct Hook {
    std::string name;
    int remaining;
    std::function<void()> action;
  };
  std::vector<Hook> hooks_;
};

// A section worker's four objects, set up for a test database as the service
// start would (SYSDBA and the server's password); destroyed statements first.
struct WorkerObjects {
  explicit WorkerObjects(const TestDb& db);
  explicit WorkerObjects(const std::string& connection_string, const std::string& password);
  TIBDatabase database;
  TIBTransaction transaction{database};
  TIBQuery query{database, transaction};
  TIBQuery equery{database, transaction};
};

// A private Firebird server in a folder of its own, run as a child process.
class OwnServer {
 public:
  // Lays out a server under `root` on a free port (scanning from 62000).
  OwnServer(const std::string& root, const std::string& password);
  // Kills the server if it runs.
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  void Start();  // returns once the server accepts connections
  void Kill();   // SIGKILL, then reaps the process
  void Signal(int signo);  // SIGSTOP freezes the server, SIGCONT thaws it
  std::string Host() const { return "127.0.0.1/" + std::to_string(port_); }
  std::string DataDir() const { return root_ + "/data"; }
  const std::string& Password() const { return password_; }

 private:
  std::string script_;
  std::string root_;
  std::string password_;
  int port_ = 0;
  std::string claim_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace koravel::test
