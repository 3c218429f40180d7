#include "service/main.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/AppendFile.h"
#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/InOutError.h"
#include "platform/IniFile.h"
#include "platform/LoopThread.h"
#include "platform/ServiceCommand.h"
#include "platform/ShownText.h"
#include "worker/Section.h"
#include "worker/SectionSettings.h"

namespace koravel {

namespace {

// Appends `value` with at least `width` digits, zero-padded.
void AppendPadded(std::string& out, int value, int width) {
  const std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

// "yyyy.mm.dd_hh:nn:ss", the locale's time separator in place of ":".
std::string Timestamp() {
  Env* env = Env::Default();
  const std::tm tm = env->LocalTime();
  const std::string sep = env->TimeSeparator();
  std::string stamp;
  stamp.reserve(19 + 2 * sep.size());
  AppendPadded(stamp, tm.tm_year + 1900, 4);
  stamp += '.';
  AppendPadded(stamp, tm.tm_mon + 1, 2);
  stamp += '.';
  AppendPadded(stamp, tm.tm_mday, 2);
  stamp += '_';
  AppendPadded(stamp, tm.tm_hour, 2);
  stamp += sep;
  AppendPadded(stamp, tm.tm_min, 2);
  stamp += sep;
  AppendPadded(stamp, tm.tm_sec, 2);
  return stamp;
}

// Section names as the "found sections: " line shows them: a name holding a
// blank, a control character, a double quote or a comma is quoted, with its
// double quotes doubled.
std::string JoinSectionNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& name = names[i];
    bool quote = false;
    for (unsigned char c : name) {
      if (c <= ' ' || c == '"' || c == ',') quote = true;
    }
    if (!quote) {
      out += name;
      continue;
    }
    out += '"';
    for (char c : name) {
      out += c;
      if (c == '"') out += '"';
    }
    out += '"';
  }
  return out;
}

// The threads the sections with OwnThread=1 share: the largest OwnThreadPool
// the sections give, kDefaultOwnThreadPool when none gives one, and never more
// than there are such sections, each of which then has a thread as its own.
std::size_t OwnThreadPoolSize(const std::vector<SectionSettings>& sections) {
  int32_t size = 0;
  std::size_t own_thread = 0;
  for (const SectionSettings& s : sections) {
    size = std::max(size, s.own_thread_pool);
    if (s.own_thread) ++own_thread;
  }
  return std::min(static_cast<std::size_t>(size > 0 ? size : kDefaultOwnThreadPool), own_thread);
}

}  // namespace

TFirebirdVexoScheduler::TFirebirdVexoScheduler() = default;

TFirebirdVexoScheduler::~TFirebirdVexoScheduler() {
  // The workers first: their threads' pool goes after them.
  while (!SectionModules.empty()) SectionModules.pop_back();
}

// These texts are part of what administrators grep for in Log.txt and find in
// their tasks tables: keep them byte for byte, however odd they read
// ("found sections: ", "Start service", "ServiceStart [exception] ",
// "Service stop").
void TFirebirdVexoScheduler::ServiceStart(bool& Started) {
  not_started_reason_.clear();
  try {
    const std::string folder = Env::Default()->ExecutableDirectory();
    const std::vector<SectionSettings> sections = ReadAllSectionSettings(TIniFile(ConfigurationPath(folder)));
    std::vector<std::string> names;
    for (const SectionSettings& s : sections) names.push_back(s.name);
    WriteLog("", "found sections: " + JoinSectionNames(names));
    // A service running without its file would otherwise look like one that works.
    if (sections.empty()) {
      if (const std::string note = MissingConfigurationNote(folder); !note.empty()) std::cerr << note << std::endl;
    }
    int64_t stop_wait = sections.empty() ? SectionSettings().stop_wait : 0;
    for (const SectionSettings& s : sections) {
      if (stop_wait != -1) stop_wait = s.stop_wait == 0 ? -1 : std::max<int64_t>(stop_wait, s.stop_wait);
    }
    stop_wait_ = stop_wait < 0 ? 0 : stop_wait;
    if (const std::size_t threads = OwnThreadPoolSize(sections); threads > 0) {
      own_thread_pool_ = std::make_unique<LoopPool>(threads);
    }
    for (const SectionSettings& s : sections) {
      SectionModules.push_back(std::make_unique<TSectionModule>(*this));
      SectionModules.back()->SetOwnThreadPool(own_thread_pool_.get());
      SectionModules.back()->Configure(s);
      if (s.database.empty()) {
        Started = false;
        // Without this line the service would end with no word of why.
        WriteLog(s.name, "Database name is missing");
        AddNotStartedReason(s.name + ": Database name is missing");
      }
    }
    WriteLog("", "Start service");
  } catch (...) {
    const std::string line = "ServiceStart [exception] " + FailureText(std::current_exception());
    WriteLog("", line);
    // Running with some databases left out, or none, would look like success.
    Started = false;
    AddNotStartedReason(line);
  }
}

void TFirebirdVexoScheduler::AddNotStartedReason(const std::string& line) {
  if (!not_started_reason_.empty()) not_started_reason_ += "; ";
  not_started_reason_ += line;
}

void TFirebirdVexoScheduler::ServiceStop(bool& /*Stopped*/) {
  // Every own thread stops starting ticks at once; each worker then waits for
  // its running tick when it is freed.
  for (const auto& worker : SectionModules) {
    if (LoopThread* thread = worker->OwnThread()) thread->Stop();
  }
  while (!SectionModules.empty()) SectionModules.pop_back();
  own_thread_pool_.reset();
  WriteLog("", "Service stop");
}

void TFirebirdVexoScheduler::OnStopAbandoned(std::chrono::seconds waited) {
  WriteLog("", "Service stop abandoned: a running tick did not end within StopWait=" +
                   std::to_string(waited.count()) + " seconds");
}

void TFirebirdVexoScheduler::OnPause() {
  for (const auto& worker : SectionModules) {
    if (LoopThread* thread = worker->OwnThread()) thread->Pause();
  }
}

void TFirebirdVexoScheduler::OnContinue() {
  for (const auto& worker : SectionModules) {
    if (LoopThread* thread = worker->OwnThread()) thread->Continue();
  }
}

void WriteLogLine(const std::string& section, const std::string& message) {
  // Sections with threads of their own write too; the file's lock keeps other
  // processes out, and this keeps the threads of this one from failing on it.
  static std::mutex one_line_at_a_time;
  const std::lock_guard<std::mutex> lock(one_line_at_a_time);
  const std::string path = Env::Default()->ExecutableDirectory() + "Log.txt";
  // -run writes beside the service, and each holds the file for the moment of
  // one line: a held file is tried again for a few milliseconds before the
  // failure stands, so that neither loses a line to the other.
  std::unique_ptr<AppendFile> opened;
  for (int attempt = 1; !opened; ++attempt) {
    try {
      opened = std::make_unique<AppendFile>(path);
    } catch (const EInOutError& e) {
      if (e.ErrorCode() != 32 || attempt == 25) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  AppendFile& file = *opened;
  std::string line = Timestamp();
  line += ' ';
  // Texts of the database and the command line reach whoever tails the file:
  // no control byte but the line breaks of a multi-line text goes in raw.
  if (!section.empty()) {
    line += ShownText(section, TextForm::kOneLine);
    line += ": ";
  }
  line += ShownText(message, TextForm::kLines);
  line += "\r\n";
  file.Write(line);
  file.Close();
}

}  // namespace koravel
