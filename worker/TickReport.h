// What a tick of a section did, for what watches the section from outside the
// tick: a command started when something needs a person, a metrics file. The
// worker tells each of its watchers of every recorded run and named missed
// window as soon as it is committed (TaskRecorded), and hands them the whole
// report when the tick has ended (TickEnded); both on the thread the worker
// ticks on. When a watcher asks for them (WantsRows), the tick also reads
// every task row before it runs any, so that what watchers tell follows the
// table, whoever wrote it: a run by hand, another instance, an edit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace koravel {

// One task row as the tick read it, before it ran any. Times in civil
// milliseconds (worker/Schedule.h: the server's wall clock).
struct TaskState {
  int32_t id = 0;
  bool enabled = false;
  // TSK_LASTTIME; nullopt when NULL.
  std::optional<int64_t> last;
  // Whether TSK_LASTRESULT is "OK"; nullopt when the task never ran
  // (TSK_LASTTIME or TSK_LASTRESULT NULL, as -status tells it).
  std::optional<bool> ok;
  // Enabled, and its last window ended without a run within the last day,
  // by the tick's rule of missed windows (RowState::Missed).
  bool missed = false;
};

// Every task row of the table as one select read them, by id; rows whose
// ID_TASKS is NULL or no 32-bit number are left out.
struct TaskStates {
  std::vector<TaskState> rows;
  // The server's time when it read them, and this machine's, to turn one
  // clock into the other.
  int64_t now = 0;
  std::chrono::system_clock::time_point read_at;
  // The row of task `id`; null when the table had none.
  const TaskState* Find(int32_t id) const {
    const auto at = std::lower_bound(rows.begin(), rows.end(), id,
                                     [](const TaskState& row, int32_t key) { return row.id < key; });
    return at != rows.end() && at->id == id ? &*at : nullptr;
  }
};

// One task the tick ran, or one window it found missed.
struct TaskEvent {
  enum class Outcome { kOk, kFailed, kMissed };
  // What the task's row said of its last run when the tick read it, before
  // this run: unknown where no watcher asked for the rows, the read failed,
  // or the row came in after it.
  enum class Before { kUnknown, kNeverRun, kOk, kFailed };
  int32_t id = 0;
  Outcome outcome = Outcome::kOk;
  // "OK" or the whole failure text (the row may hold it cut to its column);
  // the missed-window line for a missed window.
  std::string result;
  // When this machine saw the run recorded, or the window named.
  std::chrono::system_clock::time_point at;
  // The task's statement as the tick read it from its row; empty where the
  // tick did not read it.
  std::string statement{};
  Before before = Before::kUnknown;
};

struct TickReport {
  std::string section;
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::duration duration{};
  // The connect succeeded; false also when the tick failed before connecting.
  bool connected = false;
  // The failure that ended the tick early (the connect's, the select's, a lost
  // connection's), as logged; empty when the tick went through.
  std::string failure;
  // The recorded runs and the missed windows, in the order they happened: the
  // same events TaskRecorded told one by one, for a watcher that sums up a
  // tick. A watcher that acts on TaskRecorded must not act on these again.
  std::vector<TaskEvent> tasks;
  // The rows as the tick read them before its runs; nullopt when no watcher
  // asked for them or they could not be read.
  std::optional<TaskStates> rows;
};

class TickWatcher {
 public:
  virtual ~TickWatcher() = default;
  // True when the watcher needs the rows read (TickReport::rows and
  // TaskEvent::before): a select more in each tick.
  virtual bool WantsRows() const { return false; }
  // Called once for each recorded run and each named missed window, right
  // after its result is committed, while the tick goes on; never for one
  // whose commit failed. Must not hold the tick's thread for long, and must
  // not raise. Does nothing unless the watcher has a use for it.
  virtual void TaskRecorded(const TaskEvent& /*event*/) noexcept {}
  // Called once per tick after it has committed and disconnected: what the
  // report alone carries is the connect's outcome and the tick's failure.
  // Must not hold the tick's thread for long, and must not raise: what goes
  // wrong is the watcher's to log.
  virtual void TickEnded(const TickReport& report) noexcept = 0;
};

}  // namespace koravel
