#include "worker/Section.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <optional>

#include "database/IBTypes.h"
#include "platform/Failure.h"
#include "platform/ShownText.h"
#include "worker/DueRule.h"
#include "worker/FailureCommand.h"
#include "worker/MetricsFile.h"
#include "worker/RowState.h"
#include "worker/TickStatements.h"

namespace koravel {

// These texts are part of what administrators grep for in Log.txt: keep them
// byte for byte, however odd they read; the missed window's too (TasksTable).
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

// The schedule is the row's text, of any length and bytes: the line shows it cut, on one line.
std::string BadScheduleLine(int32_t id, const std::string& schedule, const std::string& error) {
  return "ID_TASKS=" + std::to_string(id) + " TSK_SCHEDULE '" + ShownName(schedule) +
         "' does not parse, never due: " + ShownName(error);
}

std::string BadZoneLine(int32_t id, const std::string& zone, const std::string& error) {
  return "ID_TASKS=" + std::to_string(id) + " TSK_ZONE '" + ShownName(zone) +
         "' names no time zone known here, never due: " + ShownName(error);
}

std::string UnknownServerZoneLine(const std::string& error) {
  return "The server's time zone is not known, so no task with a TSK_ZONE runs: " +
         ShownName(error);
}

TSectionModule::TSectionModule(SectionLog& log) : lines_(log), session_(lines_) {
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

std::string TSectionModule::ResultUpdate() const { return koravel::ResultUpdate(settings_.table); }

std::string TSectionModule::ClaimSelect(bool daily_only) const {
  TasksColumnTypes types;
  if (daily_only) types.schedule = ColumnType{fbtype::kVarchar};
  return TickStatements(settings_.table, types, history_.get()).claim;
}

void TSectionModule::Configure(const SectionSettings& settings) {
  settings_ = settings;
  zones_.SetSetting(settings.server_time_zone);
  lines_.SetSection(settings.name);
  session_.Configure(settings);
  history_ = History::For(settings_, session_, lines_);
  runner_ = std::make_unique<RowRunner>(session_, history_.get(), lines_, settings_.table);
  if (!settings.on_failure.empty()) {
    auto command = std::make_unique<FailureCommand>(settings.name, SplitCommand(settings.on_failure), lines_.Sink());
    FailureCommand::Limits limits;
    limits.repeat = std::chrono::seconds(settings.on_failure_repeat);
    command->SetLimits(limits);
    failure_command_ = command.get();
    AddWatcher(std::move(command));
  }
  if (!settings.metrics_file.empty()) {
    AddWatcher(MakeMetricsWatcher(MetricsPath(settings.metrics_file), settings.name,
                                  [this](const std::string& line) { lines_.Line(line); }));
  }
  ArmTimers();
}

void TSectionModule::ArmTimers() {
  const uint32_t interval = static_cast<uint32_t>(settings_.interval);
  // WakeAtDue's first tick comes through the loop, once the start is over.
  const bool wake = WakesAtDue();
  if (!settings_.own_thread) {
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

void TSectionModule::TimerTimer() {
  const auto began = std::chrono::steady_clock::now();
  report_ = TickReport{};
  report_.section = settings_.name;
  report_.started = std::chrono::system_clock::now();
  lines_.NewRound();
  held_.clear();
  session_.TakeUpAborted();
  const bool listed = RunTick();
  if (WakesAtDue() && !listed) RetryWakeAtDue();
  if (!held_.empty()) lines_.Line(HeldRowsLine(held_));
  session_.Watch(false);
  std::exception_ptr closing;
  try {
    CloseTick();
  } catch (...) {
    closing = std::current_exception();
    // What the tick ran was not committed: the watchers must not count it as recorded.
    report_.tasks.clear();
    if (report_.failure.empty()) report_.failure = FailureText(closing);
  }
  session_.Disarm();
  // The watchers hear of the tick also when its closing steps fail.
  TellWatchers(began);
  if (closing) std::rethrow_exception(closing);
}

bool TSectionModule::RunTick() {
  bool listed = false;
  try {
    session_.Connect();
    report_.connected = true;
    session_.Watch(false);
    session_.Begin();
    session_.SweepAbandoned();
    // Read in every tick, so that an administrator's ALTER TABLE counts from the next one.
    columns_ = ReadTasksColumnTypes(Query, settings_.table, history_ ? history_->Table() : "");
    if (columns_.Zoned()) ReadServerZone();
    const TickStatements texts(settings_.table, columns_, history_.get());
    if (rows_wanted_) ReadRows();
    // Found before the daily rows run, so that their runs do not delay what is due.
    ScheduledRows scheduled;
    if (columns_.Judged()) scheduled = ReadScheduledRows();
    OpenDueTasks(texts);
    runner_->NewRound(texts.claim, texts.scheduled_claim, texts.result_update);
    if (history_) history_->NewRound(columns_);
    std::set<int32_t> visited;
    RunDailyRows(texts, visited);
    // The daily rows first, as in a table without schedules; then the scheduled
    // ones, each claimed for the occurrence it was found due for.
    if (!scheduled.due.empty() || !scheduled.misses.empty()) RunScheduled(texts, scheduled);
    session_.Watch(false);
    if (session_.Usable()) NameMissedWindows(texts);
    session_.Watch(false);
    if (history_ && session_.Usable()) history_->Prune();
    if (WakesAtDue() && session_.Usable()) {
      const TaskListing listing = ReadTaskListing(Query, settings_.table, columns_, &zones_);
      listed = true;
      ArmWakeAtDue(listing, visited);
    }
  } catch (...) {
    session_.DropIfAborted();
    report_.failure = FailureText(std::current_exception());
    lines_.LoopFailure(report_.failure);
  }
  return listed;
}

void TSectionModule::CloseTick() {
  Query.Close();
  // A connect or start that failed, or a lost connection, left no transaction:
  // its failure is logged already, and there is nothing to commit.
  session_.Close();
}

void TSectionModule::TellWatchers(std::chrono::steady_clock::time_point began) noexcept {
  report_.duration = std::chrono::steady_clock::now() - began;
  for (const auto& watcher : watchers_) watcher->TickEnded(report_);
}

void TSectionModule::OpenDueTasks(const TickStatements& texts) {
  Query.SetSQL(texts.due_select);
  try {
    Query.Open();
  } catch (...) {
    RaiseExplainingId(std::current_exception(), columns_.id);
  }
}

void TSectionModule::RunDailyRows(const TickStatements& texts, std::set<int32_t>& visited) {
  bool reselected = false;
  while (!Query.Eof()) {
    bool reopen = false;
    if (!RunDailyRow(texts, visited, reselected, reopen)) break;
    if (reopen) {
      // The task's statement ended the transaction and with it the select:
      // the rows not yet visited are selected again.
      reselected = true;
      OpenDueTasks(texts);
      continue;
    }
    Query.Next();
  }
}

// A failure tied to one row (its values, its task's record) is logged, its
// work undone, and the next row follows; only a lost connection or transaction
// ends the loop.
bool TSectionModule::RunDailyRow(const TickStatements& texts, std::set<int32_t>& visited, bool reselected,
                                 bool& reopen) {
  session_.Watch(false);
  std::optional<int32_t> key;
  try {
    key = TaskId(DueRowId(Query));
  } catch (...) {
  }
  if (key) {
    // After a re-select, the rows already visited come again.
    if (reselected && visited.count(*key)) return true;
    visited.insert(*key);
  }
  std::optional<std::string> statement;
  try {
    statement = StatementText(DueRowStatement(Query));
    // The id read above, or its conversion failure now, after the statement's.
    const int32_t id = key ? *key : TaskId(DueRowId(Query));
    ClaimFor claim;
    claim.id = id;
    claim.returns = texts.returns;
    const RowRun run = runner_->Run(claim, statement);
    reopen = run.transaction_ended;
    return Took(id, run);
  } catch (...) {
    session_.DropIfAborted();
    const std::string text = FailureText(std::current_exception());
    lines_.LoopFailure(text);
    if (!session_.Undo()) return false;
    // A row whose statement cannot be read gets that failure as its result, so
    // that it is not taken again at every tick.
    return statement || !key || Took(*key, runner_->RecordUnreadable(*key, text));
  }
}

bool TSectionModule::Took(int32_t id, const RowRun& run) {
  if (run.held) held_.push_back(id);
  if (run.recorded) Tell(*run.recorded);
  return run.end == RowRun::End::kNext;
}

// A run is recorded (committed) before its event is told; the tick goes on.
void TSectionModule::Tell(TaskEvent event) {
  if (const TaskState* row = report_.rows ? report_.rows->Find(event.id) : nullptr) {
    using B = TaskEvent::Before;
    event.before = !row->ok ? B::kNeverRun : *row->ok ? B::kOk : B::kFailed;
  }
  report_.tasks.push_back(event);
  for (const auto& watcher : watchers_) watcher->TaskRecorded(event);
}

void TSectionModule::ReadRows() {
  try {
    Query.Close();
    report_.rows = ReadTaskStates(Query, settings_.table, columns_, &zones_);
  } catch (...) {
    session_.DropIfAborted();
    if (!session_.Usable()) throw;
    lines_.LoopFailure(FailureText(std::current_exception()));
    session_.Undo();
  }
}

const TSectionModule::ParsedSchedule& TSectionModule::Parsed(const std::string& text,
                                                             std::map<std::string, ParsedSchedule>& now) {
  auto at = now.find(text);
  if (at != now.end()) return at->second;
  auto cached = schedules_.find(text);
  if (cached != schedules_.end()) return now.emplace(text, std::move(cached->second)).first->second;
  ParsedSchedule p;
  try {
    p.schedule = Schedule::Parse(text);
  } catch (const EScheduleError& e) {
    p.error = e.what();
  }
  return now.emplace(text, std::move(p)).first->second;
}

void TSectionModule::NoteBadSchedule(int32_t id, const std::string& schedule, const std::string& error, int64_t now) {
  const std::pair<int64_t, std::string> today(now / kDayMs, schedule);
  const auto logged = bad_schedules_logged_.find(id);
  if (logged != bad_schedules_logged_.end() && logged->second == today) return;
  bad_schedules_logged_[id] = today;
  lines_.Line(BadScheduleLine(id, schedule, error));
}

// A zone's file is read once while some row names it, and again from the
// next day on, so that an updated zone database counts.
void TSectionModule::ReadServerZone() {
  if (columns_.now && zones_day_ != *columns_.now / kDayMs) {
    zones_.Forget();
    zones_day_ = *columns_.now / kDayMs;
  }
  Query.Close();
  zones_.ReadServer(Query);
}

std::optional<RowZones> TSectionModule::ZonesOf(const std::string& zone, const std::optional<int32_t>& id,
                                                int64_t now) {
  const ZoneBook::ServerZone& server = zones_.Server();
  if (!server.zone) {
    const std::pair<int64_t, std::string> today(now / kDayMs, server.error);
    if (server_zone_logged_ != today) lines_.Line(UnknownServerZoneLine(server.error));
    server_zone_logged_ = today;
    return std::nullopt;
  }
  try {
    return zones_.For(zone);
  } catch (const ETimeZoneError& e) {
    const std::pair<int64_t, std::string> today(now / kDayMs, zone);
    if (id && bad_zones_logged_[*id] != today) {
      bad_zones_logged_[*id] = today;
      lines_.Line(BadZoneLine(*id, zone, e.what()));
    }
    return std::nullopt;
  }
}

std::optional<RowState> TSectionModule::StateOf(const JudgedRow& row, const std::optional<int32_t>& id,
                                                std::map<std::string, ParsedSchedule>& parsed) {
  const RowRules& rules = row.rules;
  std::optional<RowZones> zones;
  if (row.zone && !(zones = ZonesOf(*row.zone, id, row.row.now))) return std::nullopt;
  if (!row.scheduled) {
    if (!row.time_ms) return std::nullopt;
    return RowState::JudgedDaily(*row.time_ms, row.row.now, row.row.last, rules, zones);
  }
  const ParsedSchedule& p = Parsed(row.row.schedule, parsed);
  if (!p.schedule) {
    if (id) NoteBadSchedule(*id, row.row.schedule, p.error, row.row.now);
    return std::nullopt;
  }
  return RowState::Scheduled(*p.schedule, row.row.now, row.row.last, rules, zones);
}

// Each row's schedule is parsed once while its text stays; the rest is
// arithmetic on the one select's values.
TSectionModule::ScheduledRows TSectionModule::ReadScheduledRows() {
  std::vector<JudgedRow> rows;
  try {
    Query.Close();
    rows = ReadJudgedRows(Query, settings_.table, columns_);
  } catch (...) {
    session_.DropIfAborted();
    if (!session_.Usable()) throw;
    lines_.LoopFailure(FailureText(std::current_exception()));
    session_.Undo();
    return {};
  }
  ScheduledRows found;
  std::map<std::string, ParsedSchedule> parsed;
  for (const JudgedRow& row : rows) {
    std::optional<int32_t> id;
    std::string id_failure;
    try {
      id = TaskId(row.row.id);
    } catch (const std::exception& e) {
      id_failure = e.what();
    }
    const std::optional<RowState> state = StateOf(row, id, parsed);
    if (!state) continue;
    const std::optional<RowState::Run> due = state->Due();
    if (!id) {
      // As a daily row that cannot be addressed: named at every tick while due.
      if (due) lines_.LoopFailure(id_failure);
      continue;
    }
    const std::string zone = row.zone.value_or("");
    if (due) {
      ClaimFor claim;
      claim.kind = ClaimFor::Kind::kJudged;
      claim.id = *id;
      claim.occurrence = due->occurrence;
      claim.schedule = row.row.schedule;
      claim.zone = zone;
      claim.zones = state->Zones();
      if (due->attempt > 1) claim.attempt = due->attempt - 1;
      claim.late_ms = due->late_ms;
      found.due.push_back(std::move(claim));
    }
    if (const std::optional<MissedOccurrence> miss = state->Missed()) {
      const auto named = scheduled_missed_named_.find(*id);
      if (named == scheduled_missed_named_.end() || named->second != miss->start)
        found.misses.push_back({*id, row.row.schedule, *miss, zone, state->Zones()});
    }
  }
  schedules_ = std::move(parsed);
  std::sort(found.due.begin(), found.due.end(), [](const ClaimFor& a, const ClaimFor& b) {
    return std::pair(a.occurrence, a.id) < std::pair(b.occurrence, b.id);
  });
  std::sort(found.misses.begin(), found.misses.end(), [](const ScheduledMiss& a, const ScheduledMiss& b) {
    return std::pair(a.window.start, a.id) < std::pair(b.window.start, b.id);
  });
  return found;
}

void TSectionModule::RunScheduled(const TickStatements& texts, const ScheduledRows& rows) {
  Query.Close();
  if (!rows.misses.empty() && session_.Usable()) NameScheduledMisses(texts, rows.misses);
  for (ClaimFor claim : rows.due) {
    if (!session_.Usable()) break;
    claim.returns = texts.judged_returns;
    if (!Took(claim.id, runner_->Run(claim))) break;
  }
}

History::Miss TSectionModule::RecordMiss(int32_t id, const std::string& recheck, const std::string& line,
                                         const std::string& start, const std::string& end) {
  return history_ ? history_->RecordMiss(id, recheck, line, start, end) : History::Miss::kNamed;
}

// The same steps as for a daily row's window, with the look under the lock
// made from the occurrence.
void TSectionModule::NameScheduledMisses(const TickStatements& texts, const std::vector<ScheduledMiss>& misses) {
  for (const ScheduledMiss& m : misses) {
    const std::string start = CivilStamp(m.window.start);
    const std::string end = CivilStamp(m.window.end);
    // The history keeps the server's times; the line gives the row's own.
    const std::string line =
        m.zones ? MissedWindowLine(m.id, CivilStamp(m.zones->RowCivil(m.window.start)),
                                   CivilStamp(m.zones->RowCivil(m.window.end)), m.zone)
                : MissedWindowLine(m.id, start, end);
    const History::Miss record =
        RecordMiss(m.id, texts.ScheduledMiss(m.id, m.schedule, m.window.start), line, start, end);
    if (record == History::Miss::kStop) return;
    if (record == History::Miss::kRetry) continue;
    // Also when another instance named it, or the row ran since: not looked at again.
    scheduled_missed_named_[m.id] = m.window.start;
    if (record == History::Miss::kNamed) NameMiss(m.id, line);
  }
}

// A window ends at a moment the last look found (the earliest end after it),
// so between looks none can have ended without a run. A look left undone (a
// miss whose row was held, a failure), a server clock that went back, and at
// least every 72 minutes (a task added or edited since) look again.
bool TSectionModule::WindowsToLookAt() const {
  const std::optional<int64_t> now = columns_.now;
  if (!looked_at_ || look_again_ || !now || *now < *looked_at_) return true;
  const int64_t due = std::min(next_window_end_.value_or(INT64_MAX), *looked_at_ + kWindowMs);
  return *now >= due;
}

void TSectionModule::NameMissedWindows(const TickStatements& texts) {
  if (!WindowsToLookAt()) return;
  const std::optional<int64_t> now = columns_.now;
  look_again_ = !LookForMissedWindows(texts);
  looked_at_ = now;
}

// One select finds the windows; the rest runs only for a miss.
bool TSectionModule::LookForMissedWindows(const TickStatements& texts) {
  struct Miss {
    int32_t id;
    std::string start, end;
  };
  std::vector<Miss> misses;
  try {
    Query.Close();
    Query.SetSQL(texts.missed_windows);
    for (Query.Open(); !Query.Eof(); Query.Next()) {
      const MissedWindowRow row = ReadMissedWindowRow(Query);
      Miss m{TaskId(row.id), row.start, row.end};
      if (!missed_named_.count({m.id, m.start})) misses.push_back(std::move(m));
    }
    Query.Close();
    Query.SetSQL(texts.next_window_end);
    next_window_end_ = ReadNextWindowEnd(Query);
  } catch (...) {
    session_.DropIfAborted();
    if (!session_.Usable()) throw;
    lines_.LoopFailure(FailureText(std::current_exception()));
    session_.Undo();
    return false;
  }
  bool all_named = true;
  for (const Miss& m : misses) {
    const std::string line = MissedWindowLine(m.id, m.start, m.end);
    const History::Miss record = RecordMiss(m.id, texts.MissedWindow(m.id), line, m.start, m.end);
    if (record == History::Miss::kStop) return false;
    all_named = all_named && record != History::Miss::kRetry;
    if (record != History::Miss::kNamed) continue;
    missed_named_.insert({m.id, m.start});
    NameMiss(m.id, line);
  }
  return all_named;
}

void TSectionModule::NameMiss(int32_t id, const std::string& line) {
  lines_.Line(line);
  Tell({id, TaskEvent::Outcome::kMissed, line, std::chrono::system_clock::now()});
}

namespace {

// The moments WakeAtDue plans with.
int64_t MonotonicMs(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

bool TSectionModule::WakesAtDue() const { return settings_.wake_at_due && settings_.interval != 0; }

// Interval ticks keep their phase: one missed while this loop was busy is not made up.
int64_t TSectionModule::UntilIntervalMs(std::chrono::steady_clock::time_point at) const {
  const int64_t interval = static_cast<uint32_t>(settings_.interval);
  const int64_t since = std::chrono::duration_cast<std::chrono::milliseconds>(at - interval_tick_at_).count();
  return interval - since % interval;
}

void TSectionModule::StartWake(std::chrono::steady_clock::time_point planned_at) {
  using namespace std::chrono;
  if (!wake_plan_.delay_ms) {
    WakeTimer.Stop();
    return;
  }
  const int64_t left = *wake_plan_.delay_ms - duration_cast<milliseconds>(steady_clock::now() - planned_at).count();
  WakeTimer.Start(static_cast<uint32_t>(std::max<int64_t>(left, 0)));
}

// The listing gives the server's time beside each task's next due time; the
// moment it was read on this machine's monotonic clock turns one into the
// other, anew at every tick, so that a step of the server's clock since the
// tick before moves every wake.
void TSectionModule::ArmWakeAtDue(const TaskListing& listing, const std::set<int32_t>& visited) {
  const auto read_at = std::chrono::steady_clock::now();
  wake_plan_ = PlanWake(listing, MonotonicMs(read_at), UntilIntervalMs(read_at), wake_plan_, visited, wake_look_ms_);
  StartWake(read_at);
}

// Without a listing the plan of the last one stands, and a due moment it gave
// that has come is owed a retry.
void TSectionModule::RetryWakeAtDue() noexcept {
  try {
    const auto now = std::chrono::steady_clock::now();
    wake_plan_ = PlanRetry(wake_plan_, MonotonicMs(now), UntilIntervalMs(now), wake_look_ms_);
    StartWake(now);
  } catch (...) {
    lines_.LoopFailure(FailureText(std::current_exception()));
  }
}

}  // namespace koravel
