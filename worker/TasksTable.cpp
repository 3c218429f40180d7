#include "worker/TasksTable.h"

#include <cctype>
#include <set>

#include "database/IBQuery.h"
#include "database/IBError.h"
#include "database/IBTypes.h"
#include "worker/DueRule.h"

namespace koravel {
namespace {

using namespace fbtype;

bool IsIntegerStorage(int type) { return type == kSmallint || type == kInteger || type == kBigint || type == kInt128; }

bool IsInteger(const ColumnType& c) { return IsIntegerStorage(c.type) && c.scale == 0; }
bool IsText(const ColumnType& c) { return c.type == kChar || c.type == kVarchar || (c.type == kBlob && c.sub_type == 1); }
bool IsNumber(const ColumnType& c) {
  return IsIntegerStorage(c.type) || c.type == kFloat || c.type == kDouble || c.type == kDecfloat16 ||
         c.type == kDecfloat34;
}

const ColumnRequirement kRequirements[] = {
    {kIdColumn, IsInteger, "SMALLINT, INTEGER, BIGINT or INT128", "INTEGER NOT NULL"},
    {kStatementColumn, IsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(4000)"},
    {kTimeColumn, [](const ColumnType& c) { return c.type == kTime || c.type == kTimeTz; },
     "TIME or TIME WITH TIME ZONE", "TIME"},
    {kLastTimeColumn, [](const ColumnType& c) { return c.type == kTimestamp || c.type == kTimestampTz; },
     "TIMESTAMP or TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
    {kLastResultColumn, IsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(1000)"},
    {kEnabledColumn, IsNumber, "a number (SMALLINT)", "SMALLINT"},
};
bool IsTimestamp(const ColumnType& c) { return c.type == kTimestamp || c.type == kTimestampTz; }

const ColumnRequirement kHistoryRequirements[] = {
    {kIdColumn, IsInteger, "SMALLINT, INTEGER, BIGINT or INT128", "INTEGER NOT NULL"},
    {kHistStartColumn, IsTimestamp, "TIMESTAMP or TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
    {kHistEndColumn, IsTimestamp, "TIMESTAMP or TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
    {kHistOutcomeColumn, [](const ColumnType& c) { return c.type == kChar || c.type == kVarchar; }, "CHAR or VARCHAR",
     "VARCHAR(6)"},
    {kHistResultColumn, IsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(1000)"},
    {kHistHostColumn, [](const ColumnType& c) { return c.type == kChar || c.type == kVarchar; }, "CHAR or VARCHAR",
     "VARCHAR(255)"},
    {kHistPidColumn, IsInteger, "INTEGER or BIGINT", "BIGINT"},
};

static_assert(std::size(kRequirements) == 6, "TasksColumnCount names how many columns there are");

// The due-task select has always named its columns in lower case; the claim
// and the result update in upper case. Identifiers are the same to the server,
// but the texts are what monitoring and the logs of the server show: they stay.
std::string Lower(const char* name) {
  std::string out = name;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

std::string ColumnTypeName(const ColumnType& c) {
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

std::optional<std::string> RelationName(const std::string& table) {
  if (table.size() >= 2 && table.front() == '"' && table.back() == '"') {
    std::string name;
    for (std::size_t i = 1; i + 1 < table.size(); ++i) {
      name += table[i];
      if (table[i] == '"') ++i;
    }
    return name;
  }
  if (table.empty() || !((table[0] >= 'A' && table[0] <= 'Z') || (table[0] >= 'a' && table[0] <= 'z'))) return std::nullopt;
  std::string name;
  for (char c : table) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return std::nullopt;
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return name;
}

std::vector<std::pair<std::string, ColumnType>> ReadColumnTypes(TIBQuery& query, const std::string& relation,
                                                                const std::vector<std::string>& only) {
  std::string sql =
      "select trim(rf.rdb$field_name) as NAME, f.rdb$field_type as FTYPE, coalesce(f.rdb$field_sub_type, 0) as "
      "SUBTYPE, coalesce(f.rdb$field_scale, 0) as FSCALE, coalesce(f.rdb$field_precision, 0) as FPRECISION "
      "from rdb$relation_fields rf join rdb$fields f on f.rdb$field_name = rf.rdb$field_source "
      "where rf.rdb$relation_name = " + Literal(relation);
  if (!only.empty()) {
    sql += " and rf.rdb$field_name in (";
    for (std::size_t i = 0; i < only.size(); ++i) sql += (i ? ", " : "") + Literal(only[i]);
    sql += ")";
  }
  query.SetSQL(sql);
  std::vector<std::pair<std::string, ColumnType>> columns;
  for (query.Open(); !query.Eof(); query.Next()) {
    columns.push_back({query.FieldByName("NAME").AsText(),
                       {static_cast<int>(query.FieldByName("FTYPE").AsInt64()),
                        static_cast<int>(query.FieldByName("SUBTYPE").AsInt64()),
                        static_cast<int>(query.FieldByName("FSCALE").AsInt64()),
                        static_cast<int>(query.FieldByName("FPRECISION").AsInt64())}});
  }
  query.Close();
  return columns;
}

bool TasksColumnTypes::ZonedTime() const { return time && time->type == kTimeTz; }

TasksColumnTypes ReadTasksColumnTypes(TIBQuery& query, const std::string& table) {
  TasksColumnTypes types;
  const std::optional<std::string> relation = RelationName(table);
  if (!relation) return types;
  for (const auto& [name, type] : ReadColumnTypes(query, *relation, {kIdColumn, kTimeColumn})) {
    (name == kIdColumn ? types.id : types.time) = type;
  }
  return types;
}

std::span<const ColumnRequirement> TasksColumnRequirements() { return kRequirements; }

const char* TasksColumnCount() { return "six"; }

std::string DueTasksSelect(const std::string& table, bool zoned_time) {
  const std::string t = "t.";
  const std::string time = LocalTimeOfDay(t + Lower(kTimeColumn), zoned_time);
  return "select " + t + Lower(kIdColumn) + ", " + t + Lower(kStatementColumn) + " from " + table + " t" +
         " where " + RerunGuardCondition(t + Lower(kLastTimeColumn)) + " and " + WindowCondition(time) + " and " +
         EnabledCondition(Lower(kEnabledColumn)) + " order by " + time + ", " + t + Lower(kIdColumn);
}

std::string ClaimSelect(const std::string& table) {
  // The re-run guard and TSK_ENABLED, not the window: a task selected while due
  // stays taken however long the tasks before it ran. The condition stands twice:
  // under read committed without read consistency (Firebird 3; 4.0 on with
  // ReadConsistency=0) the claim can lock and return a row that another
  // transaction committed after the where clause held for the version read, a
  // task that other has just run. The column is computed from the row as locked
  // and returned, and is null then.
  const std::string id = kIdColumn;
  const std::string due = RerunGuardCondition(kLastTimeColumn) + " and " + EnabledCondition(kEnabledColumn);
  return "select iif(" + due + ", " + id + ", null) as " + id + " from " + table + " where " + id + "=:ID and " +
         due + " with lock";
}

std::string ClaimSelectWithStart(const std::string& table) {
  // Cast to a text the server reads back, whatever the server's time type
  // (with a time zone from 4.0 on, which an older client cannot read).
  std::string claim = ClaimSelect(table);
  const std::string from = " from " + table + " where ";
  return claim.insert(claim.find(from), std::string(", cast(cast(current_timestamp as timestamp) as varchar(24)) as ") +
                                            kHistStartColumn);
}

std::string ByHandClaimSelect(const std::string& table, bool with_start) {
  std::string sql = std::string("select ") + kIdColumn + ", " + kStatementColumn + ", iif(" +
                    EnabledCondition(kEnabledColumn) + ", 1, 0) as ENABLED";
  if (with_start) sql += std::string(", cast(cast(current_timestamp as timestamp) as varchar(24)) as ") + kHistStartColumn;
  return sql + " from " + table + " where " + kIdColumn + "=:ID with lock";
}

std::span<const ColumnRequirement> HistoryColumnRequirements() { return kHistoryRequirements; }

std::string HistoryInsert(const std::string& history) {
  return "insert into " + history + " (" + kIdColumn + ", " + kHistStartColumn + ", " + kHistEndColumn + ", " +
         kHistOutcomeColumn + ", " + kHistResultColumn + ", " + kHistHostColumn + ", " + kHistPidColumn +
         ") values (:ID, :S, :E, :O, :R, rdb$get_context('SYSTEM', 'CLIENT_HOST'), :P)";
}

std::string MissedWindowsSelect(const std::string& table, bool zoned_time, const std::string& history,
                                std::optional<int32_t> only_id) {
  const std::string time = LocalTimeOfDay(std::string("t.") + kTimeColumn, zoned_time);
  const std::string now = "cast(current_timestamp as timestamp)";
  const std::string today = "cast(current_date as timestamp)";
  // Timestamps without a zone throughout: from 4.0 on current_timestamp has one.
  std::string sql =
      "select w.ID, cast(w.WS as varchar(24)) as WS, cast(w.WE as varchar(24)) as WE from (select v.ID, v.LT, v.WS, "
      "minvalue(v.WS+" + std::string(kWindowDays) + ", cast(cast(v.WS as date) as timestamp)+1) as WE from (select t." +
      kIdColumn + " as ID, cast(t." + kLastTimeColumn + " as timestamp) as LT, iif(minvalue(current_date+" + time +
      "+" + kWindowDays + ", " + today + "+1)<=" + now + ", current_date+" + time + ", (current_date-1)+" + time +
      ") as WS from " + table + " t where " + EnabledCondition(std::string("t.") + kEnabledColumn) + " and t." +
      kTimeColumn + " is not null) v) w where w.LT<w.WS and w.LT+" + kRerunGuardDays + "<=w.WE";
  if (only_id) sql += " and w.ID=" + std::to_string(*only_id);
  if (!history.empty()) {
    sql += std::string(" and not exists (select 1 from ") + history + " h where h." + kIdColumn + "=w.ID and h." +
           kHistStartColumn + ">=w.WS)";
  }
  return sql + " order by w.WS, w.ID";
}

std::string HistoryPrune(const std::string& history, int32_t days, int32_t limit) {
  return "execute block returns (N integer) as begin delete from " + history + " where " + kHistStartColumn +
         "<dateadd(" + std::to_string(-days) + " day to cast(current_timestamp as timestamp)) rows " +
         std::to_string(limit) + "; N=row_count; suspend; end";
}

std::string RowLockSelect(const std::string& table, int32_t id) {
  return std::string("select ") + kIdColumn + " from " + table + " where " + kIdColumn + "=" + std::to_string(id) +
         " with lock";
}

std::string MissedWindowLine(int32_t id, const std::string& start, const std::string& end) {
  // "YYYY-MM-DD HH:MM:SS.ffff": the time of day is at 11.
  const auto hhmm = [](const std::string& stamp) { return stamp.size() >= 16 ? stamp.substr(11, 5) : stamp; };
  return "ID_TASKS=" + std::to_string(id) + " missed its window " + hhmm(start) + "-" + hhmm(end);
}

std::string ResultUpdate(const std::string& table, int32_t id) {
  return "update " + table + " set " + kLastTimeColumn + "=current_timestamp, " + kLastResultColumn +
         "=:R where " + kIdColumn + "=" + std::to_string(id);
}

std::string EnabledStatementsSelect(const std::string& table) {
  const std::string t = "t.";
  return "select " + t + kIdColumn + " as ID, " + t + kStatementColumn + " from " + table + " t where " +
         EnabledCondition(t + kEnabledColumn) + " order by " + t + kIdColumn;
}

TaskListing ReadTaskListing(TIBQuery& query, const std::string& table, bool zoned_time) {
  std::set<int64_t> due;
  query.SetSQL(DueTasksSelect(table, zoned_time));
  for (query.Open(); !query.Eof(); query.Next()) {
    const TIBField id = query.FieldByName(kIdColumn);
    if (!id.IsNull()) due.insert(id.AsInt64());
  }
  query.Close();
  const std::string t = "t.";
  const std::string time = LocalTimeOfDay(t + kTimeColumn, zoned_time);
  query.SetSQL("select " + t + kIdColumn + " as ID, "
               "cast(datediff(millisecond from cast('00:00:00' as time) to " + time + ") as bigint) as TIME_MS, "
               "cast(datediff(millisecond from cast(current_date as timestamp) to " + t + kLastTimeColumn +
               ") as bigint) as LAST_MS, "
               "cast(datediff(millisecond from cast(current_date as timestamp) to current_timestamp) as bigint) as NOW_MS, "
               "cast(datediff(day from cast('1970-01-01' as date) to current_date) as bigint) as TODAY "
               "from " + table + " t where " + EnabledCondition(t + kEnabledColumn) + " order by " + time + ", " + t +
               kIdColumn);
  TaskListing listing;
  for (query.Open(); !query.Eof(); query.Next()) {
    listing.today = query.FieldByName("TODAY").AsInt64();
    listing.now_ms = query.FieldByName("NOW_MS").AsInt64();
    const TIBField id = query.FieldByName("ID");
    const TIBField time_ms = query.FieldByName("TIME_MS");
    const TIBField last = query.FieldByName("LAST_MS");
    TaskListing::Task task;
    task.shown_id = id.IsNull() ? "NULL" : id.AsText();
    if (!id.IsNull()) task.id = id.AsInt64();
    if (!time_ms.IsNull()) task.time_ms = time_ms.AsInt64();
    if (!last.IsNull()) task.last_ms = last.AsInt64();
    task.due_now = task.id && due.count(*task.id) > 0;
    if (!task.due_now && task.time_ms) {
      task.next_due_ms = NextDueMs(listing.now_ms + 1, *task.time_ms, task.last_ms ? &*task.last_ms : nullptr);
    }
    listing.tasks.push_back(task);
  }
  query.Close();
  return listing;
}

std::string UnreadableIdAdvice(const std::optional<ColumnType>& id) {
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
    std::rethrow_exception(failure);
  } catch (const EIBInterBaseError& e) {
    const std::string advice = UnreadableIdAdvice(id);
    if (!e.HasCode(isc_dsql_datatype_err) || advice.empty()) throw;
    throw EIBInterBaseError(e.SQLCode(), e.IBErrorCode(), std::string(e.what()) + ": " + advice, e.Codes());
  } catch (const EIBClientError& e) {
    const std::string advice = UnreadableIdAdvice(id);
    if (e.SQLCode() != ibc::kUnknownSQLDataType || advice.empty()) throw;
    throw EIBClientError(e.SQLCode(), std::string(e.what()) + ": " + advice);
  }
}

}  // namespace koravel
