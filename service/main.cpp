#include "service/main.h"

#include <algorithm>

#include "worker/Section.h"
#include <cstdio>

#include "platform/AppendFile.h"
#include "platform/Env.h"

namespace koravel {

TFirebirdVexoScheduler* FirebirdVexoScheduler = nullptr;

namespace {

std::string Timestamp() {
  Env* env = Env::Default();
  std::tm tm = env->LocalTime();
  const std::string sep = env->TimeSeparator();
  char date[32];
  std::snprintf(date, sizeof date, "%04d.%02d.%02d_", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  char part[8];
  std::string out = date;
  std::snprintf(part, sizeof part, "%02d", tm.tm_hour);
  out += part;
  out += sep;
  std::snprintf(part, sizeof part, "%02d", tm.tm_min);
  out += part;
  out += sep;
  std::snprintf(part, sizeof part, "%02d", tm.tm_sec);
  out += part;
  return out;
}

}  // namespace

TFirebirdVexoScheduler::TFirebirdVexoScheduler() {
  FirebirdVexoScheduler = this;
  ServiceCreate();
}

TFirebirdVexoScheduler::~TFirebirdVexoScheduler() {
  SectionModules.clear();
  while (!owned_.empty()) owned_.pop_back();
  if (FirebirdVexoScheduler == this) FirebirdVexoScheduler = nullptr;
}

void TFirebirdVexoScheduler::ServiceCreate() { SectionModules.clear(); }

void TFirebirdVexoScheduler::ServiceStart(bool& /*Started*/) {}

void TFirebirdVexoScheduler::ServiceStop(bool& /*Stopped*/) {}

void TFirebirdVexoScheduler::FreeWorker(TSectionModule* worker) {
  auto it = std::find_if(owned_.begin(), owned_.end(),
                         [worker](const auto& p) { return p.get() == worker; });
  if (it != owned_.end()) owned_.erase(it);
}

void TFirebirdVexoScheduler::WriteLog(const std::string& section, const std::string& message) {
  const std::string path = Env::Default()->ExecutableDirectory() + "Log.txt";
  AppendFile file(path);
  std::string line = Timestamp();
  line += ' ';
  if (!section.empty()) {
    line += section;
    line += ": ";
  }
  line += message;
  line += "\r\n";
  file.Write(line);
  file.Close();
}

}  // namespace koravel
