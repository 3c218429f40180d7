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
#include <span>
#include <string_view>

#include "database/IBError.h"
#include "platform/Ascii.h"
#include "platform/ChildProcess.h"
#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/FileReaders.h"
#include "platform/IniFile.h"
#include "platform/ReplaceFile.h"
#include "platform/SharedLibrary.h"
#include "platform/ShownText.h"
#include "worker/CommandBounds.h"
#include "worker/DueRule.h"
#include "worker/FailureCommand.h"
#include "worker/History.h"
#include "worker/Inspect.h"
#include "worker/MetricsFile.h"
#include "worker/SectionLog.h"
#include "worker/Session.h"
#include "worker/TasksTable.h"
#include "worker/ZoneBook.h"
#include "worker/ZonedDue.h"

namespace koravel {
namespace {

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
    if (e.SQLCode() == ibc::kLibraryNotFound) return ClientLibraryInstallHint();
    return "check Database in this section";
  } catch (...) {
    return "check Database, USERNAME and PASSWORD in this section";
  }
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
  SectionCheck(const SectionSettings& s, std::ostream& out, const std::vector<std::string>& warnings,
               std::optional<uint32_t> timeout)
      : log_(out), s_(s), out_(out), file_warnings_(warnings), bound_(BoundsFor(s, timeout).calls) {}

  SectionVerdict Run() {
    out_ << "[" << ShownName(s_.name) << "]\n";
    for (const std::string& line : SettingsLines(s_)) out_ << "  " << ShownOneLine(line) << "\n";
    WarnOfSettings();
    if (!s_.server_time_zone.empty()) CheckServerTimeZone();
    if (!s_.on_failure.empty()) CheckFailureCommand();
    if (const std::string problem = s_.metrics_file.empty() ? "" : ReplaceFileProblem(MetricsPath(s_.metrics_file));
        !problem.empty()) {
      // Else every tick logs that the file cannot be written.
      Problem("MetricsFile: " + ShownOneLine(problem));
    }
    if (s_.database.empty()) {
      Problem("Database is missing, so the service will not start: add Database=server:/path/file.fdb "
              "(or server:alias) to this section");
      return Done();
    }
    try {
      // Made here: without the client library the session cannot be made at all.
      session_ = std::make_unique<Session>(s_, lines_);
      session_->Bound(bound_, bound_);
      history_ = History::For(s_, *session_, lines_);
      session_->Open(false);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (NoAnswer("cannot connect: " + FailureText(failure))) return Done();
      Problem("cannot connect: " + ShownOneLine(FailureText(failure)) + "; " + ConnectAdvice(failure));
      return Done();
    }
    out_ << "  connected\n";
    const WatchScope watched(*session_);
    try {
      if (CheckColumns() && CheckHistoryColumns() && CheckStatements()) {
        ListTasks();
        CheckTaskStatements();
      }
    } catch (...) {
      const std::string text = FailureText(std::current_exception());
      if (!NoAnswer("reading the tasks table: " + text)) Problem("reading the tasks table failed: " + ShownOneLine(text));
    }
    // Nothing was written; the rollback makes sure of it before the disconnect.
    try {
      session_->Discard();
    } catch (...) {
      Problem("closing the connection failed: " + ShownOneLine(FailureText(std::current_exception())));
    }
    return Done();
  }

 private:
  // The only place that counts problems, so each call makes the section unusable. Text from the
  // server goes through OneLine first.
  void Problem(const std::string& text) {
    out_ << "  problem: " << text << "\n";
    ++problems_;
  }

  void Warning(const std::string& text) {
    out_ << "  warning: " << text << "\n";
    ++warnings_;
  }

