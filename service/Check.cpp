#include "service/Check.h"

#include <ibase.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

#include "database/IBError.h"
#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/IniFile.h"
#include "service/main.h"
#include "worker/DueRule.h"
#include "worker/Section.h"

namespace koravel {
namespace {

// RDB$FIELDS.RDB$FIELD_TYPE codes.
enum FieldType {
  kSmallint = 7, kInteger = 8, kFloat = 10, kDate = 12, kTime = 13, kChar = 14, kBigint = 16,
  kBoolean = 23, kDouble = 27, kTimestamp = 35, kVarchar = 37, kBlob = 261,
};

struct Column {
  int type = 0;
  int sub_type = 0;
  int scale = 0;
};

std::string TypeName(const Column& c) {
  switch (c.type) {
    case kSmallint: return c.scale ? "NUMERIC (SMALLINT, scaled)" : "SMALLINT";
    case kInteger: return c.scale ? "NUMERIC (INTEGER, scaled)" : "INTEGER";
    case kBigint: return c.scale ? "NUMERIC (BIGINT, scaled)" : "BIGINT";
    case kFloat: return "FLOAT";
    case kDouble: return "DOUBLE PRECISION";
    case kDate: return "DATE";
    case kTime: return "TIME";
    case kTimestamp: return "TIMESTAMP";
    case kChar: return "CHAR";
    case kVarchar: return "VARCHAR";
    case kBoolean: return "BOOLEAN";
    case kBlob: return c.sub_type == 1 ? "BLOB SUB_TYPE TEXT" : "BLOB SUB_TYPE " + std::to_string(c.sub_type);
    default: return "type " + std::to_string(c.type);
  }
}

bool IsInteger(const Column& c) { return (c.type == kSmallint || c.type == kInteger || c.type == kBigint) && c.scale == 0; }
bool IsText(const Column& c) { return c.type == kChar || c.type == kVarchar || (c.type == kBlob && c.sub_type == 1); }
bool IsNumber(const Column& c) {
  return c.type == kSmallint || c.type == kInteger || c.type == kBigint || c.type == kFloat || c.type == kDouble;
}

struct Requirement {
  const char* column;
  bool (*fits)(const Column&);
  const char* needs;
  const char* add_as;
};

const Requirement kRequirements[] = {
    {"ID_TASKS", IsInteger, "SMALLINT, INTEGER or BIGINT", "INTEGER NOT NULL"},
    {"TSK_STRING", IsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(4000)"},
    {"TSK_TIME", [](const Column& c) { return c.type == kTime; }, "TIME", "TIME"},
    {"TSK_LASTTIME", [](const Column& c) { return c.type == kTimestamp; }, "TIMESTAMP", "TIMESTAMP"},
    {"TSK_LASTRESULT", IsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(1000)"},
    {"TSK_ENABLED", IsNumber, "a number (SMALLINT)", "SMALLINT"},
};

// The name the system tables hold for `table` as the statements use it: a
// plain identifier in upper case, a double-quoted one as written inside the
// quotes; nullopt for anything else (a statement may still accept it).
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

// What to change after a failed connection, by the server's first status code.
std::string ConnectAdvice(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EIBInterBaseError& e) {
    switch (e.IBErrorCode()) {
      case isc_login:
        return "check USERNAME and PASSWORD in this section (without PASSWORD the build's fallback password is used)";
      case isc_network_error:
      case isc_net_connect_err:
      case isc_net_read_err:
      case isc_net_write_err:
      case isc_unavailable:
        return "check the server part of Database (host, and /port if not 3050), and that the Firebird server runs and "
               "can be reached from this machine";
      case isc_io_error:
        return "check the path in Database: the server must find the database file there (and may read it)";
      default:
        return "check Database, USERNAME and PASSWORD in this section";
    }
  } catch (const EIBClientError& e) {
    if (e.SQLCode() == ibc::kLibraryNotFound) return "install the Firebird client library (libfbclient2)";
    return "check Database in this section";
  } catch (...) {
    return "check Database, USERNAME and PASSWORD in this section";
  }
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

std::string Pad2(int64_t v) {
  std::string text = std::to_string(v);
  if (v < 10) text.insert(0, 1, '0');
  return text;
}

std::string TimeOfDay(int64_t ms) {
  const int64_t s = ms / 1000;
  return Pad2(s / 3600) + ":" + Pad2(s / 60 % 60) + ":" + Pad2(s % 60);
}

// "yyyy-mm-dd hh:nn:ss" of a moment `ms` after 00:00 of the day `epoch_day`.
std::string Moment(int64_t epoch_day, int64_t ms) {
  const int64_t day = epoch_day + (ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs));
  const int64_t in_day = ms - (day - epoch_day) * kDayMs;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return std::string(date) + " " + TimeOfDay(in_day);
}

class SectionCheck {
 public:
  SectionCheck(TFirebirdVexoScheduler& owner, const SectionSettings& s, std::ostream& out)
      : owner_(owner), s_(s), out_(out) {}

  bool Run() {
    out_ << "[" << s_.name << "]\n";
    out_ << "  Database=" << s_.database << "\n";
    out_ << "  USERNAME=" << s_.user << "\n";
    out_ << (s_.password_given ? "  PASSWORD is given (not shown)\n"
                               : "  PASSWORD is not given: the build's fallback password is used\n");
    out_ << "  TasksTableName=" << s_.table << "\n";
    out_ << "  Interval=" << s_.interval;
    if (s_.interval == 0) {
      out_ << " (this section never ticks)";
    } else {
      out_ << " (a tick every " << static_cast<uint32_t>(s_.interval) << " ms)";
    }
    out_ << "\n";
    out_ << "  Timeout=" << s_.timeout << (s_.timeout > 0 ? " (seconds a call may wait)" : " (no limit)") << "\n";
    out_ << "  OwnThread=" << (s_.own_thread ? "1 (ticks on a thread of its own)"
                                             : "0 (ticks on the service thread, one section at a time)")
         << "\n";
    if (s_.database.empty()) {
      Problem("Database is missing, so the service will not start: add Database=server:/path/file.fdb "
              "(or server:alias) to this section");
      return Done();
    }
    try {
      // Made here: without the client library the worker cannot be made at all.
      worker_ = std::make_unique<TSectionModule>(owner_);
      // The check ticks nothing: no timer, and no thread to run one on.
      SectionSettings settings = s_;
      settings.own_thread = false;
      worker_->Configure(settings);
      worker_->Timer.SetEnabled(false);
      worker_->Connect();
      worker_->TasksTransaction.StartTransaction();
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      Problem("cannot connect: " + OneLine(FailureText(failure)) + "; " + ConnectAdvice(failure));
      return Done();
    }
    out_ << "  connected\n";
    try {
      if (CheckColumns() && CheckStatements()) ListTasks();
    } catch (...) {
      Problem("reading the tasks table failed: " + OneLine(FailureText(std::current_exception())));
    }
    // Nothing was written; the rollback makes sure of it before the disconnect.
    try {
      worker_->Query.Close();
      if (worker_->TasksTransaction.Active()) worker_->TasksTransaction.RollbackRetaining();
      worker_->TasksDatabase.Close();
    } catch (...) {
      Problem("closing the connection failed: " + OneLine(FailureText(std::current_exception())));
    }
    return Done();
  }

 private:
  void Problem(const std::string& text) {
    out_ << "  problem: " << text << "\n";
    ++problems_;
  }

  bool Done() {
    out_ << (problems_ == 0 ? "  usable\n" : "  NOT usable\n");
    return problems_ == 0;
  }

  bool CheckColumns() {
    const std::optional<std::string> relation = RelationName(s_.table);
    if (!relation) {
      out_ << "  TasksTableName is no plain table name; its columns are checked through the tick's statements only\n";
      return true;
    }
    TIBQuery& q = worker_->Query;
    q.SetSQL(
        "select trim(rf.rdb$field_name) as NAME, f.rdb$field_type as FTYPE, coalesce(f.rdb$field_sub_type, 0) as "
        "SUBTYPE, coalesce(f.rdb$field_scale, 0) as FSCALE from rdb$relation_fields rf join rdb$fields f on "
        "f.rdb$field_name = rf.rdb$field_source where rf.rdb$relation_name = :RELATION");
    q.SetParamAsString("RELATION", *relation);
    q.Open();
    std::vector<std::pair<std::string, Column>> columns;
    for (; !q.Eof(); q.Next()) {
      columns.push_back({q.FieldByName("NAME").AsText(),
                         {static_cast<int>(q.FieldByName("FTYPE").AsInt64()),
                          static_cast<int>(q.FieldByName("SUBTYPE").AsInt64()),
                          static_cast<int>(q.FieldByName("FSCALE").AsInt64())}});
    }
    q.Close();
    if (columns.empty()) {
      Problem("the table " + s_.table + " does not exist in this database: create it (see the README's tasks table) "
              "or set TasksTableName to the right table");
      return false;
    }
    bool fine = true;
    for (const Requirement& r : kRequirements) {
      const Column* found = nullptr;
      for (const auto& [name, column] : columns) {
        if (name == r.column) found = &column;
      }
      if (!found) {
        Problem(std::string("the table has no column ") + r.column + ": add it with ALTER TABLE " + s_.table +
                " ADD " + r.column + " " + r.add_as);
        fine = false;
      } else if (!r.fits(*found)) {
        Problem(std::string("the column ") + r.column + " is " + TypeName(*found) + ", but the tick needs " + r.needs +
                ": change its type");
        fine = false;
      }
    }
    if (fine) out_ << "  table " << s_.table << ": the six columns are there, with usable types\n";
    return fine;
  }

  // Prepares, and so compiles on the server, what the tick sends; runs neither.
  bool CheckStatements() {
    for (const std::string& sql : {worker_->DueTasksSelect(), worker_->ClaimSelect(0), worker_->ResultUpdate(0)}) {
      try {
        worker_->EQuery.SetSQL(sql);
        worker_->EQuery.Prepare();
      } catch (...) {
        Problem("the server refuses the tick's statement \"" + sql + "\": " +
                OneLine(FailureText(std::current_exception())));
        return false;
      }
    }
    return true;
  }

  void ListTasks() {
    TIBQuery& q = worker_->Query;
    std::set<int64_t> due;
    q.SetSQL(worker_->DueTasksSelect());
    for (q.Open(); !q.Eof(); q.Next()) {
      const TIBField id = q.FieldByName("ID_TASKS");
      if (!id.IsNull()) due.insert(id.AsInt64());
    }
    q.Close();
    q.SetSQL("select t.ID_TASKS as ID, "
             "cast(datediff(millisecond from cast('00:00:00' as time) to t.TSK_TIME) as bigint) as TIME_MS, "
             "cast(datediff(millisecond from cast(current_date as timestamp) to t.TSK_LASTTIME) as bigint) as LAST_MS, "
             "cast(datediff(millisecond from cast(current_date as timestamp) to current_timestamp) as bigint) as NOW_MS, "
             "cast(datediff(day from cast('1970-01-01' as date) to current_date) as bigint) as TODAY "
             "from " + s_.table + " t where t.tsk_enabled=1 order by t.tsk_time, t.id_tasks");
    int count = 0;
    int64_t today = 0, now = 0;
    bool have_now = false;
    for (q.Open(); !q.Eof(); q.Next()) {
      ++count;
      today = q.FieldByName("TODAY").AsInt64();
      now = q.FieldByName("NOW_MS").AsInt64();
      have_now = true;
      const TIBField id = q.FieldByName("ID");
      const TIBField time = q.FieldByName("TIME_MS");
      const TIBField last = q.FieldByName("LAST_MS");
      const std::string shown_id = id.IsNull() ? "NULL" : id.AsText();
      out_ << "    ID_TASKS=" << shown_id << " TSK_TIME=" << (time.IsNull() ? "NULL" : TimeOfDay(time.AsInt64()))
           << ": ";
      if (id.IsNull() || id.AsInt64() < INT32_MIN || id.AsInt64() > INT32_MAX) {
        out_ << "\n";
        Problem("a task's ID_TASKS is " + shown_id + "; the tick logs it at every tick and never runs it: give it a whole number within the 32-bit range");
        continue;
      }
      if (due.count(id.AsInt64())) {
        out_ << "due now\n";
        continue;
      }
      if (time.IsNull()) {
        out_ << "never due (TSK_TIME is NULL)\n";
        continue;
      }
      const int64_t last_ms = last.AsInt64();
      const int64_t next = NextDueMs(now + 1, time.AsInt64(), last.IsNull() ? nullptr : &last_ms);
      if (next < 0) {
        out_ << "not due within a year (see TSK_LASTTIME)\n";
      } else {
        out_ << "next due " << Moment(today, next) << "\n";
      }
    }
    q.Close();
    if (count == 0) {
      out_ << "  no enabled task (TSK_ENABLED=1)\n";
    } else {
      out_ << "  " << count << " enabled task" << (count == 1 ? "" : "s") << " listed above";
      if (have_now) out_ << "; server time " << Moment(today, now);
      out_ << "\n";
    }
  }

  TFirebirdVexoScheduler& owner_;
  std::unique_ptr<TSectionModule> worker_;
  const SectionSettings& s_;
  std::ostream& out_;
  int problems_ = 0;
};

}  // namespace

bool CheckSection(TFirebirdVexoScheduler& owner, const SectionSettings& section, std::ostream& out) {
  return SectionCheck(owner, section, out).Run();
}

int RunCheck(TFirebirdVexoScheduler& owner, std::ostream& out) {
  const std::string path = Env::Default()->ExecutableDirectory() + "Koravel.ini";
  out << "Koravel.ini: " << path << "\n";
  std::vector<SectionSettings> sections;
  try {
    const TIniFile ini(path);
    if (!ini.Exists()) {
      out << "There is no Koravel.ini: the service would start with no database. Write one beside the executable.\n";
      return 0;
    }
    sections = ReadAllSectionSettings(ini);
  } catch (...) {
    out << "problem: Koravel.ini cannot be read: " << OneLine(FailureText(std::current_exception()))
        << "; make it a regular file that the service's account can read\n";
    return 1;
  }
  if (sections.empty()) {
    out << "Koravel.ini has no section: the service would start with no database.\n";
    return 0;
  }
  int unusable = 0;
  for (const SectionSettings& s : sections) {
    if (!CheckSection(owner, s, out)) ++unusable;
  }
  if (unusable == 0) {
    out << "Every section is usable (" << sections.size() << ").\n";
    return 0;
  }
  out << unusable << " of " << sections.size() << " sections are not usable; the service would run them with "
      << "failures in Log.txt (or, without Database, not start).\n";
  return 1;
}

}  // namespace koravel
