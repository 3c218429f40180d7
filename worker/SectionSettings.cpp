#include "worker/SectionSettings.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/Ascii.h"
#include "platform/IniFile.h"
#include "platform/ShownText.h"
#include "worker/FailureCommand.h"
#include "worker/MetricsFile.h"
#include "worker/Session.h"

namespace koravel {

const char* FallbackPassword() { return KORAVEL_FALLBACK_PASSWORD; }

namespace {

using Settings = SectionSettings;
// What -check shows of a key; nullopt: nothing (a key most sections leave out).
using LineOf = std::optional<std::string> (*)(const Settings&);
// What -check warns of a value the reader did not take as written, given the
// settings it read; nullopt when it took it so. Empty for a text, taken as it stands.
using JudgeOf = std::function<std::optional<std::string>(const TIniFile&, const std::string& section, const Settings&)>;

struct Setting {
  const char* key;
  std::function<void(Settings&)> set_default;
  std::function<void(const TIniFile&, const std::string& section, Settings&)> read;
  LineOf line;
  JudgeOf judge = {};
};

// The value of `key` as written, when the section gives it.
std::optional<std::string> GivenText(const TIniFile& ini, const std::string& section, const char* key) {
  // No value can hold a NUL of its own: this default tells an absent key.
  const std::string absent(1, '\0');
  std::string text = ini.ReadString(section, key, absent);
  if (text == absent) return std::nullopt;
  return text;
}

// A given value that is no 32-bit number: two defaults would come back as two values.
bool Unreadable(const TIniFile& ini, const std::string& section, const char* key) {
  return ini.ReadInteger(section, key, 0) != ini.ReadInteger(section, key, 1);
}

std::string Given(const char* key, const std::string& text) {
  return std::string(key) + "=" + ShownName(text);
}

Setting Text(const char* key, std::string Settings::*field, std::string fallback, LineOf line) {
  return {key, [=](Settings& s) { s.*field = fallback; },
          [=](const TIniFile& ini, const std::string& section, Settings& s) {
            s.*field = ini.ReadString(section, key, s.*field);
          },
          line};
}

// Where a Number's values begin: the least it takes, and what that least means.
struct Floor {
  int32_t least;
  const char* means;
};

// Where they end: the most it takes, and what that most means.
struct Ceiling {
  int32_t most;
  const char* means;
};

// A number of `unit`; one that is no number gives `fallback`, one below
// `floor` is taken as its least, one above `ceiling` as its most.
Setting Number(const char* key, int32_t Settings::*field, int32_t fallback, const char* unit,
               std::optional<Floor> floor, LineOf line, std::optional<Ceiling> ceiling = std::nullopt) {
  return {key, [=](Settings& s) { s.*field = fallback; },
          [=](const TIniFile& ini, const std::string& section, Settings& s) {
            const int32_t value = ini.ReadInteger(section, key, s.*field);
            s.*field = floor ? std::max(floor->least, value) : value;
            if (ceiling) s.*field = std::min(ceiling->most, s.*field);
          },
          line,
          [=](const TIniFile& ini, const std::string& section, const Settings& s) -> std::optional<std::string> {
            const std::optional<std::string> text = GivenText(ini, section, key);
            if (!text) return std::nullopt;
            const std::string used = std::string(key) + "=" + std::to_string(s.*field);
            if (Unreadable(ini, section, key)) {
              return Given(key, *text) + " is no whole number from -2147483648 to 2147483647, so the default " + used +
                     " is used: write the " + unit + " as a whole number";
            }
            const int32_t given = ini.ReadInteger(section, key, 0);
            if (ceiling && given > ceiling->most) {
              const std::string most = std::to_string(ceiling->most);
              return Given(key, *text) + " is above " + most + ", so " + used + " is used (" + ceiling->means +
                     "): write the " + unit + " you mean, at most " + most;
            }
            if (!floor || given >= floor->least) return std::nullopt;
            const std::string least = std::to_string(floor->least);
            return Given(key, *text) + " is below " + least + ", so " + used + " is used (" + floor->means +
                   "): write " + least + " if that is what you mean, or the " + unit + " you mean";
          }};
}

// 0 is off, any other number on; off when absent or no number.
Setting Flag(const char* key, bool Settings::*field, LineOf line) {
  return {key, [=](Settings& s) { s.*field = false; },
          [=](const TIniFile& ini, const std::string& section, Settings& s) {
            s.*field = ini.ReadInteger(section, key, s.*field ? 1 : 0) != 0;
          },
          line,
          [=](const TIniFile& ini, const std::string& section, const Settings& s) -> std::optional<std::string> {
            const std::optional<std::string> text = GivenText(ini, section, key);
            if (!text || !Unreadable(ini, section, key)) return std::nullopt;
            return Given(key, *text) + " is no number, so " + key + "=" + (s.*field ? "1" : "0") +
                   " is used (off): write 1 for on, 0 for off";
          }};
}

std::optional<std::string> PasswordLine(const Settings& s) {
  return s.password_given ? "PASSWORD is given (not shown)"
                          : "PASSWORD is not given: the build's fallback password is used";
}

Setting Password() {
  return {"PASSWORD",
          [](Settings& s) {
            s.password = FallbackPassword();
            s.password_given = false;
          },
          [](const TIniFile& ini, const std::string& section, Settings& s) {
            s.password = ini.ReadString(section, "PASSWORD", s.password);
            // A key given with the fallback's very text reads back the same; a
            // second, impossible default tells the two apart.
            s.password_given = GivenText(ini, section, "PASSWORD").has_value();
          },
          PasswordLine};
}

// What -check shows of each key.
std::optional<std::string> DatabaseLine(const Settings& s) { return "Database=" + s.database; }
std::optional<std::string> UserLine(const Settings& s) { return "USERNAME=" + s.user; }
std::optional<std::string> TableLine(const Settings& s) { return "TasksTableName=" + s.table; }

std::optional<std::string> IntervalLine(const Settings& s) {
  return "Interval=" + std::to_string(s.interval) +
         (s.interval == 0 ? " (this section never ticks)"
                          : " (a tick every " + std::to_string(static_cast<uint32_t>(s.interval)) + " ms)");
}

std::optional<std::string> WakeAtDueLine(const Settings& s) {
  return std::string("WakeAtDue=") + (!s.wake_at_due    ? "0 (a task runs at the first tick after its time)"
                                      : s.interval == 0 ? "1 (no effect: this section never ticks)"
                                                        : "1 (also ticks when a task falls due)");
}

std::optional<std::string> TimeoutLine(const Settings& s) {
  return "Timeout=" + std::to_string(s.timeout) +
         (s.timeout > 0 ? " (seconds a call may wait)"
                        : " (a task's statement without limit, any other call " + std::to_string(Session::kCallBound) +
                              " seconds)");
}

std::optional<std::string> OwnThreadLine(const Settings& s) {
  return std::string("OwnThread=") +
         (s.own_thread ? "1 (ticks on a thread of its own)" : "0 (ticks on the service thread, one section at a time)");
}

std::optional<std::string> OwnThreadPoolLine(const Settings& s) {
  if (s.own_thread_pool <= 0) return std::nullopt;
  return "OwnThreadPool=" + std::to_string(s.own_thread_pool) +
         " (threads the sections with OwnThread=1 share; the largest value of the sections counts)";
}

// The pool's size: 0 (and below) not given, at most kMaxOwnThreadPool.
Setting OwnThreadPool() {
  return Number("OwnThreadPool", &Settings::own_thread_pool, 0, "threads",
                Floor{0, "not given: 32 threads, or the largest size another section gives"}, OwnThreadPoolLine,
                Ceiling{kMaxOwnThreadPool, "the most"});
}

std::optional<std::string> StopWaitLine(const Settings& s) {
  return "StopWait=" + std::to_string(s.stop_wait) +
         (s.stop_wait > 0 ? " (seconds a stop waits for a running tick)"
                          : " (a stop waits for a running tick without limit)");
}

std::optional<std::string> HistoryTableLine(const Settings& s) {
  return "HistoryTable=" + s.history_table +
         (s.history_table.empty() ? " (no history of runs is kept)" : " (a row for each run and missed window)");
}

// The history keys are shown only with a history table, the last two keys
// only when set: most sections have none.
std::optional<std::string> HistoryDaysLine(const Settings& s) {
  if (s.history_table.empty()) return std::nullopt;
  return "HistoryDays=" + std::to_string(s.history_days) +
         (s.history_days > 0 ? " (older rows are deleted once a day)" : " (rows are kept for ever)");
}

std::optional<std::string> ErrorsOnlyLine(const Settings& s) {
  if (s.history_table.empty()) return std::nullopt;
  return std::string("HistoryErrorsOnly=") +
         (s.history_errors_only ? "1 (only failed runs and missed windows get a row)" : "0 (every run gets a row)");
}

std::optional<std::string> OnFailureLine(const Settings& s) {
  if (s.on_failure.empty()) return std::nullopt;
  std::string args;
  const std::vector<std::string> argv = SplitCommand(s.on_failure);
  for (std::size_t i = 1; i < argv.size(); ++i) args += " [" + argv[i] + "]";
  return "OnFailure=" + s.on_failure + " (starts [" + (argv.empty() ? std::string() : argv[0]) + "]" +
         (args.empty() ? std::string(" without arguments") : " with" + args) +
         " when a task fails or misses its window, or the database cannot be reached)";
}

std::optional<std::string> OnFailureRepeatLine(const Settings& s) {
  if (s.on_failure.empty()) return std::nullopt;
  return "OnFailureRepeat=" + std::to_string(s.on_failure_repeat) +
         (s.on_failure_repeat > 0
              ? " (a task that goes on failing is told of again after " + std::to_string(s.on_failure_repeat) +
                    " seconds)"
              : std::string(" (a task that goes on failing is told of once, until it has recovered)"));
}

std::optional<std::string> MetricsFileLine(const Settings& s) {
  if (s.metrics_file.empty()) return std::nullopt;
  const std::string path = MetricsPath(s.metrics_file);
  return "MetricsFile=" + s.metrics_file + " (Prometheus metrics written after every tick" +
         (path == s.metrics_file ? "" : " to " + path) + ")";
}

std::optional<std::string> ServerTimeZoneLine(const Settings& s) {
  if (s.server_time_zone.empty()) return std::nullopt;
  return "ServerTimeZone=" + s.server_time_zone +
         " (the zone of the server's clock, for the rows with a TSK_ZONE on Firebird 3.0)";
}

// One line per key, in the order -check shows them: its name, field,
// default, reading rule and -check line, and what it means.
const std::vector<Setting>& Table() {
  static const std::vector<Setting> table = {
      // The connection string, server:path or server:alias; empty: the service does not start.
      Text("Database", &Settings::database, "", DatabaseLine),
      // The database user.
      Text("USERNAME", &Settings::user, "SYSDBA", UserLine),
      // Its password; without the key the build's fallback. Never shown.
      Password(),
      // The tasks table, written into the statements as it stands.
      Text("TasksTableName", &Settings::table, "TASKS", TableLine),
      // Milliseconds between ticks, taken as unsigned 32 bits; 0 never ticks.
      Number("Interval", &Settings::interval, 60000, "milliseconds", std::nullopt, IntervalLine),
      // Also ticks when a task it read falls due.
      Flag("WakeAtDue", &Settings::wake_at_due, WakeAtDueLine),
      // Seconds a call of a tick may wait; 0 no limit.
      Number("Timeout", &Settings::timeout, 0, "seconds", Floor{0, "no limit"}, TimeoutLine),
      // Ticks on a thread of its own, holding no other section.
      Flag("OwnThread", &Settings::own_thread, OwnThreadLine),
      // Threads the OwnThread sections share; process-wide, the largest given counts.
      OwnThreadPool(),
      // Seconds a stop waits for a running tick; 0 no limit. It acts on the
      // whole process: a stop waits as long as the longest of its sections.
      Number("StopWait", &Settings::stop_wait, 3600, "seconds", Floor{0, "no limit"}, StopWaitLine),
      // Where each run gets a row; empty: no history.
      Text("HistoryTable", &Settings::history_table, "", HistoryTableLine),
      // Days a history row is kept; 0 keeps all.
      Number("HistoryDays", &Settings::history_days, 90, "days", Floor{0, "rows are kept for ever"}, HistoryDaysLine),
      // Only failed runs and missed windows get a history row.
      Flag("HistoryErrorsOnly", &Settings::history_errors_only, ErrorsOnlyLine),
      // The command started when something needs a person; empty: none.
      Text("OnFailure", &Settings::on_failure, "", OnFailureLine),
      // Seconds a task that goes on failing is quiet before it is told of again; 0 never.
      Number("OnFailureRepeat", &Settings::on_failure_repeat, 14400, "seconds",
             Floor{0, "a failure that goes on is not told again"}, OnFailureRepeatLine),
      // The Prometheus metrics file written after every tick; empty: none.
      Text("MetricsFile", &Settings::metrics_file, "", MetricsFileLine),
      // The IANA zone of the server's clock, for the rows with a TSK_ZONE where
      // the server does not tell it (before 4.0); empty: this machine's zone.
      Text("ServerTimeZone", &Settings::server_time_zone, "", ServerTimeZoneLine),
  };
  return table;
}

// Edits (insert, delete, replace one character) from `a` to `b`, the case of
// ASCII letters aside, as keys compare.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

SectionSettings::SectionSettings() {
  for (const Setting& setting : Table()) setting.set_default(*this);
}

SectionSettings ReadSectionSettings(const TIniFile& ini, const std::string& name) {
  SectionSettings s;
  s.name = name;
  for (const Setting& setting : Table()) setting.read(ini, name, s);
  return s;
}

const std::vector<std::string>& SectionKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> names;
    for (const Setting& setting : Table()) names.emplace_back(setting.key);
    return names;
  }();
  return keys;
}

