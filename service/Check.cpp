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
#include <string_view>

#include "database/IBError.h"
#include "database/IBTypes.h"
#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/IniFile.h"
#include "worker/DueRule.h"
#include "worker/Section.h"
#include "worker/SectionLog.h"
#include "worker/TasksColumns.h"

namespace koravel {
namespace {

using namespace fbtype;

bool IsInteger(const ColumnType& c) {
  return (c.type == kSmallint || c.type == kInteger || c.type == kBigint || c.type == kInt128) && c.scale == 0;
}
bool IsText(const ColumnType& c) { return c.type == kChar || c.type == kVarchar || (c.type == kBlob && c.sub_type == 1); }
bool IsNumber(const ColumnType& c) {
  return c.type == kSmallint || c.type == kInteger || c.type == kBigint || c.type == kInt128 || c.type == kFloat ||
         c.type == kDouble || c.type == kDecfloat16 || c.type == kDecfloat34;
}

struct Requirement {
  const char* column;
  bool (*fits)(const ColumnType&);
  const char* needs;
  const char* add_as;
};

const Requirement kRequirements[] = {
    {"ID_TASKS", IsInteger, "SMALLINT, INTEGER, BIGINT or INT128", "INTEGER NOT NULL"},
    {"TSK_STRING", IsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(4000)"},
    {"TSK_TIME", [](const ColumnType& c) { return c.type == kTime || c.type == kTimeTz; },
     "TIME or TIME WITH TIME ZONE", "TIME"},
    {"TSK_LASTTIME", [](const ColumnType& c) { return c.type == kTimestamp || c.type == kTimestampTz; },
     "TIMESTAMP or TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
    {"TSK_LASTRESULT", IsText, "CHAR, VARCHAR or BLOB SUB_TYPE TEXT", "VARCHAR(1000)"},
    {"TSK_ENABLED", IsNumber, "a number (SMALLINT)", "SMALLINT"},
};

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

// The check runs no tick, so its worker has nothing to log; a line it did
// write would belong to what the check prints.
class PrintedLog : public SectionLog {
 public:
  explicit PrintedLog(std::ostream& out) : out_(out) {}
  void WriteLog(const std::string& /*section*/, const std::string& message) override {
    out_ << "  " << message << "\n";
  }

 private:
  std::ostream& out_;
};

class SectionCheck {
 public:
  SectionCheck(const SectionSettings& s, std::ostream& out) : log_(out), s_(s), out_(out) {}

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
    out_ << "  StopWait=" << s_.stop_wait
         << (s_.stop_wait > 0 ? " (seconds a stop waits for a running tick)"
                              : " (a stop waits for a running tick without limit)")
         << "\n";
    if (s_.database.empty()) {
      Problem("Database is missing, so the service will not start: add Database=server:/path/file.fdb "
              "(or server:alias) to this section");
      return Done();
    }
    try {
      // Made here: without the client library the worker cannot be made at all.
      worker_ = std::make_unique<TSectionModule>(log_);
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
    const std::vector<std::pair<std::string, ColumnType>> columns = ReadColumnTypes(worker_->Query, *relation);
    if (columns.empty()) {
      Problem("the table " + s_.table + " does not exist in this database: create it (see the README's tasks table) "
              "or set TasksTableName to the right table");
      return false;
    }
    bool fine = true;
    for (const Requirement& r : kRequirements) {
      const ColumnType* found = nullptr;
      for (const auto& [name, column] : columns) {
        if (name == r.column) found = &column;
      }
      if (found && std::string_view(r.column) == "ID_TASKS") types_.id = *found;
      if (found && std::string_view(r.column) == "TSK_TIME") types_.time = *found;
      if (!found) {
        Problem(std::string("the table has no column ") + r.column + ": add it with ALTER TABLE " + s_.table +
                " ADD " + r.column + " " + r.add_as);
        fine = false;
      } else if (!r.fits(*found)) {
        Problem(std::string("the column ") + r.column + " is " + ColumnTypeName(*found) + ", but the tick needs " + r.needs +
                ": change its type");
        fine = false;
      }
    }
    if (fine) out_ << "  table " << s_.table << ": the six columns are there, with usable types\n";
    if (fine && types_.ZonedTime()) {
      out_ << "  TSK_TIME is TIME WITH TIME ZONE: a task falls due at its time of day in the server's time zone\n";
    }
    return fine;
  }

  // Prepares, and so compiles on the server, what the tick sends; runs neither.
  bool CheckStatements() {
    for (const std::string& sql :
         {worker_->DueTasksSelect(types_.ZonedTime()), worker_->ClaimSelect(), worker_->ResultUpdate(0)}) {
      try {
        worker_->EQuery.SetSQL(sql);
        worker_->EQuery.Prepare();
      } catch (...) {
        const std::string refused = FailureText(std::current_exception());
        std::string explained;
        try {
          RaiseExplainingId(std::current_exception(), types_.id);
        } catch (...) {
          explained = FailureText(std::current_exception());
        }
        if (explained != refused) {
          Problem("the client library cannot read the tick's statement \"" + sql + "\": " + OneLine(explained));
        } else {
          Problem("the server refuses the tick's statement \"" + sql + "\": " + OneLine(refused));
        }
        return false;
      }
    }
    return true;
  }

  void ListTasks() {
    TIBQuery& q = worker_->Query;
    std::set<int64_t> due;
    q.SetSQL(worker_->DueTasksSelect(types_.ZonedTime()));
    for (q.Open(); !q.Eof(); q.Next()) {
      const TIBField id = q.FieldByName("ID_TASKS");
      if (!id.IsNull()) due.insert(id.AsInt64());
    }
    q.Close();
    const std::string time = LocalTimeOfDay("t.TSK_TIME", types_.ZonedTime());
    q.SetSQL("select t.ID_TASKS as ID, "
             "cast(datediff(millisecond from cast('00:00:00' as time) to " + time + ") as bigint) as TIME_MS, "
             "cast(datediff(millisecond from cast(current_date as timestamp) to t.TSK_LASTTIME) as bigint) as LAST_MS, "
             "cast(datediff(millisecond from cast(current_date as timestamp) to current_timestamp) as bigint) as NOW_MS, "
             "cast(datediff(day from cast('1970-01-01' as date) to current_date) as bigint) as TODAY "
             "from " + s_.table + " t where t.tsk_enabled=1 order by " + time + ", t.id_tasks");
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

  PrintedLog log_;
  std::unique_ptr<TSectionModule> worker_;
  // ID_TASKS and TSK_TIME as CheckColumns found them.
  TasksColumnTypes types_;
  const SectionSettings& s_;
  std::ostream& out_;
  int problems_ = 0;
};

}  // namespace

bool CheckSection(const SectionSettings& section, std::ostream& out) {
  return SectionCheck(section, out).Run();
}

int RunCheck(std::ostream& out) {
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
    if (!CheckSection(s, out)) ++unusable;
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
