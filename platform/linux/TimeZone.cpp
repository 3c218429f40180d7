#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/TimeZone.h"

namespace koravel {

// As the C library's own reader: TZDIR when set, else the tzdata package's folder.
std::string ZoneInfoFolder() {
  const char* dir = std::getenv("TZDIR");
  std::string folder = dir && *dir ? dir : "/usr/share/zoneinfo";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

namespace {

// The zone a path names: what follows its last "zoneinfo/", or the path
// itself when it lies in the zone folder of TZDIR.
std::string ZoneOfPath(const std::string& path) {
  const std::string folder = ZoneInfoFolder() + "/";
  if (path.starts_with(folder)) return path.substr(folder.size());
  const std::size_t at = path.rfind("zoneinfo/");
  return at == std::string::npos ? "" : path.substr(at + 9);
}

}  // namespace

// The C library's order: TZ (":NAME", a file's path, a POSIX rule, empty
// meaning UTC), then /etc/localtime, which Debian links to the zone's file,
// then /etc/timezone; no zone at all is UTC.
std::string MachineZoneName() {
  if (const char* tz = std::getenv("TZ")) {
    std::string name = *tz == ':' ? tz + 1 : tz;
    if (name.empty()) return "UTC";
    return name.starts_with("/") ? ZoneOfPath(name) : name;
  }
  char target[4096];
  const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) return ZoneOfPath(std::string(target, static_cast<std::size_t>(n)));
  std::ifstream file("/etc/timezone");
  std::string name;
  if (file && std::getline(file, name) && !name.empty()) return name;
  return access("/etc/localtime", F_OK) == 0 ? "" : "UTC";
}

}  // namespace koravel
