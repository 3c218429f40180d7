#include "worker/SectionSettings.h"

#include <algorithm>

#include "platform/IniFile.h"

namespace koravel {

const char* FallbackPassword() { return KORAVEL_FALLBACK_PASSWORD; }

SectionSettings ReadSectionSettings(const TIniFile& ini, const std::string& name) {
  SectionSettings s;
  s.name = name;
  s.database = ini.ReadString(name, "Database", s.database);
  s.user = ini.ReadString(name, "USERNAME", s.user);
  s.password = ini.ReadString(name, "PASSWORD", s.password);
  // A key given with the fallback's very text reads back the same; a second,
  // impossible default tells the two apart.
  const std::string absent(1, '\0');
  s.password_given = ini.ReadString(name, "PASSWORD", absent) != absent;
  s.table = ini.ReadString(name, "TasksTableName", s.table);
  s.interval = ini.ReadInteger(name, "Interval", s.interval);
  s.timeout = std::max(0, ini.ReadInteger(name, "Timeout", s.timeout));
  s.own_thread = ini.ReadInteger(name, "OwnThread", s.own_thread ? 1 : 0) != 0;
  s.stop_wait = std::max(0, ini.ReadInteger(name, "StopWait", s.stop_wait));
  return s;
}

std::vector<SectionSettings> ReadAllSectionSettings(const TIniFile& ini) {
  std::vector<std::string> names;
  ini.ReadSections(names);
  std::vector<SectionSettings> all;
  all.reserve(names.size());
  for (const std::string& name : names) all.push_back(ReadSectionSettings(ini, name));
  return all;
}

}  // namespace koravel
