/*
 * Builds the SQL by which the tick finds, claims, records and reports tasks, and reads the rows
 * back. ReadTasksColumnTypes comes first: its TasksColumnTypes decides which optional columns a
 * text names, and a reader must get the same value as the builder, since it asks for just those
 * aliases. Plain daily rows are judged by the server in DueTasksSelect; rows with a schedule,
 * deadline, attempt or zone come through ReadJudgedRows. A run then goes through ClaimText and
 * RunClaim, which lock the row and test it again, and ends in StoreResult. The listing and state
 * readers judge rows by RowState.
 */
#include "worker/TasksTable.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <limits>
#include <set>

#include "database/IBQuery.h"
#include "database/IBError.h"
#include "database/IBTypes.h"
#include "worker/DueRule.h"
#include "worker/ColumnText.h"
#include "worker/HistoryTable.h"
#include "worker/RowState.h"
#include "worker/Schedule.h"
#include "worker/ZoneBook.h"

namespace koravel {

using namespace fbtype;

namespace {

bool IsIntegerStorage(int type) { return type == kSmallint || type == kInteger || type == kBigint || type == kInt128; }

// Wider than ColumnIsInteger: scaled and floating types pass too, so the enabled column may be a
// NUMERIC(4,0) or a DOUBLE PRECISION.
bool IsNumber(const ColumnType& c) {
  return IsIntegerStorage(c.type) || c.type == kFloat || c.type == kDouble || c.type == kDecfloat16 ||
         c.type == kDecfloat34;
}

}  // namespace

// The scale test matters because a NUMERIC(9,2) has integer storage as well, with scale -2. A
// NUMERIC(9,0) has scale 0 and passes.
bool ColumnIsInteger(const ColumnType& c) { return IsIntegerStorage(c.type) && c.scale == 0; }
bool ColumnIsText(const ColumnType& c) {
  return c.type == kChar || c.type == kVarchar || (c.type == kBlob && c.sub_type == 1);
}
// A BLOB is left out here, unlike in ColumnIsText. A schedule or zone column that is a BLOB makes
// Scheduled() or Zoned() false, and the statements are then built as if the table had no such
// column.
bool ColumnIsCharacter(const ColumnType& c) { return c.type == kChar || c.type == kVarchar; }
bool ColumnIsTimestamp(const ColumnType& c) { return c.type == kTimestamp || c.type == kTimestampTz; }

namespace {

const ColumnRequirement kRequirements[] = {
    {kIdColumn, ColumnIsInteger, "SMALLINT, INTEGER, BIGINT or INT128", "INTEGER NOT NULL"},
    {kStatementColumn, ColumnIsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(4000)"},
    {kTimeColumn, [](const ColumnType& c) { return c.type == kTime || c.type == kTimeTz; },
     "TIME or TIME WITH TIME ZONE", "TIME"},
    {kLastTimeColumn, ColumnIsTimestamp, "TIMESTAMP or TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
    {kLastResultColumn, ColumnIsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(1000)"},
    {kEnabledColumn, IsNumber, "a number (SMALLINT)", "SMALLINT"},
};

// None of these columns has to exist. When one is absent or its type fails the test, the matching
// question of TasksColumnTypes (Scheduled, Timed, Deadlined, Retried, Zoned) answers false and the
// builders that ask it leave the column out.
const ColumnRequirement kOptionalRequirements[] = {
    {kScheduleColumn, ColumnIsCharacter, "CHAR or VARCHAR", "VARCHAR(100)"},
    {kTimeoutColumn, ColumnIsInteger, "SMALLINT, INTEGER or BIGINT", "INTEGER"},
    {kRetriesColumn, ColumnIsInteger, "SMALLINT, INTEGER or BIGINT", "INTEGER"},
    {kDeadlineColumn, ColumnIsInteger, "SMALLINT, INTEGER or BIGINT", "INTEGER"},
    {kAttemptColumn, ColumnIsInteger, "SMALLINT, INTEGER or BIGINT", "INTEGER"},
    {kZoneColumn, ColumnIsCharacter, "CHAR or VARCHAR", "VARCHAR(64)"},
};

// Ties the table to the word "six" that TasksColumnCount returns: adding or removing a required
// column stops the build here, and the word has to change along with the number.
static_assert(std::size(kRequirements) == 6, "TasksColumnCount names how many columns there are");

// The due-task select has always named its columns in lower case; the claim
// and the result update in upper case. Identifiers are the same to the server,
// but the texts are what monitoring and the logs of the server show: they stay.
std::string Lower(const char* name) {
  std::string out = name;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Used where a value goes into the text itself and not into a parameter, such as relation names
// and the schedule of ScheduledMissSelect. Each quote inside is doubled, so it's becomes 'it''s'.
std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// TIMESTAMP value X as civil milliseconds; a value with a time zone is taken
// in the session's (the server's), as the tick's other times are. Rounded
// down: from 4.0 on the difference has a tenth of a millisecond, and a run
// recorded at 11:59:59.9999 lies before an occurrence at 12:00.
std::string CivilMs(const std::string& x) {
  // 1970-01-02 00:00:01 gives 86401000. The floor goes toward the earlier moment, also before
  // 1970, where -0.1 becomes -1. A null timestamp stays null, which readers take as "never run",
  // and the outer cast lets them fetch the value as a whole number.
  return "cast(floor(datediff(millisecond from cast('1970-01-01 00:00:00' as timestamp) to cast(" + x +
         " as timestamp))) as bigint)";
}

// TSK_TIME spelled `column` in ms from 00:00 of the server's local time.
std::string TimeOfDayMs(const std::string& column, bool zoned) {
  // 01:30 gives 5400000; a null time of day stays null. With `zoned`, LocalTimeOfDay has to bring
  // the column to local time first, so the flag must match the column's real type.
  return "cast(datediff(millisecond from cast('00:00:00' as time) to " + LocalTimeOfDay(column, zoned) +
         ") as bigint)";
}

// Only the rows the due select judges, leaving those the tick judges itself
// (see TasksColumnTypes::Judged): `column` spells a column as the statement does.
template <typename Spelling>
std::string DailyOnly(const TasksColumnTypes& types, Spelling column) {
  // Each part starts with " and ", so the result can follow any finished condition and is empty
  // for a table without these columns. JudgedRowsSelect joins the same four columns with "is not
  // null" and "or". The two must stay exact opposites: a column added to one alone would leave
  // some rows picked by both selects or by neither. The timeout is absent because it does not
  // decide who judges a row.
  std::string only;
  if (types.Scheduled()) only += " and " + column(kScheduleColumn) + " is null";
  if (types.Deadlined()) only += " and " + column(kDeadlineColumn) + " is null";
  if (types.Retried()) only += " and " + column(kAttemptColumn) + " is null";
  if (types.Zoned()) only += " and " + column(kZoneColumn) + " is null";
  return only;
}

// Cast to a text the server reads back, whatever the server's time type
// (with a time zone from 4.0 on, which an older client cannot read).
constexpr char kServerTimeText[] = "cast(cast(current_timestamp as timestamp) as varchar(24)) as ";

bool IsTextType(int type) { return type == SQL_TEXT || type == SQL_VARYING; }

// These are the type codes of a described result field, not the RDB$FIELD_TYPE codes that
// IsIntegerStorage compares; the two sets must not be mixed. A scaled NUMERIC has one of these
// types too, so callers that want whole numbers test the scale as well.
bool IsIntegerType(int type) {
  return type == SQL_SHORT || type == SQL_LONG || type == SQL_INT64 || type == fbtype::kSqlInt128;
}

}  // namespace

// These texts are part of what administrators grep for in Log.txt and find in
// their tasks tables: keep them byte for byte, however odd they read.
std::string StatementText(const TIBField& field) {
  // The BLOB test has to come before the null test: a null BLOB counts as an empty statement,
  // while a null in a column of another type raises.
  if (field.SQLType() == SQL_BLOB) return field.IsNull() ? std::string() : field.AsText();
  if (field.IsNull()) throw EVariantError("Could not convert variant of type (Null) into type (String)");
  if (IsIntegerType(field.SQLType()) && field.Scale() == 0) return std::to_string(field.AsInt64());
  return field.AsText();
}

// The checks run from null to type to range, and the value is fetched only once the type is known
// to be whole. A text id is reported as String and a NUMERIC(9,2) as Double. A BIGINT holding
// 2147483647 passes, 2147483648 raises the overflow text.
int32_t TaskId(const TIBField& field) {
  if (field.IsNull()) throw EVariantError("Could not convert variant of type (Null) into type (Integer)");
  if (!IsIntegerType(field.SQLType()) || field.Scale() != 0) {
    throw EVariantError("Could not convert variant of type (" +
                        std::string(IsTextType(field.SQLType()) ? "String" : "Double") +
                        ") into type (Integer)");
  }
  const int64_t v = field.AsInt64();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EVariantError("Overflow while converting variant of type (Int64) into type (Integer)");
  return static_cast<int32_t>(v);
}

std::string ColumnTypeName(const ColumnType& c) {
  // Integer storage is an exact numeric when the sub type says so or the scale is negative. A
  // BIGINT with sub type 2, scale -4 and no recorded precision falls back to 18 digits and reads
  // DECIMAL(18,4). With sub type 0 and scale 0 it goes on to the switch and reads BIGINT.
  const bool exact_numeric = IsIntegerStorage(c.type) && (c.sub_type == 1 || c.sub_type == 2 || c.scale < 0);
  if (exact_numeric || (c.type == kDouble && c.scale < 0)) {
    int precision = c.precision;
    if (precision <= 0) {
      precision = c.type == kSmallint ? 4 : c.type == kInteger ? 9 : c.type == kInt128 ? 38 : 18;
    }
    return std::string(c.sub_type == 2 ? "DECIMAL" : "NUMERIC") + "(" + std::to_string(precision) + "," +
           std::to_string(-c.scale) + ")";
  }
  switch (c.type) {
    case kSmallint: return "SMALLINT";
    case kInteger: return "INTEGER";
    case kBigint: return "BIGINT";
    case kInt128: return "INT128";
    case kQuad: return "QUAD";
    case kFloat: return "FLOAT";
    case kDFloat: return "D_FLOAT";
    case kDouble: return "DOUBLE PRECISION";
    case kDecfloat16: return "DECFLOAT(16)";
    case kDecfloat34: return "DECFLOAT(34)";
    case kDate: return "DATE";
    case kTime: return "TIME";
    case kTimeTz: return "TIME WITH TIME ZONE";
    case kTimestamp: return "TIMESTAMP";
    case kTimestampTz: return "TIMESTAMP WITH TIME ZONE";
    case kChar: return "CHAR";
    case kVarchar: return "VARCHAR";
    case kCstring: return "CSTRING";
    case kBoolean: return "BOOLEAN";
    case kBlobId: return "BLOB_ID";
    case kBlob:
      if (c.sub_type == 0) return "BLOB SUB_TYPE BINARY";
      if (c.sub_type == 1) return "BLOB SUB_TYPE TEXT";
      return "BLOB SUB_TYPE " + std::to_string(c.sub_type);
    default: return "type " + std::to_string(c.type);
  }
}

// Gives the name in the form in which rdb$relation_name holds it, since the comparison there is
// exact. Unquoted tasks$1 becomes TASKS$1. The quoted "My ""T""" becomes My "T", with its case and
// blank kept and each doubled quote read as one.
std::optional<std::string> RelationName(const std::string& table) {
  if (table.size() >= 2 && table.front() == '"' && table.back() == '"') {
    std::string name;
    for (std::size_t i = 1; i + 1 < table.size(); ++i) {
      name += table[i];
      if (table[i] == '"') ++i;
    }
    return name;
  }
  // An unquoted name must begin with an ASCII letter, so _x and 1x give nullopt. Explicit ranges
  // are used here and below, which keeps the result independent of the process's locale.
  if (table.empty() || !((table[0] >= 'A' && table[0] <= 'Z') || (table[0] >= 'a' && table[0] <= 'z'))) return std::nullopt;
  std::string name;
  for (char c : table) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return std::nullopt;
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return name;
}

namespace {

// With `with_now`, each row also carries the server's time in civil ms.
std::string ColumnTypesSelect(const std::string& relation, const std::vector<std::string>& only,
                              bool with_now = false) {
  // The name is trimmed because system tables pad names with blanks, and the result is compared
  // with exact names later. The coalesce calls turn the nulls that the system tables may hold into
  // 0, so ColumnTypeAt can fetch plain numbers. A column's type sits in rdb$fields under the name
  // of its domain, hence the join over rdb$field_source.
  std::string sql =
      "select trim(rf.rdb$field_name) as NAME, f.rdb$field_type as FTYPE, coalesce(f.rdb$field_sub_type, 0) as "
      "SUBTYPE, coalesce(f.rdb$field_scale, 0) as FSCALE, coalesce(f.rdb$field_precision, 0) as FPRECISION" +
      (with_now ? ", " + CivilMs("current_timestamp") + " as NOW_MS" : std::string()) +
      " from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
      "where rf.rdb$relation_name = " + Literal(relation);
  if (!only.empty()) {
    sql += " and rf.rdb$field_name in (";
    for (std::size_t i = 0; i < only.size(); ++i) sql += (i ? ", " : "") + Literal(only[i]);
    sql += ")";
  }
  return sql;
}

// The select returns no tasks column outside this list, so it has to name each one that
// TakeTasksColumn can store; a column missing here would look as if the table did not have it.
const std::vector<std::string> kShapingColumns = {kIdColumn,      kTimeColumn,     kScheduleColumn, kTimeoutColumn,
                                                  kRetriesColumn, kDeadlineColumn, kAttemptColumn, kZoneColumn};

}  // namespace

// The column type of the current row of ColumnTypesSelect in `query`.
ColumnType ColumnTypeAt(const TIBQuery& query) {
  // The order of the values is the order of ColumnType's members: type, sub type, scale,
  // precision.
  return {static_cast<int>(query.FieldByName("FTYPE").AsInt64()), static_cast<int>(query.FieldByName("SUBTYPE").AsInt64()),
          static_cast<int>(query.FieldByName("FSCALE").AsInt64()),
          static_cast<int>(query.FieldByName("FPRECISION").AsInt64())};
}

std::vector<std::pair<std::string, ColumnType>> ReadColumnTypes(TIBQuery& query, const std::string& relation,
                                                                const std::vector<std::string>& only) {
  query.SetSQL(ColumnTypesSelect(relation, only));
  std::vector<std::pair<std::string, ColumnType>> columns;
  for (query.Open(); !query.Eof(); query.Next()) {
    columns.push_back({query.FieldByName("NAME").AsText(), ColumnTypeAt(query)});
  }
  query.Close();
  return columns;
}

bool TasksColumnTypes::ZonedTime() const { return time && time->type == kTimeTz; }

// An absent column and one of an unusable type count the same, here and in the questions below.
bool TasksColumnTypes::Scheduled() const { return schedule && ColumnIsCharacter(*schedule); }

bool TasksColumnTypes::Timed() const { return timeout && ColumnIsInteger(*timeout); }

bool TasksColumnTypes::Deadlined() const { return deadline && ColumnIsInteger(*deadline); }

bool TasksColumnTypes::Zoned() const { return zone && ColumnIsCharacter(*zone); }

// Both columns are needed: one allows the retries, the other remembers the attempt between ticks.
// With either missing, DailyOnly, RuleColumns and ResultUpdate leave retrying out altogether.
bool TasksColumnTypes::Retried() const {
  return retries && ColumnIsInteger(*retries) && attempt && ColumnIsInteger(*attempt);
}

void TasksColumnTypes::TakeTasksColumn(const std::string& name, const ColumnType& type) {
  // Maps each column name to the member that takes its type, through pointers to members. A name
  // not in the map changes nothing, which lets ReadTasksColumnTypes offer it the history table's
  // rows as well.
  static constexpr std::pair<const char*, std::optional<ColumnType> TasksColumnTypes::*> kFields[] = {
      {kIdColumn, &TasksColumnTypes::id},           {kTimeColumn, &TasksColumnTypes::time},
      {kScheduleColumn, &TasksColumnTypes::schedule}, {kTimeoutColumn, &TasksColumnTypes::timeout},
      {kRetriesColumn, &TasksColumnTypes::retries},   {kDeadlineColumn, &TasksColumnTypes::deadline},
      {kAttemptColumn, &TasksColumnTypes::attempt},   {kZoneColumn, &TasksColumnTypes::zone}};
  for (const auto& [column, field] : kFields) {
    if (name == column) this->*field = type;
  }
}

void TasksColumnTypes::TakeHistoryColumn(const std::string& name, const ColumnType& type) {
  // The flag becomes true when the column exists with a usable type. A column that sends no row
  // never gets here and leaves its flag as it was.
  if (name == kHistOccurrenceColumn) history_occurrence = ColumnIsTimestamp(type);
  if (name == kHistAttemptColumn) history_attempt = ColumnIsInteger(type);
}

TasksColumnTypes ReadTasksColumnTypes(TIBQuery& query, const std::string& table, const std::string& history) {
  TasksColumnTypes types;
  const std::string sql = TasksColumnTypesSelect(table, history);
  // The table's name could not be turned into a stored one. The result is then empty, and the
  // builders produce the texts for a table without optional columns.
  if (sql.empty()) return types;
  query.SetSQL(sql);
  for (query.Open(); !query.Eof(); query.Next()) {
    const std::string name = query.FieldByName("NAME").AsText();
    const ColumnType type = ColumnTypeAt(query);
    types.TakeTasksColumn(name, type);
    types.TakeHistoryColumn(name, type);
    // The time stands in each row with the same value, since Firebird keeps current_timestamp
    // fixed within a statement. If no row comes, `now` keeps its initial value.
    types.now = query.FieldByName("NOW_MS").AsInt64();
  }
  query.Close();
  return types;
}

std::string TasksColumnTypesSelect(const std::string& table, const std::string& history) {
  const std::optional<std::string> relation = RelationName(table);
  if (!relation) return "";
  std::string sql = ColumnTypesSelect(*relation, kShapingColumns, true);
  // Without a history table, or with a name RelationName cannot resolve, the tasks table is asked
  // for alone.
  const std::optional<std::string> history_relation = history.empty() ? std::nullopt : RelationName(history);
  if (!history_relation) return sql;
  // The history table's optional columns in the same look; their names tell them apart.
  const std::string where = " where rf.rdb$relation_name = ";
  // " where " has 7 characters, so the bracket lands just before the first condition and closes at
  // the start of the text added below. The result has the form where (A and B) or (C and D). The
  // search text must stay as ColumnTypesSelect writes it, or the place is not found.
  sql.insert(sql.find(where) + 7, "(");
  return sql + ") or (rf.rdb$relation_name = " + Literal(*history_relation) + " and rf.rdb$field_name in (" +
         Literal(kHistOccurrenceColumn) + ", " + Literal(kHistAttemptColumn) + "))";
}

std::span<const ColumnRequirement> TasksColumnRequirements() { return kRequirements; }

std::span<const ColumnRequirement> OptionalTasksColumnRequirements() { return kOptionalRequirements; }

const char* TasksColumnCount() { return "six"; }

// Serves the overloads that know two facts instead of the real types. The types set here are
// merely ones that ZonedTime() and Scheduled() accept; the other columns count as absent.
TasksColumnTypes PlainTypes(bool zoned_time, bool scheduled) {
  TasksColumnTypes types;
  if (zoned_time) types.time = ColumnType{kTimeTz};
  if (scheduled) types.schedule = ColumnType{kVarchar};
  return types;
}

std::string DueTasksSelect(const std::string& table, bool zoned_time, bool daily_only) {
  return DueTasksSelect(table, PlainTypes(zoned_time, daily_only));
}

std::string DueTasksSelect(const std::string& table, const TasksColumnTypes& types) {
  const std::string t = "t.";
  // The same expression filters the window and sorts the rows, so tasks come in order of their
  // local time of day and, at equal times, by id.
  const std::string time = LocalTimeOfDay(t + Lower(kTimeColumn), types.ZonedTime());
  return "select " + t + Lower(kIdColumn) + ", " + t + Lower(kStatementColumn) + " from " + table + " t" +
         " where " + RerunGuardCondition(t + Lower(kLastTimeColumn)) + " and " + WindowCondition(time) + " and " +
         EnabledCondition(Lower(kEnabledColumn)) +
         DailyOnly(types, [&](const char* c) { return t + Lower(c); }) + " order by " + time + ", " + t +
         Lower(kIdColumn);
}

std::string ClaimSelect(const std::string& table, bool daily_only) {
  return ClaimSelect(table, PlainTypes(false, daily_only));
}

std::string ClaimSelect(const std::string& table, const TasksColumnTypes& types) {
  // The re-run guard and TSK_ENABLED, not the window: a task selected while due
  // stays taken however long the tasks before it ran. The condition stands twice:
  // under read committed without read consistency (Firebird 3; 4.0 on with
  // ReadConsistency=0) the claim can lock and return a row that another
  // transaction committed after the where clause held for the version read, a
  // task that other has just run. The column is computed from the row as locked
  // and returned, and is null then.
  const std::string id = kIdColumn;
  // One string is used in both the column and the where clause, so the two tests cannot drift
  // apart. The columns are spelled bare because this statement gives the table no alias.
  const std::string due = RerunGuardCondition(kLastTimeColumn) + " and " + EnabledCondition(kEnabledColumn) +
                          DailyOnly(types, [](const char* c) { return std::string(c); });
  return "select iif(" + due + ", " + id + ", null) as " + id + " from " + table + " where " + id + "=:ID and " +
         due + " with lock";
}

TIBField DueRowId(const TIBQuery& query) { return query.FieldByName(kIdColumn); }

TIBField DueRowStatement(const TIBQuery& query) { return query.FieldByName(kStatementColumn); }

// The query must already hold a text that returns kHistStartColumn, as ServerTimeSelect's does.
// The text is copied out before the query closes.
std::string ReadServerStart(TIBQuery& query) {
  query.Open();
  std::string start = query.FieldByName(kHistStartColumn).AsText();
  query.Close();
  return start;
}

// Tells a lock held by another transaction from a real failure: three conflict codes count as
// held, anything else as not. The exception is examined by rethrowing it, so the pointer must not
// be null.
bool IsRowHeld(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EIBInterBaseError& e) {
    return e.HasCode(isc_update_conflict) || e.HasCode(isc_read_conflict) || e.HasCode(isc_lock_conflict);
  } catch (...) {
    return false;
  }
}

namespace {

std::optional<int64_t> OptionalNumber(const TIBField& field) {
  if (field.IsNull()) return std::nullopt;
  return field.AsInt64();
}

// What only some claims return, as they return it.
void ReadClaimExtras(const TIBQuery& query, const ClaimFor& claim, ClaimedRow& row) {
  if (claim.returns.start) row.start = query.FieldByName(kHistStartColumn).AsText();
  if (claim.returns.timeout) row.timeout = OptionalNumber(query.FieldByName(kTimeoutColumn));
  // Null and negative counts both become 0, which means no retry.
  if (claim.returns.retries) row.retries = std::max<int64_t>(0, OptionalNumber(query.FieldByName(kRetriesColumn)).value_or(0));
  if (claim.returns.occurrence) row.occurrence = OptionalNumber(query.FieldByName("OCC_MS"));
  // What follows is selected by the claim for a run by hand alone. ENABLED and ADVANCE are in each
  // such text; the server's time and the schedule come along when the occurrence or the zone was
  // asked for.
  if (claim.kind != ClaimFor::Kind::kByHand) return;
  row.enabled = query.FieldByName("ENABLED").AsInt64() == 1;
  row.advance = query.FieldByName("ADVANCE").AsInt64() == 1;
  if (claim.returns.occurrence || claim.returns.zone) {
    row.now = query.FieldByName("NOW_MS").AsInt64();
    if (const TIBField schedule = query.FieldByName("SCHEDULE_TEXT"); !schedule.IsNull())
      row.schedule = ScheduleText(schedule.AsText());
  }
  if (claim.returns.zone) {
    if (const TIBField zone = query.FieldByName("ZONE_TEXT"); !zone.IsNull()) row.zone = ScheduleText(zone.AsText());
    row.time_ms = OptionalNumber(query.FieldByName("TIME_MS"));
  }
}

}  // namespace

// The query must hold the text ClaimText gives for the same kind. The row stays locked after
// Close, until the transaction ends, so the run and its result have to be dealt with before then.
ClaimedRow RunClaim(TIBQuery& query, const ClaimFor& claim) {
  query.SetParamAsString("ID", std::to_string(claim.id));
  // A judged row is claimed against what was read when it was judged, so that a row changed since
  // then no longer matches.
  if (claim.kind == ClaimFor::Kind::kJudged) {
    query.SetParamAsString("OCCURRENCE", std::to_string(claim.occurrence));
    query.SetParamAsString("SCHEDULE", claim.schedule);
    query.SetParamAsString("ZONE", claim.zone);
    query.SetParamAsString("ATTEMPT", claim.attempt ? std::to_string(*claim.attempt) : "");
  }
  query.Open();
  ClaimedRow row;
  // A claim fails in two ways: no row, when the where clause refused it, or a row whose id is
  // null, when the version that was locked no longer meets the condition.
  row.due = !query.Eof() && !query.FieldByName(kIdColumn).IsNull();
  // The daily claim's text does not select the statement; the due select has already returned it.
  if (row.due && claim.kind != ClaimFor::Kind::kDaily) row.statement = query.FieldByName(kStatementColumn);
  if (row.due) ReadClaimExtras(query, claim, row);
  query.Close();
  return row;
}

std::string StoreResult(TIBQuery& query, const StoredResult& values) {
  if (!query.Database().Connected()) IBClientError(ibc::kDatabaseClosed);
  if (!query.Transaction().Active()) query.Transaction().StartTransaction();
  // Preparing comes first because the parameter's character set and byte length, asked for next,
  // are known only once the statement has been described.
  query.Prepare();
  const int charset = query.ParamCharSet("R");
  const int bytes = query.ParamByteLength("R");
  // The text is made storable in the column's character set before it is cut, because the limit is
  // in bytes and the conversion can change their number.
  std::string stored = FitToColumn(StorableText(values.result, charset), bytes, charset);
  query.SetParamAsString("R", stored);
  query.SetParamAsString("ID", std::to_string(values.id));
  query.SetParamAsString("ATTEMPT", values.attempt ? std::to_string(*values.attempt) : "");
  query.SetParamAsString("ADVANCE", values.advance ? "1" : "0");
  try {
    query.ExecSQL();
  } catch (const EIBInterBaseError& e) {
    // A character set whose rules are not known here refused the bytes.
    if (!query.Transaction().Active() ||
        !(e.HasCode(isc_malformed_string) || e.HasCode(isc_transliteration_failed)))
      throw;
    // The fallback starts again from the full result, not from the text already cut, and replaces
    // R alone. It is tried once: a second refusal leaves this method. The return value is the text
    // that was really stored, which may differ from values.result.
    stored = FitToColumn(AsciiText(values.result), bytes, charset);
    query.SetParamAsString("R", stored);
    query.ExecSQL();
  }
  return stored;
}

std::vector<EnabledStatement> ReadEnabledStatements(TIBQuery& query, const std::string& table) {
  std::vector<EnabledStatement> rows;
  query.SetSQL(EnabledStatementsSelect(table));
  for (query.Open(); !query.Eof(); query.Next()) {
    rows.push_back({query.FieldByName("ID"), query.FieldByName(kStatementColumn)});
  }
  query.Close();
  return rows;
}

// Answers whether the caller's select returns at least one row; text and parameters must be set
// beforehand.
bool FoundRow(TIBQuery& query) {
  query.Open();
  const bool found = !query.Eof();
  query.Close();
  return found;
}

MissedWindowRow ReadMissedWindowRow(const TIBQuery& query) {
  return {query.FieldByName("ID"), query.FieldByName("WS").AsText(), query.FieldByName("WE").AsText()};
}

// A task that never ran has a null LAST_MS. There is no TIME_MS here, which is why ReadJudgedRows
// does not ask for it when ScheduleOnly() is true.
std::string ScheduledRowsSelect(const std::string& table) {
  const std::string t = "t.";
  return "select " + t + kIdColumn + " as ID, " + t + kScheduleColumn + " as SCHEDULE, " +
         CivilMs(t + kLastTimeColumn) + " as LAST_MS, " + CivilMs("current_timestamp") + " as NOW_MS from " + table +
         " t where " + EnabledCondition(t + kEnabledColumn) + " and " + t + kScheduleColumn + " is not null";
}

std::string ScheduledClaimSelect(const std::string& table) {
  // As the daily claim: the condition twice, the column from the row as locked.
  const std::string id = kIdColumn;
  const std::string last = kLastTimeColumn;
  // OCCURRENCE is in civil milliseconds, like CivilMs. The row is due if it never ran or last ran
  // before the occurrence; a second claim for the same occurrence fails once the result has moved
  // the last time. Comparing the schedule refuses a row whose schedule was edited after it was
  // judged. Firebird ignores trailing blanks in "=", so a text stripped by ScheduleText still
  // matches a CHAR column.
  const std::string due = "((" + last + " is null)or(" + CivilMs(last) + "<:OCCURRENCE)) and " + kScheduleColumn +
                          "=:SCHEDULE and " + EnabledCondition(kEnabledColumn);
  return "select iif(" + due + ", " + id + ", null) as " + id + ", " + kStatementColumn + " from " + table +
         " where " + id + "=:ID and " + due + " with lock";
}

std::string ScheduledMissSelect(const std::string& table, const std::string& history, int32_t id,
                                const std::string& schedule, int64_t start_ms, const TasksColumnTypes& types) {
  const std::string t = "t.";
  // Three cases: a given schedule must still be the row's; an empty one on a table with schedules
  // means a daily row, so the column must be null; without such a column nothing is added.
  std::string kind;
  if (!schedule.empty()) {
    kind = " and " + t + kScheduleColumn + "=" + Literal(schedule);
  } else if (types.Scheduled()) {
    kind = " and " + t + kScheduleColumn + " is null";
  }
  // Checks a miss again on the current row: still enabled, still of the same kind, and last run
  // before the window's start. A null last time makes the comparison unknown, so a task that never
  // ran returns no row.
  std::string sql = "select " + t + kIdColumn + " as ID from " + table + " t where " + t + kIdColumn + "=" +
                    std::to_string(id) + " and " + EnabledCondition(t + kEnabledColumn) + kind + " and " +
                    CivilMs(t + kLastTimeColumn) + "<" + std::to_string(start_ms);
  if (!history.empty()) {
    // With a history table, a run started at or after the window's start also clears the miss,
    // even where the last time was not moved, as after some runs by hand.
    sql += std::string(" and not exists (select 1 from ") + history + " h where h." + kIdColumn + "=t." + kIdColumn +
           " and h." + kHistStartColumn + ">=cast('" + CivilStamp(start_ms) + "' as timestamp))";
  }
  return sql;
}

std::string CivilStamp(int64_t ms) {
  // Division in C++ cuts toward zero, so days before 1970 are rounded down by hand. For ms = -1
  // the day is -(86400000 / 86400000) = -1 and the rest is 86399999, which prints 1969-12-31
  // 23:59:59.9990.
  const int64_t day = ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
  const int64_t in_day = ms - day * kDayMs;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char text[40];
  // The last part counts ten-thousandths of a second, the unit of Firebird's timestamps, hence the
  // milliseconds times 10 in four digits.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%04d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(in_day / 3600000), static_cast<int>(in_day / 60000 % 60),
                static_cast<int>(in_day / 1000 % 60), static_cast<int>(in_day % 1000 * 10));
  return text;
}

// rdb$database holds exactly one row, so the select returns the time once.
std::string ServerTimeSelect() { return std::string("select ") + kServerTimeText + kHistStartColumn + " from rdb$database"; }

// No due test here: a run by hand may take a task at any time. A disabled task is returned too,
// with ENABLED 0, and the decision is left to the caller.
std::string ByHandClaimSelect(const std::string& table) {
  return std::string("select ") + kIdColumn + ", " + kStatementColumn + ", iif(" + EnabledCondition(kEnabledColumn) +
         ", 1, 0) as ENABLED from " + table + " where " + kIdColumn + "=:ID with lock";
}

namespace {

// A claim's text with `columns` returned after its own: before " from TABLE where ".
std::string Returning(std::string claim, const std::string& table, const std::string& columns) {
  // The search needs the table's name in it: the text of CivilMs contains " from cast(", and in a
  // claim that uses it in its select list a search for " from " alone would stop inside an
  // expression. `columns` must begin with a comma.
  const std::string from = " from " + table + " where ";
  return columns.empty() ? claim : claim.insert(claim.find(from), columns);
}

// The occurrence a daily row's run counts for, in civil ms: today's time of
// day for a run of the tick (the due select found it in today's window), the
// latest come for a run by hand.
std::string DailyOccurrence(const TasksColumnTypes& types, bool by_hand) {
  const std::string time = LocalTimeOfDay(kTimeColumn, types.ZonedTime());
  if (!by_hand) return CivilMs("current_date+" + time);
  // For a task at 14:00, a run by hand at 15:00 counts for today's 14:00 and one at 10:00 for
  // yesterday's. Exactly at 14:00 it is today's.
  return CivilMs("iif(current_date+" + time + "<=cast(current_timestamp as timestamp), current_date+" + time +
                 ", (current_date-1)+" + time + ")");
}

std::string ExtraColumns(const TasksColumnTypes& types, ClaimFor::Kind kind, const ClaimReturns& returns) {
  std::string columns;
  if (returns.start) columns += std::string(", ") + kServerTimeText + kHistStartColumn;
  if (returns.timeout) columns += std::string(", ") + kTimeoutColumn;
  if (returns.retries) columns += std::string(", ") + kRetriesColumn;
  // A judged claim gets no OCC_MS because its occurrence is already known: the caller passes it in
  // as a parameter.
  if (returns.occurrence && kind != ClaimFor::Kind::kJudged) {
    columns += ", " + DailyOccurrence(types, kind == ClaimFor::Kind::kByHand) + " as OCC_MS";
  }
  // The condition is the one ReadClaimExtras uses for NOW_MS and SCHEDULE_TEXT. A table without
  // schedules returns a typed null under the same alias, so the reader need not know the table's
  // columns.
  if ((returns.occurrence || returns.zone) && kind == ClaimFor::Kind::kByHand) {
    columns += ", " + CivilMs("current_timestamp") + " as NOW_MS, " +
               (types.Scheduled() ? std::string(kScheduleColumn) : std::string("cast(null as varchar(1))")) +
               " as SCHEDULE_TEXT";
  }
  if (returns.zone && kind == ClaimFor::Kind::kByHand) {
    columns += std::string(", ") + kZoneColumn + " as ZONE_TEXT, " + TimeOfDayMs(kTimeColumn, types.ZonedTime()) +
               " as TIME_MS";
  }
  return columns;
}

// A run by hand after the latest occurrence's own run keeps TSK_LASTTIME
// where setting it would hold the next occurrence back by the re-run guard.
std::string Advance(const TasksColumnTypes& types) {
  const std::string time = LocalTimeOfDay(kTimeColumn, types.ZonedTime());
  const std::string now = "cast(current_timestamp as timestamp)";
  // The first occurrence strictly after now. At 13:30 a task at 14:00 gets today's 14:00, at 14:30
  // tomorrow's.
  const std::string next = "iif(current_date+" + time + ">" + now + ", current_date+" + time + ", (current_date+1)+" +
                           time + ")";
  const std::string daily = std::string(kTimeColumn) + " is not null" +
                            (types.Scheduled() ? std::string(" and ") + kScheduleColumn + " is null" : "");
  // ADVANCE is 0 when a last time of now would still be guarded at that next occurrence, and
  // ResultUpdate then leaves the last time alone. Rows with a schedule or without a time of day
  // get 1, as the daily rule does not apply to them.
  return ", iif(" + daily + " and " + now + "+" + kRerunGuardDays + ">" + next + ", 0, 1) as ADVANCE";
}

// The claim of a row the tick judged: still due for the occurrence and the
// attempt it was judged due for, with the schedule read.
std::string JudgedClaim(const std::string& table, const TasksColumnTypes& types) {
  const std::string id = kIdColumn;
  const std::string last = kLastTimeColumn;
  // Holds for a first attempt: the row never ran or ran before this occurrence.
  const std::string first = "((" + last + " is null)or(" + CivilMs(last) + "<:OCCURRENCE))";
  std::string due = EnabledCondition(kEnabledColumn);
  // The coalesce lets a daily row, whose schedule is null, match an empty SCHEDULE parameter; a
  // plain comparison with null would refuse it.
  if (types.Scheduled()) due += std::string(" and coalesce(") + kScheduleColumn + ", '')=:SCHEDULE";
  // The occurrence was judged on the row's zone's clock: one changed since counts anew.
  if (types.Zoned()) due += std::string(" and coalesce(") + kZoneColumn + ", '')=:ZONE";
  if (types.Retried()) {
    // A first attempt and a retry need opposite tests. Before the first, the last time lies before
    // the occurrence; storing that attempt's result moves it to or past the occurrence, so a retry
    // expects it there. The attempt number must also be the one that was judged, which keeps two
    // claimants from running the same retry in turn once the first has stored a new number.
    due += " and ((cast(:ATTEMPT as integer) is null and " + first + ") or (" + kAttemptColumn + "=:ATTEMPT and " +
           CivilMs(last) + ">=:OCCURRENCE))";
  } else {
    due += " and " + first;
  }
  return "select iif(" + due + ", " + id + ", null) as " + id + ", " + kStatementColumn + " from " + table +
         " where " + id + "=:ID and " + due + " with lock";
}

}  // namespace

std::string ClaimText(const std::string& table, const TasksColumnTypes& types, ClaimFor::Kind kind,
                      const ClaimReturns& returns) {
  switch (kind) {
    case ClaimFor::Kind::kDaily:
      return Returning(ClaimSelect(table, types), table, ExtraColumns(types, kind, returns));
    case ClaimFor::Kind::kJudged: {
      // A table whose one optional rule is the schedule takes the shorter text, which compares
      // neither zone nor attempt.
      const std::string claim = types.ScheduleOnly() ? ScheduledClaimSelect(table) : JudgedClaim(table, types);
      return Returning(claim, table, ExtraColumns(types, kind, returns));
    }
    case ClaimFor::Kind::kByHand:
      // ADVANCE is added whatever `returns` asks for, because ReadClaimExtras reads it from each
      // claim by hand.
      return Returning(ByHandClaimSelect(table), table, ExtraColumns(types, kind, returns) + Advance(types));
  }
  return "";
}

namespace {

// The rule columns `types` has, of the row `t`, for a select's list: DEADLINE,
// RETRIES and ATTEMPT, and TIMEOUT with `with_timeout`.
std::string RuleColumns(const TasksColumnTypes& types, const std::string& t, bool with_timeout = false) {
  // The aliases are those ReadRules asks for under the same questions of `types`; change both
  // together.
  std::string columns;
  if (types.Deadlined()) columns += ", " + t + kDeadlineColumn + " as DEADLINE";
  if (types.Retried()) columns += ", " + t + kRetriesColumn + " as RETRIES, " + t + kAttemptColumn + " as ATTEMPT";
  if (with_timeout && types.Timed()) columns += ", " + t + kTimeoutColumn + " as TIMEOUT";
  return columns;
}

// TSK_ZONE as ZONE, where the table has it.
std::string ZoneColumn(const TasksColumnTypes& types, const std::string& t) {
  return types.Zoned() ? ", " + t + kZoneColumn + " as ZONE" : std::string();
}

std::optional<std::string> ReadZone(const TIBQuery& query, const TasksColumnTypes& types) {
  // The column test must come first, since a table without zones has no ZONE field in the select.
  if (!types.Zoned() || query.FieldByName("ZONE").IsNull()) return std::nullopt;
  return ScheduleText(query.FieldByName("ZONE").AsText());
}

// Those columns of the row `query` stands on: minutes as ms, a negative count as none.
RowRules ReadRules(const TIBQuery& query, const TasksColumnTypes& types) {
  RowRules rules;
  if (types.Deadlined()) {
    if (const auto minutes = OptionalNumber(query.FieldByName("DEADLINE"))) {
      // 90 minutes become 5400000 ms. A negative value becomes 0, a deadline with no room, while
      // null leaves the deadline unset; the two are not the same.
      rules.deadline_ms = std::max<int64_t>(0, *minutes) * 60000;
    }
  }
  if (types.Retried()) {
    // Null retries count as 0, but a null attempt is kept as null: it says that no retry is
    // pending.
    rules.retries = std::max<int64_t>(0, OptionalNumber(query.FieldByName("RETRIES")).value_or(0));
    rules.attempt = OptionalNumber(query.FieldByName("ATTEMPT"));
  }
  return rules;
}

}  // namespace

std::string JudgedRowsSelect(const std::string& table, const TasksColumnTypes& types) {
  if (types.ScheduleOnly()) return ScheduledRowsSelect(table);
  const std::string t = "t.";
  // A table without a schedule column returns a typed null as SCHEDULE, so the reader sees the
  // same fields and takes each row as a daily one.
  const std::string columns = "select " + t + kIdColumn + " as ID, " +
                              (types.Scheduled() ? t + kScheduleColumn : std::string("cast(null as varchar(1))")) +
                              " as SCHEDULE, " + CivilMs(t + kLastTimeColumn) + " as LAST_MS, " +
                              CivilMs("current_timestamp") + " as NOW_MS, " +
                              TimeOfDayMs(t + kTimeColumn, types.ZonedTime()) + " as TIME_MS" + RuleColumns(types, t) +
                              ZoneColumn(types, t);
  // Collects the rows DailyOnly leaves out. At least one of the four questions must be true, as
  // the brackets in the where clause would otherwise stay empty. The timeout is no reason to judge
  // a row here.
  std::string judged;
  if (types.Scheduled()) judged += t + kScheduleColumn + " is not null";
  if (types.Deadlined()) judged += (judged.empty() ? "" : " or ") + t + kDeadlineColumn + " is not null";
  if (types.Retried()) judged += (judged.empty() ? "" : " or ") + t + kAttemptColumn + " is not null";
  if (types.Zoned()) judged += (judged.empty() ? "" : " or ") + t + kZoneColumn + " is not null";
  return columns + " from " + table + " t where " + EnabledCondition(t + kEnabledColumn) + " and (" + judged + ")";
}

std::vector<JudgedRow> ReadJudgedRows(TIBQuery& query, const std::string& table, const TasksColumnTypes& types) {
  std::vector<JudgedRow> rows;
  const bool plain = types.ScheduleOnly();
  query.SetSQL(JudgedRowsSelect(table, types));
  for (query.Open(); !query.Eof(); query.Next()) {
    JudgedRow row;
    row.row.id = query.FieldByName("ID");
    const TIBField schedule = query.FieldByName("SCHEDULE");
    // Kept apart from the text: a schedule column holding only blanks is not null, so the row
    // counts as scheduled although its stripped text is empty.
    row.scheduled = !schedule.IsNull();
    if (row.scheduled) row.row.schedule = ScheduleText(schedule.AsText());
    row.row.last = OptionalNumber(query.FieldByName("LAST_MS"));
    row.row.now = query.FieldByName("NOW_MS").AsInt64();
    if (!plain) row.time_ms = OptionalNumber(query.FieldByName("TIME_MS"));
    row.rules = ReadRules(query, types);
    row.zone = ReadZone(query, types);
    rows.push_back(std::move(row));
  }
  query.Close();
  return rows;
}

std::string MissedWindowsSelect(const std::string& table, bool zoned_time, const std::string& history,
                                std::optional<int32_t> only_id, bool daily_only) {
  return MissedWindowsSelect(table, PlainTypes(zoned_time, daily_only), history, only_id);
}

std::string MissedWindowsSelect(const std::string& table, const TasksColumnTypes& types, const std::string& history,
                                std::optional<int32_t> only_id) {
  // The innermost select finds WS, the start of the latest window that has already closed: today's
  // if its end is not after now, otherwise yesterday's. With 72 minutes, a task at 10:00 has
  // yesterday's 10:00 at 11:00 and today's from 11:12 on. WE is WS plus the window, cut at
  // midnight, so a task at 23:30 ends at 24:00. The outermost select keeps rows that last ran
  // before WS and whose guard had run out by WE; a row guarded through the whole window was not
  // missed. A null last time drops out.
  const std::string time = LocalTimeOfDay(std::string("t.") + kTimeColumn, types.ZonedTime());
  const std::string now = "cast(current_timestamp as timestamp)";
  const std::string today = "cast(current_date as timestamp)";
  // Timestamps without a zone throughout: from 4.0 on current_timestamp has one.
  std::string sql =
      "select w.ID, cast(w.WS as varchar(24)) as WS, cast(w.WE as varchar(24)) as WE from (select v.ID, v.LT, v.WS, "
      "minvalue(v.WS+" + std::string(kWindowDays) + ", cast(cast(v.WS as date) as timestamp)+1) as WE from (select t." +
      kIdColumn + " as ID, cast(t." + kLastTimeColumn + " as timestamp) as LT, iif(minvalue(current_date+" + time +
      "+" + kWindowDays + ", " + today + "+1)<=" + now + ", current_date+" + time + ", (current_date-1)+" + time +
      ") as WS from " + table + " t where " + EnabledCondition(std::string("t.") + kEnabledColumn) + " and t." +
      kTimeColumn + " is not null" + DailyOnly(types, [](const char* c) { return std::string("t.") + c; }) +
      ") v) w where w.LT<w.WS and w.LT+" + kRerunGuardDays + "<=w.WE";
  if (only_id) sql += " and w.ID=" + std::to_string(*only_id);
  // A run recorded in the history from WS on means the window was used, even if the last time does
  // not show it.
  if (!history.empty()) {
    sql += std::string(" and not exists (select 1 from ") + history + " h where h." + kIdColumn + "=w.ID and h." +
           kHistStartColumn + ">=w.WS)";
  }
  return sql + " order by w.WS, w.ID";
}

std::string NextWindowEndSelect(const std::string& table, bool zoned_time, bool daily_only) {
  return NextWindowEndSelect(table, PlainTypes(zoned_time, daily_only));
}

std::string NextWindowEndSelect(const std::string& table, const TasksColumnTypes& types) {
  // E0 is the end of today's window and E1 of tomorrow's. For a task at 10:00, 11:00 gives today's
  // 11:12 and 12:00 gives tomorrow's 11:12. The minimum over the rows is the nearest end still to
  // come.
  const std::string time = LocalTimeOfDay(std::string("t.") + kTimeColumn, types.ZonedTime());
  const std::string now = "cast(current_timestamp as timestamp)";
  const std::string today = "cast(current_date as timestamp)";
  // Each window ends 72 minutes after its time of day, or at its day's end.
  return "select " + CivilMs("min(iif(v.E0>" + now + ", v.E0, v.E1))") + " as NEXT_MS from (select minvalue(current_date+" +
         time + "+" + kWindowDays + ", " + today + "+1) as E0, minvalue((current_date+1)+" + time + "+" + kWindowDays +
         ", " + today + "+2) as E1 from " + table + " t where " + EnabledCondition(std::string("t.") + kEnabledColumn) +
         " and t." + kTimeColumn + " is not null" +
         DailyOnly(types, [](const char* c) { return std::string("t.") + c; }) + ") v";
}

std::optional<int64_t> ReadNextWindowEnd(TIBQuery& query) {
  query.Open();
  std::optional<int64_t> next;
  // An aggregate returns a row even when no task qualifies, with null in it, so the null test is
  // what detects an empty set.
  if (!query.Eof() && !query.FieldByName("NEXT_MS").IsNull()) next = query.FieldByName("NEXT_MS").AsInt64();
  query.Close();
  return next;
}

// Locks the row without testing whether it is due or enabled. No row comes back if the id does not
// exist, and the lock lasts until the transaction ends.
std::string RowLockSelect(const std::string& table, int32_t id) {
  return std::string("select ") + kIdColumn + " from " + table + " where " + kIdColumn + "=" + std::to_string(id) +
         " with lock";
}

// From a start of 2024-05-01 10:00:00.0000 and an end at 11:12 this gives "ID_TASKS=7 missed its
// window 10:00-11:12". A stamp under 16 characters is shown whole, which keeps substr within its
// range.
std::string MissedWindowLine(int32_t id, const std::string& start, const std::string& end, const std::string& zone) {
  // "YYYY-MM-DD HH:MM:SS.ffff": the time of day is at 11.
  const auto hhmm = [](const std::string& stamp) { return stamp.size() >= 16 ? stamp.substr(11, 5) : stamp; };
  return "ID_TASKS=" + std::to_string(id) + " missed its window " + hhmm(start) + "-" + hhmm(end) +
         (zone.empty() ? "" : " " + zone);
}

std::string ResultUpdate(const std::string& table) { return ResultUpdate(table, {}, false); }

std::string ResultUpdate(const std::string& table, const TasksColumnTypes& types, bool by_hand) {
  // A run of the tick sets the last time to now. A run by hand does so when ADVANCE is 1 and
  // otherwise writes the old value back, so that the next occurrence is not held up.
  const std::string last = by_hand ? std::string("iif(:ADVANCE=1, current_timestamp, ") + kLastTimeColumn + ")"
                                   : "current_timestamp";
  std::string attempt;
  // A run by hand clears the attempt and so ends a pending retry; a row without other rules then
  // goes back to the due select, which wants a null here. The tick writes the attempt it is given.
  if (types.Retried()) attempt = std::string(", ") + kAttemptColumn + (by_hand ? "=null" : "=:ATTEMPT");
  return "update " + table + " set " + kLastTimeColumn + "=" + last + ", " + kLastResultColumn + "=:R" + attempt +
         " where " + kIdColumn + "=:ID";
}

std::string EnabledStatementsSelect(const std::string& table) {
  const std::string t = "t.";
  return "select " + t + kIdColumn + " as ID, " + t + kStatementColumn + " from " + table + " t where " +
         EnabledCondition(t + kEnabledColumn) + " order by " + t + kIdColumn;
}

namespace {

// The listing's select of every enabled task. Its times count from today's
// 00:00 (TODAY, in days from 1970), as its reader turns them into civil ms.
std::string ListingSelect(const std::string& table, const TasksColumnTypes& types) {
  const std::string t = "t.";
  const std::string time = LocalTimeOfDay(t + kTimeColumn, types.ZonedTime());
  // LAST_MS is negative for a run before today: yesterday at 23:00 gives -3600000. It is floored
  // for the same reason as in CivilMs.
  return "select " + t + kIdColumn + " as ID, " + TimeOfDayMs(t + kTimeColumn, types.ZonedTime()) + " as TIME_MS, "
         "cast(floor(datediff(millisecond from cast(current_date as timestamp) to " + t + kLastTimeColumn +
         ")) as bigint) as LAST_MS, "
         "cast(datediff(millisecond from cast(current_date as timestamp) to current_timestamp) as bigint) as NOW_MS, "
         "cast(datediff(day from cast('1970-01-01' as date) to current_date) as bigint) as TODAY" +
         (types.Scheduled() ? std::string(", ") + t + kScheduleColumn + " as SCHEDULE" : std::string()) +
         RuleColumns(types, t, true) + ZoneColumn(types, t) + " from " + table + " t where " +
         EnabledCondition(t + kEnabledColumn) + " order by " + time + ", " + t + kIdColumn;
}

// What `state` tells of the listed row `task`: due now, when next, its next attempt and its miss.
void Judge(TaskListing::Task& task, const RowState& state) {
  // A row with a null id is never shown as due now, as no claim could name it. The next time is
  // filled in only when the task is not due already.
  task.due_now = task.id && state.DueNow();
  if (!task.due_now) task.next_due = state.NextDue();
  task.next_attempt = state.NextAttempt();
  task.missed = state.Missed();
}

// The zones of a row with a zone, or why it has none (`error`): never due then.
std::optional<RowZones> ZonesOf(const std::optional<std::string>& zone, ZoneBook* zones, std::string& error) {
  // An empty result has two meanings: the row has no zone, or its zone could not be used. Callers
  // must look at `error` to tell them apart, or they would judge the row on the server's clock.
  if (!zone) return std::nullopt;
  if (!zones) {
    error = "the server's time zone is not known";
    return std::nullopt;
  }
  try {
    return zones->For(*zone);
  } catch (const ETimeZoneError& e) {
    error = e.what();
    return std::nullopt;
  }
}

// One row of it, judged as the tick judges it.
TaskListing::Task ListedTask(const TIBQuery& query, const std::set<int64_t>& due, const TasksColumnTypes& types,
                             int64_t& now, ZoneBook* zones) {
  const int64_t midnight = query.FieldByName("TODAY").AsInt64() * kDayMs;
  // Both values count from the same midnight, so TODAY times 86400000 plus the offset gives civil
  // milliseconds. `now` is written anew for each row.
  now = midnight + query.FieldByName("NOW_MS").AsInt64();
  const TIBField id = query.FieldByName("ID");
  const TIBField time_ms = query.FieldByName("TIME_MS");
  const TIBField last = query.FieldByName("LAST_MS");
  TaskListing::Task task;
  task.shown_id = id.IsNull() ? "NULL" : id.AsText();
  if (!id.IsNull()) task.id = id.AsInt64();
  if (!time_ms.IsNull()) task.time_ms = time_ms.AsInt64();
  if (!last.IsNull()) task.last = midnight + last.AsInt64();
  task.rules = ReadRules(query, types);
  if (types.Timed()) task.timeout_s = OptionalNumber(query.FieldByName("TIMEOUT"));
  task.zone = ReadZone(query, types);
  task.zones = ZonesOf(task.zone, zones, task.zone_error);
  const bool scheduled = types.Scheduled() && !query.FieldByName("SCHEDULE").IsNull();
  if (scheduled) task.schedule = ScheduleText(query.FieldByName("SCHEDULE").AsText());
  // A row with an unusable zone keeps the texts read so far and the reason, but gets no due time.
  // This must stand before the judging below, which would take empty zones as the server's own.
  if (!task.zone_error.empty()) return task;
  if (scheduled) {
    try {
      const Schedule s = Schedule::Parse(*task.schedule);
      Judge(task, RowState::Scheduled(s, now, task.last, task.rules, task.zones));
    } catch (const EScheduleError& e) {
      // The parser's message is kept for display, and the task stays without a next time instead
      // of ending the whole listing.
      task.schedule_error = e.what();
    }
    return task;
  }
  if ((task.rules.Judged() || task.zones) && task.time_ms) {
    Judge(task, RowState::JudgedDaily(*task.time_ms, now, task.last, task.rules, task.zones));
    return task;
  }
  // A plain daily row takes the server's answer from the due select, so the listing agrees with
  // what the tick would pick. RowState is asked for the next time alone.
  task.due_now = task.id && due.count(*task.id) > 0;
  if (!task.due_now && task.time_ms) task.next_due = RowState::Daily(*task.time_ms, false, now, task.last).NextDue();
  return task;
}

}  // namespace

// The texts ReadTaskListing runs, in the same order; a change to one must be made in the other.
std::vector<std::string> TaskListingStatements(const std::string& table, const TasksColumnTypes& types) {
  return {DueTasksSelect(table, types), ListingSelect(table, types)};
}

TaskListing ReadTaskListing(TIBQuery& query, const std::string& table, const TasksColumnTypes& types,
                            ZoneBook* zones) {
  // The due ids are gathered first, as ListedTask looks them up while the second select is read.
  std::set<int64_t> due;
  query.SetSQL(DueTasksSelect(table, types));
  for (query.Open(); !query.Eof(); query.Next()) {
    const TIBField id = DueRowId(query);
    if (!id.IsNull()) due.insert(id.AsInt64());
  }
  query.Close();
  query.SetSQL(ListingSelect(table, types));
  TaskListing listing;
  // Rows with a schedule are held back: the server sorted by time of day, which says nothing about
  // them. The others keep the server's order and come first.
  std::vector<TaskListing::Task> by_schedule;
  for (query.Open(); !query.Eof(); query.Next()) {
    TaskListing::Task task = ListedTask(query, due, types, listing.now, zones);
    (task.schedule ? by_schedule : listing.tasks).push_back(std::move(task));
  }
  query.Close();
  // As the tick takes them once due: by the moment, then by id; never due last.
  const auto key = [](const TaskListing::Task& task) {
    // A task due now sorts before all others and one that is never due after them; a null id goes
    // last among equal moments.
    const int64_t when = task.due_now ? INT64_MIN : task.next_due.value_or(INT64_MAX);
    return std::pair(when, task.id.value_or(INT64_MAX));
  };
  std::stable_sort(by_schedule.begin(), by_schedule.end(),
                   [&](const TaskListing::Task& a, const TaskListing::Task& b) { return key(a) < key(b); });
  for (TaskListing::Task& task : by_schedule) listing.tasks.push_back(std::move(task));
  return listing;
}

// A CHAR column pads its value with blanks, so "x" in a CHAR(3) arrives as "x  ". Only trailing
// blanks go; a text of nothing but blanks becomes empty.
std::string ScheduleText(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

namespace {

// A timestamp text as the server casts it ("yyyy-mm-dd hh:nn:ss.ffff") to the second.
std::string ToSecond(const std::string& stamp) { return stamp.substr(0, 19); }

std::optional<std::string> OptionalText(const TIBField& field) {
  if (field.IsNull()) return std::nullopt;
  return field.AsText();
}

// The inner cast removes a time zone, the outer one makes a text of 24 characters, the full length
// of a stamp with four decimals.
std::string StampText(const std::string& expression) {
  return "cast(cast(" + expression + " as timestamp) as varchar(24))";
}

}  // namespace

// Unlike the tick's selects this returns disabled rows too, marked by EN. `zone_column` must be
// true only if the table has the column, and the reader must get the same value.
std::string TaskStatusSelect(const std::string& table, bool zoned_time, bool zone_column) {
  const std::string t = "t.";
  return "select " + t + kIdColumn + " as ID, iif(" + EnabledCondition(t + kEnabledColumn) + ", 1, 0) as EN, " +
         TimeOfDayMs(t + kTimeColumn, zoned_time) + " as TIME_MS, " +
         StampText(t + kLastTimeColumn) + " as LAST, " + t + kLastResultColumn + " as RES" +
         (zone_column ? ", " + t + kZoneColumn + " as ZONE" : std::string()) + " from " + table + " t order by " + t +
         kIdColumn;
}

std::vector<TaskStatusRow> ReadTaskStatusRows(TIBQuery& query, const std::string& table, bool zoned_time,
                                              bool zone_column) {
  std::vector<TaskStatusRow> rows;
  query.SetSQL(TaskStatusSelect(table, zoned_time, zone_column));
  for (query.Open(); !query.Eof(); query.Next()) {
    const TIBField id = query.FieldByName("ID");
    const TIBField time_ms = query.FieldByName("TIME_MS");
    TaskStatusRow row;
    row.shown_id = id.IsNull() ? "NULL" : id.AsText();
    // An INT128 id is shown as text but gets no number, so the row can be displayed though not
    // addressed by id.
    if (!id.IsNull() && id.SQLType() != fbtype::kSqlInt128) row.id = id.AsInt64();
    row.enabled = query.FieldByName("EN").AsInt64() == 1;
    if (!time_ms.IsNull()) row.time_ms = time_ms.AsInt64();
    if (const auto last = OptionalText(query.FieldByName("LAST"))) row.last_run = ToSecond(*last);
    row.result = OptionalText(query.FieldByName("RES"));
    if (zone_column) {
      if (const auto zone = OptionalText(query.FieldByName("ZONE"))) row.zone = ScheduleText(*zone);
    }
    rows.push_back(std::move(row));
  }
  query.Close();
  return rows;
}

std::string TaskStateSelect(const std::string& table, const TasksColumnTypes& types) {
  const std::string t = "t.";
  // OK has three states: null when no result is stored, 1 when the result is exactly OK, 0 for any
  // other text.
  const std::string result = t + kLastResultColumn;
  return "select " + t + kIdColumn + " as ID, iif(" + EnabledCondition(t + kEnabledColumn) + ", 1, 0) as EN, " +
         TimeOfDayMs(t + kTimeColumn, types.ZonedTime()) + " as TIME_MS, " +
         CivilMs(t + kLastTimeColumn) + " as LAST_MS, case when " + result + " is null then null when " + result +
         "='OK' then 1 else 0 end as OK, " + CivilMs("current_timestamp") + " as NOW_MS" +
         (types.Scheduled() ? std::string(", ") + t + kScheduleColumn + " as SCHEDULE" : std::string()) +
         RuleColumns(types, t) + ZoneColumn(types, t) + " from " + table + " t order by " + t + kIdColumn;
}

namespace {

// Whether the enabled row just read missed its last window within the last
// day; a schedule that does not parse is never due, so never missed.
bool MissedLastWindow(const TIBQuery& query, const TasksColumnTypes& types, int64_t now,
                      std::optional<int64_t> last, ZoneBook* zone_book) {
  const RowRules rules = ReadRules(query, types);
  std::string zone_error;
  const std::optional<RowZones> zones = ZonesOf(ReadZone(query, types), zone_book, zone_error);
  if (!zone_error.empty()) return false;
  if (types.Scheduled() && !query.FieldByName("SCHEDULE").IsNull()) {
    try {
      const Schedule s = Schedule::Parse(ScheduleText(query.FieldByName("SCHEDULE").AsText()));
      const std::optional<MissedOccurrence> miss = RowState::Scheduled(s, now, last, rules, zones).Missed();
      // A schedule may have its last occurrence weeks back, so a miss counts only while its
      // window's end is less than 86400000 ms ago.
      return miss && miss->end > now - kDayMs;
    } catch (const EScheduleError&) {
      return false;
    }
  }
  const TIBField time_ms = query.FieldByName("TIME_MS");
  if (time_ms.IsNull()) return false;
  // A daily row with a rule or a zone is judged with them; a plain one by its time of day alone. A
  // null time of day has already returned false, as such a row has no window.
  if (rules.Judged() || zones)
    return RowState::JudgedDaily(time_ms.AsInt64(), now, last, rules, zones).Missed().has_value();
  return RowState::Daily(time_ms.AsInt64(), false, now, last).Missed().has_value();
}

}  // namespace

TaskStates ReadTaskStates(TIBQuery& query, const std::string& table, const TasksColumnTypes& types,
                          ZoneBook* zones) {
  TaskStates states;
  query.SetSQL(TaskStateSelect(table, types));
  query.Open();
  // The local clock is read right after Open, close to the moment of the server's NOW_MS, so that
  // the two can be set against each other later.
  states.read_at = std::chrono::system_clock::now();
  for (; !query.Eof(); query.Next()) {
    const TIBField id = query.FieldByName("ID");
    // Rows whose id does not fit 32 bits are passed over: null, INT128, or a BIGINT outside the
    // range. TaskState holds an int32_t, and a cast would turn such an id into another task's.
    if (id.IsNull() || id.SQLType() == fbtype::kSqlInt128) continue;
    const int64_t wide = id.AsInt64();
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) continue;
    states.now = query.FieldByName("NOW_MS").AsInt64();
    TaskState row;
    row.id = static_cast<int32_t>(wide);
    row.enabled = query.FieldByName("EN").AsInt64() == 1;
    const TIBField last = query.FieldByName("LAST_MS");
    const TIBField ok = query.FieldByName("OK");
    if (!last.IsNull()) row.last = last.AsInt64();
    // The outcome is set only when both a last run and a result exist, so a result text without a
    // time says nothing.
    if (row.last && !ok.IsNull()) row.ok = ok.AsInt64() == 1;
    // A disabled task is never reported as missed, and its schedule is not even parsed.
    row.missed = row.enabled && MissedLastWindow(query, types, states.now, row.last, zones);
    states.rows.push_back(row);
  }
  query.Close();
  return states;
}

std::string ReadServerTime(TIBQuery& query) {
  query.SetSQL("select " + StampText("current_timestamp") + " as NOW from rdb$database");
  query.Open();
  // The text is fetched and cut to the second before the query closes.
  const std::string now = ToSecond(query.FieldByName("NOW").AsText());
  query.Close();
  return now;
}

std::vector<MissedWindow> ReadMissedWindows(TIBQuery& query, const std::string& table,
                                            const TasksColumnTypes& types) {
  std::vector<MissedWindow> windows;
  // Asks without a history table and without an id, so the last time in the tasks table alone
  // decides what was missed.
  query.SetSQL(MissedWindowsSelect(table, types, "", std::nullopt));
  for (query.Open(); !query.Eof(); query.Next()) {
    const MissedWindowRow row = ReadMissedWindowRow(query);
    windows.push_back({row.id.IsNull() ? "NULL" : row.id.AsText(), ToSecond(row.start), ToSecond(row.end)});
  }
  query.Close();
  return windows;
}

std::string UnreadableIdAdvice(const std::optional<ColumnType>& id) {
  // No known type means nothing to explain. The empty text returned here and at the end is the
  // sign for RaiseExplainingId to leave the failure as it is.
  if (!id) return {};
  if (id->type == kInt128) {
    return std::string("the column ") + kIdColumn + " is " + ColumnTypeName(*id) +
           ", which this Firebird client library (older than 4.0) cannot read: load the client library of "
           "Firebird 4.0 or later, change the column to BIGINT, or set DataTypeCompatibility = 3.0 for this "
           "database on the server (databases.conf)";
  }
  if (id->type == kDecfloat16 || id->type == kDecfloat34) {
    return std::string("the column ") + kIdColumn + " is " + ColumnTypeName(*id) + ", which holds no whole numbers the tick can use: "
           "change it to INTEGER or BIGINT";
  }
  return {};
}

void RaiseExplainingId(std::exception_ptr failure, const std::optional<ColumnType>& id) {
  try {
    // The failure is thrown again to learn its kind. The server's and the client's errors are
    // handled separately because each marks an unknown data type by its own code; other exceptions
    // leave unchanged.
    std::rethrow_exception(failure);
  } catch (const EIBInterBaseError& e) {
    const std::string advice = UnreadableIdAdvice(id);
    // Both conditions are needed: another error must not get this advice, and a data type error
    // with a readable id column has a different cause. The bare throw passes on the original
    // exception.
    if (!e.HasCode(isc_dsql_datatype_err) || advice.empty()) throw;
    throw EIBInterBaseError(e.SQLCode(), e.IBErrorCode(), std::string(e.what()) + ": " + advice, e.Codes());
  } catch (const EIBClientError& e) {
    const std::string advice = UnreadableIdAdvice(id);
    if (e.SQLCode() != ibc::kUnknownSQLDataType || advice.empty()) throw;
    throw EIBClientError(e.SQLCode(), std::string(e.what()) + ": " + advice);
  }
}

}  // namespace koravel
