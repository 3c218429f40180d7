#include "worker/Section.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "database/IBError.h"
#include "database/IBTypes.h"
#include "worker/ColumnText.h"
#include "worker/DueRule.h"
#include "worker/FailureCommand.h"
#include "worker/MetricsFile.h"
#include "platform/Env.h"
#include "platform/EventLog.h"
#include "platform/Failure.h"
#include "platform/Process.h"

namespace koravel {
namespace {

// The rows one prune deletes at most: a first prune of a large table takes a
// batch per tick, so that no tick is held long.
constexpr int32_t kPruneBatch = 10000;

bool IsTextType(int type) { return type == SQL_TEXT || type == SQL_VARYING; }

bool IsIntegerType(int type) {
  return type == SQL_SHORT || type == SQL_LONG || type == SQL_INT64 || type == fbtype::kSqlInt128;
}

// A claim refused because another transaction holds the row: its lock, or its
// uncommitted change. Which of the two the codes do not tell on every server.
bool IsRowHeld(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EIBInterBaseError& e) {
    return e.HasCode(isc_update_conflict) || e.HasCode(isc_read_conflict) || e.HasCode(isc_lock_conflict);
  } catch (...) {
    return false;
  }
}

}  // namespace

// These texts are part of what administrators grep for in Log.txt and find in
// their tasks tables: keep them byte for byte, however odd they read; the
// prefixes "ID_TASKS=" and "StartTask [exception] " below too, the line for
// held rows, the refused history row's and the missed window's (TasksTable).
std::string StatementText(const TIBField& field) {
  if (field.SQLType() == SQL_BLOB) return field.IsNull() ? std::string() : field.AsText();
  if (field.IsNull()) throw EVariantError("Could not convert variant of type (Null) into type (String)");
  if (IsIntegerType(field.SQLType()) && field.Scale() == 0) return std::to_string(field.AsInt64());
  return field.AsText();
}

// Another transaction's claim or edit of a task row. An overlapping instance
// meets hundreds of them in one tick, so they make one line, not one each.
std::string HeldRowsLine(const std::vector<int32_t>& ids) {
  std::string line = "Rows held by another connection, not run: ID_TASKS=";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) line += ",";
    line += std::to_string(ids[i]);
  }
  return line;
}

std::string HistoryRefusedLine(const std::string& table, const std::string& failure) {
  return "HistoryTable " + table + " refused a row, results are recorded without it: " + failure;
}

int32_t TaskId(const TIBField& field) {
  if (field.IsNull()) throw EVariantError("Could not convert variant of type (Null) into type (Integer)");
  if (!IsIntegerType(field.SQLType()) || field.Scale() != 0) {
    throw EVariantError("Could not convert variant of type (" +
                        std::string(IsTextType(field.SQLType()) ? "String" : "Double") +
                        ") into type (Integer)");
  }
  const int64_t v = field.AsInt64();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EVariantError("Overflow while converting variant of type (Int64) into type (Integer)");
  return static_cast<int32_t>(v);
}

TSectionModule::TSectionModule(SectionLog& log) : log_(log) {
  // Until Configure gives it the section's interval, no tick.
  Timer.SetEnabled(false);
  Timer.OnTimer = [this] {
    interval_tick_at_ = std::chrono::steady_clock::now();
    TimerTimer();
  };
  WakeTimer.OnTimer = [this] { TimerTimer(); };
}

std::string TSectionModule::DueTasksSelect(bool zoned_time, bool daily_only) const {
  return koravel::DueTasksSelect(settings_.table, zoned_time, daily_only);
}

// The column types are read in every tick, so that an administrator's ALTER
// TABLE counts from the next one.
void TSectionModule::OpenDueTasks() {
  Query.SetSQL(DueTasksSelect(columns_.ZonedTime(), columns_.Scheduled()));
  try {
    Query.Open();
  } catch (...) {
    RaiseExplainingId(std::current_exception(), columns_.id);
  }
}

std::string TSectionModule::ClaimSelect(bool daily_only) const {
  return settings_.history_table.empty() ? koravel::ClaimSelect(settings_.table, daily_only)
                                         : ClaimSelectWithStart(settings_.table, daily_only);
}

std::string BadScheduleLine(int32_t id, const std::string& schedule, const std::string& error) {
  return "ID_TASKS=" + std::to_string(id) + " TSK_SCHEDULE '" + schedule + "' does not parse, never due: " + error;
}

std::string TSectionModule::ResultUpdate(int32_t id) const { return koravel::ResultUpdate(settings_.table, id); }

// The log down is not the tasks down: a line Log.txt does not take goes to the
// system log, under the section as in the file, after one record per tick of
// why; the next line tries the file again.
void TSectionModule::Log(const std::string& message) {
  const std::string section = by_hand_ ? settings_.name + kByHandMark : settings_.name;
  try {
    log_.WriteLog(section, message);
  } catch (...) {
    const std::string identity = ExecutableFileName();
    if (!log_failure_reported_) {
      log_failure_reported_ = true;
      EventLogSink->Error(identity, "Log.txt cannot be written: " + FailureText(std::current_exception()));
    }
    EventLogSink->Error(identity, section.empty() ? message : section + ": " + message);
  }
}

