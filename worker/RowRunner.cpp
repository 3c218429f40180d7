#include "worker/RowRunner.h"

#include <chrono>

#include <algorithm>
#include <climits>

#include "database/IBError.h"
#include "platform/Failure.h"
#include "worker/RowState.h"
#include "worker/Schedule.h"
#include "worker/CommandBounds.h"
#include "worker/History.h"
#include "worker/SectionLog.h"
#include "worker/SectionSettings.h"
#include "worker/Session.h"
#include "worker/ZoneBook.h"
#include "worker/ZonedDue.h"

namespace koravel {
namespace {

std::string TaskLabel(int32_t id) { return "ID_TASKS=" + std::to_string(id); }

bool ByHand(const ClaimFor& claim) { return claim.kind == ClaimFor::Kind::kByHand; }

// DDL, user management among it, takes its effect only when its transaction
// commits for good, as isql's autocommit commits it: after a commit retaining
// a second user created in the same transaction is lost, and DDL meets the
// transaction's own earlier work as "object in use". A block that runs its
// statements by EXECUTE STATEMENT may run DDL; a procedure's body is not
// looked into.
bool CommitsForGood(const TIBQuery& prepared, const std::string& text) {
  if (prepared.StatementType() == isc_info_sql_stmt_ddl) return true;
  if (prepared.StatementType() != isc_info_sql_stmt_exec_procedure) return false;
  std::string words;
  for (char c : text) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!blank) {
      words += lower;
    } else if (!words.empty() && words.back() != ' ') {
      words += ' ';
    }
  }
  return words.starts_with("execute block") && words.find("execute statement") != std::string::npos;
}

// A failure that can pass by itself, by the server's codes: another
// transaction's lock or change, a deadlock, a lock timeout, the connection
// lost, the server shutting down. Anything else (syntax, rights, a
// constraint, a cancel at a time limit) fails again as it stands.
bool CanPassByItself(const std::exception_ptr& failure) {
  static constexpr ISC_STATUS kPassing[] = {isc_lock_conflict, isc_update_conflict, isc_deadlock, isc_lock_timeout,
                                            isc_read_conflict, isc_network_error,   isc_net_read_err,
                                            isc_net_write_err, isc_lost_db_connection, isc_conn_lost,
                                            isc_shutdown,      isc_shutinprog,      isc_att_shutdown};
  try {
    std::rethrow_exception(failure);
  } catch (const EIBInterBaseError& e) {
    if (e.HasCode(isc_cancelled)) return false;
    for (const ISC_STATUS code : kPassing) {
      if (e.HasCode(code)) return true;
    }
  } catch (...) {
  }
  return false;
}

bool Cancelled(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EIBInterBaseError& e) {
    return e.HasCode(isc_cancelled);
  } catch (...) {
    return false;
  }
}

// By hand, a row in a time zone, judged on its zone's clock as the claim
// judges the others: the latest occurrence come, and for a daily row whether
// TSK_LASTTIME may be set without holding its next occurrence back.
void JudgeInZone(const ClaimedRow& row, const RowZones& zones, std::optional<int64_t>& occurrence, bool& advance) {
  const int64_t now = zones.Instant(*row.now);
  advance = true;
  if (row.schedule) {
    try {
      const std::optional<int64_t> o = ZonedPrevious(Schedule::Parse(*row.schedule), zones.row, now);
      occurrence = o ? std::optional<int64_t>(zones.ServerCivil(*o)) : std::nullopt;
    } catch (const EScheduleError&) {
      occurrence.reset();
    }
    return;
  }
  if (!row.time_ms) return;
  const auto start = [&](int64_t day) { return zones.row.FromLocal(day * kDayMs + *row.time_ms).first; };
  const int64_t today = ZonedCurrentDay(zones.row, now);
  const int64_t latest = start(today) <= now ? start(today) : start(today - 1);
  const int64_t next = start(today) > now ? start(today) : start(today + 1);
  occurrence = zones.ServerCivil(latest);
  advance = now + kRerunGuardMs <= next;
}

