// A section's history of runs (HistoryTable=): one object that exists only
// when the section names a history table, and that writes a row for each
// recorded run and each missed window, prunes the old rows, and looks under a
// task's lock whether a miss is still to be named. It runs in its session's
// transaction, in the unit of work of what it records. The thread of its run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/IBQuery.h"
#include "worker/HistoryTable.h"

namespace koravel {

class SectionLines;
class Session;
struct SectionSettings;

// The line a tick writes, once, when the history table refuses a row: the
// fixed text, the table as configured, then the server's failure text.
std::string HistoryRefusedLine(const std::string& table, const std::string& failure);

class History {
 public:
  // The section's history, or null when it names no history table. Its
  // statements run on `session`, its lines go to `lines`; both must outlive it.
  static std::unique_ptr<History> For(const SectionSettings& settings, Session& session, SectionLines& lines);
  History(const SectionSettings& settings, Session& session, SectionLines& lines);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::string& Table() const { return table_; }
  // The statements it sends for the column types `types`, as the tick sends
  // them: the insert, the record of a run, and with HistoryDays the prune.
  std::vector<std::string> Statements(const TasksColumnTypes& types) const;

  // A tick, or a run by hand, begins, on a table of the column types `types`
  // (with the history table's optional columns): the insert is prepared at
  // its first row, and a refused row is told once again. The statements are
  // made at the first round, after those of the run that owns them.
  void NewRound(const TasksColumnTypes& types);
  // A run as it is recorded: its row's result update values, whether it
  // succeeded, when it started (the claim's server time; empty: 'NOW'), the
  // occurrence it was for (a timestamp text; empty: none known) and its attempt.
  struct Run {
    StoredResult stored;
    bool ok = false;
    std::string start;
    std::string occurrence;
    std::optional<int64_t> attempt;
  };
  // The row of a recorded run, its result as stored. With HistoryErrorsOnly
  // an ok run gets none. A refusal undoes only the insert (the server's own
  // statement undo) and is logged once per round; a lost connection or
  // transaction is raised.
  void WriteRun(const Run& run, const std::string& stored);
  // Stores the run's result in its row and writes the run's row as WriteRun
  // does. Where the names of both tables are plain (see RecordBlock), in one
  // round trip, by a statement prepared once per round; where they are not,
  // or that statement does not compile (the history table is not there, or
  // lacks a column), by `result_update` (see StoreResult) and WriteRun. A
  // refused row is told as WriteRun tells it.
  void RecordRun(TIBQuery& result_update, const Run& run);

  // What became of a miss: named now; named by another instance or run
  // since; to be looked at again at the next tick (its row held, or a
  // failure logged); nothing left to go on with.
  enum class Miss { kNamed, kGone, kRetry, kStop };
  // Locks task `id`'s row, looks with `recheck` (a statement that finds a row
  // while the window is still missed and unrecorded) and writes the miss's
  // row with `line` as its result, from `start` to `end`, then commits
  // retaining. Another instance holding the row is no failure: kRetry.
  Miss RecordMiss(int32_t id, const std::string& recheck, const std::string& line, const std::string& start,
                  const std::string& end);
  // With HistoryDays, deletes a bounded batch of old rows in a unit of work of
  // its own, until none is left, then not for a day. Failures are logged
  // (and it tries again a day later), unless the connection is gone.
  void Prune();

 private:
  void Write(const HistoryRow& row);

  Session& session_;
  SectionLines& lines_;
  const std::string tasks_table_;
  const std::string table_;
  const int32_t days_;
  const bool errors_only_;
  // The insert, prepared once per round; made at the first.
  std::optional<TIBQuery> insert_;
  // The record of a run with its row, likewise; none where a table's name
  // is not plain (RecordBlock).
  std::optional<TIBQuery> record_;
  // Set when the record did not compile in this round.
  bool record_refused_ = false;
  bool refused_told_ = false;
  // When the table was last found pruned; empty: not yet.
  std::optional<std::chrono::steady_clock::time_point> pruned_at_;
};

}  // namespace koravel
