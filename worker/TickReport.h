// What one tick of a section did, for what watches the section from outside
// the tick: a command started when something needs a person, a metrics file.
// The worker fills the report while it ticks and hands it to each of its
// watchers when the tick has ended, on the thread the worker ticks on.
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
  // The recorded runs and the missed windows, in the order they happened.
  std::vector<TaskEvent> tasks;
};

class TickWatcher {
 public:
  virtual ~TickWatcher() = default;
  // Called once per tick after it has committed and disconnected. Must not
  // hold the tick's thread for long, and must not raise: what goes wrong is
  // the watcher's to log.
  virtual void TickEnded(const TickReport& report) noexcept = 0;
};

}  // namespace koravel
