// The section worker: one per configuration section. On each timer event it
// connects to its database, runs the due tasks of its tasks table, records each
// task's result and server time in the task's row, commits and disconnects;
// with WakeAtDue it also ticks right after the start and when a task falls due.
// The tick orchestrates; the connection is its Session, each row's run its
// RowRunner, the history its History, each row's state RowState. Created,
// configured and freed on the service thread; it ticks there too, unless its
// section has a thread of its own (OwnThread), where it then ticks and touches
// nothing of the other workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/IBQuery.h"
#include "platform/EventLog.h"
#include "platform/LoopThread.h"
#include "platform/Timer.h"
#include "worker/History.h"
#include "worker/RowRunner.h"
#include "worker/RowState.h"
#include "worker/Schedule.h"
#include "worker/SectionLog.h"
#include "worker/SectionSettings.h"
#include "worker/Session.h"
#include "worker/TasksTable.h"
#include "worker/TickReport.h"
#include "worker/WakeAtDue.h"
#include "worker/ZoneBook.h"

namespace koravel {

class FailureCommand;
struct TickStatements;

class TSectionModule {
 public:
  // Builds the components: the timer set to TimerTimer and disarmed until
  // Configure, the connection closed, no transaction. Log lines go to `log`,
  // which must outlive the worker. Raises client failure 1 when the client
  // library cannot be loaded.
  explicit TSectionModule(SectionLog& log);
  // Stops the timer and releases the statements, the transaction (committing an
  // active one) and the connection; never raises.
  ~TSectionModule() = default;
  TSectionModule(const TSectionModule&) = delete;
  TSectionModule& operator=(const TSectionModule&) = delete;

  // Takes a section's settings, as the service start gives them (see
  // SectionSettings.h), with OnFailure the watcher that starts its command
  // (see FailureCommand.h) and with MetricsFile the one that writes it, and
  // arms the timer: on the calling thread's loop, or with OwnThread on a
  // LoopThread made for it, whose timer failures go where the calling
  // thread's loop sends its own. With WakeAtDue (and an interval) a first
  // tick is set to come through that loop at once, never run here. Call
  // once, while disconnected (client failure 16 otherwise).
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
  void SetSystemLog(EventLog* sink) { lines_.SetSystemLog(sink); }
  // Adds a watcher that gets each tick's report when the tick has ended (see
  // TickReport.h). Before the first tick, on the thread that configures.
  void AddWatcher(std::unique_ptr<TickWatcher> watcher) {
    rows_wanted_ = rows_wanted_ || watcher->WantsRows();
    watchers_.push_back(std::move(watcher));
  }

  // One tick: runs every due task, and with WakeAtDue sets the next one-shot
  // tick (ArmWakeAtDue; RetryWakeAtDue when it read no listing). Failures of the tasks and of the loop are
  // logged (to the system log while Log.txt cannot be written); a failure of the
  // closing steps (close, commit, disconnect) is raised.
  void TimerTimer();

  // The tick's statements on this section's table, as sent (see TasksTable.h).
  std::string DueTasksSelect(bool zoned_time = false, bool daily_only = false) const;
  std::string ResultUpdate() const;
  std::string ClaimSelect(bool daily_only = false) const;

  bool Connected() const { return session_.Connected(); }
  bool InTransaction() const { return session_.InTransaction(); }

 private:
  // Reaches the components below where no operation does; see SectionTestSeam.h.
  friend struct SectionTestSeam;

  struct ScheduledMiss {
    int32_t id;
    std::string schedule;
    MissedOccurrence window;
    std::string zone;                // its TSK_ZONE; empty when NULL
    std::optional<RowZones> zones;   // then the zones it was judged in
  };
  // The rows the tick judges itself in this tick (a schedule, a deadline, an
  // attempt to come): the claims of those due (kJudged, all but what the
  // claim returns), by occurrence then id, and the misses not yet named, by
  // window then id.
  struct ScheduledRows {
    std::vector<ClaimFor> due;
    std::vector<ScheduledMiss> misses;
  };

