#include "service/RunNow.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>

#include "platform/Ascii.h"
#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/IniFile.h"
#include "platform/ShownText.h"
#include "service/main.h"
#include "worker/CommandBounds.h"
#include "worker/RowRunner.h"
#include "worker/SectionLog.h"
#include "worker/SectionSettings.h"

namespace koravel {
namespace {

class LogFile final : public SectionLog {
 public:
  void WriteLog(const std::string& section, const std::string& message) override { WriteLogLine(section, message); }
};

// A whole number within ID_TASKS' range as the tick reads it; nothing before
// or after it, not even blanks.
std::optional<int32_t> TaskIdArgument(const std::string& text) {
  int32_t id = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, id);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return id;
}

// What the command line and the server gave, as the terminal shows it.
std::string Lines(const std::string& text) { return ShownText(text, TextForm::kLines); }

}  // namespace

int RunTaskNow(const std::string& section, const std::string& task_id, bool force, std::ostream& out,
               std::ostream& err, std::optional<uint32_t> timeout) {
  const std::optional<int32_t> id = TaskIdArgument(task_id);
  if (!id) {
    err << "TASK_ID \"" << ShownName(task_id) << "\" is not a whole number from -2147483648 to 2147483647" << std::endl;
    return 2;
  }
  const std::string path = ConfigurationPath();
  std::optional<SectionSettings> settings;
  try {
    const TIniFile ini(path);
    if (!ini.Exists()) {
      err << "There is no " << path << std::endl;
      return 2;
    }
    for (const SectionSettings& s : ReadAllSectionSettings(ini)) {
      if (EqualsIgnoringAsciiCase(s.name, section)) {
        settings = s;
        break;
      }
    }
  } catch (...) {
    err << "Koravel.ini cannot be read: " << Lines(FailureText(std::current_exception())) << std::endl;
    return 2;
  }
  if (!settings) {
    err << "There is no section [" << ShownName(section) << "] in " << ShownText(path, TextForm::kOneLine) << std::endl;
    return 2;
  }
  if (settings->database.empty()) {
    err << ShownName(settings->name) << ": Database name is missing" << std::endl;
    return 2;
  }
  const std::string task = ShownName(settings->name) + ": ID_TASKS=" + std::to_string(*id);
  try {
    LogFile log;
    const std::string result = RunTaskByHand(*settings, log, *id, force, BoundsFor(*settings, timeout));
    if (result == "OK") {
      out << task << " OK" << std::endl;
      return 0;
    }
    err << task << " failed: " << Lines(result) << std::endl;
  } catch (const ETaskRefused& e) {
    err << ShownName(settings->name) << ": " << Lines(e.what()) << std::endl;
  } catch (...) {
    err << task << " failed: " << Lines(FailureText(std::current_exception())) << std::endl;
  }
  return 1;
}

}  // namespace koravel