  // What works but should not stay so: the file's keys and values, SYSDBA,
  // an Interval longer than a task's window.
  void WarnOfSettings() {
    for (const std::string& line : file_warnings_) Warning(line);
    if (EqualsIgnoringAsciiCase(s_.user, "SYSDBA")) {
      Warning("USERNAME is SYSDBA (also when USERNAME is not given), who may do anything in every database: "
              "give the tasks a user of their own with only the rights they need, and set USERNAME and PASSWORD to it");
    }
    if (static_cast<uint32_t>(s_.interval) > kWindowMs && s_.wake_at_due) {
      // The one-shots wake for the tasks a tick has read; only the Interval ticks read new ones.
      Warning("Interval=" + std::to_string(static_cast<uint32_t>(s_.interval)) + " is longer than the " +
              std::to_string(kWindowMs / 60000) + " minutes a task stays due: WakeAtDue=1 runs the tasks a tick "
              "has read on time, but a task added or changed less than that before its time may pass before a tick "
              "reads it and not run that day");
    } else if (static_cast<uint32_t>(s_.interval) > kWindowMs) {
      Warning("Interval=" + std::to_string(static_cast<uint32_t>(s_.interval)) + " is longer than the " +
              std::to_string(kWindowMs / 60000) + " minutes a task stays due, so a task may pass between two ticks "
              "and not run that day: set Interval to at most " + std::to_string(kWindowMs) +
              " (well under it)");
    }
  }

  // A server that did not answer within the bound is a problem of its own,
  // which says so and how to wait longer; false when it did answer.
  bool NoAnswer(const std::string& text) {
    if (!session_ || !session_->GaveUp()) return false;
    Problem("[" + ShownName(s_.name) + "] " + NoAnswerText(bound_) + " (" + ShownOneLine(text) + "): check that its Firebird "
            "server runs and is not stalled, or let -check wait longer with -timeout N (seconds)");
    return true;
  }

  SectionVerdict Done() {
    out_ << (problems_ == 0 ? "  usable\n" : "  NOT usable\n");
    return {problems_ == 0, warnings_};
  }

  // A key the tick cannot take leaves the rows with a zone never due on a 3.0 server.
  void CheckServerTimeZone() {
    if (const std::optional<std::string> why = zones_.Problem(s_.server_time_zone)) {
      Problem("ServerTimeZone=" + ShownName(s_.server_time_zone) + " names no time zone known here (" + ShownOneLine(*why) +
              "): write an IANA name such as Europe/Berlin, or an offset such as +03:00");
    }
  }

  // Where the table has TSK_ZONE: the server's zone the tick reads the rows'
  // times in, where it came from, and a key the server contradicts.
  void TellServerZone() {
    session_->Watch(false);
    zones_.ReadServer(session_->Query());
    const ZoneBook::ServerZone& server = zones_.Server();
    if (!server.zone) {
      Problem("the server's time zone is not known (" + ShownOneLine(server.error) + "), so the tick runs no task with a "
              "TSK_ZONE: set ServerTimeZone in this section to the zone of the server's clock");
      return;
    }
    out_ << "  server time zone " << ShownName(server.name) << " (" << ZoneSourceText(server.source) << ")\n";
    if (server.source == ZoneBook::Source::kServer && !s_.server_time_zone.empty() &&
        s_.server_time_zone != server.name) {
      Warning("ServerTimeZone=" + ShownName(s_.server_time_zone) + " differs from the server's own zone " +
              ShownName(server.name) + ", which the tick uses: remove the key, or correct it for a server of Firebird 3.0");
    }
  }

  // A command that cannot start tells nobody: its section is not usable as set.
  void CheckFailureCommand() {
    if (const std::string problem = CommandValueProblem(s_.on_failure); !problem.empty()) {
      Problem(problem);
      return;
    }
    const std::vector<std::string> argv = SplitCommand(s_.on_failure);
    std::string found;
    if (const std::string problem = ProgramProblem(argv.at(0), &found); !problem.empty()) {
      Problem("OnFailure: " + problem);
      return;
    }
    out_ << "  OnFailure program: " << found << "\n";
  }