RowRun Ended(bool go_on) {
  RowRun run;
  run.end = go_on ? RowRun::End::kNext : RowRun::End::kStop;
  return run;
}

}  // namespace

std::string TimeoutPassedLine(int64_t seconds) {
  return "\r\n" + std::string(kTimeoutColumn) + "=" + std::to_string(seconds) + " seconds passed";
}

bool EndsWithTimeoutPassed(const std::string& result) {
  const std::size_t at = result.rfind(std::string("\r\n") + kTimeoutColumn + "=");
  return at != std::string::npos && result.find(" seconds passed", at) != std::string::npos;
}

RowRunner::RowRunner(Session& session, History* history, SectionLines& lines, std::string table)
    : session_(session), history_(history), lines_(lines), table_(std::move(table)), statement_(session.EQuery()),
      claim_(session.Database(), session.Transaction()), scheduled_claim_(session.Database(), session.Transaction()),
      result_(session.Database(), session.Transaction()) {}

void RowRunner::NewRound(const std::string& claim, const std::string& judged_claim, const std::string& result_update) {
  if (!claim.empty()) claim_.SetSQL(claim);
  if (!judged_claim.empty()) scheduled_claim_.SetSQL(judged_claim);
  result_.SetSQL(result_update);
}

void RowRunner::CloseClaims() {
  claim_.Close();
  scheduled_claim_.Close();
  result_.Close();
}

TIBQuery& RowRunner::ClaimQuery(const ClaimFor& claim) {
  return claim.kind == ClaimFor::Kind::kJudged ? scheduled_claim_ : claim_;
}

// A run by hand meets the ticks of running services only at the claim: a row
// it holds is one a tick lists as held, and its TSK_LASTTIME then keeps the
// ticks from running the task again in its window.
RowRun RowRunner::Run(const ClaimFor& claim, std::optional<std::string> statement) {
  session_.Watch(false);
  ClaimedRow row;
  try {
    row = RunClaim(ClaimQuery(claim), claim);
  } catch (...) {
    return ClaimFailed(claim, std::current_exception());
  }
  if (!row.due) {
    if (ByHand(claim)) throw ETaskRefused("no task " + TaskLabel(claim.id) + " in " + table_);
    // Another worker ran it since the select, or it changed.
    return {};
  }
  if (ByHand(claim) && !row.enabled && !claim.force) {
    throw ETaskRefused(TaskLabel(claim.id) + " is disabled (" + kEnabledColumn +
                       " is not 1), not run; -force runs it all the same");
  }
  Task task = TaskOf(claim, row);
  if (!statement) {
    try {
      statement = StatementText(*row.statement);
    } catch (const EVariantError& e) {
      return Unreadable(claim, e.what(), task);
    }
  }
  task.text = *statement;
  // Kept through a failure: a statement that ended the transaction closed the tick's select.
  RowRun run;
  try {
    statement_.SetSQL(*statement);
    // Its kind decides its unit of work; a refusal is the task's failure, after its line.
    std::exception_ptr refused;
    try {
      session_.Watch(true);
      statement_.PrepareExec();
    } catch (...) {
      refused = std::current_exception();
    }
    session_.Watch(false);
    task.refused = refused;
    task.for_good = !refused && CommitsForGood(statement_, *statement);
    if (task.for_good && !FreshUnitOfWork(claim, run)) return run;
    TellLateOrAgain(claim, task);
    lines_.Line(TaskLabel(claim.id) + " " + *statement);
    Execute(claim, task, run);
    return run;
  } catch (...) {
    return Failed(claim, std::current_exception(), std::move(run));
  }
}

