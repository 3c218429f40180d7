// The command a section starts when something needs a person (OnFailure): a
// task failed, goes on failing after a quiet period, or is ok again; a task
// missed its window; the database could not be reached for three ticks in a
// row, or could again after that. A watcher of the section's ticks:
// TaskRecorded queues a task's event as soon as the worker has committed its
// run, TickEnded the connect's events, both on the worker's thread and
// without waiting for a command.
//
// Whether a run starts or ends a failure is the table's to say: the row as
// the tick read it before the run (TaskEvent::before). So a failure is told
// once, however many runs, restarts or instances go on meeting it, and
// `recovered` by the run that records the task ok again. Only the quiet
// period between reminders is this process's own memory: after a start it
// begins anew, without a reminder. A thread of its
// own, made at the first event, starts the commands, waits for them and for
// all they started, ends those that pass their limit, and logs under the
// section what went wrong with them. Made and destroyed on the thread that
// configures the worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worker/SectionLog.h"
#include "worker/TickReport.h"

namespace koravel {

class ChildWaiter;

// The arguments of an OnFailure value: split on blanks (spaces, tabs); a
// double quote opens and closes a part in which blanks belong to the
// argument; inside such a part two double quotes stand for one. `""` alone is
// an empty argument, and a quote left open runs to the end of the value.
std::vector<std::string> SplitCommand(const std::string& value);

// What -check says of a value that SplitCommand takes, but not as the
// administrator may mean it; empty when there is nothing to say.
std::string CommandValueProblem(const std::string& value);

// The first `limit` bytes of `text`, one to three fewer where the cut would
// fall inside a UTF-8 sequence.
std::string CutWholeCharacters(const std::string& text, std::size_t limit);

class FailureCommand final : public TickWatcher {
 public:
  struct Limits {
    // How long a command, and all it started, may run before they are asked
    // to end.
    std::chrono::milliseconds run{60000};
    // From that request to the end by force.
    std::chrono::milliseconds grace{2000};
    // How long a stop lets running commands go on before it ends them.
    std::chrono::milliseconds at_stop{3000};
    // Commands running at once, each until all it started has ended; events
    // beyond them wait in order.
    std::size_t running = 3;
    // Events that may wait; those beyond are logged, not run.
    std::size_t waiting = 50;
    // How long a task that goes on failing is quiet after its failure was
    // told, before "still failing" (OnFailureRepeat); 0: never again until
    // it has recovered.
    std::chrono::milliseconds repeat{std::chrono::hours(4)};
  };
  // Ticks in a row without a connection before "unreachable".
  static constexpr int kUnreachableTicks = 3;
  // Bytes of a result the command gets in KORAVEL_RESULT, and of a
  // statement's first line in KORAVEL_STATEMENT.
  static constexpr std::size_t kResultBytes = 4000;

  // Starts `argv` (see SplitCommand) for the events of section `section`;
  // its lines go to `log`, which must outlive this.
  FailureCommand(std::string section, std::vector<std::string> argv, SectionLog& log);
  // The stop: commands running, and what they left running, get
  // Limits::at_stop to end, then are ended; waiting events are logged as not
  // run. Waits for that; never throws.
  ~FailureCommand() override;
  FailureCommand(const FailureCommand&) = delete;
  FailureCommand& operator=(const FailureCommand&) = delete;

  // Before the first tick, on the thread that configures.
  void SetLimits(const Limits& limits) { limits_ = limits; }

  // The rows say whether a run begins a failure, goes on with one or ends it.
  bool WantsRows() const override { return true; }
  // A missed window, a failed run whose row was not failing before it
  // (failed), one whose row was and whose last command for the task is a
  // quiet period old (still failing), an ok run whose row was failing
  // (recovered): its command is queued at once. Where the row was not read,
  // this process's memory of the failures it told stands in.
  void TaskRecorded(const TaskEvent& event) noexcept override;
  // Queues unreachable and reachable; the report's tasks came through
  // TaskRecorded and are not looked at. Forgets the failures of tasks whose
  // rows no longer fail. Logs in one line the events of the tick that found
  // no room to wait.
  void TickEnded(const TickReport& report) noexcept override;

 private:
  struct Event {
    std::string kind;  // failed, still failing, recovered, missed, unreachable, reachable
    int32_t task = 0;  // for the events of a task
    std::string result;
    std::chrono::system_clock::time_point at;
    std::string statement;
  };
  struct Running;
  using Clock = std::chrono::steady_clock;

  // The event a run's record makes, if any; empty when it makes none.
  const char* RunEvent(const TaskEvent& event);
  void Queue(Event event) noexcept;
  void LogDropped() noexcept;
  void Run() noexcept;
  bool TakeWaiting(std::vector<Running>& running);
  void Enforce(std::vector<Running>& running, Clock::time_point now);
  void Collect(std::vector<Running>& running);
  void Start(const Event& event, std::vector<Running>& running);
  void Log(const std::string& message) noexcept;
  std::string Limit() const;
  static std::string Describe(const std::vector<Event>& events);
  static std::string Name(const Event& event);

  const std::string section_;
  const std::vector<std::string> argv_;
  const std::string host_;
  SectionLog& log_;
  Limits limits_;
  // The worker's thread only (and the destructor's, once it no longer ticks).
  int unconnected_ticks_ = 0;
  // The tasks this process knows to be failing, with when it last started
  // (or would have started) their command.
  std::map<int32_t, Clock::time_point> failing_;
  // Events that found no room since the last tick's end, with how many
  // waited then, or why the thread could not start.
  std::vector<Event> dropped_;
  std::size_t dropped_waited_ = 0;
  std::string dropped_failure_;

  std::mutex mutex_;
  std::deque<Event> waiting_;
  bool stopping_ = false;
  std::unique_ptr<ChildWaiter> waiter_;
  std::thread thread_;
};

}  // namespace koravel
