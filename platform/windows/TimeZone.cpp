#include <string>

#include "platform/Env.h"
#include "platform/TimeZone.h"

namespace koravel {

// Windows has no IANA zone database of its own that a program may rely on:
// the zip carries the compiled zones in zoneinfo beside the executable.
std::string ZoneInfoFolder() { return Env::Default()->ExecutableDirectory() + "zoneinfo"; }

}  // namespace koravel
