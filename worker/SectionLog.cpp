#include "worker/SectionLog.h"

#include "platform/EventLog.h"
#include "platform/Failure.h"
#include "platform/ShownText.h"

namespace koravel {

SectionLines::SectionLines(SectionLog& sink, std::string section, std::string mark)
    : sink_(sink), section_(std::move(section) + mark), system_(EventLog::Default()) {}

void SectionLines::Line(const std::string& message) noexcept {
  try {
    sink_.WriteLog(section_, message);
  } catch (...) {
    try {
      const std::string identity = ExecutableFileName();
      if (!reason_told_) {
        reason_told_ = true;
        system_->Error(identity, "Log.txt cannot be written: " + FailureText(std::current_exception()));
      }
      const std::string shown = ShownText(message, TextForm::kLines);
      system_->Error(identity, section_.empty() ? shown : ShownText(section_, TextForm::kOneLine) + ": " + shown);
    } catch (...) {
      // Out of memory for the record itself: nowhere is left to tell.
    }
  }
}

// These texts are part of what administrators grep for in Log.txt: keep the
// prefix byte for byte.
void SectionLines::LoopFailure(const std::string& text) noexcept { Line("StartTask [exception] " + text); }

}  // namespace koravel