void TSectionModule::TimerTimer() {
  const auto began = std::chrono::steady_clock::now();
  report_ = TickReport{};
  report_.section = settings_.name;
  report_.started = std::chrono::system_clock::now();
  log_failure_reported_ = false;
  history_refused_ = false;
  held_.clear();
  if (watchdog_ && watchdog_->Aborted()) {
    // Given up on in the last tick: the server may still hold it, and with it
    // the row of the task it ran.
    if (TasksDatabase.AttachmentId() != 0) abandoned_.push_back(TasksDatabase.AttachmentId());
    TasksDatabase.ForceClose();
  }
  if (watchdog_) watchdog_->ClearAborted();
  struct Disarm {
    TIBWatchdog* watchdog;
    ~Disarm() {
      if (watchdog != nullptr) watchdog->Disarm();
    }
  };
  try {
    Connect();
    report_.connected = true;
    Watch(false);
    if (!TasksTransaction.Active()) TasksTransaction.StartTransaction();
    if (!abandoned_.empty() || !swept_) EndAbandonedAttachments();
    columns_ = ReadTasksColumnTypes(Query, settings_.table);
    scheduled_claim_.reset();
    // Found before the daily rows run, so that their runs do not delay what is due.
    std::vector<DueScheduled> scheduled;
    std::vector<ScheduledMiss> scheduled_misses;
    if (columns_.Scheduled()) ReadScheduledRows(scheduled, scheduled_misses);
    OpenDueTasks();
    // Prepared at the first claim and kept for the tick's other tasks.
    ClaimQuery.SetSQL(ClaimSelect(columns_.Scheduled()));
    if (!settings_.history_table.empty()) HistoryQuery.SetSQL(HistoryInsert(settings_.history_table));
    std::set<int32_t> visited;
    select_lost_ = false;
    reselected_ = false;
    while (!Query.Eof()) {
      const RowOutcome outcome = RunRow(visited);
      if (outcome == RowOutcome::kStop) break;
      if (outcome == RowOutcome::kReopen) {
        // The task's statement ended the transaction and with it the select:
        // the rows not yet visited are selected again.
        select_lost_ = false;
        reselected_ = true;
        OpenDueTasks();
        continue;
      }
      Query.Next();
    }
    // The daily rows first, as in a table without schedules; then the scheduled
    // ones, each claimed for the occurrence it was found due for.
    if (!scheduled.empty() || !scheduled_misses.empty()) {
      Query.Close();
      if (!scheduled_misses.empty() && TasksDatabase.Connected() && TasksTransaction.Active())
        NameScheduledMisses(scheduled_misses);
      if (!scheduled.empty()) {
        ScheduledClaimQuery.SetSQL(ScheduledClaimSelect(settings_.table, !settings_.history_table.empty()));
        for (const DueScheduled& row : scheduled) {
          if (!TasksDatabase.Connected() || !TasksTransaction.Active() || !RunScheduledRow(row)) break;
        }
        scheduled_claim_.reset();
      }
    }
    if (TasksDatabase.Connected() && TasksTransaction.Active()) NameMissedWindows();
    if (TasksDatabase.Connected() && TasksTransaction.Active()) PruneHistory();
    if (settings_.wake_at_due && settings_.interval != 0 && TasksDatabase.Connected() && TasksTransaction.Active())
      ArmWakeAtDue(visited);
  } catch (...) {
    DropAbortedConnection();
    report_.failure = FailureText(std::current_exception());
    Log("StartTask [exception] " + report_.failure);
  }
  if (!held_.empty()) Log(HeldRowsLine(held_));
  Watch(false);
  const Disarm disarm{watchdog_.get()};
  // The watchers hear of the tick also when its closing steps fail.
  struct Tell {
    TSectionModule& worker;
    std::chrono::steady_clock::time_point began;
    ~Tell() {
      worker.report_.duration = std::chrono::steady_clock::now() - began;
      for (const auto& watcher : worker.watchers_) watcher->TickEnded(worker.report_);
    }
  } const tell{*this, began};
  try {
    Query.Close();
    // A connect or start that failed, or a lost connection, left no transaction:
    // its failure is logged already, and there is nothing to commit.
    if (TasksTransaction.Active()) TasksTransaction.Commit();
    TasksDatabase.Close();
  } catch (...) {
    // What the tick ran was not committed: the watchers must not count it as recorded.
    report_.tasks.clear();
    if (report_.failure.empty()) report_.failure = FailureText(std::current_exception());
    throw;
  }
}

void TSectionModule::Report(int32_t id, TaskEvent::Outcome outcome, const std::string& result) {
  report_.tasks.push_back({id, outcome, result, std::chrono::system_clock::now()});
}

// The server names the holder of a row only by its transaction number; the
// monitoring tables tell whose it is, where this connection's user may see it.
std::string TSectionModule::RowHolder(const std::string& failure) {
  const std::string mark = "concurrent transaction number is ";
  const std::size_t at = failure.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = at + mark.size();
  const std::size_t to = failure.find_first_not_of("0123456789", from);
  const std::string number = failure.substr(from, to == std::string::npos ? std::string::npos : to - from);
  if (number.empty() || number.size() > 18) return "";
  try {
    EQuery.SetSQL(
        "select a.MON$ATTACHMENT_ID as ID, a.MON$USER as USR, a.MON$REMOTE_HOST as HOST, "
        "a.MON$REMOTE_ADDRESS as ADDRESS, a.MON$REMOTE_PROCESS as PROCESS, a.MON$REMOTE_PID as PID "
        "from MON$TRANSACTIONS t join MON$ATTACHMENTS a on a.MON$ATTACHMENT_ID = t.MON$ATTACHMENT_ID "
        "where t.MON$TRANSACTION_ID = " + number);
    EQuery.Open();
    std::string holder;
    if (!EQuery.Eof()) {
      holder = "\r\nheld by attachment " + EQuery.FieldByName("ID").AsText();
      for (const auto& [label, column] : {std::pair<const char*, const char*>{"user ", "USR"},
                                          {"host ", "HOST"}, {"address ", "ADDRESS"},
                                          {"process ", "PROCESS"}, {"pid ", "PID"}}) {
        const TIBField field = EQuery.FieldByName(column);
        if (field.IsNull()) continue;
        std::string value = field.AsText();
        value.erase(value.find_last_not_of(' ') + 1);
        holder += std::string(", ") + label + value;
      }
    }
    EQuery.Close();
    return holder;
  } catch (...) {
    DropAbortedConnection();
    return "";
  }
}

