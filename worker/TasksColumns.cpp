/*
 * Learns the column types of a tasks table from Firebird's system tables and puts them into words
 * for messages. ReadTasksColumnTypes has RelationName turn the table's spelling into the stored
 * name, then ReadColumnTypes selects the types and the result keeps the two that matter. When a
 * statement reading the id fails, RaiseExplainingId takes the type found earlier, asks
 * UnreadableIdAdvice for a hint and raises the failure with it. The types must therefore be read
 * before that statement runs, since afterwards only the failure is at hand.
 */
#include "worker/TasksColumns.h"

#include "database/IBQuery.h"
#include "database/IBError.h"
#include "database/IBTypes.h"

namespace koravel {
namespace {

using namespace fbtype;

bool IsIntegerStorage(int type) { return type == kSmallint || type == kInteger || type == kBigint || type == kInt128; }

// Makes an SQL string literal; a quote inside is doubled so that it does not end the literal
// early: O'Neil becomes 'O''Neil'.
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
  // Firebird keeps NUMERIC and DECIMAL in integer storage with a negative scale, so the storage
  // code alone would misname them. An INTEGER with sub type 1, scale -2 and precision 0 takes 9
  // digits below and gives NUMERIC(9,2). In dialect 1 such a column can also be stored as DOUBLE
  // PRECISION.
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
  // Inside the quotes a doubled quote stands for one: the loop keeps the first and skips the
  // second, so "a""b" gives a"b. Case is kept, unlike in the plain form below.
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
  // An empty list adds no condition and so returns the relation's columns unfiltered.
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
  // The filter lets through two names, so a row that is not ID_TASKS is TSK_TIME. A column that is
  // not found returns no row and its member stays empty.
  for (const auto& [name, type] : ReadColumnTypes(query, *relation, {"ID_TASKS", "TSK_TIME"})) {
    (name == "ID_TASKS" ? types.id : types.time) = type;
  }
  return types;
}

std::string UnreadableIdAdvice(const std::optional<ColumnType>& id) {
  if (!id) return {};
  if (id->type == kInt128) {
    return "the column ID_TASKS is " + ColumnTypeName(*id) +
           ", which this Firebird client library (older than 4.0) cannot read: load the client library of "
           "Firebird 4.0 or later, change the column to BIGINT, or set DataTypeCompatibility = 3.0 for this "
           "database on the server (databases.conf)";
  }
  if (id->type == kDecfloat16 || id->type == kDecfloat34) {
    return "the column ID_TASKS is " + ColumnTypeName(*id) + ", which holds no whole numbers the tick can use: "
           "change it to INTEGER or BIGINT";
  }
  return {};
}

void RaiseExplainingId(std::exception_ptr failure, const std::optional<ColumnType>& id) {
  try {
    // Rethrowing is how the stored exception's type is examined; a type without a handler here
    // passes straight on to the caller. The pointer must hold an exception.
    std::rethrow_exception(failure);
  } catch (const EIBInterBaseError& e) {
    const std::string advice = UnreadableIdAdvice(id);
    if (!e.HasCode(isc_dsql_datatype_err) || advice.empty()) throw;
    // The codes are carried over so that callers testing them still recognise the failure; only
    // the text grows. The bare throw above keeps the original exception object.
    throw EIBInterBaseError(e.SQLCode(), e.IBErrorCode(), std::string(e.what()) + ": " + advice, e.Codes());
  } catch (const EIBClientError& e) {
    const std::string advice = UnreadableIdAdvice(id);
    if (e.SQLCode() != ibc::kUnknownSQLDataType || advice.empty()) throw;
    throw EIBClientError(e.SQLCode(), std::string(e.what()) + ": " + advice);
  }
}

}  // namespace koravel
