// The metrics file a section names with MetricsFile=: after each of its ticks
// the file is written whole, in Prometheus' text exposition format, for a
// collector such as node_exporter's textfile collector to read. It tells per
// task when its last run was recorded and whether it succeeded, and counts its
// runs by outcome; per section when its last tick began, how long it took,
// whether it connected, and counts the ticks that could not connect.
//
// The file is per process: every section that names one path writes the same
// file, which holds all of them, so that two sections naming one file do not
// overwrite each other. The counters count from the process's start. The
// last-run times do not: the file the previous process left is read when the
// first section names it, and its tasks' last runs are kept until they run
// again, so that an alert on a task that has not run for a day does not go
// silent after a restart. A task that has never run shows nothing until its
// first run.
//
// The watcher runs on the thread its section ticks on; sections with threads
// of their own share a file under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "worker/TickReport.h"

namespace koravel {

// What the file shows of one task.
struct TaskMetrics {
  // When its last run was recorded, in milliseconds of Unix time; none when
  // no run is known.
  std::optional<int64_t> last_run_ms;
  bool last_ok = false;
  // Since the process started.
  uint64_t ok = 0, failed = 0, missed = 0;
};

// What the file shows of one section.
struct SectionMetrics {
  bool ticked = false;  // the section gauges are shown once it has ticked
  int64_t last_tick_ms = 0;
  std::chrono::steady_clock::duration last_tick_duration{};
  bool connected = false;
  uint64_t connect_failures = 0;
  std::map<int32_t, TaskMetrics> tasks;
};

using MetricsBySection = std::map<std::string, SectionMetrics>;

// Adds a tick's report to what the file shows of its section.
void AddTick(SectionMetrics& section, const TickReport& report);

// The file's text: each family's HELP and TYPE lines once, then its samples,
// sections in name order and tasks in id order; every line ends in "\n".
std::string MetricsText(const MetricsBySection& sections);

// A label value as the text format writes it between its quotes: backslash,
// double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

// The last runs a text of MetricsText holds, by section and task id; lines it
// does not know, or cannot read, are passed over.
std::map<std::string, std::map<int32_t, TaskMetrics>> ReadLastRuns(std::string_view text);

// The path a MetricsFile value names: a relative one counts from the
// executable's folder, as Log.txt lies there.
std::string MetricsPath(const std::string& value);

// A watcher that writes the file at `path` (as MetricsPath gives it) after
// each tick of `section`. A write that fails goes to `log` as one line, with
// the reason, and the tick is not otherwise affected. When no other section of
// this process has named the path yet, reads the previous file, and removes
// the temporaries beside it that processes no longer running left.
std::unique_ptr<TickWatcher> MakeMetricsWatcher(const std::string& path, const std::string& section,
                                                std::function<void(const std::string&)> log);

// The line logged when the file could not be written.
std::string MetricsFailureLine(const std::string& path, const std::string& reason);

}  // namespace koravel
