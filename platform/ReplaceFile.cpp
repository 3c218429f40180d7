#include "platform/ReplaceFile.h"

#include "platform/Env.h"
#include "platform/Process.h"

namespace koravel {

std::string ReplacementPath(const std::string& path) {
  return path + "." + std::to_string(CurrentProcessId()) + ".tmp";
}

std::string FolderOf(const std::string& path) {
  const std::size_t last = path.find_last_of(kPathSeparators);
  if (last == std::string::npos) return ".";
  // The root, or a drive's root, keeps its separator.
  return last == 0 || path[last - 1] == ':' ? path.substr(0, last + 1) : path.substr(0, last);
}

}  // namespace koravel
