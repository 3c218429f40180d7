// Error records for failures that escape every handler of the program. The
// records go to syslog(3) at LOG_ERR on Linux, to the Windows event log on
// Windows, under an identity chosen by the caller: the service name for
// failures of the service host, the executable's file name for failures that
// escape a tick. The interface is the seam tests replace with
// RecordingEventLog. Every implementation may be used from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace koravel {

class EventLog {
 public:
  virtual ~EventLog() = default;

  // The system's log of the process (syslog, or the Windows event log); never null.
  static EventLog* Default();

  // Writes one error record `message` under `identity`. Never throws: a record
  // that cannot be written is lost, as there is nowhere left to report it.
  virtual void Error(const std::string& identity, const std::string& message) noexcept = 0;
};

// Keeps the records in memory, in the order written.
class RecordingEventLog final : public EventLog {
 public:
  struct Record {
    std::string identity;
    std::string message;
    bool operator==(const Record&) const = default;
  };

  void Error(const std::string& identity, const std::string& message) noexcept override;
  std::vector<Record> Records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// The file name (after the last path separator) of the running executable: the identity
// of failures that escape a tick.
std::string ExecutableFileName();

// The system's message text for an errno value ("No such file or directory").
std::string SystemErrorText(int errnum);

}  // namespace koravel