// A run by hand meets the ticks of running services only at the claim: a row
// it holds is one a tick lists as held, and its TSK_LASTTIME then keeps the
// ticks from running the task again in its window.
std::string TSectionModule::RunTaskByHand(int32_t id, bool force) {
  log_failure_reported_ = false;
  history_refused_ = false;
  by_hand_ = true;
  // The claim again after a failed statement is the by-hand one, never a scheduled row's.
  scheduled_claim_.reset();
  struct EndRun {
    TSectionModule& w;
    ~EndRun() {
      w.by_hand_ = false;
      if (w.watchdog_) w.watchdog_->Disarm();
    }
  } end_run{*this};
  const std::string task = "ID_TASKS=" + std::to_string(id);
  std::string result;
  std::exception_ptr failure;
  // Set once the task's line is written: a failure from then on is logged too.
  bool started = false;
  try {
    Connect();
    Watch(false);
    if (!TasksTransaction.Active()) TasksTransaction.StartTransaction();
    const bool history = !settings_.history_table.empty();
    ClaimQuery.SetSQL(ByHandClaimSelect(settings_.table, history));
    if (history) HistoryQuery.SetSQL(HistoryInsert(settings_.history_table));
    run_start_.clear();
    try {
      ClaimQuery.SetParamAsString("ID", std::to_string(id));
      ClaimQuery.Open();
    } catch (...) {
      if (!IsRowHeld(std::current_exception())) throw;
      const std::string text = FailureText(std::current_exception());
      throw ETaskRefused(task + " is held by another connection, not run: " + text + RowHolder(text));
    }
    if (ClaimQuery.Eof()) {
      ClaimQuery.Close();
      throw ETaskRefused("no task " + task + " in " + settings_.table);
    }
    const bool enabled = ClaimQuery.FieldByName("ENABLED").AsInt64() == 1;
    if (history) run_start_ = ClaimQuery.FieldByName(kHistStartColumn).AsText();
    std::optional<std::string> statement;
    std::string unreadable;
    try {
      statement = StatementText(ClaimQuery.FieldByName(kStatementColumn));
    } catch (const EVariantError& e) {
      unreadable = e.what();
    }
    ClaimQuery.Close();
    if (!enabled && !force) {
      throw ETaskRefused(task + " is disabled (" + kEnabledColumn + " is not 1), not run; -force runs it all the same");
    }
    started = true;
    if (!statement) {
      // As a tick records it, so that the row tells what is wrong with it.
      LogLoopFailure(unreadable);
      RecordResult(id, unreadable, false);
      TasksTransaction.CommitRetaining();
      result = unreadable;
    } else {
      EQuery.SetSQL(*statement);
      Log(task + " " + *statement);
      result = RunTask(id);
    }
  } catch (...) {
    failure = std::current_exception();
    DropAbortedConnection();
    if (started) LogLoopFailure(FailureText(failure));
    Undo();
  }
  Watch(false);
  ClaimQuery.Close();
  if (TasksTransaction.Active()) TasksTransaction.Commit();
  TasksDatabase.Close();
  if (failure) std::rethrow_exception(failure);
  return result;
}

void TSectionModule::Configure(const SectionSettings& settings) {
  settings_ = settings;
  TasksDatabase.SetDatabaseName(settings.database);
  Timeout = settings.timeout > 0 ? static_cast<uint32_t>(settings.timeout) : 0;
  // The connect has no connection to cancel yet: the client library bounds it.
  // The server cannot tell this machine from another of its host name and
  // address, nor a container from another of one host: the process's name
  // carries where its id counts, so that an ended copy's attachments are told
  // from those of a copy elsewhere.
  process_name_.clear();
  if (const std::string space = ProcessIdSpace(); !space.empty()) {
    process_name_ = Env::Default()->ExecutablePath() + " [" + space + "]";
    if (process_name_.size() > 255) process_name_.clear();
  }
  TasksDatabase.SetOptions({settings.user, settings.password, Timeout, process_name_});
  if (!settings.on_failure.empty()) {
    auto command = std::make_unique<FailureCommand>(settings.name, SplitCommand(settings.on_failure), log_);
    failure_command_ = command.get();
    AddWatcher(std::move(command));
  }
  if (!settings.metrics_file.empty()) {
    AddWatcher(MakeMetricsWatcher(MetricsPath(settings.metrics_file), settings.name,
                                  [this](const std::string& line) { Log(line); }));
  }
  const uint32_t interval = static_cast<uint32_t>(settings.interval);
  // WakeAtDue's first tick comes through the loop, once the start is over.
  const bool wake = settings.wake_at_due && interval != 0;
  if (!settings.own_thread) {
    Timer.SetInterval(interval);
    Timer.SetEnabled(true);
    interval_tick_at_ = std::chrono::steady_clock::now();
    if (wake) WakeTimer.Start(0);
    return;
  }
  MessageLoop* here = MessageLoop::Current();
  own_thread_ = std::make_unique<LoopThread>(
      own_thread_pool_,
      [this, interval, wake] {
        Timer.MoveToCurrentLoop();
        Timer.SetInterval(interval);
        Timer.SetEnabled(true);
        interval_tick_at_ = std::chrono::steady_clock::now();
        WakeTimer.MoveToCurrentLoop();
        if (wake) WakeTimer.Start(0);
      },
      here ? here->ErrorHandler() : nullptr);
}

// The listing gives the server's time beside each task's next due time; the
// moment it was read on this machine's monotonic clock turns one into the other.
void TSectionModule::ArmWakeAtDue(const std::set<int32_t>& visited) {
  using namespace std::chrono;
  const TaskListing listing = ReadTaskListing(Query, settings_.table, columns_);
  const steady_clock::time_point read_at = steady_clock::now();
  const int64_t interval = static_cast<uint32_t>(settings_.interval);
  // Interval ticks keep their phase: one missed while this loop was busy is not made up.
  const int64_t until_interval = interval - duration_cast<milliseconds>(read_at - interval_tick_at_).count() % interval;
  wake_plan_ = PlanWake(listing, until_interval, wake_plan_, visited);
  if (!wake_plan_.delay_ms) {
    WakeTimer.Stop();
    return;
  }
  const int64_t left = *wake_plan_.delay_ms - duration_cast<milliseconds>(steady_clock::now() - read_at).count();
  WakeTimer.Start(static_cast<uint32_t>(std::max<int64_t>(left, 0)));
}

