// What -check and -status read of a section without ticking it, on a Session
// the caller opened: the columns of its tables, whether the server compiles
// what the tick and the tasks send, the listing of the enabled tasks, and the
// status of every task. None of it changes a row. Each read, and each
// prepare, is bounded anew by the session's limit of the calls that are not a
// task's statement; the caller disarms it (WatchScope). The thread of the run.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/HistoryTable.h"
#include "worker/TasksTable.h"

namespace koravel {

class History;
class Session;
class ZoneBook;

// Every column of `table` with its type, in an open session; none when there
// is no such table or its name is not plain (see RelationName).
std::vector<std::pair<std::string, ColumnType>> ReadTableColumns(Session& session, const std::string& table);

// Prepares, and so compiles on the server, every statement the tick sends to
// a table of the column types `types` (see TickStatements.h), with `history`
// (null without one), in an open session; runs none. The first one that
// fails, with its failure; nullopt when all compile.
struct RefusedStatement {
  std::string sql;
  std::exception_ptr failure;
};
std::optional<RefusedStatement> PrepareTickStatements(Session& session, const std::string& table,
                                                      const TasksColumnTypes& types, const History* history);

// Prepares the statement of each enabled task as the tick would run it, with
// its rules (see TIBQuery::PrepareExec), in an open session; runs none. A task
// without a statement (NULL) is passed over. Those refused, by id, each with
// its failure.
struct RefusedTask {
  std::string shown_id;  // ID_TASKS as the server gives it
  std::string sql;       // the statement as the tick reads it
  std::exception_ptr failure;
};
std::vector<RefusedTask> PrepareTaskStatements(Session& session, const std::string& table);

// The enabled tasks with when each falls due (ReadTaskListing), in an open
// session; a table with TSK_ZONE judges its rows in `zones`.
TaskListing ListTasks(Session& session, const std::string& table, const TasksColumnTypes& types,
                      ZoneBook* zones = nullptr);

// What -status shows of the section, read in an open session: every task
// with its last run, the enabled ones' next due time by the listing, the
// missed windows of the last day, and with a history table its summary of
// the last 7 days (or why it could not be read). Each read is bounded by the
// session's limit of the calls that are not a task's statement.
struct StatusReading {
  std::string server_time;  // "yyyy-mm-dd hh:nn:ss"
  TasksColumnTypes types;   // of the tasks table's optional columns
  std::vector<TaskStatusRow> tasks;
  TaskListing listing;
  std::vector<MissedWindow> missed;
  // nullopt without a history table, or when it could not be read.
  std::optional<std::vector<HistorySummary>> history;
  std::exception_ptr history_failure;  // null when read, or without a history table
};
// A table with TSK_ZONE judges its rows in `zones`, whose server zone is read here.
StatusReading ReadStatus(Session& session, const std::string& table, const History* history,
                         ZoneBook* zones = nullptr);

}  // namespace koravel