// The work before a task committed for good is committed too, and the task
// starts a transaction of its own, claimed anew; false, with `run` saying
// why, when the claim no longer holds (held, or run meanwhile).
bool RowRunner::FreshUnitOfWork(const ClaimFor& claim, RowRun& run) {
  TIBTransaction& transaction = session_.Transaction();
  run.transaction_ended = true;
  transaction.Commit();
  transaction.StartTransaction();
  try {
    if (RunClaim(ClaimQuery(claim), claim).due) return true;
    if (ByHand(claim)) throw ETaskRefused("no task " + TaskLabel(claim.id) + " in " + table_);
  } catch (const ETaskRefused&) {
    throw;
  } catch (...) {
    run = ClaimFailed(claim, std::current_exception());
    run.transaction_ended = true;
  }
  return false;
}

RowRun RowRunner::ClaimFailed(const ClaimFor& claim, std::exception_ptr failure) {
  const std::string text = FailureText(failure);
  if (IsRowHeld(failure)) {
    if (ByHand(claim)) {
      throw ETaskRefused(TaskLabel(claim.id) + " is held by another connection, not run: " + text +
                         session_.RowHolder(text));
    }
    // The tick's line names it.
    RowRun run = Ended(session_.Undo());
    run.held = true;
    return run;
  }
  if (ByHand(claim)) std::rethrow_exception(failure);
  session_.DropIfAborted();
  // No task line names the row yet: this line does.
  lines_.LoopFailure(TaskLabel(claim.id) + " " + text);
  return Ended(session_.Undo());
}

// What the run's claim and row tell of it: its start, its rules, the
// occurrence and attempt it is for.
RowRunner::Task RowRunner::TaskOf(const ClaimFor& claim, const ClaimedRow& row) const {
  Task task;
  task.start = row.start;
  if (row.timeout && *row.timeout > 0) task.timeout = static_cast<uint32_t>(std::min<int64_t>(*row.timeout, UINT32_MAX));
  task.retries = claim.kind == ClaimFor::Kind::kByHand ? 0 : row.retries;
  task.attempt = claim.attempt ? *claim.attempt + 1 : 1;
  if (claim.kind != ClaimFor::Kind::kByHand) task.history_attempt = task.attempt;
  task.advance = row.advance;
  if (claim.kind == ClaimFor::Kind::kJudged) {
    task.occurrence = claim.occurrence;
  } else if (row.zone && row.now && zones_) {
    try {
      JudgeInZone(row, zones_->For(*row.zone), task.occurrence, task.advance);
    } catch (const ETimeZoneError&) {
      // A zone not known here: the run counts for no occurrence, as the claim found it.
    }
  } else if (row.schedule && row.now) {
    // By hand, a scheduled row: its latest occurrence come.
    try {
      task.occurrence = Schedule::Parse(*row.schedule).Previous(*row.now);
    } catch (const EScheduleError&) {
    }
  } else {
    task.occurrence = row.occurrence;
  }
  return task;
}

// A deadline's catch-up and a retry each say what they are, before the task's line.
void RowRunner::TellLateOrAgain(const ClaimFor& claim, const Task& task) {
  if (claim.late_ms > 0) {
    // A row in a zone names its occurrence on that zone's clock.
    const int64_t occurrence = claim.zones ? claim.zones->RowCivil(claim.occurrence) : claim.occurrence;
    lines_.Line(TaskLabel(claim.id) + " runs late: its occurrence of " + CivilStamp(occurrence).substr(0, 16) +
                (claim.zones ? " " + claim.zone : "") + " came " + std::to_string(claim.late_ms / 60000) +
                " minutes ago, within its " + kDeadlineColumn);
  }
  if (task.attempt > 1) {
    lines_.Line(TaskLabel(claim.id) + " attempt " + std::to_string(task.attempt) + " of " +
                std::to_string(task.retries + 1));
  }
}

