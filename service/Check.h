// The -check run: reads Koravel.ini through the service start's own reader,
// and for each section shows the settings it takes (never the password),
// connects with them, checks the tasks table's columns and lists the enabled
// tasks with the time each falls due by the tick's own rule on the server's
// clock, and has the server prepare each enabled task's statement. It runs no task,
// changes no row and writes nothing to Log.txt, so it may run beside the
// service. Main thread of a run that does not serve as the service.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "worker/SectionSettings.h"

namespace koravel {

// What the check of one section found: usable when it names a database, the
// connection succeeds, the tasks table has the six columns with types the tick
// can use and takes the tick's statements, every enabled task's statement
// prepares as the tick would run it, OnFailure, when set, names a program
// this account may run, and MetricsFile, when set, a file it may write.
// Warnings are for what works but should not stay so; they never make a
// section unusable.
struct SectionVerdict {
  bool usable = false;
  int warnings = 0;
};

// Checks one section with a session of its own and writes what it found to
// `out`, each problem and each warning in one line that says what to do.
// `warnings` are lines found before, in the file (its keys and values),
// warned with the rest. Each call to the server waits as BoundsFor says with
// `timeout` (-timeout N; nullopt when not given); a server that did not
// answer within it is a problem that names the section.
SectionVerdict CheckSection(const SectionSettings& section, std::ostream& out,
                            const std::vector<std::string>& warnings = {},
                            std::optional<uint32_t> timeout = std::nullopt);

// Checks Koravel.ini beside the executable, section by section, and sums up
// the sections not usable and the warnings. Returns the exit status: 0 when
// every section is usable (or there is none), warnings or not; 1 otherwise.
int RunCheck(std::ostream& out, std::optional<uint32_t> timeout = std::nullopt);

}  // namespace koravel
