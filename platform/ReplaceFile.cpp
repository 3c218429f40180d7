#include "platform/ReplaceFile.h"

#include "platform/Process.h"

namespace koravel {

std::string ReplacementPath(const std::string& path) {
  return path + "." + std::to_string(CurrentProcessId()) + ".tmp";
}

}  // namespace koravel
