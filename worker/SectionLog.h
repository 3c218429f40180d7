// Where a worker's log lines go: the service writes them to Log.txt, -check to
// what it prints. The worker calls it on the thread it ticks on, so a sink
// shared by workers with threads of their own takes lines from several threads.
#pragma once

#include <string>

namespace koravel {

class SectionLog {
 public:
  virtual ~SectionLog() = default;
  // Writes one line of section `section` (empty for the service's own lines).
  // Raises when the line could not be written; the worker then tells the
  // system log.
  virtual void WriteLog(const std::string& section, const std::string& message) = 0;
};

}  // namespace koravel
