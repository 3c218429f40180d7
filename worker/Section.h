// The section worker: one per configuration section. On each timer event it
// connects to its database, runs the due tasks of its tasks table, records each
// task's result and server time in the task's row, commits and disconnects;
// with WakeAtDue it also ticks right after the start and when a task falls due.
// Created, configured and freed on the service thread; it ticks there too,
// unless its section has a thread of its own (OwnThread), where it then ticks
// and touches nothing of the other workers. A run by hand (-run) makes one
// that never ticks and runs one task with it, on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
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
#include "worker/Schedule.h"
#include "worker/SectionSettings.h"
#include "worker/TasksTable.h"
#include "worker/TickReport.h"
#include "worker/WakeAtDue.h"

namespace koravel {

class FailureCommand;

// A row value that cannot become the text or the number the tick needs.
class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run by hand that did not start: the task is held by another connection,
// disabled, or not in the table. Nothing of it ran or was recorded.
class ETaskRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What follows the section's name in the log lines of a run by hand.
inline constexpr char kByHandMark[] = " [by hand]";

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
  // timer's interval, with OnFailure the watcher that starts its command
  // (see FailureCommand.h), and arms the timer: on the calling thread's loop, or
  // with OwnThread on a LoopThread made for it, whose timer failures go where
  // the calling thread's loop sends its own. With WakeAtDue (and an interval)
  // a first tick is set to come through that loop at once, never run here.
  // Call once, while disconnected (client failure 16 otherwise).
  void Configure(const SectionSettings& settings);
  // The settings Configure took; defaults before.
  const SectionSettings& Settings() const { return settings_; }
  // The section's own thread; null when it ticks on the service thread.
  LoopThread* OwnThread() const { return own_thread_.get(); }
  // The pool whose threads an OwnThread section ticks on; null: a thread of
  // its own. Before Configure; the pool must outlive the worker.
  void SetOwnThreadPool(LoopPool* pool) { own_thread_pool_ = pool; }
  // Where the lines go that Log.txt does not take (the default system log
  // until set); never null, and it must outlive the worker.
  void SetSystemLog(EventLog* sink) { EventLogSink = sink; }
  // Adds a watcher that gets each tick's report when the tick has ended (see
  // TickReport.h). Before the first tick, on the thread that configures.
  void AddWatcher(std::unique_ptr<TickWatcher> watcher) { watchers_.push_back(std::move(watcher)); }

  // One tick: runs every due task, and with WakeAtDue sets the next one-shot
  // tick (ArmWakeAtDue). Failures of the tasks and of the loop are
  // logged (to the system log while Log.txt cannot be written); a failure of the
  // closing steps (close, commit, disconnect) is raised.
  void TimerTimer();

  // The tick's statements on this section's table, as sent (see TasksTable.h).
  std::string DueTasksSelect(bool zoned_time = false, bool daily_only = false) const;
  std::string ResultUpdate(int32_t id) const;
  std::string ClaimSelect(bool daily_only = false) const;

  // A session on the section's database outside the ticks, for the runs that
  // look at a section without ticking it (-check, -status): connected as the
  // tick connects, in a transaction as the tick's, which CloseSession rolls
  // back; with `read_only` in a read-only snapshot instead, which can change
  // nothing and sees one state of the tables throughout. Not while the worker
  // ticks. Raises the connect's or the start's failure.
  void OpenSession(bool read_only = false);
  // Every column of the tasks table with its type, in an open session; none
  // when there is no such table or its name is not plain (see RelationName).
  std::vector<std::pair<std::string, ColumnType>> ReadColumns();
  // The same for the history table; none without one.
  std::vector<std::pair<std::string, ColumnType>> ReadHistoryColumns();
  // Prepares, and so compiles on the server, each statement the tick sends to
  // a table of the column types `types` (the due select, the claim, the
  // result update, the look for missed windows, and with a history table its
  // insert and, with HistoryDays, its prune), in an open session; runs none. The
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
  // What -status shows of the section, read in an open session: every task
  // with its last run, the enabled ones' next due time as ReadTaskListing
  // gives it, the missed windows of the last day, and with a history table its
  // summary of the last 7 days (or why it could not be read).
  struct StatusReading {
    std::string server_time;  // "yyyy-mm-dd hh:nn:ss"
    std::vector<TaskStatusRow> tasks;
    TaskListing listing;
    std::vector<MissedWindow> missed;
    std::vector<HistorySummary> history;
    std::exception_ptr history_failure;  // null when read, or without a history table
  };
  // Bounded by Timeout, as a tick's calls are.
  StatusReading ReadStatus();
  // Rolls back what the session did and disconnects. Raises a failure of
  // either; the worker's destructor then releases what is left.
  void CloseSession();

  // Runs task `id` now, outside the ticks (koravel -run): connects as a tick
  // does, claims the task's row whatever its time and last run, runs its
  // statement and records its result (and history row) as a tick does, with
  // the log lines a tick writes, the section's name followed by kByHandMark.
  // A disabled task runs only with `force`. Returns the result recorded: "OK",
  // or the failure text. Raises ETaskRefused, with what to tell, for a row
  // another connection holds (the server's text), a disabled task and an id
  // not in the table; any other failure (the connect, the record) as it is,
  // its work undone. Not while the worker ticks.
  std::string RunTaskByHand(int32_t id, bool force);

  bool Connected() const { return TasksDatabase.Connected(); }
  bool InTransaction() const { return TasksTransaction.Active(); }

 private:
  // Reaches the components below where no operation does; see SectionTestSeam.h.
  friend struct SectionTestSeam;