// Recorded as its result, under the claim, so that this occurrence is not taken again.
RowRun RowRunner::Unreadable(const ClaimFor& claim, const std::string& text, const Task& task) {
  try {
    lines_.LoopFailure(text);
    RowRun run;
    run.recorded = Record(claim.id, text, false, task, std::nullopt);
    session_.Transaction().CommitRetaining();
    run.recorded->at = std::chrono::system_clock::now();
    run.result = text;
    return run;
  } catch (...) {
    return Failed(claim, std::current_exception(), {});
  }
}

RowRun RowRunner::Failed(const ClaimFor& claim, std::exception_ptr failure, RowRun run) {
  session_.DropIfAborted();
  lines_.LoopFailure(FailureText(failure));
  run.end = session_.Undo() ? RowRun::End::kNext : RowRun::End::kStop;
  run.recorded.reset();
  if (ByHand(claim)) run.failure = failure;
  return run;
}

RowRun RowRunner::RecordUnreadable(int32_t id, const std::string& text) {
  try {
    // Two 'NOW' texts are two readings of the clock, converted in no set
    // order: the start is read first, so that it never lies after the end.
    std::string start;
    if (history_) {
      statement_.SetSQL(ServerTimeSelect());
      start = ReadServerStart(statement_);
    }
    RowRun run;
    Task task;
    task.start = start;
    run.recorded = Record(id, text, false, task, std::nullopt);
    session_.Transaction().CommitRetaining();
    run.recorded->at = std::chrono::system_clock::now();
    return run;
  } catch (...) {
    lines_.LoopFailure(FailureText(std::current_exception()));
    return Ended(session_.Undo());
  }
}

// A task's statement and the record of its result form one unit of work: a
// statement whose result cannot be stored is undone with it (by the caller),
// so that the task's effect happens once, when its run is recorded. After a
// failure the rollback let the row go: it is claimed again before its failure
// is recorded.
void RowRunner::Execute(const ClaimFor& claim, const Task& task, RowRun& run) {
  TIBTransaction& transaction = session_.Transaction();
  std::string result = "OK";
  bool ran = false;
  std::optional<int64_t> again;
  try {
    if (task.refused) std::rethrow_exception(task.refused);
    session_.Watch(true, task.timeout);
    statement_.ExecSQL();
    session_.Watch(false);
    ran = true;
  } catch (...) {
    session_.Watch(false);
    session_.DropIfAborted();
    // A lost connection has undone everything already; its failure is the one to report.
    if (!transaction.Active()) throw;
    transaction.RollbackRetaining();
    result = FailureText(std::current_exception());
    const uint32_t section_timeout = session_.Timeout();
    if (task.timeout > 0 && (section_timeout == 0 || task.timeout < section_timeout) &&
        Cancelled(std::current_exception())) {
      result += TimeoutPassedLine(task.timeout);
    }
    lines_.Line(result);
    run.result = result;
    if (CanPassByItself(std::current_exception()) && task.attempt <= task.retries) again = task.attempt;
    if (!RunClaim(ClaimQuery(claim), claim).due) return;
  }
  // COMMIT or ROLLBACK as a task ends the transaction, and the select with it.
  run.transaction_ended = run.transaction_ended || (ran && !transaction.Active());
  TaskEvent event = Record(claim.id, result, true, task, again);
  if (again) {
    lines_.Line(TaskLabel(claim.id) + " failed in a way that can pass by itself: attempt " +
                std::to_string(*again + 1) + " of " + std::to_string(task.retries + 1) + " comes in " +
                std::to_string(RetryDelayMs(*again) / 1000) + " seconds at the earliest, within its window");
  }
  try {
    if (ran) session_.WatchTaskCommit();
    if (ran && task.for_good) {
      // The commit ends every open select of the transaction.
      run.transaction_ended = true;
      transaction.Commit();
      transaction.StartTransaction();
    } else {
      transaction.CommitRetaining();
    }
    session_.Watch(false);
  } catch (...) {
    session_.Watch(false);
    if (!ran || !transaction.Active()) throw;
    // The task's own commit failed: its changes are undone and the failure is its result.
    transaction.RollbackRetaining();
    result = FailureText(std::current_exception());
    lines_.Line(result);
    run.result = result;
    if (!RunClaim(ClaimQuery(claim), claim).due) return;
    event = Record(claim.id, result, true, task, std::nullopt);
    transaction.CommitRetaining();
  }
  event.at = std::chrono::system_clock::now();
  run.result = result;
  run.recorded = std::move(event);
}