void TSectionModule::Connect() {
  if (TasksDatabase.Connected()) return;
  const auto began = std::chrono::steady_clock::now();
  try {
    TasksDatabase.Open();
  } catch (const std::exception& e) {
    // The client library gives up on a silent server with "connection rejected
    // by remote interface", which reads as a refusal: say what happened.
    if (Timeout == 0 || std::chrono::steady_clock::now() - began < std::chrono::seconds(Timeout)) throw;
    throw std::runtime_error(std::string(e.what()) + "\r\nNo answer from the server within Timeout=" +
                             std::to_string(Timeout) + " seconds");
  }
}

void TSectionModule::OpenSession(bool read_only) {
  Connect();
  TransactionOptions options = TasksTransaction.Options();
  options.read_only = read_only;
  options.read_committed = !read_only;
  options.rec_version = !read_only;
  TasksTransaction.SetOptions(options);
  TasksTransaction.StartTransaction();
}

std::vector<std::pair<std::string, ColumnType>> TSectionModule::ReadColumns() {
  const std::optional<std::string> relation = RelationName(settings_.table);
  if (!relation) return {};
  return ReadColumnTypes(Query, *relation);
}

std::vector<std::pair<std::string, ColumnType>> TSectionModule::ReadHistoryColumns() {
  const std::optional<std::string> relation = RelationName(settings_.history_table);
  if (settings_.history_table.empty() || !relation) return {};
  return ReadColumnTypes(Query, *relation);
}

std::optional<TSectionModule::RefusedStatement> TSectionModule::PrepareTickStatements(
    const TasksColumnTypes& types) {
  std::vector<std::string> statements = {DueTasksSelect(types.ZonedTime(), types.Scheduled()),
                                         ClaimSelect(types.Scheduled()), ResultUpdate(0),
                                         MissedWindowsSelect(settings_.table, types.ZonedTime(), settings_.history_table,
                                                             std::nullopt, types.Scheduled())};
  if (types.Scheduled()) {
    statements.push_back(ScheduledRowsSelect(settings_.table));
    statements.push_back(ScheduledClaimSelect(settings_.table, !settings_.history_table.empty()));
  }
  if (!settings_.history_table.empty()) statements.push_back(HistoryInsert(settings_.history_table));
  if (!settings_.history_table.empty() && settings_.history_days > 0) {
    statements.push_back(HistoryPrune(settings_.history_table, settings_.history_days, kPruneBatch));
  }
  for (const std::string& sql : statements) {
    try {
      EQuery.SetSQL(sql);
      EQuery.Prepare();
    } catch (...) {
      return RefusedStatement{sql, std::current_exception()};
    }
  }
  return std::nullopt;
}

std::vector<TSectionModule::RefusedTask> TSectionModule::PrepareTaskStatements() {
  std::vector<RefusedTask> refused;
  Query.SetSQL(EnabledStatementsSelect(settings_.table));
  for (Query.Open(); !Query.Eof(); Query.Next()) {
    const TIBField id = Query.FieldByName("ID");
    const TIBField statement = Query.FieldByName(kStatementColumn);
    if (statement.IsNull()) continue;
    RefusedTask task{id.IsNull() ? "NULL" : id.AsText(), {}, {}};
    try {
      task.sql = StatementText(statement);
      EQuery.SetSQL(task.sql);
      EQuery.PrepareExec();
    } catch (...) {
      task.failure = std::current_exception();
      refused.push_back(std::move(task));
    }
  }
  Query.Close();
  return refused;
}

TaskListing TSectionModule::ListTasks(const TasksColumnTypes& types) {
  return ReadTaskListing(Query, settings_.table, types);
}

TSectionModule::StatusReading TSectionModule::ReadStatus() {
  // Timeout bounds the reads as it bounds a tick's calls: a stalled server
  // makes the section unreadable, not -status hang past the monitor's limit.
  Watch(false);
  struct Disarm {
    TIBWatchdog* watchdog;
    ~Disarm() {
      if (watchdog != nullptr) watchdog->Disarm();
    }
  } const disarm{watchdog_.get()};
  try {
    return ReadStatusRows();
  } catch (...) {
    DropAbortedConnection();
    throw;
  }
}

TSectionModule::StatusReading TSectionModule::ReadStatusRows() {
  StatusReading reading;
  const TasksColumnTypes types = ReadTasksColumnTypes(Query, settings_.table);
  reading.server_time = ReadServerTime(Query);
  reading.tasks = ReadTaskStatusRows(Query, settings_.table, types.ZonedTime());
  reading.listing = ReadTaskListing(Query, settings_.table, types);
  reading.missed = ReadMissedWindows(Query, settings_.table, types.ZonedTime(), types.Scheduled());
  if (!settings_.history_table.empty()) {
    // A history table the tick cannot use costs no task its run: the tasks are still shown.
    try {
      reading.history = ReadHistorySummary(Query, settings_.history_table);
    } catch (...) {
      Query.Close();
      if (!TasksDatabase.Connected() || !TasksTransaction.Active()) throw;
      reading.history_failure = std::current_exception();
    }
  }
  return reading;
}

void TSectionModule::CloseSession() {
  Query.Close();
  if (TasksTransaction.Active()) TasksTransaction.RollbackRetaining();
  TasksDatabase.Close();
}