std::vector<std::string> UnknownKeyLines(const TIniFile& ini, const std::string& name) {
  std::vector<std::string> keys;
  ini.ReadSectionKeys(name, keys);
  std::vector<std::string> lines;
  for (const std::string& key : keys) {
    const std::string* nearest = nullptr;
    std::size_t best = std::string::npos;
    bool known = false;
    for (const std::string& k : SectionKeys()) {
      const std::size_t d = EditDistance(key, k);
      known = known || d == 0;
      if (d < best) {
        best = d;
        nearest = &k;
      }
    }
    if (known) continue;
    // Close: a slip of a character or two, never most of the name.
    if (best <= 2 && best * 3 <= nearest->size()) {
      lines.push_back(key + ": not a key; did you mean " + *nearest + "?");
    } else {
      std::string list;
      for (const std::string& k : SectionKeys()) list += (list.empty() ? "" : ", ") + k;
      lines.push_back(key + ": not a key, so it is ignored: remove it (the keys are " + list + ")");
    }
  }
  return lines;
}

std::vector<std::string> ValueWarningLines(const TIniFile& ini, const std::string& name) {
  const SectionSettings s = ReadSectionSettings(ini, name);
  std::vector<std::string> lines;
  for (const Setting& setting : Table()) {
    if (!setting.judge) continue;
    if (std::optional<std::string> line = setting.judge(ini, name, s)) lines.push_back(std::move(*line));
  }
  return lines;
}

std::vector<std::string> SettingsLines(const SectionSettings& s) {
  std::vector<std::string> lines;
  for (const Setting& setting : Table()) {
    if (std::optional<std::string> line = setting.line(s)) lines.push_back(std::move(*line));
  }
  return lines;
}

std::vector<SectionSettings> ReadAllSectionSettings(const TIniFile& ini) {
  std::vector<std::string> names;
  ini.ReadSections(names);
  std::vector<SectionSettings> all;
  all.reserve(names.size());
  for (const std::string& name : names) all.push_back(ReadSectionSettings(ini, name));
  return all;
}

}  // namespace koravel
