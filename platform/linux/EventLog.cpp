#include "platform/EventLog.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include "platform/Env.h"

namespace koravel {
namespace {

class SyslogEventLog final : public EventLog {
 public:
  void Error(const std::string& identity, const std::string& message) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    openlog(identity.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", message.c_str());
    closelog();
  }

 private:
  // openlog keeps the identity pointer, so one record at a time.
  std::mutex mutex_;
};

}  // namespace

EventLog* EventLog::Default() {
  static SyslogEventLog log;
  return &log;
}

std::string ExecutableFileName() {
  try {
    std::string path = Env::Default()->ExecutablePath();
    return path.substr(path.rfind('/') + 1);
  } catch (const std::exception&) {
    return program_invocation_short_name;
  }
}

std::string SystemErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns the text, in buf or in static storage.
  return strerror_r(errnum, buf, sizeof buf);
}

}  // namespace koravel
