// What a tick of a section did, for what watches the section from outside the
// tick: a command started when something needs a person, a metrics file. The
// worker tells each of its watchers of every recorded run and named missed
// window as soon as it is committed (TaskRecorded), and hands them the whole
// report when the tick has ended (TickEnded); both on the thread the worker
// ticks on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace koravel {

// One task the tick ran, or one window it found missed.
struct TaskEvent {
  enum class Outcome { kOk, kFailed, kMissed };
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
};

class TickWatcher {
 public:
  virtual ~TickWatcher() = default;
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
