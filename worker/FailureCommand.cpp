/*
 * Turns what a tick reports into runs of a configured command. On the worker's thread, RunEvent
 * and TickEnded decide whether an event is due, and Queue hands it over under mutex_. Run, on a
 * thread made by the first event, loops: take waiting events, start them, enforce limits, wait,
 * collect what ended. The list of running children lives on that thread's stack and needs no lock,
 * while failing_, dropped_ and the tick count belong to the worker's side. Both sides read limits_
 * without a lock, so it must be set before the first event. The destructor sets stopping_, wakes
 * the thread and joins it.
 */
#include "worker/FailureCommand.h"

#include <algorithm>
#include <optional>

#include "platform/ChildProcess.h"
#include "platform/EventLog.h"
#include "platform/Failure.h"

namespace koravel {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct Split {
  std::vector<std::string> args;
  bool open_quote = false;
};

// One pass with two flags: quoted says blanks are literal, in_arg says an argument has begun. For
// a "b ""c" the blank ends a, the quote opens a part that keeps its blank, the doubled quote adds
// one quote, and the result is the two arguments a and b "c.
Split SplitValue(const std::string& value) {
  Split split;
  std::string arg;
  // Kept apart from arg being empty, since "" must give an empty argument while a run of blanks
  // must give none.
  bool in_arg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c != '"') {
        arg += c;
      } else if (i + 1 < value.size() && value[i + 1] == '"') {
        arg += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (IsBlank(c)) {
      if (in_arg) split.args.push_back(std::move(arg));
      // A moved-from string has no specified content, so it is emptied before the next argument is
      // gathered.
      arg.clear();
      in_arg = false;
    } else if (c == '"') {
      quoted = true;
      in_arg = true;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  // The last argument has no blank after it to push it; one with an open quote is kept as well.
  if (in_arg) split.args.push_back(std::move(arg));
  split.open_quote = quoted;
  return split;
}

}  // namespace

std::vector<std::string> SplitCommand(const std::string& value) { return SplitValue(value).args; }

// The open quote is looked at first, because a value of one lone quote also has an empty first
// argument. A value that is empty or all blanks has no arguments and gives no problem here.
std::string CommandValueProblem(const std::string& value) {
  const Split split = SplitValue(value);
  if (split.open_quote) return "a double quote in OnFailure is not closed: close it, or write a quote inside quotes as \"\"";
  if (!split.args.empty() && split.args[0].empty()) return "OnFailure names no program: write the program first";
  return "";
}

std::string CutWholeCharacters(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t cut = limit;
  // byte(cut) is the first byte left out, and it exists because the text is longer than limit.
  // Unless it is a continuation byte (10xxxxxx), the cut already falls between characters.
  if ((byte(cut) & 0xC0) == 0x80) {
    // Back to the lead byte of the sequence the cut falls in, if one is there.
    for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
      const unsigned char b = byte(cut - back);
      if ((b & 0xC0) == 0x80) continue;
      // The length the lead byte promises, 0 for a byte that leads nothing. With the bytes 61 E2
      // 82 AC and a limit of 3, AC and 82 are continuations, E2 at back 2 promises 3, so the cut
      // moves from 3 to 1 and only 61 stays.
      const std::size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
      // A sequence already complete before the cut is kept; stray continuation bytes after it are
      // no reason to go back.
      if (length > back) cut -= back;
      break;
    }
  }
  return text.substr(0, cut);
}

namespace {

// The server's texts break their lines with CR LF; a mail or a chat message
// wants LF.
std::string WithLfLineEnds(const std::string& text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR right before an LF goes; a CR by itself stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return lf;
}

// The first line of a statement that holds more than blanks, without the
// blanks around it: what names the task in a subject line.
std::string FirstLine(const std::string& statement) {
  const char* const blanks = " \t\r";
  std::size_t begin = 0;
  while (begin < statement.size()) {
    std::size_t end = statement.find('\n', begin);
    if (end == std::string::npos) end = statement.size();
    // LF is not among the blanks, so on a blank line this search stops at end and the test below
    // fails. Once it passes, the search for last finds at least the character at first.
    const std::size_t first = statement.find_first_not_of(blanks, begin);
    if (first != std::string::npos && first < end) {
      const std::size_t last = statement.find_last_not_of(blanks, end - 1);
      return statement.substr(first, last + 1 - first);
    }
    // At the last line end is the size, so begin passes it and the loop ends.
    begin = end + 1;
  }
  return "";
}

}  // namespace

