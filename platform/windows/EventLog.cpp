#include "platform/EventLog.h"

#include <windows.h>

#include <cstring>

#include "platform/Env.h"

namespace koravel {
namespace {

// Error records through the system's event log; the source is registered on
// first use by the system itself, so no message file is needed.
class WindowsEventLog final : public EventLog {
 public:
  void Error(const std::string& identity, const std::string& message) noexcept override {
    HANDLE source = RegisterEventSourceA(nullptr, identity.c_str());
    if (source == nullptr) return;
    const char* strings[] = {message.c_str()};
    ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
};

}  // namespace

EventLog* EventLog::Default() {
  static WindowsEventLog log;
  return &log;
}

std::string ExecutableFileName() {
  try {
    std::string path = Env::Default()->ExecutablePath();
    return path.substr(path.find_last_of("\\:") + 1);
  } catch (const std::exception&) {
    return "koravel.exe";
  }
}

std::string SystemErrorText(int errnum) { return std::strerror(errnum); }

}  // namespace koravel
