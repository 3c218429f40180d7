// Where a worker's log lines go: the service writes them to Log.txt, -check to
// what it prints. SectionLog is the sink, which the service implements; a
// SectionLines writes one section's lines into it. A sink shared by sections
// on several threads takes lines from each; a SectionLines belongs to the
// thread of the run that writes through it.
#pragma once

#include <string>

namespace koravel {

class EventLog;

class SectionLog {
 public:
  virtual ~SectionLog() = default;
  // Writes one line of section `section` (empty for the service's own lines).
  // Raises when the line could not be written; the worker then tells the
  // system log.
  virtual void WriteLog(const std::string& section, const std::string& message) = 0;
};

// The lines of one section: under its name (followed by `mark`, for a run by
// hand), into `sink`. The log down is not the tasks down: a line the sink does
// not take goes to the system log, under the section as in the file and with
// its control bytes escaped as there (ShownText), after one record per round
// (see NewRound) of why; the next line tries the sink again.
class SectionLines {
 public:
  SectionLines(SectionLog& sink, std::string section = "", std::string mark = "");
  // The section the lines are written under from now on.
  void SetSection(std::string section) { section_ = std::move(section); }
  SectionLines(const SectionLines&) = delete;
  SectionLines& operator=(const SectionLines&) = delete;

  // Where the lines go that the sink does not take (the default system log
  // until set); never null, and it must outlive this.
  void SetSystemLog(EventLog* system) { system_ = system; }
  // A tick, or a run by hand, begins: the reason for a line not written is told again.
  void NewRound() { reason_told_ = false; }
  // Writes one line; never raises.
  void Line(const std::string& message) noexcept;
  // Writes "StartTask [exception] " + text: a failure outside a task's own statement.
  void LoopFailure(const std::string& text) noexcept;
  SectionLog& Sink() const { return sink_; }

 private:
  SectionLog& sink_;
  std::string section_;
  EventLog* system_;
  bool reason_told_ = false;
};

}  // namespace koravel