  enum class RowOutcome { kNext, kReopen, kStop };
  // ReadStatus's reads.
  StatusReading ReadStatusRows();
  // A scheduled row as the tick's one select of them found it.
  struct DueScheduled {
    int32_t id;
    int64_t occurrence;    // civil ms: the occurrence it runs for
    std::string schedule;  // its TSK_SCHEDULE, as parsed
  };
  struct ScheduledMiss {
    int32_t id;
    std::string schedule;
    MissedOccurrence window;
  };
  // Reads the enabled scheduled rows (one select), parses their schedules
  // (cached by text), logs those that do not parse once a day each, and gives
  // the rows due now in the order they run (occurrence, then id) and the misses
  // not yet named. Failures are logged, and nothing is due.
  void ReadScheduledRows(std::vector<DueScheduled>& due, std::vector<ScheduledMiss>& misses);
  // Claims, runs and records one due scheduled row, as RunRow a daily one;
  // false when nothing is left to go on with.
  bool RunScheduledRow(const DueScheduled& row);
  // Names each missed occurrence of a scheduled row as NameMissedWindows
  // names a daily row's window.
  void NameScheduledMisses(const std::vector<ScheduledMiss>& misses);
  // What became of a miss: to be named; named by another instance or run
  // since; to be looked at again at the next tick (its row held, or a failure
  // logged); nothing left to go on with.
  enum class MissRecord { kNamed, kGone, kRetry, kStop };
  // With a history table, locks the task's row, looks with `recheck` (one row
  // while the window is still missed and unrecorded) and writes its history
  // row with `line`, `start` and `end`; without one, kNamed at once.
  MissRecord RecordMiss(int32_t id, const std::string& recheck, const std::string& line, const std::string& start,
                        const std::string& end);
  // Logs a miss's line and adds it to the tick's report.
  void NameMiss(int32_t id, const std::string& line);
  // Connects unless connected. A connect that fails after waiting Timeout
  // seconds or more fails with the client library's text and a line that says
  // no answer came within the limit.
  void Connect();
  // Sets Query to the due-task select for the table's column types and opens it.
  void OpenDueTasks();
  // Runs the current due row unless its task was visited already in this tick.
  RowOutcome RunRow(std::set<int32_t>& visited);
  // Runs the task whose statement EQuery holds and records its result, in the
  // tick's transaction, its row claimed through ClaimQuery (which claims it
  // again after a failed statement). Returns the result: "OK" or the failure.
  std::string RunTask(int32_t id);
  // With scheduled_claim_ set, the claim of a scheduled row for that
  // occurrence, which keeps the row's statement in claimed_statement_.
  bool Claim(int32_t id);
  // What the monitoring tables tell of the connection whose transaction the
  // server's `failure` names as concurrent, as a further line; empty when the
  // failure names none or the server shows nothing of it.
  std::string RowHolder(const std::string& failure);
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
  // The claim of each scheduled row, likewise; unused without TSK_SCHEDULE.
  TIBQuery ScheduledClaimQuery{TasksDatabase, TasksTransaction};
  // The scheduled row being run: the occurrence and the schedule its claim checks.
  struct ScheduledClaim {
    int64_t occurrence;
    std::string schedule;
  };
  std::optional<ScheduledClaim> scheduled_claim_;
  // TSK_STRING as the scheduled row's claim returned it.
  std::optional<TIBField> claimed_statement_;
  // The schedules parsed, by text: those of the last tick's rows.
  struct ParsedSchedule {
    std::optional<Schedule> schedule;
    std::string error;  // "position N: reason" when it does not parse
  };
  std::map<std::string, ParsedSchedule> schedules_;
  // The rows whose schedule does not parse: the server's day and the text last logged.
  std::map<int32_t, std::pair<int64_t, std::string>> bad_schedules_logged_;
  // The last missed occurrence named of each scheduled row (its start, civil ms).
  std::map<int32_t, int64_t> scheduled_missed_named_;
  // The history insert, prepared once per tick; unused without a history table.
  TIBQuery HistoryQuery{TasksDatabase, TasksTransaction};
  // The server's time at the claim of the running task, as text; 'NOW' when unclaimed.
  std::string run_start_;
  // When the history table was last found pruned; empty: not yet.
  std::optional<std::chrono::steady_clock::time_point> pruned_at_;
  // The missed windows this process named already: task id and window start.
  std::set<std::pair<int32_t, std::string>> missed_named_;
  // What this tick did, for the watchers.
  TickReport report_;
  std::vector<std::unique_ptr<TickWatcher>> watchers_;
  // The OnFailure watcher among them; null without the key.
  FailureCommand* failure_command_ = nullptr;
  // Adds a recorded run or a named miss to the tick's report.
  void Report(int32_t id, TaskEvent::Outcome outcome, const std::string& result);
  // Set once a refused history row was logged in this tick.
  bool history_refused_ = false;
  // Set while RunTaskByHand runs: its log lines carry kByHandMark.
  bool by_hand_ = false;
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
  LoopPool* own_thread_pool_ = nullptr;
  // Last, so that it goes first: its running tick ends before the rest is freed.
  std::unique_ptr<LoopThread> own_thread_;
};

// The line a tick writes for the rows another transaction held at their claim,
// their tasks not run: the fixed text, then their ids in the order met.
std::string HeldRowsLine(const std::vector<int32_t>& ids);

// The line a tick writes, once a day, for a row whose TSK_SCHEDULE does not
// parse: the id, the text, the fixed words, then where and why.
std::string BadScheduleLine(int32_t id, const std::string& schedule, const std::string& error);

// The line a tick writes, once, when the history table refuses a row: the
// fixed text, the table as configured, then the server's failure text.
std::string HistoryRefusedLine(const std::string& table, const std::string& failure);

// The row conversions of the tick, with their failure texts.
std::string StatementText(const TIBField& field);
int32_t TaskId(const TIBField& field);

}  // namespace koravel
