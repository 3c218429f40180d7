// Which statements a tick sends, and with which texts, for the column types
// and the history table it found: the one list the tick takes its texts from
// and -check prepares, so that what -check compiles on the server is what the
// tick will send. The texts themselves are spelled in TasksTable.h and
// HistoryTable.h. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "worker/TasksTable.h"

namespace koravel {

class History;

struct TickStatements {
  // For the table `table` of the column types `types`; `history` null without one.
  TickStatements(const std::string& table, const TasksColumnTypes& types, const History* history);

  std::string due_select;
  // What the claims return (the start with a history table, the optional columns the runs use).
  ClaimReturns returns;
  // What the judged rows' claim returns: as `returns`, but no occurrence,
  // which is the one the row was judged due for.
  ClaimReturns judged_returns;
  // The daily rows' claim.
  std::string claim;
  // The select and the claim of the rows the tick judges itself (a schedule,
  // a deadline, an attempt to come); empty without such columns.
  std::string scheduled_rows;
  std::string scheduled_claim;
  std::string result_update;
  // The look for missed windows, of every task or of one (under its lock).
  std::string missed_windows;
  // When the next window can end, looked up with each look for missed windows.
  std::string next_window_end;
  std::string MissedWindow(int32_t id) const;
  // The look, under its lock, whether a scheduled row still missed an occurrence.
  std::string ScheduledMiss(int32_t id, const std::string& schedule, int64_t start_ms) const;

  // Every statement a tick may send, those for one task with placeholder
  // values: first those that need the rights of the tables (the due rows,
  // their claim and result, the misses, the scheduled rows and their claim,
  // the history row and the prune), then the rest (the column types, the
  // monitoring looks, the server's time, the looks under a task's lock,
  // WakeAtDue's listing).
  std::vector<std::string> All() const;

 private:
  std::string table_;
  TasksColumnTypes types_;
  std::string history_table_;
  std::vector<std::string> history_statements_;
};

}  // namespace koravel