  // A task the tick would fail on its first run: a statement the server
  // refuses to compile (a syntax error, a missing right, a table that is not
  // there) or that the tick refuses to run (a plain select).
  void CheckTaskStatements() {
    for (const RefusedTask& task : PrepareTaskStatements(*session_, s_.table)) {
      std::string advice = "correct its TSK_STRING, or grant " + s_.user + " what the statement needs";
      try {
        std::rethrow_exception(task.failure);
      } catch (const EIBClientError& e) {
        if (e.SQLCode() == ibc::kIsASelectStatement) {
          advice = "a select changes nothing and the tick refuses it: make TSK_STRING a statement that does the "
                   "task's work (EXECUTE PROCEDURE, EXECUTE BLOCK, INSERT ...)";
        } else if (e.SQLCode() == ibc::kEmptySQLStatement) {
          advice = "give it a statement in TSK_STRING, or set TSK_ENABLED=0";
        }
      } catch (...) {
      }
      Problem("ID_TASKS=" + task.shown_id + " will fail when it runs: " + ShownOneLine(FailureText(task.failure)) + "; " +
              advice);
    }
  }

  // Each column of `requirements` that `columns` lacks or holds with a type
  // the tick cannot use is a problem, with the ALTER TABLE or the type to
  // change; `table_words` and `column_words` name them in the lines. True when
  // there is none.
  bool JudgeColumns(const std::vector<std::pair<std::string, ColumnType>>& columns,
                    std::span<const ColumnRequirement> requirements, const std::string& table,
                    const char* table_words, const char* column_words) {
    bool fine = true;
    for (const ColumnRequirement& r : requirements) {
      const ColumnType* found = nullptr;
      for (const auto& [name, column] : columns) {
        if (name == r.column) found = &column;
      }
      if (!found) {
        Problem(std::string(table_words) + " has no column " + r.column + ": add it with ALTER TABLE " + table +
                " ADD " + r.column + " " + r.add_as);
        fine = false;
      } else if (!r.fits(*found)) {
        Problem(std::string(column_words) + " " + r.column + " is " + ColumnTypeName(*found) + ", but the tick needs " +
                r.needs + ": change its type");
        fine = false;
      }
    }
    return fine;
  }

  bool CheckColumns() {
    const std::optional<std::string> relation = RelationName(s_.table);
    if (!relation) {
      out_ << "  TasksTableName is no plain table name; its columns are checked through the tick's statements only\n";
      return true;
    }
    const std::vector<std::pair<std::string, ColumnType>> columns = ReadTableColumns(*session_, s_.table);
    if (columns.empty()) {
      Problem("the table " + s_.table + " does not exist in this database: create it (see the README's tasks table) "
              "or set TasksTableName to the right table");
      return false;
    }
    for (const auto& [name, column] : columns) types_.TakeTasksColumn(name, column);
    const bool fine = JudgeColumns(columns, TasksColumnRequirements(), s_.table, "the table", "the column");
    if (fine) out_ << "  table " << s_.table << ": the " << TasksColumnCount() << " columns are there, with usable types\n";
    if (fine && types_.ZonedTime()) {
      out_ << "  TSK_TIME is TIME WITH TIME ZONE: a task falls due at its time of day in the server's time zone\n";
    }
    // An optional column may be absent; of a type the tick cannot use, the tick leaves it alone.
    for (const ColumnRequirement& r : OptionalTasksColumnRequirements()) {
      for (const auto& [name, column] : columns) {
        if (name != r.column || r.fits(column)) continue;
        Problem(std::string("the column ") + r.column + " is " + ColumnTypeName(column) + ", but the tick needs " +
                r.needs + ": change its type (until then the tick ignores it" + IgnoredMeans(r.column) + ")");
      }
    }
    if (fine) TellOptionalColumns();
    return fine;
  }