// One started command with the event it was started for. It is ended in two steps, asked at
// deadline and forced at force_at; force_at means something only once asked is set.
struct FailureCommand::Running {
  Event event;
  std::unique_ptr<ChildProcess> child;
  Clock::time_point deadline;
  Clock::time_point force_at;
  bool asked = false;     // asked to end
  bool forced = false;    // ended by force
  bool stopped = false;   // its end is the stop's, not its limit's
  bool leftover = false;  // the command had exited when it was asked: what it left was ended
  bool reported = false;  // the command's own end has been looked at
};

FailureCommand::FailureCommand(std::string section, std::vector<std::string> argv, SectionLog& log)
    : section_(std::move(section)), argv_(std::move(argv)), host_(HostName()), log_(log) {}

FailureCommand::~FailureCommand() {
  LogDropped();
  // Without an event there is no thread, and waiter_ may still be null.
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  waiter_->Wake();
  // The thread uses the members until Run returns, so it must be joined before they are destroyed.
  thread_.join();
}

namespace {

// The kinds of event of one task, and the others.
bool OfTask(const std::string& kind) {
  return kind == "failed" || kind == "still failing" || kind == "recovered" || kind == "missed";
}

}  // namespace

// Decides the event and updates failing_ in one go. The quiet period restarts here, before Queue,
// so an event that finds no room counts as told too. With a repeat of 4 hours and a failure told
// at hour 0, a failed run at hour 3 gives nothing, one at hour 4 gives "still failing", and the
// next is due at hour 8.
const char* FailureCommand::RunEvent(const TaskEvent& event) {
  using Before = TaskEvent::Before;
  if (event.outcome == TaskEvent::Outcome::kMissed) return "missed";
  const auto known = failing_.find(event.id);
  // Taken before the erase below, which invalidates known.
  const bool was_failing =
      event.before == Before::kFailed || (event.before == Before::kUnknown && known != failing_.end());
  if (event.outcome == TaskEvent::Outcome::kOk) {
    failing_.erase(event.id);
    return was_failing ? "recovered" : nullptr;
  }
  const Clock::time_point now = Clock::now();
  if (!was_failing || known == failing_.end()) {
    // A failure this process meets going on (told before its start, or by
    // another instance) is quiet for a period from now.
    failing_[event.id] = now;
    return was_failing ? nullptr : "failed";
  }
  // Measured on the steady clock, so a change of the system time neither shortens nor stretches
  // the quiet period.
  if (limits_.repeat.count() <= 0 || now - known->second < limits_.repeat) return nullptr;
  known->second = now;
  return "still failing";
}

void FailureCommand::TaskRecorded(const TaskEvent& event) noexcept {
  // Still null in the handler if RunEvent itself threw, and the line then says "the run of" in
  // place of a kind.
  const char* kind = nullptr;
  try {
    kind = RunEvent(event);
    if (kind != nullptr) Queue({kind, event.id, event.result, event.at, event.statement});
  } catch (...) {
    Log("OnFailure not run for " + std::string(kind != nullptr ? kind : "the run of") + " ID_TASKS=" +
        std::to_string(event.id) + ": " + FailureText(std::current_exception()));
  }
}

void FailureCommand::TickEnded(const TickReport& report) noexcept {
  if (report.rows) {
    // Mended by hand or by another instance, or gone: a later failure is a new one.
    for (auto it = failing_.begin(); it != failing_.end();) {
      const TaskState* row = report.rows->Find(it->first);
      // A task that ran in this tick keeps what RunEvent just set: its row was read before the run
      // and may still show the old state.
      const bool ran_now = std::any_of(report.tasks.begin(), report.tasks.end(),
                                       [&](const TaskEvent& e) { return e.id == it->first; });
      it = ran_now || (row != nullptr && row->ok == false) ? std::next(it) : failing_.erase(it);
    }
  }
  const char* kind = nullptr;
  if (!report.connected) {
    // The count stops at kUnreachableTicks: the third failed tick in a row gives "unreachable",
    // the fourth and later ones nothing. Two failed ticks and then a connection give no event at
    // all.
    if (unconnected_ticks_ < kUnreachableTicks && ++unconnected_ticks_ == kUnreachableTicks) kind = "unreachable";
  } else {
    if (unconnected_ticks_ == kUnreachableTicks) kind = "reachable";
    unconnected_ticks_ = 0;
  }
  if (kind != nullptr) {
    try {
      Queue({kind, 0, report.connected ? "" : report.failure, report.started, ""});
    } catch (...) {
      Log(std::string("OnFailure not run for ") + kind + ": " + FailureText(std::current_exception()));
    }
  }
  LogDropped();
}