void TSectionModule::Watch(bool statement) {
  if (Timeout == 0 || !TasksDatabase.Connected()) return;
  if (!watchdog_) watchdog_ = std::make_unique<TIBWatchdog>();
  watchdog_->Arm(TasksDatabase.Api(), *TasksDatabase.Handle(), Timeout, statement);
}

void TSectionModule::DropAbortedConnection() noexcept {
  if (watchdog_ && watchdog_->Aborted()) TasksDatabase.ForceClose();
}

namespace {

// The address part of MON$REMOTE_ADDRESS ("10.0.0.5/50123" gives "10.0.0.5").
std::string AddressWithoutPort(const std::string& address) {
  const std::size_t slash = address.rfind('/');
  return slash == std::string::npos ? address : address.substr(0, slash);
}

}  // namespace

// Another program's attachments, and those of another copy of this one that
// still runs (on this machine or on another), are never ended: only ids this
// worker gave up on, and attachments whose program, host, address and user are
// this connection's own and whose process no longer runs here.
void TSectionModule::EndAbandonedAttachments() {
  try {
    std::string ids;
    for (int64_t id : abandoned_) {
      if (!ids.empty()) ids += ',';
      ids += std::to_string(id);
    }
    std::string sql =
        "select a.MON$ATTACHMENT_ID as ID, a.MON$REMOTE_PID as PID, a.MON$REMOTE_PROCESS as PROCESS, "
        "a.MON$REMOTE_HOST as HOST, a.MON$REMOTE_ADDRESS as ADDRESS, a.MON$USER as USR from MON$ATTACHMENTS a "
        "where a.MON$SYSTEM_FLAG = 0 and (a.MON$ATTACHMENT_ID = current_connection";
    if (!ids.empty()) sql += " or a.MON$ATTACHMENT_ID in (" + ids + ")";
    if (!swept_) {
      sql += " or a.MON$REMOTE_PROCESS = (select m.MON$REMOTE_PROCESS from MON$ATTACHMENTS m "
             "where m.MON$ATTACHMENT_ID = current_connection)";
    }
    sql += ")";
    struct Attachment {
      int64_t id = 0;
      TIBField pid, process, host, address, user;
    };
    std::vector<Attachment> found;
    Query.SetSQL(sql);
    for (Query.Open(); !Query.Eof(); Query.Next()) {
      found.push_back({Query.FieldByName("ID").AsInt64(), Query.FieldByName("PID"), Query.FieldByName("PROCESS"),
                       Query.FieldByName("HOST"), Query.FieldByName("ADDRESS"), Query.FieldByName("USR")});
    }
    Query.Close();
    const Attachment* own = nullptr;
    for (const Attachment& a : found) {
      if (a.id == TasksDatabase.AttachmentId()) own = &a;
    }
    const auto same = [](const TIBField& x, const TIBField& y) {
      return !x.IsNull() && !y.IsNull() && x.AsText() == y.AsText();
    };
    // Another process's id is judged only where the server names this one by
    // the id the system gives it (under a compatibility layer such as Wine the
    // two count differently, and a running process would look ended), and by
    // the name that says where that id counts.
    const bool ids_comparable = own != nullptr && !own->pid.IsNull() && own->pid.AsInt64() == CurrentProcessId() &&
                                !process_name_.empty() && !own->process.IsNull() &&
                                own->process.AsText() == process_name_;
    std::vector<const Attachment*> to_end;
    for (const Attachment& a : found) {
      if (own == nullptr || a.id == own->id) continue;
      // Its id alone is not trusted: a server whose ids began again would give it to another.
      const bool given_up = std::find(abandoned_.begin(), abandoned_.end(), a.id) != abandoned_.end() &&
                            same(a.process, own->process) && same(a.user, own->user);
      const bool left_by_ended_copy =
          !swept_ && ids_comparable && same(a.process, own->process) && same(a.host, own->host) && same(a.user, own->user) &&
          !a.address.IsNull() && !own->address.IsNull() &&
          AddressWithoutPort(a.address.AsText()) == AddressWithoutPort(own->address.AsText()) && !a.pid.IsNull() &&
          a.pid.AsInt64() != own->pid.AsInt64() && a.pid.AsInt64() > 0 && !ProcessRunning(a.pid.AsInt64());
      if (given_up || left_by_ended_copy) to_end.push_back(&a);
    }
    for (const Attachment* a : to_end) {
      EQuery.SetSQL("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID=" + std::to_string(a->id));
      EQuery.ExecSQL();
      Log("Ended attachment " + std::to_string(a->id) + " of process " +
          (a->pid.IsNull() ? std::string("?") : std::to_string(a->pid.AsInt64())) +
          ", which an abandoned connection had left on the server");
    }
    if (!to_end.empty()) TasksTransaction.CommitRetaining();
    // Ids the server no longer shows are gone already.
    abandoned_.clear();
    swept_ = true;
  } catch (...) {
    DropAbortedConnection();
    if (!TasksDatabase.Connected() || !TasksTransaction.Active()) throw;
    LogLoopFailure(FailureText(std::current_exception()));
  }
}

