#include "worker/Section.h"

#include <algorithm>
#include <limits>

#include "platform/Failure.h"
#include "service/main.h"

namespace koravel {
namespace {

bool IsTextType(int type) { return type == SQL_TEXT || type == SQL_VARYING; }

bool IsIntegerType(int type) { return type == SQL_SHORT || type == SQL_LONG || type == SQL_INT64; }

// The most bytes one character takes in a Firebird character set.
int MaxBytesPerChar(int charset) {
  switch (charset) {
    case 3:   // UNICODE_FSS
      return 3;
    case 4:   // UTF8
    case 69:  // GB18030
      return 4;
    case 5: case 6: case 44: case 56: case 57: case 67: case 68:  // the CJK double-byte sets
      return 2;
    default:
      return 1;
  }
}

}  // namespace

std::string FitToColumn(const std::string& text, int bytes, int charset) {
  if (bytes < 0) return text;
  const std::size_t chars = static_cast<std::size_t>(bytes / MaxBytesPerChar(charset));
  std::size_t cut = 0;
  if (charset == 3 || charset == 4) {
    for (std::size_t n = 0; cut < text.size() && n < chars; ++n) {
      do ++cut;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80);
    }
    if (cut > static_cast<std::size_t>(bytes)) cut = static_cast<std::size_t>(bytes);
  } else {
    cut = std::min(chars, text.size());
  }
  return text.substr(0, cut);
}

std::string StatementText(const TIBField& field) {
  if (field.SQLType() == SQL_BLOB) return field.IsNull() ? std::string() : field.AsText();
  if (field.IsNull()) throw EVariantError("Could not convert variant of type (Null) into type (String)");
  if (IsIntegerType(field.SQLType()) && field.Scale() == 0) return std::to_string(field.AsInt64());
  return field.AsText();
}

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

TSectionModule::TSectionModule(TFirebirdVexoScheduler& owner) : owner_(owner) {
  Timer.OnTimer = [this] { TimerTimer(); };
}

std::string TSectionModule::DueTasksSelect() const {
  return "select t.id_tasks, t.tsk_string from " + TasksTable + " t" +
         " where ((t.tsk_lasttime is null)or(t.tsk_lasttime+0.8<=current_timestamp)) and "
         "(t.tsk_time+current_date) between current_timestamp-0.05 and current_timestamp and "
         "tsk_enabled=1" +
         " order by t.tsk_time, t.id_tasks";
}

std::string TSectionModule::ResultUpdate(int32_t id) const {
  return "update " + TasksTable + " set TSK_LASTTIME=current_timestamp, TSK_LASTRESULT=:R where ID_TASKS=" +
         std::to_string(id);
}

void TSectionModule::Log(const std::string& message) { owner_.WriteLog(SectionName, message); }

void TSectionModule::TimerTimer() {
  try {
    if (!TasksDatabase.Connected()) TasksDatabase.Open();
    if (!TasksTransaction.Active()) TasksTransaction.StartTransaction();
    Query.SetSQL(DueTasksSelect());
    Query.Open();
    while (!Query.Eof()) {
      EQuery.SetSQL(StatementText(Query.FieldByName("TSK_STRING")));
      Log("ID_TASKS=" + std::to_string(TaskId(Query.FieldByName("ID_TASKS"))) + " " +
          StatementText(Query.FieldByName("TSK_STRING")));
      RunTask(TaskId(Query.FieldByName("ID_TASKS")));
      Query.Next();
    }
  } catch (...) {
    Log("StartTask [exception] " + FailureText(std::current_exception()));
  }
  Query.Close();
  TasksTransaction.Commit();
  TasksDatabase.Close();
}

// A task's statement and the record of its result form one unit of work: a
// statement whose result cannot be stored is undone with it, so that the task's
// effect happens once, when its run is recorded, however often the record fails.
void TSectionModule::RunTask(int32_t id) {
  std::string result = "OK";
  bool pending = false;
  try {
    EQuery.ExecSQL();
    pending = true;
  } catch (...) {
    EQuery.Transaction().RollbackRetaining();
    result = FailureText(std::current_exception());
    Log(result);
  }
  if (!pending) {
    RecordResult(id, result);
    EQuery.Transaction().CommitRetaining();
    return;
  }
  try {
    RecordResult(id, result);
  } catch (...) {
    // A lost connection has undone everything already; its failure is the one to report.
    if (EQuery.Transaction().Active()) EQuery.Transaction().RollbackRetaining();
    throw;
  }
  try {
    EQuery.Transaction().CommitRetaining();
  } catch (...) {
    if (!EQuery.Transaction().Active()) throw;
    // The task's own commit failed: its changes are undone and the failure is its result.
    EQuery.Transaction().RollbackRetaining();
    result = FailureText(std::current_exception());
    Log(result);
    RecordResult(id, result);
    EQuery.Transaction().CommitRetaining();
  }
}

// A failure text longer than a CHAR or VARCHAR result column is stored cut to
// what the column holds, so that the failure is recorded and the day goes on.
void TSectionModule::RecordResult(int32_t id, const std::string& result) {
  EQuery.SetSQL(ResultUpdate(id));
  std::string text = result;
  if (TasksDatabase.Connected() && EQuery.Transaction().Active()) {
    EQuery.Prepare();
    text = FitToColumn(result, EQuery.ParamByteLength("R"), EQuery.ParamCharSet("R"));
  }
  EQuery.SetParamAsString("R", text);
  EQuery.ExecSQL();
}

}  // namespace koravel
