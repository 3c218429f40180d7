#include "service/main.h"

#include <algorithm>
#include <cstdio>

#include "platform/AppendFile.h"
#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/IniFile.h"
#include "worker/Section.h"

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

}  // namespace


const char* FallbackPassword() { return KORAVEL_FALLBACK_PASSWORD; }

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

void TFirebirdVexoScheduler::ServiceStart(bool& Started) {
  try {
    {
      TIniFile ini(Env::Default()->ExecutableDirectory() + "Koravel.ini");
      std::vector<std::string> sections;
      ini.ReadSections(sections);
      WriteLog("", "found sections: " + JoinSectionNames(sections));
      for (const std::string& name : sections) {
        owned_.push_back(std::make_unique<TSectionModule>(*this));
        TSectionModule* worker = owned_.back().get();
        SectionModules.push_back(worker);
        worker->SectionName = name;
        worker->TasksDatabase.SetDatabaseName(ini.ReadString(name, "Database", ""));
        worker->TasksDatabase.ParamsClear();
        worker->TasksDatabase.ParamsAdd("user_name=" + ini.ReadString(name, "USERNAME", "SYSDBA"));
        worker->TasksDatabase.ParamsAdd("password=" + ini.ReadString(name, "PASSWORD", FallbackPassword()));
        if (worker->TasksDatabase.DatabaseName().empty()) {
          Started = false;
          // Without this line the service would end with no word of why.
          WriteLog(name, "Database name is missing");
        }
        worker->TasksTable = ini.ReadString(name, "TasksTableName", "TASKS");
        worker->Timer.SetInterval(static_cast<uint32_t>(ini.ReadInteger(name, "Interval", 60000)));
        worker->Timer.SetEnabled(true);
      }
    }
    WriteLog("", "Start service");
  } catch (...) {
    WriteLog("", "ServiceStart [exception] " + FailureText(std::current_exception()));
  }
}

void TFirebirdVexoScheduler::ServiceStop(bool& /*Stopped*/) {
  while (!SectionModules.empty()) {
    TSectionModule* worker = SectionModules.back();
    SectionModules.pop_back();
    FreeWorker(worker);
  }
  WriteLog("", "Service stop");
}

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