TaskEvent RowRunner::Record(int32_t id, const std::string& result, bool ran, const Task& task,
                            std::optional<int64_t> again) {
  const bool ok = ran && result == "OK";
  const StoredResult stored{id, result, again, task.advance};
  if (history_) {
    history_->RecordRun(result_, {stored, ok, task.start, task.occurrence ? CivilStamp(*task.occurrence) : "",
                                  task.history_attempt});
  } else {
    StoreResult(result_, stored);
  }
  return {id, ok ? TaskEvent::Outcome::kOk : TaskEvent::Outcome::kFailed, result, std::chrono::system_clock::now(),
          task.text};
}

namespace {

// A run by hand that failed before its task's line never ran its statement:
// it says so, and why (a connect that failed, a server that did not answer).
std::exception_ptr NotRun(std::exception_ptr failure, int32_t id, bool reached, bool gave_up, uint32_t bound) {
  try {
    std::rethrow_exception(failure);
  } catch (const ETaskRefused&) {
    return failure;
  } catch (...) {
  }
  std::string why = (reached ? "" : "cannot connect: ") + FailureText(failure);
  if (gave_up) why = "the server " + NoAnswerText(bound) + " (" + why + ")";
  return std::make_exception_ptr(ETaskRefused(TaskLabel(id) + " not run: " + why));
}

}  // namespace

std::string RunTaskByHand(const SectionSettings& settings, SectionLog& log, int32_t id, bool force,
                          const CommandBounds& bounds) {
  SectionLines lines(log, settings.name, kByHandMark);
  Session session(settings, lines);
  session.Bound(bounds.calls, bounds.statement);
  const std::unique_ptr<History> history = History::For(settings, session, lines);
  RowRunner runner(session, history.get(), lines, settings.table);
  ZoneBook zones(settings.server_time_zone);
  const WatchScope watched(session);
  std::exception_ptr failure;
  std::string result;
  bool reached = false, began = false;
  try {
    session.Connect();
    reached = true;
    session.Watch(false);
    session.Begin();
    const TasksColumnTypes types =
        ReadTasksColumnTypes(session.Query(), settings.table, history ? history->Table() : "");
    if (history) history->NewRound(types);
    if (types.Zoned()) {
      zones.ReadServer(session.Query());
      runner.SetZones(&zones);
    }
    ClaimFor claim;
    claim.kind = ClaimFor::Kind::kByHand;
    claim.id = id;
    claim.returns = {history != nullptr, types.Timed(), false, history != nullptr && types.history_occurrence,
                     types.Zoned()};
    claim.force = force;
    runner.NewRound(ClaimText(settings.table, types, ClaimFor::Kind::kByHand, claim.returns), "",
                    ResultUpdate(settings.table, types, true));
    const RowRun run = runner.Run(claim);
    began = true;
    failure = run.failure;
    result = run.result.value_or("");
  } catch (...) {
    failure = std::current_exception();
    session.DropIfAborted();
    session.Undo();
  }
  session.Watch(false);
  runner.CloseClaims();
  try {
    session.Close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (!failure) return result;
  if (!began) std::rethrow_exception(NotRun(failure, id, reached, session.GaveUp(), bounds.calls));
  // Only the calls' bound can have given up where the statement has none.
  if (session.GaveUp()) {
    throw std::runtime_error("the server " + NoAnswerText(bounds.calls) + ", so the run's work is undone and nothing "
                             "is recorded: " + FailureText(failure));
  }
  std::rethrow_exception(failure);
}

}  // namespace koravel
