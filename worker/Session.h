// A section's connection to its database as every run that reaches it uses
// one: the tick, -check, -status and -run. It owns the connection and its one
// transaction, the bounds on the client calls (Timeout, or without it
// kCallBound on every call but a task's statement, whose link LinkLook looks
// at instead), the idle bound the server keeps on the attachment, and what
// keeps rows from being held by connections this program gave up on: the
// sweep of abandoned attachments and the lookup of who holds a row.
// Statements of the run are made on Database() and Transaction(). Belongs to
// the thread of its run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/IBQuery.h"
#include "database/IBWatchdog.h"
#include "worker/LinkLook.h"

namespace koravel {

class SectionLines;
struct SectionSettings;

class Session {
 public:
  // Seconds any call but a task's statement may wait without a Timeout: such
  // calls take milliseconds, so a dead link turns into a failure within about
  // a minute and the next tick connects afresh.
  static constexpr uint32_t kCallBound = 60;
  // Seconds the server (Firebird 4.0 and later) lets the attachment sit idle
  // before it ends it: a frozen or paused holder of a task's row loses it, its
  // work undone, so that another instance can run the task. A running
  // statement is not idle, and between ticks there is no attachment.
  static constexpr uint32_t kIdleBound = 300;

  // Binds the client library (client failure 1 when it cannot be loaded).
  // The lines the session writes (an ended attachment, a failed sweep) go to
  // `lines`, which must outlive it. Nothing is connected yet.
  explicit Session(SectionLines& lines);
  // The same, configured with `settings`.
  Session(const SectionSettings& settings, SectionLines& lines);
  // Takes the section's connection settings: the database, the user and
  // password, Timeout, and the process name the server is told. While
  // disconnected (client failure 16 otherwise).
  void Configure(const SectionSettings& settings);
  // Disarms the limit, then closes what is open, committing an active
  // transaction; never raises.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  TIBDatabase& Database() { return database_; }
  TIBTransaction& Transaction() { return transaction_; }
  // The session's two statements: Query runs the selects whose rows a run
  // walks, EQuery each statement that is run for its effect or read at once.
  TIBQuery& Query() { return query_; }
  TIBQuery& EQuery() { return equery_; }
  bool Connected() const { return database_.Connected(); }
  bool InTransaction() const { return transaction_.Active(); }
  // Connected and in a transaction: a run can go on.
  bool Usable() const { return Connected() && InTransaction(); }
  // Seconds a client call may wait (Timeout); 0 for no limit.
  uint32_t Timeout() const { return timeout_; }
  // For a command beside the service, in place of Timeout from the next call
  // on: `calls` bounds every call but a task's statement, the connect's
  // included, and `statement` a task's statement; 0 for no limit. A connect
  // that waits its bound then fails with the client library's text alone:
  // the command says what happened. While disconnected (client failure 16
  // otherwise).
  void Bound(uint32_t calls, uint32_t statement);
  // True when the time limit gave up: on the last connect, which waited its
  // whole bound, or on a call since, which it aborted (the connection is gone).
  bool GaveUp();

  // Connects unless connected, within Timeout or else kCallBound. A connect
  // that fails after waiting that long fails with the client library's text
  // and a line that says no answer came within the bound. On a server that
  // has them (ODS 13 and later), the next transaction's start sets the
  // session's idle timeout to kIdleBound.
  void Connect();
  // Starts the transaction unless one is active.
  void Begin();
  // Connects and starts a transaction as the tick's, or with `read_only` a
  // read-only snapshot, which can change nothing and sees one state of the
  // tables throughout (and, holding no task's row, sets no idle timeout).
  // Raises the connect's or the start's failure.
  void Open(bool read_only);
  // Undoes the work of a row that failed (rollback retaining). False when
  // nothing is left to go on with: the connection or the transaction is gone,
  // or cannot be rolled back (which is logged).
  bool Undo();
  // Rolls back what the transaction did and disconnects; raises a failure of either.
  void Discard();
  // Commits an active transaction and disconnects; raises a failure of either.
  void Close();

