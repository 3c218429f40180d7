#include "platform/EventLog.h"

namespace koravel {

void RecordingEventLog::Error(const std::string& identity, const std::string& message) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({identity, message});
  } catch (...) {
    // Out of memory: the record is lost, as the contract allows.
  }
}

std::vector<RecordingEventLog::Record> RecordingEventLog::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

}  // namespace koravel
