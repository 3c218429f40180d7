#include "worker/RowRunner.h"

#include <chrono>

#include "platform/Failure.h"
#include "worker/History.h"
#include "worker/SectionLog.h"
#include "worker/SectionSettings.h"
#include "worker/Session.h"

namespace koravel {
namespace {

std::string TaskLabel(int32_t id) { return "ID_TASKS=" + std::to_string(id); }

bool ByHand(const ClaimFor& claim) { return claim.kind == ClaimFor::Kind::kByHand; }

RowRun Ended(bool go_on) {
  RowRun run;
  run.end = go_on ? RowRun::End::kNext : RowRun::End::kStop;
  return run;
}

}  // namespace

RowRunner::RowRunner(Session& session, History* history, SectionLines& lines, std::string table)
    : session_(session), history_(history), lines_(lines), table_(std::move(table)),
      statement_(session.Database(), session.Transaction()), claim_(session.Database(), session.Transaction()),
      scheduled_claim_(session.Database(), session.Transaction()) {}

void RowRunner::NewRound(const std::string& claim, const std::string& scheduled_claim) {
  if (!claim.empty()) claim_.SetSQL(claim);
  if (!scheduled_claim.empty()) scheduled_claim_.SetSQL(scheduled_claim);
}

void RowRunner::CloseClaims() {
  claim_.Close();
  scheduled_claim_.Close();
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
    lines_.Line(TaskLabel(claim.id) + " " + *statement);
    Execute(claim, row.start, run);
    return run;
  } catch (...) {
    return Failed(claim, std::current_exception(), std::move(run));
  }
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
    run.recorded = Record(claim.id, text, false, start);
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
    run.recorded = Record(id, text, false, start);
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
void RowRunner::Execute(const ClaimFor& claim, const std::string& start, RowRun& run) {
  TIBTransaction& transaction = session_.Transaction();
  std::string result = "OK";
  bool ran = false;
  try {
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
  run.transaction_ended = ran && !transaction.Active();
  TaskEvent event = Record(claim.id, result, true, start);
  try {
    if (ran) session_.WatchTaskCommit();
    transaction.CommitRetaining();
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
    event = Record(claim.id, result, true, start);
    transaction.CommitRetaining();
  }
  event.at = std::chrono::system_clock::now();
  run.result = result;
  run.recorded = std::move(event);
}

TaskEvent RowRunner::Record(int32_t id, const std::string& result, bool ran, const std::string& start) {
  const std::string stored = StoreResult(statement_, table_, id, result);
  const bool ok = ran && result == "OK";
  if (history_) history_->WriteRun(id, ok, stored, start);
  return {id, ok ? TaskEvent::Outcome::kOk : TaskEvent::Outcome::kFailed, result, std::chrono::system_clock::now()};
}

std::string RunTaskByHand(const SectionSettings& settings, SectionLog& log, int32_t id, bool force) {
  SectionLines lines(log, settings.name, kByHandMark);
  Session session(settings, lines);
  const std::unique_ptr<History> history = History::For(settings, session, lines);
  RowRunner runner(session, history.get(), lines, settings.table);
  const WatchScope watched(session);
  std::exception_ptr failure;
  std::string result;
  try {
    session.Connect();
    session.Watch(false);
    session.Begin();
    if (history) history->NewRound();
    runner.NewRound(ByHandClaimSelect(settings.table, history != nullptr), "");
    const ClaimFor claim{ClaimFor::Kind::kByHand, id, 0, "", history != nullptr, force};
    const RowRun run = runner.Run(claim);
    failure = run.failure;
    result = run.result.value_or("");
  } catch (...) {
    failure = std::current_exception();
    session.DropIfAborted();
    session.Undo();
  }
  session.Watch(false);
  runner.CloseClaims();
  session.Close();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace koravel
