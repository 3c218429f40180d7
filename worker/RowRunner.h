// The run of one task row, as the tick runs a daily row or a scheduled
// occurrence and as -run runs a task by hand: claim the row (the claim says
// which of the three it is), run its statement, record its result (and its
// history row) in the same unit of work, and log the task's lines. Each step
// hands the next what it needs; nothing passes between runs but the
// prepared claims. The thread of the run that owns it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <ibase.h>

#include "database/IBQuery.h"
#include "worker/TasksTable.h"
#include "worker/TickReport.h"

namespace koravel {

class History;
class SectionLines;
class SectionLog;
class Session;
class ZoneBook;
struct CommandBounds;
struct SectionSettings;

// A run by hand that did not start: the task is held by another connection,
// disabled, or not in the table, or the run never came to its statement (the
// connect or the claim failed). Nothing of it ran or was recorded.
class ETaskRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line a result ends with when its statement was cancelled at its
// TSK_TIMEOUT of `seconds`, and whether `result` ends with such a line (the
// column may have cut it, the line with it).
std::string TimeoutPassedLine(int64_t seconds);
bool EndsWithTimeoutPassed(const std::string& result);

// What follows the section's name in the log lines of a run by hand.
inline constexpr char kByHandMark[] = " [by hand]";

// What a row's run came to.
struct RowRun {
  // kStop: nothing is left to go on with (the connection or the transaction is gone).
  enum class End { kNext, kStop };
  End end = End::kNext;
  // Another transaction held the row at its claim: the task did not run.
  bool held = false;
  // The task's statement ended the transaction (a COMMIT or ROLLBACK as the
  // task), which closed every open select of it.
  bool transaction_ended = false;
  // The run recorded, or a statement that could not be read recorded as the
  // row's result; nullopt when nothing was recorded.
  std::optional<TaskEvent> recorded;
  // The task's result, "OK" or its failure text, once its statement ran.
  std::optional<std::string> result;
  // A run by hand: the failure that ended it after its task line, logged and undone.
  std::exception_ptr failure;
};

class RowRunner {
 public:
  // Runs rows of `table` on `session`, recording into `history` (null
  // without one) and logging to `lines`; all must outlive it.
  RowRunner(Session& session, History* history, SectionLines& lines, std::string table);
  RowRunner(const RowRunner&) = delete;
  RowRunner& operator=(const RowRunner&) = delete;

  // A tick, or a run by hand, begins: the claims it runs have these texts
  // (a daily or by-hand claim, a scheduled one; empty: none), each prepared at
  // its first use and kept for the round.
  // The result update likewise.
  void NewRound(const std::string& claim, const std::string& judged_claim, const std::string& result_update);
  // Claims the row as `claim` says and, while it is due, runs `statement`
  // (a daily row's, as its select read it) or the one the claim returns, and
  // records the result. A row held by another transaction is noted, not run;
  // a row no longer due is left. Failures tied to the row are logged and its
  // work undone. A run by hand raises ETaskRefused before its task line for a
  // held row (with its holder), a missing one and a disabled one without
  // force, and any other failure before its task line as it is.
  RowRun Run(const ClaimFor& claim, std::optional<std::string> statement = std::nullopt);
  // A daily row whose statement could not be read gets `text` as its result,
  // so that it is not taken again at every tick; committed retaining.
  RowRun RecordUnreadable(int32_t id, const std::string& text);
  // Closes the claims' cursors.
  void CloseClaims();
  // The zones a run by hand judges a row with a TSK_ZONE in (its occurrence,
  // whether TSK_LASTTIME is set); must outlive the runs. Null: none.
  void SetZones(ZoneBook* zones) { zones_ = zones; }

 private:
  TIBQuery& ClaimQuery(const ClaimFor& claim);
  RowRun ClaimFailed(const ClaimFor& claim, std::exception_ptr failure);
  // A failure after the task's line: logged, the row's work undone; `run` as far as it came.
  RowRun Failed(const ClaimFor& claim, std::exception_ptr failure, RowRun run);
  // A task's run as Execute runs it: its statement's text, which `statement_`
  // holds, prepared; the claim's start; the prepare's failure; whether its
  // work is committed for good; its rules (TSK_TIMEOUT's seconds, 0 none;
  // TSK_RETRIES); the attempt it is (1 the first) and the occurrence it is
  // for (civil ms, where known); by hand, whether TSK_LASTTIME is set.
  struct Task {
    std::string text;
    std::string start;
    std::exception_ptr refused;
    bool for_good = false;
    uint32_t timeout = 0;
    int64_t retries = 0;
    int64_t attempt = 1;
    // The attempt the history row names: none for a run by hand, which is
    // no attempt of the schedule's and may follow any.
    std::optional<int64_t> history_attempt;
    std::optional<int64_t> occurrence;
    bool advance = true;
  };
  Task TaskOf(const ClaimFor& claim, const ClaimedRow& row) const;
  RowRun Unreadable(const ClaimFor& claim, const std::string& text, const Task& task);
  void TellLateOrAgain(const ClaimFor& claim, const Task& task);
  // Runs the task and records its result into `run`.
  void Execute(const ClaimFor& claim, const Task& task, RowRun& run);
  bool FreshUnitOfWork(const ClaimFor& claim, RowRun& run);
  // Stores the result and, with a history table, the run's row; `ran` tells a
  // run from a row whose statement could not be read; `again`, the attempt
  // made when another is to come (TSK_ATTEMPT).
  TaskEvent Record(int32_t id, const std::string& result, bool ran, const Task& task, std::optional<int64_t> again);

  Session& session_;
  History* history_;
  SectionLines& lines_;
  const std::string table_;
  // Each task's statement, then its result update: the session's EQuery.
  TIBQuery& statement_;
  TIBQuery claim_;
  TIBQuery scheduled_claim_;
  // The result update, prepared once per round.
  TIBQuery result_;
  ZoneBook* zones_ = nullptr;
};

// Runs task `id` of the section `settings` names now, outside the ticks
// (koravel -run): connects as a tick does, claims the task's row whatever its
// time and last run, runs its statement and records its result (and history
// row) as a tick does, with the log lines a tick writes into `log`, the
// section's name followed by kByHandMark. Every call but the statement waits
// at most `bounds.calls` seconds, the statement `bounds.statement` (0: no
// limit). A disabled task runs only with `force`. Returns the result
// recorded: "OK", or the failure text. Raises ETaskRefused, with what to
// tell, for a row another connection holds (the server's text), a disabled
// task, an id not in the table, and any failure before the task's line
// ("ID_TASKS=N not run: " and why: "cannot connect: " and the text, or that
// the server did not answer within the bound); a failure after it (the
// statement's connection lost, the record) as it is, or that the server did
// not answer, its work undone.
std::string RunTaskByHand(const SectionSettings& settings, SectionLog& log, int32_t id, bool force,
                          const CommandBounds& bounds);

}  // namespace koravel
