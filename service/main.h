// The service: the one TFirebirdVexoScheduler of the process, its start and stop
// handlers, the worker list and the log file. After construction only the
// service thread touches it, but for WriteLog, which the workers of sections
// with threads of their own call there; ServiceControlHandler (inherited) may
// be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ServiceHost.h"
#include "worker/SectionLog.h"

namespace koravel {

class LoopPool;
class TSectionModule;

// Appends one line to Log.txt beside the executable: timestamp, blank,
// "section: " unless section is empty, message, CR LF; control bytes of the
// section and the message escaped as ShownText does (the message's line
// breaks and tabs kept). Raises EInOutError.
// Any thread; the lines of one process are written one at a time.
void WriteLogLine(const std::string& section, const std::string& message);

class TFirebirdVexoScheduler : public HostedService, public SectionLog {
 public:
  // Starts with an empty worker list.
  TFirebirdVexoScheduler();
  // Frees every worker still alive, without ticks or log lines; never throws.
  ~TFirebirdVexoScheduler() override;
  TFirebirdVexoScheduler(const TFirebirdVexoScheduler&) = delete;
  TFirebirdVexoScheduler& operator=(const TFirebirdVexoScheduler&) = delete;

  // Reads Koravel.ini and builds one worker per section; clears Started when a
  // section names no database or a step fails (Koravel.ini unreadable, for
  // one), so that the service does not run short of its databases. Failures of
  // its steps are logged, not raised; a failure to write that log line is raised.
  // A missing Koravel.ini is no failure, but is said in one line on standard error.
  void ServiceStart(bool& Started);
  // Frees the workers last-created first, each after its running tick (on a
  // thread of its own) has ended, then logs "Service stop". Raises a failure of
  // either step; workers freed before it stay freed.
  void ServiceStop(bool& Stopped);

  void OnStart(bool& started) override { ServiceStart(started); }
  void OnStop(bool& stopped) override { ServiceStop(stopped); }
  // Sections with threads of their own start no tick while the service is
  // paused; a tick already running there finishes.
  void OnPause() override;
  void OnContinue() override;
  // The log lines that made the last ServiceStart clear Started, joined by "; ".
  std::string NotStartedReason() const override { return not_started_reason_; }
  // The longest StopWait of the sections (no limit when one says 0); 3600
  // seconds without sections. Any thread.
  std::chrono::seconds StopWait() const override { return std::chrono::seconds(stop_wait_.load()); }
  // Logs that the stop gave up waiting. Any thread.
  void OnStopAbandoned(std::chrono::seconds waited) override;

  // WriteLogLine. Any thread.
  void WriteLog(const std::string& section, const std::string& message) override {
    WriteLogLine(section, message);
  }

  // The workers, in the order of the sections. The service owns them: a worker
  // leaves the list when it is freed, and the last ones go with the service.
  std::vector<std::unique_ptr<TSectionModule>> SectionModules;

 private:
  void AddNotStartedReason(const std::string& line);

  std::string not_started_reason_;
  std::atomic<int64_t> stop_wait_{3600};
  // The threads the sections with OwnThread=1 tick on; none without such sections.
  std::unique_ptr<LoopPool> own_thread_pool_;
};

}  // namespace koravel