// A failure tied to one row (its values, its task's record) is logged, its
// work undone, and the next row follows; only a lost connection or transaction
// ends the loop.
TSectionModule::RowOutcome TSectionModule::RunRow(std::set<int32_t>& visited) {
  Watch(false);
  std::optional<int32_t> key;
  try {
    key = TaskId(Query.FieldByName(kIdColumn));
  } catch (...) {
  }
  if (key) {
    // After a re-select, the rows already visited come again.
    if (reselected_ && visited.count(*key)) return RowOutcome::kNext;
    visited.insert(*key);
  }
  bool statement_read = false;
  try {
    const std::string statement = StatementText(Query.FieldByName(kStatementColumn));
    statement_read = true;
    // The id read above, or its conversion failure now, after the statement's.
    const int32_t id = key ? *key : TaskId(Query.FieldByName(kIdColumn));
    run_start_.clear();
    try {
      // Another worker ran the task since the select: nothing to do.
      if (!Claim(id)) return RowOutcome::kNext;
    } catch (...) {
      if (IsRowHeld(std::current_exception())) {
        // The tick's line names it.
        held_.push_back(id);
        return Undo() ? RowOutcome::kNext : RowOutcome::kStop;
      }
      DropAbortedConnection();
      // No task line names the row yet: this line does.
      LogLoopFailure("ID_TASKS=" + std::to_string(id) + " " + FailureText(std::current_exception()));
      return Undo() ? RowOutcome::kNext : RowOutcome::kStop;
    }
    EQuery.SetSQL(statement);
    Log("ID_TASKS=" + std::to_string(id) + " " + statement);
    RunTask(id);
    return select_lost_ ? RowOutcome::kReopen : RowOutcome::kNext;
  } catch (...) {
    DropAbortedConnection();
    const std::string text = FailureText(std::current_exception());
    LogLoopFailure(text);
    if (!Undo()) return RowOutcome::kStop;
    // A row whose statement cannot be read gets that failure as its result, so
    // that it is not taken again at every tick.
    if (!statement_read && key) {
      try {
        run_start_.clear();
        // Two 'NOW' texts are two readings of the clock, converted in no set
        // order: the start is read first, so that it never lies after the end.
        if (!settings_.history_table.empty()) {
          EQuery.SetSQL(ServerTimeSelect());
          EQuery.Open();
          run_start_ = EQuery.FieldByName(kHistStartColumn).AsText();
          EQuery.Close();
        }
        RecordResult(*key, text, false);
        TasksTransaction.CommitRetaining();
        Report(*key, TaskEvent::Outcome::kFailed, text);
      } catch (...) {
        LogLoopFailure(FailureText(std::current_exception()));
        if (!Undo()) return RowOutcome::kStop;
      }
    }
    return select_lost_ ? RowOutcome::kReopen : RowOutcome::kNext;
  }
}

// One select per tick finds the windows; the rest runs only for a miss.
void TSectionModule::NameMissedWindows() {
  struct Miss {
    int32_t id;
    std::string start, end;
  };
  std::vector<Miss> misses;
  try {
    Query.Close();
    Query.SetSQL(MissedWindowsSelect(settings_.table, columns_.ZonedTime(), settings_.history_table, std::nullopt,
                                     columns_.Scheduled()));
    for (Query.Open(); !Query.Eof(); Query.Next()) {
      Miss m{TaskId(Query.FieldByName("ID")), Query.FieldByName("WS").AsText(), Query.FieldByName("WE").AsText()};
      if (!missed_named_.count({m.id, m.start})) misses.push_back(std::move(m));
    }
    Query.Close();
  } catch (...) {
    DropAbortedConnection();
    if (!TasksDatabase.Connected() || !TasksTransaction.Active()) throw;
    LogLoopFailure(FailureText(std::current_exception()));
    Undo();
    return;
  }
  for (const Miss& m : misses) {
    const std::string line = MissedWindowLine(m.id, m.start, m.end);
    const MissRecord record = RecordMiss(
        m.id, MissedWindowsSelect(settings_.table, columns_.ZonedTime(), settings_.history_table, m.id, columns_.Scheduled()),
        line, m.start, m.end);
    if (record == MissRecord::kStop) return;
    if (record != MissRecord::kNamed) continue;
    missed_named_.insert({m.id, m.start});
    NameMiss(m.id, line);
  }
}

TSectionModule::MissRecord TSectionModule::RecordMiss(int32_t id, const std::string& recheck, const std::string& line,
                                                      const std::string& start, const std::string& end) {
  if (settings_.history_table.empty()) return MissRecord::kNamed;
  try {
    // Held: another instance is at it, or runs the task; the next tick looks again.
    EQuery.SetSQL(RowLockSelect(settings_.table, id));
    EQuery.Open();
    EQuery.Close();
    EQuery.SetSQL(recheck);
    EQuery.Open();
    const bool still = !EQuery.Eof();
    EQuery.Close();
    if (still) WriteHistory(id, "missed", line, start, end);
    TasksTransaction.CommitRetaining();
    return still ? MissRecord::kNamed : MissRecord::kGone;
  } catch (...) {
    DropAbortedConnection();
    if (!TasksDatabase.Connected() || !TasksTransaction.Active()) throw;
    if (!IsRowHeld(std::current_exception())) LogLoopFailure(FailureText(std::current_exception()));
    return Undo() ? MissRecord::kRetry : MissRecord::kStop;
  }
}

void TSectionModule::NameMiss(int32_t id, const std::string& line) {
  Log(line);
  Report(id, TaskEvent::Outcome::kMissed, line);
}

