// The metrics file a section names with MetricsFile=: after each of its ticks
// the file is written whole, in Prometheus' text exposition format, for a
// collector such as node_exporter's textfile collector to read. It tells per
// task whether it is enabled and, for an enabled one, when its last run was
// recorded, whether it succeeded and whether its last window was missed, and
// counts its runs by outcome; per section when its last tick began, how long
// it took, whether it connected, and counts the ticks that could not connect.
//
// The tasks are what the table says: each tick reads every row before it runs
// any (TickReport::rows), so that a run by hand, another instance's run, an
// edited or disabled row and a deleted one show after the next tick, and adds
// its own runs to them. A tick that could not read the rows leaves the tasks
// as they were, and adds its runs.
//
// The file is per process: every section that names one path writes the same
// file, which holds all of them, so that two sections naming one file do not
// overwrite each other. The counters count from the process's start. The
// file the previous process left is read when the first section names it, and
// its tasks' last runs are shown until a tick reads the rows, so that an
// alert on a task that has not run for a day does not go silent while the
// database cannot be reached after a restart.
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
  // As the rows last read say; enabled until read.
  bool enabled = true;
  bool window_missed = false;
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

// Adds a tick's report to what the file shows of its section: its rows, when
// read, in place of the tasks it showed (their counters kept), then its runs
// and misses.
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
// each tick of `section`, and asks for the rows. A write that fails goes to `log` as one line, with
// the reason, and the tick is not otherwise affected. When no other section of
// this process has named the path yet, reads the previous file, and removes
// the temporaries beside it that processes no longer running left.
std::unique_ptr<TickWatcher> MakeMetricsWatcher(const std::string& path, const std::string& section,
                                                std::function<void(const std::string&)> log);

// The line logged when the file could not be written.
std::string MetricsFailureLine(const std::string& path, const std::string& reason);

}  // namespace koravel
