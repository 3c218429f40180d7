#include "worker/SectionSettings.h"

#include <algorithm>
#include <string_view>

#include "platform/Ascii.h"

#include "platform/IniFile.h"
#include "worker/FailureCommand.h"
#include "worker/MetricsFile.h"

namespace koravel {

const char* FallbackPassword() { return KORAVEL_FALLBACK_PASSWORD; }

SectionSettings ReadSectionSettings(const TIniFile& ini, const std::string& name) {
  SectionSettings s;
  s.name = name;
  s.database = ini.ReadString(name, "Database", s.database);
  s.user = ini.ReadString(name, "USERNAME", s.user);
  s.password = ini.ReadString(name, "PASSWORD", s.password);
  // A key given with the fallback's very text reads back the same; a second,
  // impossible default tells the two apart.
  const std::string absent(1, '\0');
  s.password_given = ini.ReadString(name, "PASSWORD", absent) != absent;
  s.table = ini.ReadString(name, "TasksTableName", s.table);
  s.interval = ini.ReadInteger(name, "Interval", s.interval);
  s.wake_at_due = ini.ReadInteger(name, "WakeAtDue", s.wake_at_due ? 1 : 0) != 0;
  s.timeout = std::max(0, ini.ReadInteger(name, "Timeout", s.timeout));
  s.own_thread = ini.ReadInteger(name, "OwnThread", s.own_thread ? 1 : 0) != 0;
  s.own_thread_pool = std::clamp(ini.ReadInteger(name, "OwnThreadPool", 0), 0, kMaxOwnThreadPool);
  s.stop_wait = std::max(0, ini.ReadInteger(name, "StopWait", s.stop_wait));
  s.history_table = ini.ReadString(name, "HistoryTable", s.history_table);
  s.history_days = std::max(0, ini.ReadInteger(name, "HistoryDays", s.history_days));
  s.history_errors_only = ini.ReadInteger(name, "HistoryErrorsOnly", s.history_errors_only ? 1 : 0) != 0;
  s.on_failure = ini.ReadString(name, "OnFailure", s.on_failure);
  s.metrics_file = ini.ReadString(name, "MetricsFile", s.metrics_file);
  return s;
}

const std::vector<std::string>& SectionKeys() {
  static const std::vector<std::string> keys = {"Database",     "USERNAME",    "PASSWORD",          "TasksTableName",
                                                "Interval",     "WakeAtDue",   "Timeout",           "OwnThread",
                                                "OwnThreadPool", "StopWait",   "HistoryTable",      "HistoryDays",
                                                "HistoryErrorsOnly", "OnFailure", "MetricsFile"};
  return keys;
}

namespace {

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

std::vector<std::string> SettingsLines(const SectionSettings& s) {
  std::vector<std::string> lines;
  lines.push_back("Database=" + s.database);
  lines.push_back("USERNAME=" + s.user);
  lines.push_back(s.password_given ? "PASSWORD is given (not shown)"
                                   : "PASSWORD is not given: the build's fallback password is used");
  lines.push_back("TasksTableName=" + s.table);
  lines.push_back("Interval=" + std::to_string(s.interval) +
                  (s.interval == 0 ? " (this section never ticks)"
                                   : " (a tick every " + std::to_string(static_cast<uint32_t>(s.interval)) + " ms)"));
  lines.push_back(std::string("WakeAtDue=") +
                  (!s.wake_at_due    ? "0 (a task runs at the first tick after its time)"
                   : s.interval == 0 ? "1 (no effect: this section never ticks)"
                                     : "1 (also ticks when a task falls due)"));
  lines.push_back("Timeout=" + std::to_string(s.timeout) +
                  (s.timeout > 0 ? " (seconds a call may wait)" : " (no limit)"));
  lines.push_back(std::string("OwnThread=") + (s.own_thread ? "1 (ticks on a thread of its own)"
                                                             : "0 (ticks on the service thread, one section at a time)"));
  if (s.own_thread_pool > 0) {
    lines.push_back("OwnThreadPool=" + std::to_string(s.own_thread_pool) +
                    " (threads the sections with OwnThread=1 share; the largest value of the sections counts)");
  }
  lines.push_back("StopWait=" + std::to_string(s.stop_wait) +
                  (s.stop_wait > 0 ? " (seconds a stop waits for a running tick)"
                                   : " (a stop waits for a running tick without limit)"));
  lines.push_back("HistoryTable=" + s.history_table +
                  (s.history_table.empty() ? " (no history of runs is kept)" : " (a row for each run and missed window)"));
  if (!s.history_table.empty()) {
    lines.push_back("HistoryDays=" + std::to_string(s.history_days) +
                    (s.history_days > 0 ? " (older rows are deleted once a day)" : " (rows are kept for ever)"));
    lines.push_back(std::string("HistoryErrorsOnly=") +
                    (s.history_errors_only ? "1 (only failed runs and missed windows get a row)" : "0 (every run gets a row)"));
  }
  if (!s.on_failure.empty()) {
    std::string args;
    const std::vector<std::string> argv = SplitCommand(s.on_failure);
    for (std::size_t i = 1; i < argv.size(); ++i) args += " [" + argv[i] + "]";
    lines.push_back("OnFailure=" + s.on_failure + " (starts [" + (argv.empty() ? std::string() : argv[0]) + "]" +
                    (args.empty() ? std::string(" without arguments") : " with" + args) +
                    " when a task fails or misses its window, or the database cannot be reached)");
  }
  // Shown only when set, as the history keys: most sections write none.
  if (!s.metrics_file.empty()) {
    const std::string path = MetricsPath(s.metrics_file);
    lines.push_back("MetricsFile=" + s.metrics_file + " (Prometheus metrics written after every tick" +
                    (path == s.metrics_file ? "" : " to " + path) + ")");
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
