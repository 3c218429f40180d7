// What the tick and -check learn of a tasks table's columns from the system
// tables: their types by SQL name, the two types that change how the tick
// must read the table, and what to tell an administrator whose client library
// cannot read a column. The tick asks anew in every tick's transaction, so an
// ALTER TABLE made while the service runs counts from the next tick. The
// worker's thread (its objects); the pure functions on any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace koravel {

class TIBQuery;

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

// The two columns whose type shapes the tick's select; nullopt for a column
// the system tables do not show (no such table or column, or a table name
// that is not plain).
struct TasksColumnTypes {
  std::optional<ColumnType> id;    // ID_TASKS
  std::optional<ColumnType> time;  // TSK_TIME
  // TSK_TIME is TIME WITH TIME ZONE.
  bool ZonedTime() const;
};

// Reads them as ReadColumnTypes does: one statement, the names as literals.
TasksColumnTypes ReadTasksColumnTypes(TIBQuery& query, const std::string& table);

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
