// The section worker: one per configuration section. On each timer event it
// connects to its database, runs the due tasks of its tasks table, records each
// task's result and server time in the task's row, commits and disconnects;
// with WakeAtDue it also ticks right after the start and when a task falls due.
// Created, configured and freed on the service thread; it ticks there too,
// unless its section has a thread of its own (OwnThread), where it then ticks
// and touches nothing of the other workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/IBQuery.h"
#include "database/IBWatchdog.h"
#include "platform/EventLog.h"
#include "platform/LoopThread.h"
#include "platform/Timer.h"
#include "worker/SectionLog.h"
#include "worker/SectionSettings.h"
#include "worker/TasksTable.h"
#include "worker/WakeAtDue.h"

namespace koravel {

// A row value that cannot become the text or the number the tick needs.
class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSectionModule {
 public:
  // Builds the components: the timer set to TimerTimer and disarmed until
  // Configure, the connection closed, no transaction. Log lines go to `log`,
  // which must outlive the worker.
  explicit TSectionModule(SectionLog& log);
  // Stops the timer and releases the statements, the transaction (committing an
  // active one) and the connection; never raises.
  ~TSectionModule() = default;
  TSectionModule(const TSectionModule&) = delete;
  TSectionModule& operator=(const TSectionModule&) = delete;

  // Takes a section's settings, as the service start gives them: the section
  // name, the connection string, the user name and password lines (and the
  // connect's limit when there is a Timeout), the tasks table, Timeout, the
  // timer's interval, and arms the timer: on the calling thread's loop, or
  // with OwnThread on a LoopThread made for it, whose timer failures go where
  // the calling thread's loop sends its own. With WakeAtDue (and an interval)
  // a first tick is set to come through that loop at once, never run here.
  // Call once, while disconnected (client failure 16 otherwise).
  void Configure(const SectionSettings& settings);
  // The settings Configure took; defaults before.
  const SectionSettings& Settings() const { return settings_; }
  // The section's own thread; null when it ticks on the service thread.
  LoopThread* OwnThread() const { return own_thread_.get(); }
  // Where the lines go that Log.txt does not take (the default system log
  // until set); never null, and it must outlive the worker.
  void SetSystemLog(EventLog* sink) { EventLogSink = sink; }

  // One tick: runs every due task, and with WakeAtDue sets the next one-shot
  // tick (ArmWakeAtDue). Failures of the tasks and of the loop are
  // logged (to the system log while Log.txt cannot be written); a failure of the
  // closing steps (close, commit, disconnect) is raised.
  void TimerTimer();

  // The tick's statements on this section's table, as sent (see TasksTable.h).
  std::string DueTasksSelect(bool zoned_time = false) const;
  std::string ResultUpdate(int32_t id) const;
  std::string ClaimSelect() const;

  // A session on the section's database outside the ticks, for the runs that
  // look at a section without ticking it (-check): connected as the tick
  // connects, in a transaction as the tick's, which CloseSession rolls back.
  // Not while the worker ticks. Raises the connect's or the start's failure.
  void OpenSession();
  // Every column of the tasks table with its type, in an open session; none
  // when there is no such table or its name is not plain (see RelationName).
  std::vector<std::pair<std::string, ColumnType>> ReadColumns();
  // The same for the history table; none without one.
  std::vector<std::pair<std::string, ColumnType>> ReadHistoryColumns();
  // Prepares, and so compiles on the server, each statement the tick sends to
  // a table of the column types `types`, in an open session; runs none. The
  // first one that fails, with its failure; nullopt when all compile.
  struct RefusedStatement {
    std::string sql;
    std::exception_ptr failure;
  };
  std::optional<RefusedStatement> PrepareTickStatements(const TasksColumnTypes& types);
  // Prepares the statement of each enabled task as the tick would run it,
  // with its rules (see TIBQuery::PrepareExec), in an open session; runs none.
  // A task without a statement (NULL) is passed over. Those refused, by id,
  // each with its failure.
  struct RefusedTask {
    std::string shown_id;  // ID_TASKS as the server gives it
    std::string sql;       // the statement as the tick reads it
    std::exception_ptr failure;
  };
  std::vector<RefusedTask> PrepareTaskStatements();
  // The enabled tasks with when each falls due, as ReadTaskListing gives them,
  // in an open session.
  TaskListing ListTasks(const TasksColumnTypes& types);
  // Rolls back what the session did and disconnects. Raises a failure of
  // either; the worker's destructor then releases what is left.
  void CloseSession();

  bool Connected() const { return TasksDatabase.Connected(); }
  bool InTransaction() const { return TasksTransaction.Active(); }

 private:
  // Reaches the components below where no operation does; see SectionTestSeam.h.
  friend struct SectionTestSeam;