  // What a tick that ignores the optional column `column` does instead.
  static std::string IgnoredMeans(const std::string& column) {
    if (column == kScheduleColumn) return ", and every task runs once a day at TSK_TIME";
    if (column == kTimeoutColumn) return ", and a statement runs as long as the section's bounds let it";
    if (column == kRetriesColumn || column == kAttemptColumn) return ", and no task is tried again";
    if (column == kZoneColumn) return ", and every task runs on the server's clock";
    return ", and every task's window is the default one";
  }

  // The optional columns the tick uses, each in a line; TSK_RETRIES without
  // the TSK_ATTEMPT that counts the attempts is a warning.
  void TellOptionalColumns() {
    if (types_.Scheduled()) {
      out_ << "  TSK_SCHEDULE is there: a task with a schedule in it runs by it, one with NULL once a day at TSK_TIME\n";
    }
    if (types_.Timed()) {
      out_ << "  TSK_TIMEOUT is there: a task's statement is cancelled that many seconds after it starts\n";
    }
    if (types_.Retried()) {
      out_ << "  TSK_RETRIES is there: a run that fails in a way that can pass by itself is tried again that many "
              "times, within its window\n";
    } else if (types_.retries && ColumnIsInteger(*types_.retries) && !types_.attempt) {
      Warning("the table has TSK_RETRIES but no TSK_ATTEMPT, where the tick counts a task's attempts: no task is tried "
              "again until you add it with ALTER TABLE " + s_.table + " ADD " + kAttemptColumn + " INTEGER");
    }
    if (types_.Deadlined()) {
      out_ << "  TSK_DEADLINE is there: a task may start that many minutes after its time, and a window missed runs "
              "late, once\n";
    }
    if (types_.Zoned()) {
      out_ << "  TSK_ZONE is there: a task with a time zone in it runs on that zone's clock, one with NULL on the "
              "server's\n";
      TellServerZone();
    }
  }

  // The history table's columns, as the tasks table's; true without one. A
  // table it cannot write costs no task its result, but the history is lost.
  bool CheckHistoryColumns() {
    if (!history_) return true;
    if (!RelationName(s_.history_table)) {
      out_ << "  HistoryTable is no plain table name; it is checked through the history insert only\n";
      return true;
    }
    const std::vector<std::pair<std::string, ColumnType>> columns = ReadTableColumns(*session_, s_.history_table);
    if (columns.empty()) {
      Problem("the history table " + s_.history_table + " does not exist in this database: create it (see "
              "docs/tasks.md) or leave HistoryTable empty");
      return false;
    }
    const bool fine =
        JudgeColumns(columns, HistoryColumnRequirements(), s_.history_table, "the history table", "the history column");
    if (fine) out_ << "  history table " << s_.history_table << ": the columns are there, with usable types\n";
    if (fine) TellHistoryOptions(columns);
    return fine;
  }

  // HST_OCCURRENCE and HST_ATTEMPT tell which run of a task a history row is;
  // they are worth adding where runs are judged, retried or late.
  void TellHistoryOptions(const std::vector<std::pair<std::string, ColumnType>>& columns) {
    for (const auto& [name, column] : columns) types_.TakeHistoryColumn(name, column);
    if (!types_.Judged()) return;
    if (!types_.history_occurrence) {
      out_ << "  the history tells no run's occurrence: ALTER TABLE " << s_.history_table << " ADD "
           << kHistOccurrenceColumn << " TIMESTAMP adds it\n";
    }
    if (!types_.history_attempt && types_.Retried()) {
      out_ << "  the history tells no run's attempt: ALTER TABLE " << s_.history_table << " ADD " << kHistAttemptColumn
           << " INTEGER adds it\n";
    }
  }

  // Prepares, and so compiles on the server, what the tick sends; runs neither.
  bool CheckStatements() {
    const std::optional<RefusedStatement> refused = PrepareTickStatements(*session_, s_.table, types_, history_.get());
    if (!refused) return true;
    const std::string& sql = refused->sql;
    const std::string text = FailureText(refused->failure);
    std::string explained;
    try {
      RaiseExplainingId(refused->failure, types_.id);
    } catch (...) {
      explained = FailureText(std::current_exception());
    }
    if (explained != text) {
      Problem("the client library cannot read the tick's statement \"" + sql + "\": " + ShownOneLine(explained));
    } else {
      Problem("the server refuses the tick's statement \"" + sql + "\": " + ShownOneLine(text));
    }
    return false;
  }