  // The tick's steps, inside its protection; a failure that leaves it is
  // logged. True when WakeAtDue planned from the listing it read.
  bool RunTick();
  // The tick's closing steps: close the select, commit, disconnect.
  void CloseTick();
  // Tells each watcher of the tick that began at `began`.
  void TellWatchers(std::chrono::steady_clock::time_point began) noexcept;
  // Sets Query to the due-task select and opens it.
  void OpenDueTasks(const TickStatements& texts);
  // Runs the daily rows the select finds, each once (a row the select gives
  // again after a task ended the transaction is passed over); `visited` gets
  // the tasks taken up.
  void RunDailyRows(const TickStatements& texts, std::set<int32_t>& visited);
  // Runs the current due row unless its task was visited already in this tick;
  // false when nothing is left to go on with, and `reopen` when the select was lost.
  bool RunDailyRow(const TickStatements& texts, std::set<int32_t>& visited, bool reselected, bool& reopen);
  // Adds what a row's run came to to the tick's report; false when nothing is left to go on with.
  bool Took(int32_t id, const RowRun& run);
  // Adds a recorded run or a named miss to the report, with what the row said
  // before it, and tells each watcher of it now.
  void Tell(TaskEvent event);
  // Reads every task row into the report for the watchers that want them
  // (one select); a failure is logged and leaves them unknown.
  void ReadRows();
  // Reads the enabled rows the tick judges itself (one select), parses their
  // schedules (cached by text) and logs those that do not parse once a day
  // each. Failures are logged, and nothing is due.
  ScheduledRows ReadScheduledRows();
  struct ParsedSchedule {
    std::optional<Schedule> schedule;
    std::string error;  // "position N: reason" when it does not parse
  };
  // The schedule of the text `text`, parsed once while some row has it; `now`
  // gathers those of this tick.
  const ParsedSchedule& Parsed(const std::string& text, std::map<std::string, ParsedSchedule>& now);
  // The state of one of them now, or nullopt when it is never due (its
  // schedule does not parse, its TSK_TIME is NULL).
  std::optional<RowState> StateOf(const JudgedRow& row, const std::optional<int32_t>& id,
                                  std::map<std::string, ParsedSchedule>& parsed);
  // Logs, once a day while it stays, that row `id`'s schedule does not parse.
  void NoteBadSchedule(int32_t id, const std::string& schedule, const std::string& error, int64_t now);
  // The zones of a row with a TSK_ZONE, or nullopt, logged once a day while it
  // stays, when it names no zone known here or the server's zone is not known.
  std::optional<RowZones> ZonesOf(const std::string& zone, const std::optional<int32_t>& id, int64_t now);
  // In a table with TSK_ZONE: reads the server's zone for this tick's rows.
  void ReadServerZone();
  // Runs the scheduled rows due, after naming their misses.
  void RunScheduled(const TickStatements& texts, const ScheduledRows& rows);
  // With a history table, History::RecordMiss; without one, named at once.
  History::Miss RecordMiss(int32_t id, const std::string& recheck, const std::string& line, const std::string& start,
                           const std::string& end);
  // Arms the timers as Configure says.
  void ArmTimers();
  // Names each missed occurrence of a scheduled row as NameMissedWindows
  // names a daily row's window.
  void NameScheduledMisses(const TickStatements& texts, const std::vector<ScheduledMiss>& misses);
  // Logs each task whose window ended without a run, and with a history table
  // writes its row with outcome missed, under the lock of the task's row so
  // that another instance does not write it too. Failures are logged. Looks
  // only when a window can have ended since the last look (WindowsToLookAt).
  void NameMissedWindows(const TickStatements& texts);
  // Whether a window can have ended without a run since the last look.
  bool WindowsToLookAt() const;
  // Looks, and names the misses it finds; false when a miss is left to look at again.
  bool LookForMissedWindows(const TickStatements& texts);
  // Logs a miss's line and adds it to the tick's report.
  void NameMiss(int32_t id, const std::string& line);
  // WakeAtDue=1 with an Interval: the section sets one-shot ticks.
  bool WakesAtDue() const;
  // With WakeAtDue, sets the one-shot tick from the tasks the table holds now
  // (see WakeAtDue.h), replacing one still pending, or drops it when no task
  // falls due before the Interval's next tick. `visited`: the tasks this tick
  // took up; `listing` read at this tick.
  void ArmWakeAtDue(const TaskListing& listing, const std::set<int32_t>& visited);
  // After a tick that read no listing: sets the one-shot from the last one
  // (PlanRetry), so that a due moment whose tick failed is tried again soon.
  // A failure to set it is logged.
  void RetryWakeAtDue() noexcept;
  // Starts WakeTimer for the plan made at `planned_at`, or stops it when the plan has none.
  void StartWake(std::chrono::steady_clock::time_point planned_at);
  // Milliseconds from `at` to the Interval's next tick.
  int64_t UntilIntervalMs(std::chrono::steady_clock::time_point at) const;