// Each row's schedule is parsed once while its text stays; the rest is
// arithmetic on the one select's values.
void TSectionModule::ReadScheduledRows(std::vector<DueScheduled>& due, std::vector<ScheduledMiss>& misses) {
  struct Row {
    std::optional<int32_t> id;
    std::string id_failure;
    std::string schedule;
    std::optional<int64_t> last;
  };
  std::vector<Row> rows;
  int64_t now = 0;
  try {
    Query.Close();
    Query.SetSQL(ScheduledRowsSelect(settings_.table));
    for (Query.Open(); !Query.Eof(); Query.Next()) {
      Row row;
      try {
        row.id = TaskId(Query.FieldByName("ID"));
      } catch (const std::exception& e) {
        row.id_failure = e.what();
      }
      row.schedule = ScheduleText(Query.FieldByName("SCHEDULE").AsText());
      const TIBField last = Query.FieldByName("LAST_MS");
      if (!last.IsNull()) row.last = last.AsInt64();
      now = Query.FieldByName("NOW_MS").AsInt64();
      rows.push_back(std::move(row));
    }
    Query.Close();
  } catch (...) {
    DropAbortedConnection();
    if (!TasksDatabase.Connected() || !TasksTransaction.Active()) throw;
    LogLoopFailure(FailureText(std::current_exception()));
    Undo();
    return;
  }
  std::map<std::string, ParsedSchedule> parsed;
  for (const Row& row : rows) {
    auto at = parsed.find(row.schedule);
    if (at == parsed.end()) {
      auto cached = schedules_.find(row.schedule);
      if (cached != schedules_.end()) {
        at = parsed.emplace(row.schedule, std::move(cached->second)).first;
      } else {
        ParsedSchedule p;
        try {
          p.schedule = Schedule::Parse(row.schedule);
        } catch (const EScheduleError& e) {
          p.error = e.what();
        }
        at = parsed.emplace(row.schedule, std::move(p)).first;
      }
    }
    const ParsedSchedule& p = at->second;
    if (!p.schedule) {
      if (!row.id) continue;
      const std::pair<int64_t, std::string> today(now / kDayMs, row.schedule);
      const auto logged = bad_schedules_logged_.find(*row.id);
      if (logged != bad_schedules_logged_.end() && logged->second == today) continue;
      bad_schedules_logged_[*row.id] = today;
      Log(BadScheduleLine(*row.id, row.schedule, p.error));
      continue;
    }
    const std::optional<int64_t> occurrence = DueOccurrence(*p.schedule, now, row.last);
    if (!row.id) {
      // As a daily row that cannot be addressed: named at every tick while due.
      if (occurrence) LogLoopFailure(row.id_failure);
      continue;
    }
    if (occurrence) due.push_back({*row.id, *occurrence, row.schedule});
    if (const std::optional<MissedOccurrence> miss = LastMissed(*p.schedule, now, row.last)) {
      const auto named = scheduled_missed_named_.find(*row.id);
      if (named == scheduled_missed_named_.end() || named->second != miss->start)
        misses.push_back({*row.id, row.schedule, *miss});
    }
  }
  schedules_ = std::move(parsed);
  std::sort(due.begin(), due.end(), [](const DueScheduled& a, const DueScheduled& b) {
    return std::pair(a.occurrence, a.id) < std::pair(b.occurrence, b.id);
  });
  std::sort(misses.begin(), misses.end(), [](const ScheduledMiss& a, const ScheduledMiss& b) {
    return std::pair(a.window.start, a.id) < std::pair(b.window.start, b.id);
  });
}

bool TSectionModule::RunScheduledRow(const DueScheduled& row) {
  Watch(false);
  run_start_.clear();
  scheduled_claim_ = ScheduledClaim{row.occurrence, row.schedule};
  claimed_statement_.reset();
  const std::string id_text = "ID_TASKS=" + std::to_string(row.id);
  try {
    // Another worker ran it for this occurrence, or it changed, since the select.
    if (!Claim(row.id)) return true;
  } catch (...) {
    if (IsRowHeld(std::current_exception())) {
      held_.push_back(row.id);
      return Undo();
    }
    DropAbortedConnection();
    LogLoopFailure(id_text + " " + FailureText(std::current_exception()));
    return Undo();
  }
  std::string statement;
  try {
    statement = StatementText(*claimed_statement_);
  } catch (...) {
    // Recorded as its result, under the claim, so that this occurrence is not taken again.
    const std::string text = FailureText(std::current_exception());
    try {
      LogLoopFailure(text);
      RecordResult(row.id, text, false);
      TasksTransaction.CommitRetaining();
      Report(row.id, TaskEvent::Outcome::kFailed, text);
      return true;
    } catch (...) {
      DropAbortedConnection();
      LogLoopFailure(FailureText(std::current_exception()));
      return Undo();
    }
  }
  try {
    EQuery.SetSQL(statement);
    Log(id_text + " " + statement);
    RunTask(row.id);
    return true;
  } catch (...) {
    DropAbortedConnection();
    LogLoopFailure(FailureText(std::current_exception()));
    return Undo();
  }
}

// The same steps as for a daily row's window, with the look under the lock
// made from the occurrence.
void TSectionModule::NameScheduledMisses(const std::vector<ScheduledMiss>& misses) {
  for (const ScheduledMiss& m : misses) {
    const std::string start = CivilStamp(m.window.start);
    const std::string end = CivilStamp(m.window.end);
    const std::string line = MissedWindowLine(m.id, start, end);
    const MissRecord record =
        RecordMiss(m.id, ScheduledMissSelect(settings_.table, settings_.history_table, m.id, m.schedule, m.window.start),
                   line, start, end);
    if (record == MissRecord::kStop) return;
    if (record == MissRecord::kRetry) continue;
    // Also when another instance named it, or the row ran since: not looked at again.
    scheduled_missed_named_[m.id] = m.window.start;
    if (record == MissRecord::kNamed) NameMiss(m.id, line);
  }
}

