/*
 * Builds the SQL for a section's history table and runs it: the insert of a row, a block that
 * stores a run's result and its history row in one call, the prune, and a summary of the last
 * seven days. The functions that return SQL touch no database. Those that run it expect a query
 * already holding the matching text, except ReadHistorySummary, which sets its own. Builders and
 * binders are tied together only by parameter names, so a name changed in one must be changed in
 * the other. Committing is left to the caller throughout.
 */
#include "worker/HistoryTable.h"

#include "database/IBError.h"
#include "database/IBQuery.h"
#include "worker/ColumnText.h"

namespace koravel {
namespace {

// The columns a history table must have, with the test for each type and its wording. The
// occurrence and attempt columns are not listed, because the statements simply leave them out when
// the table lacks them.
const ColumnRequirement kHistoryRequirements[] = {
    {kIdColumn, ColumnIsInteger, "SMALLINT, INTEGER, BIGINT or INT128", "INTEGER NOT NULL"},
    {kHistStartColumn, ColumnIsTimestamp, "TIMESTAMP or TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
    {kHistEndColumn, ColumnIsTimestamp, "TIMESTAMP or TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
    {kHistOutcomeColumn, ColumnIsCharacter, "CHAR or VARCHAR", "VARCHAR(6)"},
    {kHistResultColumn, ColumnIsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(1000)"},
    {kHistHostColumn, ColumnIsCharacter, "CHAR or VARCHAR", "VARCHAR(255)"},
    {kHistPidColumn, ColumnIsInteger, "INTEGER or BIGINT", "BIGINT"},
};

std::optional<std::string> OptionalText(const TIBField& field) {
  if (field.IsNull()) return std::nullopt;
  return field.AsText();
}

// A timestamp text as the server casts it ("yyyy-mm-dd hh:nn:ss.ffff") to the second.
std::string ToSecond(const std::string& stamp) { return stamp.substr(0, 19); }

}  // namespace

std::span<const ColumnRequirement> HistoryColumnRequirements() { return kHistoryRequirements; }

namespace {

// The optional columns' names and values, as the insert and the block list them.
std::string OptionalNames(const TasksColumnTypes& types) {
  // OptionalValues must test the same flags in the same order, or values would land under the
  // wrong columns.
  std::string names;
  if (types.history_occurrence) names += std::string(", ") + kHistOccurrenceColumn;
  if (types.history_attempt) names += std::string(", ") + kHistAttemptColumn;
  return names;
}

std::string OptionalValues(const TasksColumnTypes& types, const char* occurrence, const char* attempt) {
  std::string values;
  if (types.history_occurrence) values += std::string(", ") + occurrence;
  if (types.history_attempt) values += std::string(", ") + attempt;
  return values;
}

// The values of a run's row, as the statement that inserts it spells them.
struct RowValues {
  const char* id;
  const char* start;
  const char* end;
  const char* outcome;
  const char* result;
  const char* pid;
  // This one and attempt are used only when the types say that the history table has their
  // columns.
  const char* occurrence;
  const char* attempt;
};

// Shared by the plain insert and the block, so that both fill the same columns. They differ only
// in how a value is spelled: a parameter in the one, a variable of the block in the other. The
// host is no value of the row; the server fills it in from its own view of the connection.
std::string InsertText(const std::string& history, const TasksColumnTypes& types, const RowValues& v) {
  return "insert into " + history + " (" + kIdColumn + ", " + kHistStartColumn + ", " + kHistEndColumn + ", " +
         kHistOutcomeColumn + ", " + kHistResultColumn + ", " + kHistHostColumn + ", " + kHistPidColumn +
         OptionalNames(types) + ") values (" + v.id + ", " + v.start + ", " + v.end + ", " + v.outcome + ", " +
         v.result + ", rdb$get_context('SYSTEM', 'CLIENT_HOST'), " + v.pid +
         OptionalValues(types, v.occurrence, v.attempt) + ")";
}

}  // namespace

std::string HistoryInsert(const std::string& history, const TasksColumnTypes& types) {
  return InsertText(history, types,
                    {":ID", ":STARTED", ":ENDED", ":OUTCOME", ":RESULT", ":PID", ":OCCURRENCE", ":ATTEMPT"});
}

void InsertHistoryRow(TIBQuery& query, const HistoryRow& row) {
  // The character set and byte length asked for below are those of the prepared statement, so this
  // comes first.
  query.Prepare();
  const int charset = query.ParamCharSet("RESULT");
  query.SetParamAsString("ID", std::to_string(row.id));
  query.SetParamAsString("STARTED", row.start);
  query.SetParamAsString("ENDED", row.end);
  query.SetParamAsString("OUTCOME", row.outcome);
  // Made storable in the column's character set first and fitted after, as the limit is in bytes
  // of the text that is really sent.
  query.SetParamAsString("RESULT",
                         FitToColumn(StorableText(row.result, charset), query.ParamByteLength("RESULT"), charset));
  query.SetParamAsString("PID", std::to_string(row.pid));
  // Set whether or not the statement has the parameter; HistoryInsert leaves it out for a table
  // without the column. The same goes for ATTEMPT, which is an empty text when the run has none.
  query.SetParamAsString("OCCURRENCE", row.occurrence);
  query.SetParamAsString("ATTEMPT", row.attempt ? std::to_string(*row.attempt) : "");
  query.ExecSQL();
}

std::optional<std::string> RecordBlock(const std::string& table, const std::string& history,
                                       const TasksColumnTypes& types) {
  // Both names are written into "type of column" declarations, so a name that RelationName does
  // not take gives no block, and the caller must use separate statements.
  if (!RelationName(table) || !RelationName(history)) return std::nullopt;
  const bool attempts = types.Retried();
  // The update runs first and outside the inner block, so its failure is raised to the caller. The
  // insert runs only with W at 1, and an error in it is caught by "when any": the server undoes
  // the insert alone, keeps the update and returns the error's code in REFUSED, which is otherwise
  // 0. Variables carry a colon inside the update and the insert, but none in the block's own tests
  // and assignments. A at 1 moves the task's last time to now; otherwise it keeps its value.
  return "execute block (ID bigint = :ID, R type of column " + table + "." + kLastResultColumn +
         " = :R, A smallint = :ADVANCE" + (attempts ? ", N integer = :ATTEMPT" : "") +
         ", W smallint = :WRITE, S varchar(24) = :STARTED, E varchar(24) = :ENDED, O varchar(6) = :OUTCOME, "
         "HR type of column " + history + "." + kHistResultColumn + " = :HRESULT, P bigint = :PID" +
         (types.history_occurrence ? ", OC varchar(24) = :OCCURRENCE" : "") +
         (types.history_attempt ? ", HA integer = :HATTEMPT" : "") + ") returns (REFUSED integer) as begin update " +
         table + " set " + kLastTimeColumn + "=iif(:A=1, current_timestamp, " + kLastTimeColumn + "), " +
         kLastResultColumn + "=:R" + (attempts ? std::string(", ") + kAttemptColumn + "=:N" : "") + " where " +
         kIdColumn + "=:ID; REFUSED = 0; if (W = 1) then begin " +
         InsertText(history, types, {":ID", ":S", ":E", ":O", ":HR", ":P", ":OC", ":HA"}) +
         "; when any do REFUSED = gdscode; end suspend; end";
}

namespace {

// Binds the block's values, the results fitted to what `text` is stored as.
std::string BindRecord(TIBQuery& query, const RecordedRun& run, const std::string& text) {
  const int charset = query.ParamCharSet("R");
  const std::string stored = FitToColumn(StorableText(text, charset), query.ParamByteLength("R"), charset);
  // The history column may have another character set and length than the task's, so its text is
  // fitted separately.
  const int history_charset = query.ParamCharSet("HRESULT");
  query.SetParamAsString("ID", std::to_string(run.row.id));
  query.SetParamAsString("R", stored);
  query.SetParamAsString("WRITE", run.write ? "1" : "0");
  query.SetParamAsString("STARTED", run.row.start);
  query.SetParamAsString("ENDED", run.row.end);
  query.SetParamAsString("OUTCOME", run.row.outcome);
  // Made from stored, not from text, so that the history row follows what the task's row holds.
  query.SetParamAsString("HRESULT", FitToColumn(StorableText(stored, history_charset),
                                                query.ParamByteLength("HRESULT"), history_charset));
  query.SetParamAsString("PID", std::to_string(run.row.pid));
  query.SetParamAsString("ADVANCE", run.advance ? "1" : "0");
  // Two different numbers: ATTEMPT is what the task's row is to hold from now on, HATTEMPT the
  // attempt this run was, for the history row.
  query.SetParamAsString("ATTEMPT", run.pending_attempt ? std::to_string(*run.pending_attempt) : "");
  query.SetParamAsString("OCCURRENCE", run.row.occurrence);
  query.SetParamAsString("HATTEMPT", run.row.attempt ? std::to_string(*run.row.attempt) : "");
  return stored;
}

// Opened rather than executed, because the block returns a row through suspend. It is closed after
// reading, so the same query can be bound and run again.
int64_t RunBound(TIBQuery& query) {
  query.Open();
  const int64_t refused = query.Eof() ? 0 : query.FieldByName("REFUSED").AsInt64();
  query.Close();
  return refused;
}

}  // namespace

// Returns the result as it was fitted for the task's row, which the caller needs if it writes the
// history row by itself. refused is 0 or the error code of the insert.
std::string RunRecordBlock(TIBQuery& query, const RecordedRun& run, int64_t& refused) {
  if (!query.Database().Connected()) IBClientError(ibc::kDatabaseClosed);
  // Begins a unit of work only if none is open, so the record otherwise joins the work already
  // done in it.
  if (!query.Transaction().Active()) query.Transaction().StartTransaction();
  query.Prepare();
  std::string stored = BindRecord(query, run, run.row.result);
  // A refused history row does not raise, so what arrives here comes from elsewhere, such as the
  // update or the binding of values. Only the two character set errors are tried again, once and
  // with ASCII text, and only while the transaction still lives; a second failure goes to the
  // caller.
  try {
    refused = RunBound(query);
  } catch (const EIBInterBaseError& e) {
    // A character set whose rules are not known here refused the bytes.
    if (!query.Transaction().Active() ||
        !(e.HasCode(isc_malformed_string) || e.HasCode(isc_transliteration_failed)))
      throw;
    stored = BindRecord(query, run, AsciiText(run.row.result));
    refused = RunBound(query);
  }
  return stored;
}

std::string HistoryPrune(const std::string& history, int32_t days, int32_t limit) {
  // The days are negated to count back: 30 gives dateadd(-30 day to ...). The rows clause caps the
  // delete, and row_count is read straight after it, while it still refers to that delete.
  return "execute block returns (N integer) as begin delete from " + history + " where " + kHistStartColumn +
         "<dateadd(" + std::to_string(-days) + " day to cast(current_timestamp as timestamp)) rows " +
         std::to_string(limit) + "; N=row_count; suspend; end";
}

// The number of rows deleted. A number below the limit given to HistoryPrune means no more old
// rows were found, which is how the caller knows it is done.
int64_t RunHistoryPrune(TIBQuery& query) {
  query.Open();
  const int64_t deleted = query.Eof() ? 0 : query.FieldByName("N").AsInt64();
  query.Close();
  return deleted;
}

std::string HistorySummarySelect(const std::string& history) {
  const std::string h = "h.";
  const std::string start = "cast(" + h + kHistStartColumn + " as timestamp)";
  // Trimmed because the column may be CHAR, which pads with blanks.
  const std::string outcome = "trim(" + h + kHistOutcomeColumn + ")";
  const std::string now = "cast(current_timestamp as timestamp)";
  // Subtracting 1 from a timestamp goes back one day, so a miss is recent for 24 hours, though it
  // is counted for seven days.
  const std::string recent_miss = outcome + "='missed' and " + start + ">=" + now + "-1";
  // One row per task that has history in the range. Five ok, two failed and one missed give RUNS
  // 7, FAILED 2 and MISSED 1: a miss is not a run. MS and ME are each a maximum of their own over
  // the recent misses, and null when there are none, since max passes over nulls.
  return "select " + h + kIdColumn + " as ID, sum(iif(" + outcome + " in ('ok', 'failed'), 1, 0)) as RUNS, sum(iif(" +
         outcome + "='failed', 1, 0)) as FAILED, sum(iif(" + outcome + "='missed', 1, 0)) as MISSED, " +
         "cast(max(iif(" + recent_miss + ", " + start + ", null)) as varchar(24)) as MS, " +
         "cast(max(iif(" + recent_miss + ", cast(" + h + kHistEndColumn + " as timestamp), null)) as varchar(24)) as ME "
         // The column bare, so that an index on it serves the range.
         "from " + history + " h where " + h + kHistStartColumn + ">=dateadd(-7 day to " + now + ") group by " + h +
         kIdColumn;
}

std::vector<HistorySummary> ReadHistorySummary(TIBQuery& query, const std::string& history) {
  std::vector<HistorySummary> summaries;
  query.SetSQL(HistorySummarySelect(history));
  for (query.Open(); !query.Eof(); query.Next()) {
    const TIBField id = query.FieldByName("ID");
    HistorySummary s;
    // The id column may hold nulls, which group by gathers in a row of their own; they are shown
    // as the word NULL.
    s.shown_id = id.IsNull() ? "NULL" : id.AsText();
    s.runs = query.FieldByName("RUNS").AsInt64();
    s.failed = query.FieldByName("FAILED").AsInt64();
    s.missed = query.FieldByName("MISSED").AsInt64();
    // Left unset when the task has no recent miss. Otherwise the fraction of the second is cut
    // off, leaving 19 of the 24 characters.
    if (const auto ms = OptionalText(query.FieldByName("MS"))) s.missed_start = ToSecond(*ms);
    if (const auto me = OptionalText(query.FieldByName("ME"))) s.missed_end = ToSecond(*me);
    summaries.push_back(std::move(s));
  }
  query.Close();
  return summaries;
}

}  // namespace koravel