  void ListTasks() {
    const TaskListing listing = koravel::ListTasks(*session_, s_.table, types_, &zones_);
    for (const TaskListing::Task& task : listing.tasks) {
      if (task.schedule) {
        out_ << "    ID_TASKS=" << task.shown_id << " TSK_SCHEDULE='" << ShownName(*task.schedule) << "'";
      } else {
        out_ << "    ID_TASKS=" << task.shown_id << " TSK_TIME=" << (task.time_ms ? TimeOfDayText(*task.time_ms) : "NULL");
      }
      out_ << (task.zone ? " TSK_ZONE=" + ShownName(*task.zone) : std::string()) << ": ";
      if (!task.id || *task.id < INT32_MIN || *task.id > INT32_MAX) {
        out_ << "\n";
        Problem("a task's ID_TASKS is " + task.shown_id + "; the tick logs it at every tick and never runs it: give it a whole number within the 32-bit range");
        continue;
      }
      if (!task.zone_error.empty() && !zones_.Server().zone) {
        // The problem is the server's zone's, named once above.
        out_ << "never due (the server's time zone is not known)\n";
      } else if (!task.zone_error.empty()) {
        out_ << "never due (TSK_ZONE names no time zone known here)\n";
        Problem("ID_TASKS=" + task.shown_id + " has a TSK_ZONE that names no time zone known here (" +
                ShownOneLine(task.zone_error) + "); the tick never runs it: correct it (see Rows in a time zone in "
                "docs/tasks.md)");
      } else if (!task.schedule_error.empty()) {
        out_ << "never due (TSK_SCHEDULE does not parse)\n";
        Problem("ID_TASKS=" + task.shown_id + " has a TSK_SCHEDULE that does not parse, at " + ShownName(task.schedule_error) +
                "; the tick never runs it: correct it (see Schedules in docs/tasks.md)");
      } else if (task.due_now) {
        out_ << "due now\n";
      } else if (task.schedule) {
        if (!task.next_due) {
          out_ << "never due (TSK_SCHEDULE names no time that occurs)\n";
          Warning("ID_TASKS=" + task.shown_id + " has a TSK_SCHEDULE that never occurs (such as the 30th of "
                  "February): the tick never runs it");
        } else {
          out_ << "next due " << Moment(task, *task.next_due) << "\n";
        }
      } else if (!task.time_ms) {
        out_ << "never due (TSK_TIME is NULL)\n";
      } else if (!task.next_due) {
        out_ << "not due within a year (see TSK_LASTTIME)\n";
      } else {
        out_ << "next due " << Moment(task, *task.next_due) << "\n";
      }
      if (task.schedule && task.schedule_error.empty() && task.zone_error.empty()) WarnOfSeconds(task);
    }
    const std::size_t count = listing.tasks.size();
    if (count == 0) {
      out_ << "  no enabled task (TSK_ENABLED=1)\n";
    } else {
      out_ << "  " << count << " enabled task" << (count == 1 ? "" : "s") << " listed above; server time "
           << MomentText(listing.now) << "\n";
    }
  }

  // A moment of the listing as -check shows it: on the row's zone's clock, naming the zone, where it has one.
  static std::string Moment(const TaskListing::Task& task, int64_t civil) {
    if (!task.zones) return MomentText(civil);
    return MomentText(task.zones->RowCivil(civil)) + " " + ShownName(*task.zone);
  }