// Hands the event to the thread, or keeps it in dropped_ for a log line when there is no room or
// the thread can't start. It never waits for a command.
void FailureCommand::Queue(Event event) noexcept {
  std::string failure;
  std::size_t waited = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    try {
      if (!thread_.joinable()) {
        // Made before the thread, which uses it without a check. If starting the thread throws,
        // the waiter is kept and the next event tries the thread again.
        if (!waiter_) waiter_ = std::make_unique<ChildWaiter>();
        thread_ = std::thread([this] { Run(); });
      }
      if (waiting_.size() < limits_.waiting) {
        waiting_.push_back(std::move(event));
        waiter_->Wake();
        return;
      }
    } catch (...) {
      failure = FailureText(std::current_exception());
    }
    waited = waiting_.size();
  }
  // From here on only the worker's side is touched, so the lock is already released. An empty
  // failure means the queue was full, which is how LogDropped picks its wording.
  try {
    // One line per kind of reason: a new reason logs what the old one kept.
    if (!dropped_.empty() && failure != dropped_failure_) LogDropped();
    if (dropped_.empty()) {
      dropped_waited_ = waited;
      dropped_failure_ = failure;
    }
    dropped_.push_back(std::move(event));
  } catch (...) {
    Log("OnFailure not run for " + Name(event) + ": " + FailureText(std::current_exception()));
  }
}

void FailureCommand::LogDropped() noexcept {
  if (dropped_.empty()) return;
  try {
    const std::string count = std::to_string(dropped_.size());
    if (!dropped_failure_.empty()) {
      Log("OnFailure not run for " + count + " events, its thread could not start (" + dropped_failure_ +
          "): " + Describe(dropped_));
    } else {
      Log("OnFailure not run for " + count + " events, " + std::to_string(dropped_waited_) +
          " wait already: " + Describe(dropped_));
    }
  } catch (...) {
    // The shorter line is for when building the full one fails; the events are cleared either way,
    // so they are not logged twice.
    Log("OnFailure not run for " + std::to_string(dropped_.size()) + " events");
  }
  dropped_.clear();
}

std::string FailureCommand::Name(const Event& event) {
  // An event of a task shows its number even when that is 0; "unreachable" and "reachable" stand
  // alone.
  return event.task != 0 || OfTask(event.kind) ? event.kind + " ID_TASKS=" + std::to_string(event.task) : event.kind;
}

// Groups by kind in a fixed order: failed 4, missed 7, failed 9 gives "failed ID_TASKS=4,9; missed
// ID_TASKS=7". A kind that is not in the list below would be left out, so a new kind must be added
// there.
std::string FailureCommand::Describe(const std::vector<Event>& events) {
  std::string text;
  for (const char* kind : {"failed", "still failing", "recovered", "missed", "unreachable", "reachable"}) {
    std::string ids;
    bool any = false;
    for (const Event& e : events) {
      if (e.kind != kind) continue;
      any = true;
      if (!OfTask(e.kind)) continue;
      if (!ids.empty()) ids += ',';
      ids += std::to_string(e.task);
    }
    if (!any) continue;
    if (!text.empty()) text += "; ";
    text += kind;
    if (!ids.empty()) text += " ID_TASKS=" + ids;
  }
  return text;
}

// Called from the worker's thread and from the command thread alike, so log_ is written to from
// both. A line the log refuses goes to the event log.
void FailureCommand::Log(const std::string& message) noexcept {
  try {
    log_.WriteLog(section_, message);
  } catch (...) {
    EventLog::Default()->Error(ExecutableFileName(), section_ + ": " + message);
  }
}

std::string FailureCommand::Limit() const {
  return "its limit of " + std::to_string(limits_.run.count() / 1000) + " seconds";
}

void FailureCommand::Start(const Event& event, std::vector<Running>& running) {
  const bool of_task = OfTask(event.kind);
  const ChildProcess::Variables variables = {
      {"KORAVEL_EVENT", event.kind},
      {"KORAVEL_HOST", host_},
      {"KORAVEL_SECTION", section_},
      {"KORAVEL_TASK", of_task ? std::to_string(event.task) : ""},
      {"KORAVEL_STATEMENT", CutWholeCharacters(FirstLine(event.statement), kResultBytes)},
      {"KORAVEL_RESULT", CutWholeCharacters(WithLfLineEnds(event.result), kResultBytes)},
      {"KORAVEL_TIME", Iso8601LocalTime(event.at)},
  };
  try {
    Running r;
    r.event = event;
    r.child = std::make_unique<ChildProcess>(argv_, variables);
    r.deadline = Clock::now() + limits_.run;
    running.push_back(std::move(r));
  } catch (...) {
    // A command that can't start costs only its own event, which is not tried again; the others go
    // on.
    Log("OnFailure for " + Name(event) + " could not start " + (argv_.empty() ? std::string() : argv_[0]) + ": " +
        FailureText(std::current_exception()));
  }
}

