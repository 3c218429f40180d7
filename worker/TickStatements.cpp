/*
 * Composes the SQL texts for a tick from the table's name, its column types and the history, if
 * there is one. The constructor builds those that need no particular task; MissedWindow and
 * ScheduledMiss build theirs on each call, since the task's id goes into them. All gathers both
 * kinds into one list to be tried, so a new statement is covered only once it is added there.
 */
#include "worker/TickStatements.h"

#include "worker/History.h"
#include "worker/Session.h"

namespace koravel {

TickStatements::TickStatements(const std::string& table, const TasksColumnTypes& types, const History* history)
    : due_select(DueTasksSelect(table, types)), result_update(ResultUpdate(table, types, false)), table_(table),
      types_(types) {
  returns.start = history != nullptr;
  returns.timeout = types.Timed();
  returns.retries = types.Retried();
  returns.occurrence = history != nullptr && types.history_occurrence;
  claim = ClaimText(table, types, ClaimFor::Kind::kDaily, returns);
  // Has to come before missed_windows is built, which takes history_table_; without a history that
  // name stays empty.
  if (history) {
    history_table_ = history->Table();
    history_statements_ = history->Statements(types);
  }
  // The judged claim never returns the occurrence, even when the daily one does, so its result is
  // described by judged_returns, not returns.
  judged_returns = returns;
  judged_returns.occurrence = false;
  if (types.Judged()) {
    scheduled_rows = JudgedRowsSelect(table, types);
    scheduled_claim = ClaimText(table, types, ClaimFor::Kind::kJudged, judged_returns);
  }
  missed_windows = MissedWindowsSelect(table, types, history_table_);
  next_window_end = NextWindowEndSelect(table, types);
}

std::string TickStatements::MissedWindow(int32_t id) const {
  return MissedWindowsSelect(table_, types_, history_table_, id);
}

std::string TickStatements::ScheduledMiss(int32_t id, const std::string& schedule, int64_t start_ms) const {
  return ScheduledMissSelect(table_, history_table_, id, schedule, start_ms, types_);
}

std::vector<std::string> TickStatements::All() const {
  // The statements that take the table's rights first, as -check has always
  // tried them, so that the first refusal it names stays the one it named.
  std::vector<std::string> all = {due_select, claim, result_update, missed_windows};
  // scheduled_rows is filled only for a judged table, together with scheduled_claim, so one test
  // covers both.
  if (!scheduled_rows.empty()) all.insert(all.end(), {scheduled_rows, scheduled_claim});
  all.insert(all.end(), history_statements_.begin(), history_statements_.end());
  all.push_back(next_window_end);
  if (const std::string types = TasksColumnTypesSelect(table_, history_table_); !types.empty()) all.push_back(types);
  for (std::string& look : Session::Statements()) all.push_back(std::move(look));
  if (returns.start) all.push_back(ServerTimeSelect());
  if (!history_table_.empty()) {
    // These texts need a task, so id 0 fills the place.
    all.push_back(RowLockSelect(table_, 0));
    all.push_back(MissedWindow(0));
    if (!scheduled_rows.empty()) all.push_back(ScheduledMiss(0, "", 0));
  }
  for (std::string& listing : TaskListingStatements(table_, types_)) all.push_back(std::move(listing));
  return all;
}

}  // namespace koravel