  SectionSettings settings_;
  SectionLines lines_;
  Session session_;
  std::unique_ptr<History> history_;
  std::unique_ptr<RowRunner> runner_;
  TTimer Timer;
  // WakeAtDue's tick at a task's due moment, on the loop of Timer.
  TOneShotTimer WakeTimer;
  // When Timer was armed or last delivered, to tell when it comes next.
  std::chrono::steady_clock::time_point interval_tick_at_;
  WakePlan wake_plan_;
  // The longest a one-shot waits before the server's clock is read again.
  int64_t wake_look_ms_ = kWakeLookMs;
  // The tick's selects (the due rows, the scheduled rows, the misses, the listing): the session's Query.
  TIBQuery& Query = session_.Query();
  // The schedules parsed, by text: those of the last tick's rows.
  std::map<std::string, ParsedSchedule> schedules_;
  // The rows whose schedule does not parse: the server's day and the text last logged.
  std::map<int32_t, std::pair<int64_t, std::string>> bad_schedules_logged_;
  // Likewise the rows whose zone is not known, and the server's zone when it is not.
  std::map<int32_t, std::pair<int64_t, std::string>> bad_zones_logged_;
  std::optional<std::pair<int64_t, std::string>> server_zone_logged_;
  // The server's zone and the rows' zones; the server's day they were loaded on.
  ZoneBook zones_;
  std::optional<int64_t> zones_day_;
  // The last missed occurrence named of each scheduled row (its start, civil ms).
  std::map<int32_t, int64_t> scheduled_missed_named_;
  // The missed windows this process named already: task id and window start.
  std::set<std::pair<int32_t, std::string>> missed_named_;
  // The last look for missed windows: the server's time then (civil ms), the
  // next window end it found, and whether it left a miss to look at again.
  std::optional<int64_t> looked_at_;
  std::optional<int64_t> next_window_end_;
  bool look_again_ = false;
  // The tasks table's column types as this tick found them.
  TasksColumnTypes columns_;
  // What this tick did, for the watchers.
  TickReport report_;
  // The tasks whose rows another transaction held at their claim in this tick.
  std::vector<int32_t> held_;
  std::vector<std::unique_ptr<TickWatcher>> watchers_;
  // Some watcher wants the rows read in each tick.
  bool rows_wanted_ = false;
  // The OnFailure watcher among them; null without the key.
  FailureCommand* failure_command_ = nullptr;
  // The pool whose threads an OwnThread section ticks on; null: a thread of its own.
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

// The line a tick writes, once a day, for a row whose TSK_ZONE names no zone
// known here, and for a server whose zone is not known (no row with a
// TSK_ZONE runs then): the fixed words and why.
std::string BadZoneLine(int32_t id, const std::string& zone, const std::string& error);
std::string UnknownServerZoneLine(const std::string& error);

}  // namespace koravel
