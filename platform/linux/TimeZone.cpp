#include <cstdlib>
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

}  // namespace koravel