// Starts what may start, or at the stop logs what waits as not run. True once
// the stop has begun.
bool FailureCommand::TakeWaiting(std::vector<Running>& running) {
  // At least one, or a limit of 0 would leave events waiting for good.
  const std::size_t at_once = std::max<std::size_t>(1, limits_.running);
  std::vector<Event> start;
  std::vector<Event> not_run;
  bool stopping = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping = stopping_;
    if (stopping) {
      not_run.assign(waiting_.begin(), waiting_.end());
      waiting_.clear();
    } else {
      // Those picked here count as running already: with a limit of 3, two running and four
      // waiting, one is taken.
      while (running.size() + start.size() < at_once && !waiting_.empty()) {
        start.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
  }
  // Started after the lock is released, so that the worker's thread can queue meanwhile.
  for (const Event& e : start) Start(e, running);
  if (!not_run.empty())
    Log("OnFailure not run for " + std::to_string(not_run.size()) + " events at the service stop: " + Describe(not_run));
  return stopping;
}

// Asks at the deadline, forces after the grace: the command's whole tree,
// also what it left running once it has exited.
void FailureCommand::Enforce(std::vector<Running>& running, Clock::time_point now) {
  for (Running& r : running) {
    if (!r.asked && now >= r.deadline) {
      // Looked at before End, while it still tells whether the command had exited by itself.
      r.leftover = r.child->Ended().has_value();
      r.child->End(false);
      r.asked = true;
      r.force_at = now + limits_.grace;
    }
    // With a grace of 0 both steps happen in the same pass; with the defaults a command is asked
    // at 60 seconds and forced at 62.
    if (r.asked && !r.forced && now >= r.force_at) {
      r.child->End(true);
      r.forced = true;
    }
  }
}

// Logs how each command ended, once; lets go of those of which nothing runs.
void FailureCommand::Collect(std::vector<Running>& running) {
  for (auto it = running.begin(); it != running.end();) {
    const std::string name = "OnFailure for " + Name(it->event);
    const std::string why = it->stopped ? "the service stop" : Limit();
    // Ended is about the command itself, AllEnded below about all it started. An exit with status
    // 0 before any request logs nothing.
    if (const std::optional<ChildEnd> end = it->child->Ended(); end && !it->reported) {
      it->reported = true;
      if (it->asked && !it->leftover) {
        Log(name + " ended at " + why);
      } else if (end->signalled) {
        Log(name + " ended by signal " + std::to_string(end->code));
      } else if (end->code != 0) {
        Log(name + " exited with status " + std::to_string(end->code));
      }
    }
    // An entry whose processes still run stays in the list, so it keeps its place among those
    // running at once and its deadline still applies.
    if (!it->reported || !it->child->AllEnded()) {
      ++it;
      continue;
    }
    if (it->asked && it->leftover) Log(name + " left processes running, ended at " + why);
    it = running.erase(it);
  }
}

void FailureCommand::Run() noexcept {
  std::vector<Running> running;
  bool stop_seen = false;
  for (;;) {
    const bool stopping = TakeWaiting(running);
    const Clock::time_point now = Clock::now();
    // Deadlines are shortened once, at the first pass that sees the stop. With 50 seconds left a
    // command gets 3; one with 2 left keeps them, and its end is logged as its limit's.
    if (stopping && !stop_seen) {
      stop_seen = true;
      for (Running& r : running) {
        if (r.asked || now + limits_.at_stop >= r.deadline) continue;
        r.deadline = now + limits_.at_stop;
        r.stopped = true;
      }
    }
    Enforce(running, now);
    // What SIGKILL has not ended a grace later is stuck in the system: the
    // stop does not wait for it (~ChildProcess bounds what it waits).
    const bool stuck = std::all_of(running.begin(), running.end(),
                                   [&](const Running& r) { return r.forced && now >= r.force_at + limits_.grace; });
    if (stopping && stuck) return;

    std::optional<std::chrono::milliseconds> timeout;
    std::vector<ChildProcess*> children;
    for (Running& r : running) {
      children.push_back(r.child.get());
      const Clock::time_point next = !r.asked ? r.deadline : !r.forced ? r.force_at : r.force_at + limits_.grace;
      // A forced child has no further step to wake for; counting its past time would give a
      // timeout of 0 and a busy loop. At a stop its time matters, as it bounds the wait.
      if (r.forced && !stopping) continue;
      // Rounded up, so that the wait does not end a little early and spin.
      const auto left = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(next - now));
      if (!timeout || left < *timeout) timeout = left;
    }
    // The pointers in children are good only for this call: Collect may erase their owners, and
    // the next pass builds the list anew.
    waiter_->Wait(children, timeout);
    Collect(running);
  }
}

}  // namespace koravel
