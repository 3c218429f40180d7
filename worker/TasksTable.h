// The tasks table's vocabulary, in one place: its column names, the types
// each column may have, every statement the tick and -check send about it
// with the reader of what it returns (no alias or parameter name of a
// statement leaves this unit), the conversions of a row's values, and what
// they learn of its columns from the system tables (their types by SQL name,
// the types that change how the tick must read the table, and what to tell an
// administrator whose client library cannot read a column). The tick asks for
// the types anew in every tick's transaction, so an ALTER TABLE made while the
// service runs counts from the next tick. A new column is added here (its
// name, its requirement, the statements that use it and their readers) and in
// the tasks table of docs/tasks.md. The worker's thread (its objects); the
// pure functions on any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <stdexcept>

#include "database/IBQuery.h"
#include "worker/RowState.h"
#include "worker/TickReport.h"

namespace koravel {

class ZoneBook;

// A row value that cannot become the text or the number the tick needs.
class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The columns, as the system tables hold their names.
inline constexpr char kIdColumn[] = "ID_TASKS";
inline constexpr char kStatementColumn[] = "TSK_STRING";
inline constexpr char kTimeColumn[] = "TSK_TIME";
inline constexpr char kLastTimeColumn[] = "TSK_LASTTIME";
inline constexpr char kLastResultColumn[] = "TSK_LASTRESULT";
inline constexpr char kEnabledColumn[] = "TSK_ENABLED";
// Optional: a crontab schedule; a row whose value is NULL runs once a day at
// TSK_TIME, as in a table without the column.
inline constexpr char kScheduleColumn[] = "TSK_SCHEDULE";
// Optional, each NULL meaning as in a table without it: seconds the task's
// statement may run; how many times a failure that can pass by itself is
// tried again; minutes after its occurrence a run may still start; and the
// attempt of the last run while another is to come (written by the tick).
inline constexpr char kTimeoutColumn[] = "TSK_TIMEOUT";
inline constexpr char kRetriesColumn[] = "TSK_RETRIES";
inline constexpr char kDeadlineColumn[] = "TSK_DEADLINE";
inline constexpr char kAttemptColumn[] = "TSK_ATTEMPT";
// Optional: an IANA time zone (America/New_York) on whose clock the row's
// TSK_SCHEDULE or TSK_TIME is read; NULL: the server's clock, as without it.
inline constexpr char kZoneColumn[] = "TSK_ZONE";

// A column's type as RDB$FIELDS holds it.
struct ColumnType {
  int type = 0;       // RDB$FIELD_TYPE
  int sub_type = 0;   // RDB$FIELD_SUB_TYPE (text BLOB 1; NUMERIC 1, DECIMAL 2)
  int scale = 0;      // RDB$FIELD_SCALE, 0 or negative
  int precision = 0;  // RDB$FIELD_PRECISION of a NUMERIC or DECIMAL
};

// The type's SQL name: "INTEGER", "NUMERIC(9,2)", "TIME WITH TIME ZONE",
// "INT128", "BLOB SUB_TYPE TEXT", ...; "type N" for a code Firebird does not give columns.
std::string ColumnTypeName(const ColumnType& c);

// The name the system tables hold for `table` as the statements use it: a
// plain identifier in upper case, a double-quoted one as written inside the
// quotes; nullopt for anything else (a statement may still accept it).
std::optional<std::string> RelationName(const std::string& table);

// The columns of `relation` (a name as RelationName gives it) with their
// types, all of them or those named in `only`, read through `query` (left
// closed, its text replaced) in its transaction, which must be active.
std::vector<std::pair<std::string, ColumnType>> ReadColumnTypes(TIBQuery& query, const std::string& relation,
                                                                const std::vector<std::string>& only = {});

// The columns whose type shapes the tick's statements; nullopt for a column
// the system tables do not show (no such table or column, or a table name
// that is not plain).
struct TasksColumnTypes {
  std::optional<ColumnType> id;        // ID_TASKS
  std::optional<ColumnType> time;      // TSK_TIME
  std::optional<ColumnType> schedule;  // TSK_SCHEDULE
  std::optional<ColumnType> timeout;   // TSK_TIMEOUT
  std::optional<ColumnType> retries;   // TSK_RETRIES
  std::optional<ColumnType> deadline;  // TSK_DEADLINE
  std::optional<ColumnType> attempt;   // TSK_ATTEMPT
  std::optional<ColumnType> zone;      // TSK_ZONE
  // The history table (when the read was given one) has HST_OCCURRENCE, HST_ATTEMPT.
  bool history_occurrence = false;
  bool history_attempt = false;
  // The server's time as the read found it, in civil ms (worker/Schedule.h);
  // nullopt when no column was found.
  std::optional<int64_t> now;
  // TSK_TIME is TIME WITH TIME ZONE.
  bool ZonedTime() const;
  // The table has a TSK_SCHEDULE the tick uses: CHAR or VARCHAR. Of another
  // type it is left alone, every row daily, and -check says what to change.
  bool Scheduled() const;
  // Likewise the whole-number columns: TSK_TIMEOUT; TSK_DEADLINE; TSK_RETRIES,
  // used only beside a TSK_ATTEMPT, where the count of a task's attempts lives.
  bool Timed() const;
  bool Deadlined() const;
  bool Retried() const;
  // The table has a TSK_ZONE the tick uses: CHAR or VARCHAR.
  bool Zoned() const;
  // Some rows are judged by the tick itself rather than by the due select:
  // those with a schedule, a deadline, an attempt to come or a zone.
  bool Judged() const { return Scheduled() || Deadlined() || Retried() || Zoned(); }
  // Judged rows come only of TSK_SCHEDULE: no deadline, attempt or zone column.
  bool ScheduleOnly() const { return !Deadlined() && !Retried() && !Zoned(); }
  // Keeps `type` where `name` is one of the tasks table's columns above.
  void TakeTasksColumn(const std::string& name, const ColumnType& type);
  // Likewise for the history table's HST_OCCURRENCE and HST_ATTEMPT. Apart,
  // so that a tasks table's column of such a name sets no history flag.
  void TakeHistoryColumn(const std::string& name, const ColumnType& type);
};

// Reads them as ReadColumnTypes does, with the server's time, and those of
// `history` (a history table, or none): one statement, the names as literals;
// nothing is sent for a table name that is not plain.
TasksColumnTypes ReadTasksColumnTypes(TIBQuery& query, const std::string& table, const std::string& history = "");
// The statement it sends; empty when it sends none.
std::string TasksColumnTypesSelect(const std::string& table, const std::string& history = "");

// The kinds of column type the requirements ask for: a whole number (no
// scale), a text (CHAR, VARCHAR or a text BLOB), CHAR or VARCHAR alone, a
// TIMESTAMP with or without a time zone.
bool ColumnIsInteger(const ColumnType& c);
bool ColumnIsText(const ColumnType& c);
bool ColumnIsCharacter(const ColumnType& c);
bool ColumnIsTimestamp(const ColumnType& c);

// What a column must be for the tick to use it, and how to add it.
struct ColumnRequirement {
  const char* column;
  bool (*fits)(const ColumnType&);
  const char* needs;   // the types it may have, as -check names them
  const char* add_as;  // the type -check proposes for ALTER TABLE ... ADD
};
// Every column of the table, in the order -check checks them.
std::span<const ColumnRequirement> TasksColumnRequirements();
// The columns a table may have and the tick uses where it has them (TSK_SCHEDULE).
std::span<const ColumnRequirement> OptionalTasksColumnRequirements();
// How many they are, in the words -check prints.
const char* TasksColumnCount();

// The row conversions of the tick, with their failure texts: the statement
// text of TSK_STRING (a NULL BLOB reads as the empty text, a NULL CHAR or
// VARCHAR fails) and the task id of ID_TASKS (a signed 32-bit whole number).
std::string StatementText(const TIBField& field);
int32_t TaskId(const TIBField& field);

// The statements of the tick on the table `table`, as sent: the due-task
// select (for a TSK_TIME of TIME WITH TIME ZONE when `zoned_time`); the claim,
// which locks the task's row while it is still due; the result update, the
// task's id a parameter, so that one prepare serves a tick. With `daily_only`
// (a table with TSK_SCHEDULE) the select and the claim take only the rows
// whose TSK_SCHEDULE is NULL; without, their texts are those of a table that
// has no such column.
std::string DueTasksSelect(const std::string& table, bool zoned_time = false, bool daily_only = false);
std::string ClaimSelect(const std::string& table, bool daily_only = false);
// The same for the column types `types`: the rows the tick judges itself
// (TasksColumnTypes::Judged) are left out of both.
std::string DueTasksSelect(const std::string& table, const TasksColumnTypes& types);
std::string ClaimSelect(const std::string& table, const TasksColumnTypes& types);
// Column types as a table of TSK_TIME TIME WITH TIME ZONE (`zoned_time`) and a TSK_SCHEDULE (`scheduled`) has them.
TasksColumnTypes PlainTypes(bool zoned_time, bool scheduled);
std::string ResultUpdate(const std::string& table);

// The values of the due-task select's current row in `query`: ID_TASKS, and
// TSK_STRING (a BLOB is read from the server here).
TIBField DueRowId(const TIBQuery& query);
TIBField DueRowStatement(const TIBQuery& query);

// The server's time as text, for a history row's start.
std::string ServerTimeSelect();
// Runs ServerTimeSelect, prepared in `query` (left closed): the server's time as text.
std::string ReadServerStart(TIBQuery& query);

// The scheduled rows of a table with TSK_SCHEDULE: every enabled row whose
// TSK_SCHEDULE is not NULL, in no order: the one select of a tick for them.
std::string ScheduledRowsSelect(const std::string& table);
struct ScheduledRow {
  TIBField id;                   // ID_TASKS
  std::string schedule;          // TSK_SCHEDULE as parsed (ScheduleText)
  std::optional<int64_t> last;   // TSK_LASTTIME in civil ms (worker/Schedule.h); nullopt when never run
  int64_t now = 0;               // the server's time in civil ms
};

// The rows the tick judges itself (TasksColumnTypes::Judged): every enabled
// row with a TSK_SCHEDULE, a TSK_DEADLINE, a TSK_ATTEMPT or a TSK_ZONE, in no
// order; for a table that has only TSK_SCHEDULE, ScheduledRowsSelect.
std::string JudgedRowsSelect(const std::string& table, const TasksColumnTypes& types);
struct JudgedRow {
  ScheduledRow row;                       // its schedule empty for a daily row
  bool scheduled = false;                 // TSK_SCHEDULE is not NULL
  std::optional<int64_t> time_ms;         // TSK_TIME as the server's local time of day (ms from 00:00)
  RowRules rules;                         // TSK_DEADLINE, TSK_RETRIES, TSK_ATTEMPT
  std::optional<std::string> zone;        // TSK_ZONE, without a CHAR's padding; nullopt when NULL
};
// Runs JudgedRowsSelect through `query` (left closed).
std::vector<JudgedRow> ReadJudgedRows(TIBQuery& query, const std::string& table, const TasksColumnTypes& types);

// The claim of a scheduled row, for one occurrence of its schedule: it locks
// the row while it is still due for that occurrence (never run, or last run
// before it), still has the schedule read and is enabled, and returns the
// statement.
std::string ScheduledClaimSelect(const std::string& table);
// The claim of a run by hand: locks the task's row whatever its time, last
// run and TSK_ENABLED, and returns the statement and whether it is enabled.
// No row when there is no such task.
std::string ByHandClaimSelect(const std::string& table);

// What a claim found of the row it locked.
struct ClaimedRow {
  // A row is there and, as it stands once locked, is due for the run claimed
  // (for a run by hand: is there at all).
  bool due = false;
  std::optional<TIBField> statement;  // TSK_STRING, of the judged and the by-hand claims
  bool enabled = true;                // TSK_ENABLED is 1 (the by-hand claim; the others claim only enabled rows)
  std::string start;                  // the server's time as text, of a claim with a start; empty otherwise
  std::optional<int64_t> timeout;     // TSK_TIMEOUT, where returned and not NULL
  int64_t retries = 0;                // TSK_RETRIES, where returned; 0 when NULL
  // The occurrence the run counts for, in civil ms, where the claim returns it
  // (a daily row: today's time of day; by hand: the latest come).
  std::optional<int64_t> occurrence;
  // By hand: the run may set TSK_LASTTIME without keeping the next
  // occurrence from its run (the re-run guard would, after the latest
  // occurrence's own run); false: TSK_LASTTIME stays.
  bool advance = true;
  std::optional<std::string> schedule;  // by hand: TSK_SCHEDULE, where returned and not NULL
  std::optional<int64_t> now;           // by hand: the server's time, in civil ms
  std::optional<std::string> zone;      // by hand: TSK_ZONE, where returned and not NULL
  std::optional<int64_t> time_ms;       // by hand, with the zone: TSK_TIME (ms from 00:00), where not NULL
};
// What a claim returns beside its row's due-ness and statement.
struct ClaimReturns {
  bool start = false;       // the server's time as text (the run's start, with a history table)
  bool timeout = false;     // TSK_TIMEOUT (TasksColumnTypes::Timed)
  bool retries = false;     // TSK_RETRIES (TasksColumnTypes::Retried)
  bool occurrence = false;  // the occurrence of a daily or by-hand run (a history table with HST_OCCURRENCE)
  // By hand: TSK_ZONE with TSK_TIME, TSK_SCHEDULE and the server's time, for
  // a row in a zone, judged in C++ (TasksColumnTypes::Zoned).
  bool zone = false;
  bool Any() const { return start || timeout || retries || occurrence || zone; }
};
// How a claim is run: which of the three it is, and what it binds and reads.
struct ClaimFor {
  // kJudged: a row the tick judged itself (a scheduled occurrence, a deadline, an attempt).
  enum class Kind { kDaily, kJudged, kByHand };
  Kind kind = Kind::kDaily;
  int32_t id = 0;
  int64_t occurrence = 0;        // kJudged: the occurrence in civil ms
  std::string schedule;          // kJudged: TSK_SCHEDULE as read; empty for a daily row
  std::string zone;              // kJudged: TSK_ZONE as read; empty when NULL
  std::optional<RowZones> zones;   // kJudged: the zones it was judged in, for its lines
  std::optional<int64_t> attempt;  // kJudged: the attempt a retry follows; nullopt for a first run
  ClaimReturns returns;
  bool force = false;            // kByHand: a disabled task runs too (nothing the claim binds)
  // kJudged: a deadline's catch-up: how long after its occurrence it starts; 0 within the default window.
  int64_t late_ms = 0;
};
// The claim of `kind` on `table` of the column types `types`, returning
// `returns`; byte for byte as ClaimSelect, ScheduledClaimSelect and
// ByHandClaimSelect give it where the optional columns it would use are not there.
std::string ClaimText(const std::string& table, const TasksColumnTypes& types, ClaimFor::Kind kind,
                      const ClaimReturns& returns);
// A claim refused because another transaction holds the row: its lock, or its
// uncommitted change. Which of the two the codes do not tell on every server.
bool IsRowHeld(const std::exception_ptr& failure);
// Binds and runs `claim`, whose text `query` holds, and reads its row; the
// cursor is closed again. Raises the server's failure (a row another
// transaction holds fails at once: no-wait).
ClaimedRow RunClaim(TIBQuery& query, const ClaimFor& claim);

// The result update for a table of the column types `types`: with TSK_ATTEMPT
// where the tick counts attempts; `by_hand`, TSK_LASTTIME set or kept as the
// claim's advance says (and no attempt to come).
std::string ResultUpdate(const std::string& table, const TasksColumnTypes& types, bool by_hand);
// What the result update stores.
struct StoredResult {
  int32_t id = 0;
  std::string result;
  std::optional<int64_t> attempt;  // TSK_ATTEMPT: the attempt made while another is to come; nullopt: NULL
  bool advance = true;             // by hand: TSK_LASTTIME is set
};
// Stores `result` as task `id`'s result through `query`, which holds a
// ResultUpdate text (prepared here unless it is, in the running transaction,
// which it starts when none is active; never on a fresh connection: client
// failure 1 when closed): as the column can take it, the bytes its character
// set refuses replaced and a text longer than a CHAR or VARCHAR column cut to
// what the column holds. Returns the text stored.
std::string StoreResult(TIBQuery& query, const StoredResult& values);

// Every enabled task's id and statement, by id: what -check prepares.
std::string EnabledStatementsSelect(const std::string& table);
struct EnabledStatement {
  TIBField id;         // ID_TASKS
  TIBField statement;  // TSK_STRING
};
std::vector<EnabledStatement> ReadEnabledStatements(TIBQuery& query, const std::string& table);

// The look, under the row's lock, whether the scheduled row `id` still missed
// the occurrence that started at `start_ms`: one row when it is enabled, has
// the schedule `schedule`, last ran before that start, and `history` (when
// not empty) has no row of it starting at that start or later; none otherwise.
// An empty `schedule` looks at a daily row the tick judges (a deadline).
std::string ScheduledMissSelect(const std::string& table, const std::string& history, int32_t id,
                                const std::string& schedule, int64_t start_ms, const TasksColumnTypes& types = {});
// Runs a look such as ScheduledMissSelect or MissedWindowsSelect for one
// task, prepared in `query` (left closed): true when it found its row.
bool FoundRow(TIBQuery& query);
// The text of a TSK_SCHEDULE or TSK_ZONE value that is used: without the
// trailing blanks a CHAR column pads it with (the server compares texts
// without them too).
std::string ScheduleText(std::string text);
// Civil milliseconds as the server's timestamp text "YYYY-MM-DD HH:MM:SS.ffff".
std::string CivilStamp(int64_t ms);

// The enabled tasks of `table` with a TSK_TIME whose last window has ended
// without a run: the window of today when it has ended, else yesterday's
// (a window ends 72 minutes after its time of day, or at midnight), the
// task's last recorded run before the window's start while the re-run guard
// would have let it run within the window. A task that never ran is never
// missed: nothing tells that it stood in the table while its window passed.
// In the order of the windows. With `history`, only the windows that have no
// row of the task starting within them or later; with `only_id`, only that
// task; with `daily_only`, only rows whose TSK_SCHEDULE is NULL (see
// DueTasksSelect).
std::string MissedWindowsSelect(const std::string& table, bool zoned_time, const std::string& history,
                                std::optional<int32_t> only_id = std::nullopt, bool daily_only = false);
std::string MissedWindowsSelect(const std::string& table, const TasksColumnTypes& types, const std::string& history,
                                std::optional<int32_t> only_id = std::nullopt);
// The first moment after the server's time at which a window of an enabled
// task of `table` with a TSK_TIME ends (see MissedWindowsSelect); until
// then, no window can newly have ended without a run. Run through `query`
// (left closed), which holds the text: nullopt when there is no such task.
std::string NextWindowEndSelect(const std::string& table, bool zoned_time, bool daily_only = false);
std::string NextWindowEndSelect(const std::string& table, const TasksColumnTypes& types);
std::optional<int64_t> ReadNextWindowEnd(TIBQuery& query);
// A row of it, read from `query` at its current row: the task, the window's
// start and end as timestamp texts.
struct MissedWindowRow {
  TIBField id;
  std::string start;  // "yyyy-mm-dd hh:nn:ss.ffff"
  std::string end;
};
MissedWindowRow ReadMissedWindowRow(const TIBQuery& query);
// The lock of a task's row, as the claim takes it, without conditions.
std::string RowLockSelect(const std::string& table, int32_t id);
// The line for a missed window: "ID_TASKS=7 missed its window 02:00-03:12",
// from the window's start and end as MissedWindowsSelect gives them; for a
// row in a time zone, its times on that zone's clock and the zone named after
// them ("ID_TASKS=7 missed its window 02:00-03:12 America/New_York").
std::string MissedWindowLine(int32_t id, const std::string& start, const std::string& end,
                             const std::string& zone = "");

// The enabled tasks of `table` with what -check shows of them, in the tick's
// order (the daily rows, then the scheduled ones by when they fall due), read
// through `query` (left closed) in its transaction, which must be active.
// Times are civil milliseconds on the server's clock (worker/Schedule.h).
struct TaskListing {
  struct Task {
    std::optional<int64_t> id;          // ID_TASKS; nullopt when NULL
    std::string shown_id;               // as the server gives it, "NULL" when NULL
    std::optional<int64_t> time_ms;     // TSK_TIME as the server's local time of day (ms from 00:00); nullopt when NULL
    std::optional<int64_t> last;        // TSK_LASTTIME; nullopt when never run
    bool due_now = false;               // the tick runs it now
    std::optional<int64_t> next_due;    // when not due now; nullopt when not within a year
                                        // (a scheduled row: within the schedule's search bound)
    std::optional<std::string> schedule;  // TSK_SCHEDULE of a scheduled row (TSK_TIME then unused)
    std::string schedule_error;           // "position N: reason" when it does not parse: never due
    RowRules rules;                       // TSK_DEADLINE, TSK_RETRIES, TSK_ATTEMPT as read
    std::optional<int64_t> timeout_s;     // TSK_TIMEOUT as read
    std::optional<int64_t> next_attempt;  // when a failed run's next attempt comes; nullopt when none is to
    // A scheduled or judged row's latest occurrence whose window ended
    // without a run, as the tick finds it; the select of missed windows
    // finds the other rows' misses.
    std::optional<MissedOccurrence> missed;
    std::optional<std::string> zone;  // TSK_ZONE as read; nullopt when NULL
    std::string zone_error;           // why it names no zone known here (or the server's is not known): never due
    std::optional<RowZones> zones;    // the zones it is judged in, when it has a zone known here
  };
  std::vector<Task> tasks;
  int64_t now = 0;  // the server's time; set when tasks is not empty
};
// A table with TSK_ZONE needs `zones`, whose server zone is read: without
// them its rows with a zone are never due.
TaskListing ReadTaskListing(TIBQuery& query, const std::string& table, const TasksColumnTypes& types,
                            ZoneBook* zones = nullptr);
// The listing's statements, as -check prepares them.
std::vector<std::string> TaskListingStatements(const std::string& table, const TasksColumnTypes& types);

// Every task of `table`, enabled or not, with what -status shows of it, by
// id; with `zone_column`, also TSK_ZONE.
std::string TaskStatusSelect(const std::string& table, bool zoned_time, bool zone_column = false);
struct TaskStatusRow {
  std::optional<int64_t> id;             // ID_TASKS; nullopt when NULL or wider than 64 bits
  std::string shown_id;                  // as the server gives it, "NULL" when NULL
  bool enabled = false;
  std::optional<int64_t> time_ms;        // nullopt when TSK_TIME is NULL
  std::optional<std::string> last_run;   // "yyyy-mm-dd hh:nn:ss"; nullopt when NULL
  std::optional<std::string> result;     // as stored; nullopt when NULL
  std::optional<std::string> zone;       // TSK_ZONE, read with `zone_column`; nullopt when NULL
};
// Reads them through `query` (left closed) in its transaction, which must be active.
std::vector<TaskStatusRow> ReadTaskStatusRows(TIBQuery& query, const std::string& table, bool zoned_time,
                                              bool zone_column = false);

// Every task of `table`, enabled or not, as the tick's watchers read it before
// its runs (see TickReport.h): one select, by id.
std::string TaskStateSelect(const std::string& table, const TasksColumnTypes& types);
// Runs it through `query` (left closed) in its transaction, which must be
// active, and judges each enabled row's last window as the tick does (a row
// with a zone in `zones`, as ReadTaskListing).
TaskStates ReadTaskStates(TIBQuery& query, const std::string& table, const TasksColumnTypes& types,
                          ZoneBook* zones = nullptr);

// The server's time as "yyyy-mm-dd hh:nn:ss", read through `query` (left closed).
std::string ReadServerTime(TIBQuery& query);

// The windows MissedWindowsSelect names (without a history table's memory,
// so also those the tick has named already), read through `query` (left
// closed): the task as the server gives its id, the window's start and end.
struct MissedWindow {
  std::string shown_id;
  std::string start;  // "yyyy-mm-dd hh:nn:ss"
  std::string end;
};
// Only the rows the due select judges (see DueTasksSelect).
std::vector<MissedWindow> ReadMissedWindows(TIBQuery& query, const std::string& table, const TasksColumnTypes& types);

// Why a statement reading ID_TASKS cannot be described by this client library
// and what to change, when the column's type explains it (INT128 or DECFLOAT
// before a 4.0 client library); empty otherwise.
std::string UnreadableIdAdvice(const std::optional<ColumnType>& id);

// Raises `failure`, the failure of a statement that reads ID_TASKS: when the
// client library could not describe a column ("Data type unknown", or client
// failure 35) and UnreadableIdAdvice explains it, as a failure of the same
// kind whose text goes on with ": " and that advice; otherwise as it is.
[[noreturn]] void RaiseExplainingId(std::exception_ptr failure, const std::optional<ColumnType>& id);

}  // namespace koravel