void TSectionModule::PruneHistory() {
  if (settings_.history_table.empty() || settings_.history_days <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (pruned_at_ && now - *pruned_at_ < std::chrono::hours(24)) return;
  try {
    // What the tick did is committed first: an undone prune leaves it.
    TasksTransaction.CommitRetaining();
    Query.Close();
    Query.SetSQL(HistoryPrune(settings_.history_table, settings_.history_days, kPruneBatch));
    Query.Open();
    const int64_t deleted = Query.Eof() ? 0 : Query.FieldByName("N").AsInt64();
    Query.Close();
    TasksTransaction.CommitRetaining();
    if (deleted < kPruneBatch) pruned_at_ = now;
  } catch (...) {
    DropAbortedConnection();
    if (!TasksDatabase.Connected() || !TasksTransaction.Active()) throw;
    LogLoopFailure(FailureText(std::current_exception()));
    Undo();
    // Tried again in a day, not at every tick.
    pruned_at_ = now;
  }
}

// Undoes the work of the row that failed. False when nothing is left to go on
// with: the connection or the transaction is gone, or cannot be rolled back.
bool TSectionModule::Undo() {
  if (!TasksDatabase.Connected() || !TasksTransaction.Active()) return false;
  try {
    TasksTransaction.RollbackRetaining();
    return true;
  } catch (...) {
    LogLoopFailure(FailureText(std::current_exception()));
    return false;
  }
}

void TSectionModule::LogLoopFailure(const std::string& text) { Log("StartTask [exception] " + text); }

// A task's statement and the record of its result form one unit of work: a
// statement whose result cannot be stored is undone with it (by the caller),
// so that the task's effect happens once, when its run is recorded.
std::string TSectionModule::RunTask(int32_t id) {
  std::string result = "OK";
  bool ran = false;
  try {
    Watch(true);
    EQuery.ExecSQL();
    Watch(false);
    ran = true;
  } catch (...) {
    Watch(false);
    DropAbortedConnection();
    // A lost connection has undone everything already; its failure is the one to report.
    if (!TasksTransaction.Active()) throw;
    TasksTransaction.RollbackRetaining();
    result = FailureText(std::current_exception());
    Log(result);
    // The rollback let the row go: it is taken again before its failure is recorded.
    if (!Claim(id)) return result;
  }
  // COMMIT or ROLLBACK as a task ends the tick's transaction, and the select with it.
  if (ran && !TasksTransaction.Active()) select_lost_ = true;
  RecordResult(id, result);
  try {
    TasksTransaction.CommitRetaining();
  } catch (...) {
    if (!ran || !TasksTransaction.Active()) throw;
    // The task's own commit failed: its changes are undone and the failure is its result.
    TasksTransaction.RollbackRetaining();
    result = FailureText(std::current_exception());
    Log(result);
    if (!Claim(id)) return result;
    RecordResult(id, result);
    TasksTransaction.CommitRetaining();
  }
  Report(id, result == "OK" ? TaskEvent::Outcome::kOk : TaskEvent::Outcome::kFailed, result);
  return result;
}

// Takes the task's row for this transaction while it is still due, as the row
// stands once locked; false when it is not (another worker has run it). A row
// held by another transaction fails at once (no-wait), and its task does not run.
bool TSectionModule::Claim(int32_t id) {
  TIBQuery& claim = scheduled_claim_ ? ScheduledClaimQuery : ClaimQuery;
  claim.SetParamAsString("ID", std::to_string(id));
  if (scheduled_claim_) {
    claim.SetParamAsString("O", std::to_string(scheduled_claim_->occurrence));
    claim.SetParamAsString("S", scheduled_claim_->schedule);
  }
  claim.Open();
  const bool due = !claim.Eof() && !claim.FieldByName(kIdColumn).IsNull();
  // A claim again after a failed statement keeps the run's start.
  if (due && !settings_.history_table.empty() && run_start_.empty())
    run_start_ = claim.FieldByName(kHistStartColumn).AsText();
  if (due && scheduled_claim_ && !claimed_statement_) claimed_statement_ = claim.FieldByName(kStatementColumn);
  claim.Close();
  return due;
}

// The result is stored as the column can take it: bytes its character set
// refuses are replaced, and a text longer than a CHAR or VARCHAR column is cut
// to what the column holds, so that the failure is recorded and the day goes on.
void TSectionModule::RecordResult(int32_t id, const std::string& result, bool ran) {
  EQuery.SetSQL(ResultUpdate(id));
  // Never a fresh connection: the task's work belongs to the one that ran it.
  if (!TasksDatabase.Connected()) IBClientError(ibc::kDatabaseClosed);
  if (!TasksTransaction.Active()) TasksTransaction.StartTransaction();
  EQuery.Prepare();
  const int charset = EQuery.ParamCharSet("R");
  const int bytes = EQuery.ParamByteLength("R");
  std::string stored = FitToColumn(StorableText(result, charset), bytes, charset);
  EQuery.SetParamAsString("R", stored);
  try {
    EQuery.ExecSQL();
  } catch (const EIBInterBaseError& e) {
    // A character set whose rules are not known here refused the bytes.
    if (!TasksTransaction.Active() ||
        !(e.HasCode(isc_malformed_string) || e.HasCode(isc_transliteration_failed)))
      throw;
    stored = FitToColumn(AsciiText(result), bytes, charset);
    EQuery.SetParamAsString("R", stored);
    EQuery.ExecSQL();
  }
  const bool ok = ran && result == "OK";
  if (ok && settings_.history_errors_only) return;
  WriteHistory(id, ok ? "ok" : "failed", stored, run_start_.empty() ? "NOW" : run_start_, "NOW");
}

// The history row of a run follows its result update in the same unit of
// work, so that it never stands without the result; a table that refuses it
// costs the task neither its run nor its result.
void TSectionModule::WriteHistory(int32_t id, const char* outcome, const std::string& result,
                                  const std::string& start, const std::string& end) {
  if (settings_.history_table.empty()) return;
  try {
    HistoryQuery.Prepare();
    const int charset = HistoryQuery.ParamCharSet("R");
    HistoryQuery.SetParamAsString("ID", std::to_string(id));
    HistoryQuery.SetParamAsString("S", start);
    HistoryQuery.SetParamAsString("E", end);
    HistoryQuery.SetParamAsString("O", outcome);
    HistoryQuery.SetParamAsString("R", FitToColumn(StorableText(result, charset), HistoryQuery.ParamByteLength("R"), charset));
    HistoryQuery.SetParamAsString("P", std::to_string(CurrentProcessId()));
    HistoryQuery.ExecSQL();
  } catch (...) {
    DropAbortedConnection();
    if (!TasksDatabase.Connected() || !TasksTransaction.Active()) throw;
    if (history_refused_) return;
    history_refused_ = true;
    Log(HistoryRefusedLine(settings_.history_table, FailureText(std::current_exception())));
  }
}

}  // namespace koravel