  enum class RowOutcome { kNext, kReopen, kStop };
  // Connects unless connected. A connect that fails after waiting Timeout
  // seconds or more fails with the client library's text and a line that says
  // no answer came within the limit.
  void Connect();
  // Sets Query to the due-task select for the table's column types and opens it.
  void OpenDueTasks();
  // Runs the current due row unless its task was visited already in this tick.
  RowOutcome RunRow(std::set<int32_t>& visited);
  // Runs the task whose statement EQuery holds and records its result, in the
  // tick's transaction, its row claimed: what a run of one task by hand would
  // call after its own claim.
  void RunTask(int32_t id);
  bool Claim(int32_t id);
  // Starts the time limit anew for the calls that follow (a task's statement,
  // or any other call); nothing without a Timeout or a connection.
  void Watch(bool statement);
  // A connection the time limit aborted is gone: it is closed without the server.
  void DropAbortedConnection() noexcept;
  // Ends on the server, through the fresh connection, the attachments this
  // worker abandoned and, at its first connect, those that a copy of this
  // program on this machine left when it ended without closing them: their
  // transactions would hold the rows of the tasks they ran. Logs one line for
  // each. Failures are logged and the tick goes on, unless the connection is gone.
  void EndAbandonedAttachments();
  bool Undo();
  // Logs each task whose window ended without a run, and with a history table
  // writes its row with outcome missed, under the lock of the task's row so
  // that another instance does not write it too. Failures are logged.
  void NameMissedWindows();
  // With HistoryDays, deletes a bounded batch of the history table's old rows
  // in a unit of work of its own, until none is left, then not for a day.
  // Failures are logged.
  void PruneHistory();
  // With WakeAtDue, sets the one-shot tick from the tasks the table holds now
  // (see WakeAtDue.h), replacing one still pending, or drops it when no task
  // falls due before the Interval's next tick. `visited`: the tasks this tick
  // took up.
  void ArmWakeAtDue(const std::set<int32_t>& visited);
  // Writes "StartTask [exception] " + text.
  void LogLoopFailure(const std::string& text);
  // Stores the result in the task's row and, with a history table, the run's
  // row in it (see WriteHistory); `ran` tells a run from a row whose
  // statement could not be read.
  void RecordResult(int32_t id, const std::string& result, bool ran = true);
  // Inserts one row into the history table in the tick's transaction. A
  // refusal undoes only the insert (the server's own statement undo) and is
  // logged once per tick; a lost connection or transaction is raised.
  void WriteHistory(int32_t id, const char* outcome, const std::string& result, const std::string& start,
                    const std::string& end);
  void Log(const std::string& message);

  SectionSettings settings_;
  TTimer Timer;
  // WakeAtDue's tick at a task's due moment, on the loop of Timer.
  TOneShotTimer WakeTimer;
  // When Timer was armed or last delivered, to tell when it comes next.
  std::chrono::steady_clock::time_point interval_tick_at_;
  WakePlan wake_plan_;
  TIBDatabase TasksDatabase;
  TIBTransaction TasksTransaction{TasksDatabase};
  TIBQuery Query{TasksDatabase, TasksTransaction};
  TIBQuery EQuery{TasksDatabase, TasksTransaction};
  // The claim of each task's row, prepared once per tick.
  TIBQuery ClaimQuery{TasksDatabase, TasksTransaction};
  // The history insert, prepared once per tick; unused without a history table.
  TIBQuery HistoryQuery{TasksDatabase, TasksTransaction};
  // The server's time at the claim of the running task, as text; 'NOW' when unclaimed.
  std::string run_start_;
  // When the history table was last found pruned; empty: not yet.
  std::optional<std::chrono::steady_clock::time_point> pruned_at_;
  // The missed windows this process named already: task id and window start.
  std::set<std::pair<int32_t, std::string>> missed_named_;
  // Set once a refused history row was logged in this tick.
  bool history_refused_ = false;
  // Seconds a client call of a tick may wait, 0 for no limit: a task statement
  // running longer is cancelled and fails, any other call aborts the connection.
  uint32_t Timeout = 0;
  EventLog* EventLogSink = EventLog::Default();
  SectionLog& log_;
  // The tasks table's column types as this tick found them.
  TasksColumnTypes columns_;
  // Set when a task's statement ended the transaction, which closed the select.
  bool select_lost_ = false;
  // Set once the select was opened again in this tick.
  bool reselected_ = false;
  // Set once the reason why Log.txt cannot be written went to the system log in this tick.
  bool log_failure_reported_ = false;
  // The tasks whose rows another transaction held at their claim in this tick.
  std::vector<int32_t> held_;
  // The process name the connection gives the server; empty: the client library's own.
  std::string process_name_;
  std::unique_ptr<TIBWatchdog> watchdog_;
  // Server ids of the attachments this worker gave up on and has not ended yet.
  std::vector<int64_t> abandoned_;
  // Set once the attachments of ended copies of this program were looked for.
  bool swept_ = false;
  // Last, so that it goes first: its running tick ends before the rest is freed.
  std::unique_ptr<LoopThread> own_thread_;
};

// The line a tick writes for the rows another transaction held at their claim,
// their tasks not run: the fixed text, then their ids in the order met.
std::string HeldRowsLine(const std::vector<int32_t>& ids);

// The line a tick writes, once, when the history table refuses a row: the
// fixed text, the table as configured, then the server's failure text.
std::string HistoryRefusedLine(const std::string& table, const std::string& failure);

// The row conversions of the tick, with their failure texts.
std::string StatementText(const TIBField& field);
int32_t TaskId(const TIBField& field);

}  // namespace koravel
