// The history table's vocabulary, in one place: its column names and types,
// and every statement the tick, -check and -status send about it with the
// reader or the binding of what it takes and returns (no alias or parameter
// name leaves this unit). One row per run, or per missed window, of a task.
// The worker's thread (its objects); the pure functions on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "worker/TasksTable.h"

namespace koravel {

inline constexpr char kHistStartColumn[] = "HST_START";
inline constexpr char kHistEndColumn[] = "HST_END";
inline constexpr char kHistOutcomeColumn[] = "HST_OUTCOME";
inline constexpr char kHistResultColumn[] = "HST_RESULT";
inline constexpr char kHistHostColumn[] = "HST_HOST";
inline constexpr char kHistPidColumn[] = "HST_PID";
// Its columns in the order -check checks them (ID_TASKS first).
std::span<const ColumnRequirement> HistoryColumnRequirements();

// The insert of one history row into `history`; the host is the one the server sees.
std::string HistoryInsert(const std::string& history);
// One history row: start and end as timestamp texts ('NOW' for the server's
// time), the outcome ("ok", "failed" or "missed"), the result text (empty:
// NULL) and the process id.
struct HistoryRow {
  int32_t id = 0;
  std::string start, end;
  const char* outcome = "ok";
  std::string result;
  int64_t pid = 0;
};
// Binds `row` to the insert that `query` holds and runs it, the result cut
// and its bytes replaced as the column can take them (see ColumnText.h).
void InsertHistoryRow(TIBQuery& query, const HistoryRow& row);

// A run's record in one round trip: the result update of the tasks table
// `table` and, when asked, the run's row in `history`, one execute block. A
// refused history row undoes only its insert, and the block tells its code.
// Both names must be plain (RelationName), as the block names their columns'
// types; nullopt otherwise.
std::optional<std::string> RecordBlock(const std::string& table, const std::string& history);
// What the block takes: the run's history row (ignored without `write`) and
// the result for the tasks table's row; the result is fitted to both columns.
struct RecordedRun {
  HistoryRow row;
  bool write = true;
};
// Binds `run` to the block that `query` holds and runs it. Returns the result
// as stored in the tasks table's row, and in `refused` the code of a history
// row the table refused (0: none).
std::string RunRecordBlock(TIBQuery& query, const RecordedRun& run, int64_t& refused);

// Deletes at most `limit` rows of `history` that started more than `days`
// days before the server's time.
std::string HistoryPrune(const std::string& history, int32_t days, int32_t limit);
// Runs it, prepared in `query` (left closed): the rows deleted.
int64_t RunHistoryPrune(TIBQuery& query);

// The history of the last 7 days, grouped by task, in one select.
std::string HistorySummarySelect(const std::string& history);
struct HistorySummary {
  std::string shown_id;  // ID_TASKS as the server gives it
  int64_t runs = 0;      // rows ok or failed
  int64_t failed = 0;
  int64_t missed = 0;
  // The latest missed row that started within the last day, "yyyy-mm-dd hh:nn:ss".
  std::optional<std::string> missed_start;
  std::optional<std::string> missed_end;
};
std::vector<HistorySummary> ReadHistorySummary(TIBQuery& query, const std::string& history);

}  // namespace koravel