  // A schedule to the second runs each second it names only with WakeAtDue:
  // without, a tick runs the latest occurrence and the ones between ticks pass.
  void WarnOfSeconds(const TaskListing::Task& task) {
    const uint32_t interval = static_cast<uint32_t>(s_.interval);
    if (s_.wake_at_due || interval == 0) return;
    const Schedule schedule = Schedule::Parse(*task.schedule);
    if (!schedule.ToTheSecond()) return;
    const std::optional<int64_t> first = schedule.Next(0);
    const std::optional<int64_t> second = first ? schedule.Next(*first) : std::nullopt;
    if (!second || *second - *first >= interval) return;
    const std::string every = std::to_string((*second - *first) / 1000);
    Warning("ID_TASKS=" + task.shown_id + " has a TSK_SCHEDULE to the second that occurs every " + every +
            " seconds, more often than Interval=" + std::to_string(interval) + " ticks: each tick runs only its "
            "latest occurrence and the ones between pass; set WakeAtDue=1 to run each on its second");
  }

  PrintedLog log_;
  SectionLines lines_{log_};
  std::unique_ptr<Session> session_;
  std::unique_ptr<History> history_;
  // ID_TASKS and TSK_TIME as CheckColumns found them.
  TasksColumnTypes types_;
  const SectionSettings& s_;
  // The server's zone and the rows' zones, for a table with TSK_ZONE.
  ZoneBook zones_{s_.server_time_zone};
  std::ostream& out_;
  const std::vector<std::string>& file_warnings_;
  // Seconds each call to the server may wait.
  const uint32_t bound_;
  int problems_ = 0;
  int warnings_ = 0;
};

}  // namespace

SectionVerdict CheckSection(const SectionSettings& section, std::ostream& out,
                            const std::vector<std::string>& warnings, std::optional<uint32_t> timeout) {
  return SectionCheck(section, out, warnings, timeout).Run();
}

int RunCheck(std::ostream& out, std::optional<uint32_t> timeout) {
  const std::string path = ConfigurationPath();
  out << "Koravel.ini: " << path << "\n";
  std::vector<SectionSettings> sections;
  std::vector<std::vector<std::string>> file_warnings;
  try {
    const TIniFile ini(path);
    if (!ini.Exists()) {
      out << "There is no Koravel.ini: the service would start with no database. Write one beside the executable.\n";
      return 0;
    }
    sections = ReadAllSectionSettings(ini);
    const std::string readers = OtherReaders(path);
    for (const SectionSettings& s : sections) {
      file_warnings.push_back({});
      if (s.password_given && !readers.empty()) {
        file_warnings.back().push_back("Koravel.ini holds this section's PASSWORD and " + readers +
                                       " may read it: let only the service's account and root read it "
                                       "(chmod 640, group the account's, or chmod 600)");
      }
      for (std::string& line : UnknownKeyLines(ini, s.name)) file_warnings.back().push_back(ShownOneLine(line));
      for (std::string& line : ValueWarningLines(ini, s.name)) file_warnings.back().push_back(std::move(line));
    }
  } catch (...) {
    out << "problem: Koravel.ini cannot be read: " << ShownOneLine(FailureText(std::current_exception()))
        << "; make it a regular file that the service's account can read\n";
    return 1;
  }
  if (sections.empty()) {
    out << "Koravel.ini has no section: the service would start with no database.\n";
    return 0;
  }
  int unusable = 0;
  int warnings = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionVerdict verdict = CheckSection(sections[i], out, file_warnings[i], timeout);
    if (!verdict.usable) ++unusable;
    warnings += verdict.warnings;
  }
  if (unusable == 0) {
    out << "Every section is usable (" << sections.size() << ").\n";
  } else {
    out << unusable << " of " << sections.size() << " sections are not usable; the service would run them with "
        << "failures in Log.txt (or, without Database, not start).\n";
  }
  if (warnings > 0) {
    out << warnings << " warning" << (warnings == 1 ? "" : "s") << " above (lines with warning:): the service runs "
        << "so, but see to " << (warnings == 1 ? "it" : "them") << ".\n";
  }
  return unusable == 0 ? 0 : 1;
}

}  // namespace koravel
