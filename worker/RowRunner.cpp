#include "worker/RowRunner.h"

#include <chrono>

#include "platform/Failure.h"
#include "worker/CommandBounds.h"
#include "worker/History.h"
#include "worker/SectionLog.h"
#include "worker/SectionSettings.h"
#include "worker/Session.h"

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

RowRun Ended(bool go_on) {
  RowRun run;
  run.end = go_on ? RowRun::End::kNext : RowRun::End::kStop;
  return run;
}

}  // namespace

RowRunner::RowRunner(Session& session, History* history, SectionLines& lines, std::string table)
    : session_(session), history_(history), lines_(lines), table_(std::move(table)), statement_(session.EQuery()),
      claim_(session.Database(), session.Transaction()), scheduled_claim_(session.Database(), session.Transaction()),
      result_(session.Database(), session.Transaction()) {}

void RowRunner::NewRound(const std::string& claim, const std::string& scheduled_claim) {
  if (!claim.empty()) claim_.SetSQL(claim);
  if (!scheduled_claim.empty()) scheduled_claim_.SetSQL(scheduled_claim);
  result_.SetSQL(ResultUpdate(table_));
}

void RowRunner::CloseClaims() {
  claim_.Close();
  scheduled_claim_.Close();
  result_.Close();
}

TIBQuery& RowRunner::ClaimQuery(const ClaimFor& claim) {
  return claim.kind == ClaimFor::Kind::kScheduled ? scheduled_claim_ : claim_;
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
  if (!statement) {
    try {
      statement = StatementText(*row.statement);
    } catch (const EVariantError& e) {
      return Unreadable(claim, e.what(), row.start);
    }
  }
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
    const bool for_good = !refused && CommitsForGood(statement_, *statement);
    if (for_good && !FreshUnitOfWork(claim, run)) return run;
    lines_.Line(TaskLabel(claim.id) + " " + *statement);
    Execute(claim, {*statement, row.start, refused, for_good}, run);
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

// Recorded as its result, under the claim, so that this occurrence is not taken again.
RowRun RowRunner::Unreadable(const ClaimFor& claim, const std::string& text, const std::string& start) {
  try {
    lines_.LoopFailure(text);
    RowRun run;
    run.recorded = Record(claim.id, text, false, start, "");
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
    run.recorded = Record(id, text, false, start, "");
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
  try {
    if (task.refused) std::rethrow_exception(task.refused);
    session_.Watch(true);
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
    lines_.Line(result);
    run.result = result;
    if (!RunClaim(ClaimQuery(claim), claim).due) return;
  }
  // COMMIT or ROLLBACK as a task ends the transaction, and the select with it.
  run.transaction_ended = run.transaction_ended || (ran && !transaction.Active());
  TaskEvent event = Record(claim.id, result, true, task.start, task.text);
  try {
    if (ran && task.for_good) {
      // The commit ends every open select of the transaction.
      run.transaction_ended = true;
      transaction.Commit();
      transaction.StartTransaction();
    } else {
      transaction.CommitRetaining();
    }
  } catch (...) {
    if (!ran || !transaction.Active()) throw;
    // The task's own commit failed: its changes are undone and the failure is its result.
    transaction.RollbackRetaining();
    result = FailureText(std::current_exception());
    lines_.Line(result);
    run.result = result;
    if (!RunClaim(ClaimQuery(claim), claim).due) return;
    event = Record(claim.id, result, true, task.start, task.text);
    transaction.CommitRetaining();
  }
  event.at = std::chrono::system_clock::now();
  run.result = result;
  run.recorded = std::move(event);
}

TaskEvent RowRunner::Record(int32_t id, const std::string& result, bool ran, const std::string& start,
                            const std::string& statement) {
  const bool ok = ran && result == "OK";
  if (history_) {
    history_->RecordRun(result_, id, ok, result, start);
  } else {
    StoreResult(result_, id, result);
  }
  return {id, ok ? TaskEvent::Outcome::kOk : TaskEvent::Outcome::kFailed, result, std::chrono::system_clock::now(),
          statement};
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
  const WatchScope watched(session);
  std::exception_ptr failure;
  std::string result;
  bool reached = false, began = false;
  try {
    session.Connect();
    reached = true;
    session.Watch(false);
    session.Begin();
    if (history) history->NewRound();
    runner.NewRound(ByHandClaimSelect(settings.table, history != nullptr), "");
    const ClaimFor claim{ClaimFor::Kind::kByHand, id, 0, "", history != nullptr, force};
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
