#include "worker/MetricsFile.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/Process.h"
#include "platform/ReplaceFile.h"

namespace koravel {
namespace {

constexpr char kLastRun[] = "koravel_task_last_run_timestamp_seconds";
constexpr char kLastSuccess[] = "koravel_task_last_run_success";
constexpr char kMissed[] = "koravel_task_last_window_missed";
constexpr char kEnabled[] = "koravel_task_enabled";
constexpr char kRuns[] = "koravel_task_runs_total";
constexpr char kLastTick[] = "koravel_section_last_tick_timestamp_seconds";
constexpr char kTickDuration[] = "koravel_section_last_tick_duration_seconds";
constexpr char kConnected[] = "koravel_section_connected";
constexpr char kConnectFailures[] = "koravel_section_connect_failures_total";

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A count of `unit`ths as a decimal number with `digits` places ("1767225600.123").
std::string Decimal(int64_t count, int64_t unit, int digits) {
  if (count < 0) count = 0;
  std::string fraction = std::to_string(count % unit);
  fraction.insert(0, static_cast<std::size_t>(digits) - fraction.size(), '0');
  return std::to_string(count / unit) + "." + fraction;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Sample(std::string& out, const char* name, const std::string& section, const int32_t* task,
            const char* outcome, const std::string& value) {
  out += name;
  out += "{section=\"" + EscapeLabelValue(section) + "\"";
  if (task != nullptr) out += ",task=\"" + std::to_string(*task) + "\"";
  if (outcome != nullptr) out += ",outcome=\"" + std::string(outcome) + "\"";
  out += "} " + value + "\n";
}

// One sample line of the text format, split: the name, the labels unescaped, the value.
struct ParsedSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

std::optional<ParsedSample> ParseSample(std::string_view line) {
  ParsedSample s;
  const std::size_t brace = line.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  s.name = std::string(line.substr(0, brace));
  std::size_t at = brace + 1;
  while (at < line.size() && line[at] != '}') {
    const std::size_t eq = line.find('=', at);
    if (eq == std::string_view::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return std::nullopt;
    const std::string key(line.substr(at, eq - at));
    std::string value;
    at = eq + 2;
    for (;; ++at) {
      if (at >= line.size()) return std::nullopt;
      const char c = line[at];
      if (c == '"') break;
      if (c == '\\') {
        if (++at >= line.size()) return std::nullopt;
        const char e = line[at];
        value += e == 'n' ? '\n' : e;
        continue;
      }
      value += c;
    }
    s.labels[key] = std::move(value);
    ++at;
    if (at < line.size() && line[at] == ',') ++at;
  }
  if (at >= line.size() || line[at] != '}' || at + 2 > line.size() || line[at + 1] != ' ') return std::nullopt;
  const std::string_view number = line.substr(at + 2);
  // from_chars reads the C locale's form, whatever locale the service set.
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), s.value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(s.value)) return std::nullopt;
  return s;
}

// The previous file, or nothing when there is none to read: a folder in its
// place, or a file that cannot be read, leaves the last runs unknown, and the
// write after the tick says why.
std::string ReadPrevious(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (...) {
    return "";
  }
}

// Removes the temporaries of `path` that processes no longer running left
// (ended during a write); another running copy's is left alone.
void RemoveLeftTemporaries(const std::string& path) {
  const std::size_t name_at = path.find_last_of(kPathSeparators) + 1;
  const std::string folder = name_at == 0 ? "." : path.substr(0, name_at);
  const std::string prefix = path.substr(name_at) + ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0) {
      continue;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    int64_t pid = 0;
    const auto [p, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || p != digits.data() + digits.size() || ProcessRunning(pid)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

// One file and what it shows, shared by the sections of this process that name it.
class SharedFile {
 public:
  explicit SharedFile(std::string path) : path_(std::move(path)), previous_(ReadLastRuns(ReadPrevious(path_))) {
    RemoveLeftTemporaries(path_);
  }

  // The section's last runs from the previous file are shown from now on.
  void Attach(const std::string& section) {
    const std::lock_guard lock(mutex_);
    SectionMetrics& s = sections_[section];
    if (const auto found = previous_.find(section); found != previous_.end()) {
      s.tasks.merge(found->second);
      previous_.erase(found);
    }
  }

  void Detach(const std::string& section) {
    const std::lock_guard lock(mutex_);
    sections_.erase(section);
  }

  // Raises the write's failure.
  void Write(const std::string& section, const TickReport& report) {
    const std::lock_guard lock(mutex_);
    AddTick(sections_[section], report);
    ReplaceFileWhole(path_, MetricsText(sections_));
  }

  const std::string& Path() const { return path_; }

 private:
  std::mutex mutex_;
  const std::string path_;
  std::map<std::string, std::map<int32_t, TaskMetrics>> previous_;
  MetricsBySection sections_;
};

std::shared_ptr<SharedFile> FileFor(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<SharedFile>> files;
  const std::lock_guard lock(mutex);
  for (auto it = files.begin(); it != files.end();) it = it->second.expired() ? files.erase(it) : std::next(it);
  std::weak_ptr<SharedFile>& entry = files[path];
  std::shared_ptr<SharedFile> file = entry.lock();
  if (!file) {
    file = std::make_shared<SharedFile>(path);
    entry = file;
  }
  return file;
}

class MetricsWatcher : public TickWatcher {
 public:
  MetricsWatcher(std::shared_ptr<SharedFile> file, std::string section, std::function<void(const std::string&)> log)
      : file_(std::move(file)), section_(std::move(section)), log_(std::move(log)) {
    file_->Attach(section_);
  }
  ~MetricsWatcher() override { file_->Detach(section_); }

  bool WantsRows() const override { return true; }

  void TickEnded(const TickReport& report) noexcept override {
    try {
      file_->Write(section_, report);
    } catch (...) {
      try {
        log_(MetricsFailureLine(file_->Path(), FailureText(std::current_exception())));
      } catch (...) {
      }
    }
  }

 private:
  std::shared_ptr<SharedFile> file_;
  std::string section_;
  std::function<void(const std::string&)> log_;
};

}  // namespace

namespace {

// The tasks as the rows say, with the counters they had; the times on this
// machine's clock, the server's distance from its time kept.
void TakeRows(SectionMetrics& section, const TaskStates& rows) {
  std::map<int32_t, TaskMetrics> tasks;
  const int64_t read_ms = UnixMs(rows.read_at);
  for (const TaskState& row : rows.rows) {
    TaskMetrics t;
    if (const auto had = section.tasks.find(row.id); had != section.tasks.end()) t = had->second;
    t.enabled = row.enabled;
    t.window_missed = row.missed;
    t.last_run_ms.reset();
    if (row.ok) {
      t.last_run_ms = read_ms - (rows.now - *row.last);
      t.last_ok = *row.ok;
    }
    tasks[row.id] = t;
  }
  section.tasks = std::move(tasks);
}

}  // namespace

void AddTick(SectionMetrics& section, const TickReport& report) {
  section.ticked = true;
  section.last_tick_ms = UnixMs(report.started);
  section.last_tick_duration = report.duration;
  section.connected = report.connected;
  if (!report.connected) ++section.connect_failures;
  if (report.rows) TakeRows(section, *report.rows);
  for (const TaskEvent& e : report.tasks) {
    TaskMetrics& t = section.tasks[e.id];
    switch (e.outcome) {
      case TaskEvent::Outcome::kOk:
        ++t.ok;
        break;
      case TaskEvent::Outcome::kFailed:
        ++t.failed;
        break;
      case TaskEvent::Outcome::kMissed:
        // A window without a run is no run: the last run stays what it was.
        ++t.missed;
        t.window_missed = true;
        continue;
    }
    t.last_run_ms = UnixMs(e.at);
    t.last_ok = e.outcome == TaskEvent::Outcome::kOk;
    t.window_missed = false;
  }
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MetricsText(const MetricsBySection& sections) {
  std::string out;
  // Tasks first, in the order an administrator reads them.
  // A disabled task is no alarm: it shows only that it is disabled, and its counters.
  Family(out, kLastRun, "gauge",
         "When the last run of the enabled task was recorded, in seconds since the Unix epoch.");
  for (const auto& [name, s] : sections) {
    for (const auto& [id, t] : s.tasks) {
      if (t.enabled && t.last_run_ms) Sample(out, kLastRun, name, &id, nullptr, Decimal(*t.last_run_ms, 1000, 3));
    }
  }
  Family(out, kLastSuccess, "gauge", "1 when the last run of the enabled task succeeded, 0 when it failed.");
  for (const auto& [name, s] : sections) {
    for (const auto& [id, t] : s.tasks) {
      if (t.enabled && t.last_run_ms) Sample(out, kLastSuccess, name, &id, nullptr, t.last_ok ? "1" : "0");
    }
  }
  Family(out, kMissed, "gauge",
         "1 when the last window of the enabled task ended without a run within the last day and it has not run "
         "since, 0 otherwise.");
  for (const auto& [name, s] : sections) {
    for (const auto& [id, t] : s.tasks) {
      if (t.enabled) Sample(out, kMissed, name, &id, nullptr, t.window_missed ? "1" : "0");
    }
  }
  Family(out, kEnabled, "gauge", "1 when the task is enabled (TSK_ENABLED is 1), 0 when it is not.");
  for (const auto& [name, s] : sections) {
    for (const auto& [id, t] : s.tasks) Sample(out, kEnabled, name, &id, nullptr, t.enabled ? "1" : "0");
  }
  Family(out, kRuns, "counter",
         "Runs of the task since the service started, by outcome: ok, failed, or missed (its window ended "
         "without a run).");
  // Every outcome of every known task, 0 included: a series that appears at 1
  // hides its first increase from increase() and rate().
  for (const auto& [name, s] : sections) {
    for (const auto& [id, t] : s.tasks) {
      Sample(out, kRuns, name, &id, "ok", std::to_string(t.ok));
      Sample(out, kRuns, name, &id, "failed", std::to_string(t.failed));
      Sample(out, kRuns, name, &id, "missed", std::to_string(t.missed));
    }
  }
  Family(out, kLastTick, "gauge", "When the last tick of the section began, in seconds since the Unix epoch.");
  for (const auto& [name, s] : sections) {
    if (s.ticked) Sample(out, kLastTick, name, nullptr, nullptr, Decimal(s.last_tick_ms, 1000, 3));
  }
  Family(out, kTickDuration, "gauge", "How long the last tick of the section took, in seconds.");
  for (const auto& [name, s] : sections) {
    if (!s.ticked) continue;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(s.last_tick_duration).count();
    Sample(out, kTickDuration, name, nullptr, nullptr, Decimal(us, 1000000, 6));
  }
  Family(out, kConnected, "gauge", "1 when the last tick of the section connected to its database, 0 when it could not.");
  for (const auto& [name, s] : sections) {
    if (s.ticked) Sample(out, kConnected, name, nullptr, nullptr, s.connected ? "1" : "0");
  }
  Family(out, kConnectFailures, "counter", "Ticks of the section that could not connect since the service started.");
  for (const auto& [name, s] : sections) {
    if (s.ticked) Sample(out, kConnectFailures, name, nullptr, nullptr, std::to_string(s.connect_failures));
  }
  return out;
}

std::map<std::string, std::map<int32_t, TaskMetrics>> ReadLastRuns(std::string_view text) {
  std::map<std::string, std::map<int32_t, TaskMetrics>> runs;
  // A success seen before its time, or without one, waits for it.
  std::map<std::pair<std::string, int32_t>, bool> success;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::optional<ParsedSample> s = ParseSample(text.substr(at, end - at));
    at = end + 1;
    if (!s || (s->name != kLastRun && s->name != kLastSuccess)) continue;
    const auto section = s->labels.find("section");
    const auto task = s->labels.find("task");
    if (section == s->labels.end() || task == s->labels.end()) continue;
    int32_t id = 0;
    const std::string& digits = task->second;
    const auto [p, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error != std::errc() || p != digits.data() + digits.size()) continue;
    if (s->name == kLastRun) {
      if (s->value < 0 || s->value > 1e15) continue;
      runs[section->second][id].last_run_ms = std::llround(s->value * 1000);
    } else {
      success[{section->second, id}] = s->value == 1;
    }
  }
  for (auto& [name, tasks] : runs) {
    for (auto& [id, t] : tasks) {
      const auto found = success.find({name, id});
      t.last_ok = found != success.end() && found->second;
    }
  }
  return runs;
}

std::string MetricsPath(const std::string& value) {
  const bool absolute = !value.empty() && (value[0] == '/' || value[0] == '\\' || (value.size() > 1 && value[1] == ':'));
  return absolute ? value : Env::Default()->ExecutableDirectory() + value;
}

std::string MetricsFailureLine(const std::string& path, const std::string& reason) {
  return "MetricsFile " + path + " cannot be written: " + reason;
}

std::unique_ptr<TickWatcher> MakeMetricsWatcher(const std::string& path, const std::string& section,
                                                std::function<void(const std::string&)> log) {
  return std::make_unique<MetricsWatcher>(FileFor(path), section, std::move(log));
}

}  // namespace koravel
