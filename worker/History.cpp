#include "worker/History.h"

#include "database/IBError.h"
#include "platform/Failure.h"
#include "platform/Process.h"
#include "worker/SectionLog.h"
#include "worker/SectionSettings.h"
#include "worker/Session.h"

namespace koravel {
namespace {

// The rows one prune deletes at most: a first prune of a large table takes a
// batch per tick, so that no tick is held long.
constexpr int32_t kPruneBatch = 10000;

}  // namespace

// Part of what administrators grep for in Log.txt: keep it byte for byte.
std::string HistoryRefusedLine(const std::string& table, const std::string& failure) {
  return "HistoryTable " + table + " refused a row, results are recorded without it: " + failure;
}

std::unique_ptr<History> History::For(const SectionSettings& settings, Session& session, SectionLines& lines) {
  if (settings.history_table.empty()) return nullptr;
  return std::make_unique<History>(settings, session, lines);
}

History::History(const SectionSettings& settings, Session& session, SectionLines& lines)
    : session_(session), lines_(lines), tasks_table_(settings.table), table_(settings.history_table),
      days_(settings.history_days), errors_only_(settings.history_errors_only) {}

std::vector<std::string> History::Statements(const TasksColumnTypes& types) const {
  std::vector<std::string> statements = {HistoryInsert(table_, types)};
  if (const auto record = RecordBlock(tasks_table_, table_, types)) statements.push_back(*record);
  if (days_ > 0) statements.push_back(HistoryPrune(table_, days_, kPruneBatch));
  return statements;
}

void History::NewRound(const TasksColumnTypes& types) {
  if (!insert_) insert_.emplace(session_.Database(), session_.Transaction());
  insert_->SetSQL(HistoryInsert(table_, types));
  if (const std::optional<std::string> record = RecordBlock(tasks_table_, table_, types)) {
    if (!record_) record_.emplace(session_.Database(), session_.Transaction());
    record_->SetSQL(*record);
  }
  record_refused_ = false;
  refused_told_ = false;
}

namespace {

HistoryRow RowOf(const History::Run& run, const std::string& result) {
  return {run.stored.id, run.start.empty() ? "NOW" : run.start, "NOW", run.ok ? "ok" : "failed", result,
          CurrentProcessId(), run.occurrence, run.attempt};
}

}  // namespace

void History::WriteRun(const Run& run, const std::string& stored) {
  if (run.ok && errors_only_) return;
  Write(RowOf(run, stored));
}

void History::RecordRun(TIBQuery& result_update, const Run& run) {
  // Never a fresh connection: the task's work belongs to the one that ran it.
  if (!session_.Connected()) IBClientError(ibc::kDatabaseClosed);
  if (record_ && !record_refused_ && !record_->Prepared()) {
    try {
      if (!session_.InTransaction()) session_.Transaction().StartTransaction();
      record_->Prepare();
    } catch (...) {
      session_.DropIfAborted();
      if (!session_.Usable()) throw;
      record_refused_ = true;
    }
  }
  if (!record_ || record_refused_) {
    WriteRun(run, StoreResult(result_update, run.stored));
    return;
  }
  RecordedRun recorded{RowOf(run, run.stored.result), !(run.ok && errors_only_), run.stored.advance,
                       run.stored.attempt};
  int64_t refused = 0;
  const std::string stored = RunRecordBlock(*record_, recorded, refused);
  // The block tells the refusal's code alone: the row again, by itself, tells its text.
  if (refused != 0 && !refused_told_) Write(RowOf(run, stored));
}

// The history row of a run follows its result update in the same unit of
// work, so that it never stands without the result; a table that refuses it
// costs the task neither its run nor its result.
void History::Write(const HistoryRow& row) {
  try {
    InsertHistoryRow(*insert_, row);
  } catch (...) {
    session_.DropIfAborted();
    if (!session_.Usable()) throw;
    if (refused_told_) return;
    refused_told_ = true;
    lines_.Line(HistoryRefusedLine(table_, FailureText(std::current_exception())));
  }
}

History::Miss History::RecordMiss(int32_t id, const std::string& recheck, const std::string& line,
                                  const std::string& start, const std::string& end) {
  try {
    // Held: another instance is at it, or runs the task; the next tick looks again.
    TIBQuery& look = session_.EQuery();
    look.SetSQL(RowLockSelect(tasks_table_, id));
    look.Open();
    look.Close();
    look.SetSQL(recheck);
    const bool still = FoundRow(look);
    if (still) Write({id, start, end, "missed", line, CurrentProcessId(), start});
    session_.Transaction().CommitRetaining();
    return still ? Miss::kNamed : Miss::kGone;
  } catch (...) {
    session_.DropIfAborted();
    if (!session_.Usable()) throw;
    if (!IsRowHeld(std::current_exception())) lines_.LoopFailure(FailureText(std::current_exception()));
    return session_.Undo() ? Miss::kRetry : Miss::kStop;
  }
}

void History::Prune() {
  if (days_ <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (pruned_at_ && now - *pruned_at_ < std::chrono::hours(24)) return;
  try {
    // What the tick did is committed first: an undone prune leaves it.
    session_.Transaction().CommitRetaining();
    TIBQuery& prune = session_.Query();
    prune.Close();
    prune.SetSQL(HistoryPrune(table_, days_, kPruneBatch));
    const int64_t deleted = RunHistoryPrune(prune);
    session_.Transaction().CommitRetaining();
    if (deleted < kPruneBatch) pruned_at_ = now;
  } catch (...) {
    session_.DropIfAborted();
    if (!session_.Usable()) throw;
    lines_.LoopFailure(FailureText(std::current_exception()));
    session_.Undo();
    // Tried again in a day, not at every tick.
    pruned_at_ = now;
  }
}

}  // namespace koravel