  // Starts the bound anew for the calls that follow: with `statement` a
  // task's statement, cancelled at Timeout and without one unbounded, while
  // LinkLook looks at its link; otherwise any other call, the connection
  // aborted at Timeout or else at kCallBound (a command's Bound in place of
  // both). A task's own bound (`task_bound` seconds, its TSK_TIMEOUT; 0 none)
  // limits its statement too, whichever comes first. A connection given up
  // so makes the waiting call fail with a line that says why. Nothing while
  // disconnected.
  void Watch(bool statement, uint32_t task_bound = 0);
  // The same for the commit that carries a task's work (the deferred work of
  // its DDL, an index built, is done there): aborted at Timeout, and without
  // one unbounded while LinkLook looks at its link.
  void WatchTaskCommit();
  // No bound and no look until the next Watch.
  void Disarm();
  // A connection the time limit aborted is gone: it is closed without the server.
  void DropIfAborted() noexcept;
  // At the start of a run: a connection the limit aborted in the last one is
  // closed, and its attachment kept for the sweep, as the server may still
  // hold it and with it the row of the task it ran.
  void TakeUpAborted() noexcept;

  // In an open transaction: ends on the server the attachments this session
  // gave up on and, at its first sweep, those that a copy of this program on
  // this machine left when it ended without closing them, whose transactions
  // would hold the rows of the tasks they ran. Logs one line for each.
  // Nothing to do once swept and with nothing given up on. Failures are
  // logged and the run goes on, unless the connection or the transaction is
  // gone, which raises.
  void SweepAbandoned();
  // What the monitoring tables tell of the connection whose transaction the
  // server's `failure` names as concurrent, as a further line; empty when the
  // failure names none or the server shows nothing of it.
  std::string RowHolder(const std::string& failure);

  // The monitoring statements the sweep and the lookup send, as -check prepares them.
  static std::vector<std::string> Statements();

 private:
  // Sets Timeout and the other bounds from the next call on; see SectionTestSeam.h.
  friend struct SectionTestSeam;
  struct Attachment;
  // Arms the watchdog with `seconds` (0: none) and starts or stops the look.
  void Arm(uint32_t seconds, bool statement, bool look);
  // The bound of a call that is not a task's statement.
  uint32_t CallLimit() const { return command_bound_.value_or(timeout_ > 0 ? timeout_ : call_bound_); }
  // The line a failure gets when the connection was given up at `seconds`.
  std::string NoAnswerNote(uint32_t seconds) const;
  // Starts the transaction, then sets the idle timeout when the connect asked for it.
  void StartTransaction();
  std::vector<Attachment> ReadAttachments();
  std::vector<const Attachment*> Abandoned(const std::vector<Attachment>& found) const;

  SectionLines& lines_;
  uint32_t timeout_ = 0;
  uint32_t call_bound_ = kCallBound;
  // Bound's bound of the calls that are not a task's statement, for a
  // command beside the service; none: Timeout's, or else call_bound_.
  std::optional<uint32_t> command_bound_;
  bool connect_gave_up_ = false;
  uint32_t idle_bound_ = kIdleBound;
  LinkLook::Timing look_timing_;
  // Set by a connect to a server that keeps idle timeouts, until the next start sets it.
  bool idle_pending_ = false;
  // Set once the server refused the idle timeout, which is then said no more.
  bool idle_refused_ = false;
  // The process name the connection gives the server; empty: the client library's own.
  std::string process_name_;
  TIBDatabase database_;
  TIBTransaction transaction_{database_};
  TIBQuery query_{database_, transaction_};
  TIBQuery equery_{database_, transaction_};
  std::unique_ptr<TIBWatchdog> watchdog_;
  // Made at the first statement watched; after the watchdog, so that it goes first.
  std::unique_ptr<LinkLook> look_;
  // Server ids of the attachments this session gave up on and has not ended yet.
  std::vector<int64_t> abandoned_;
  // Set once the attachments of ended copies of this program were looked for.
  bool swept_ = false;
};

// Disarms the session's limit when it leaves scope.
class WatchScope {
 public:
  explicit WatchScope(Session& session) : session_(session) {}
  ~WatchScope() { session_.Disarm(); }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  Session& session_;
};

}  // namespace koravel
