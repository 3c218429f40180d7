// The -check run: reads Koravel.ini through the service start's own reader,
// and for each section shows the settings it takes (never the password),
// connects with them, checks the tasks table's columns and lists the enabled
// tasks with the time each falls due by the tick's own rule on the server's
// clock. It runs no task,
// changes no row and writes nothing to Log.txt, so it may run beside the
// service. Main thread of a run that does not serve as the service.
#pragma once

#include <iosfwd>

#include "worker/SectionSettings.h"

namespace koravel {

// Checks one section with a worker of its own and writes what it found to
// `out`. True when the section is usable:
// it names a database, the connection succeeds, and the tasks table has the
// six columns with types the tick can use and takes the tick's statements.
bool CheckSection(const SectionSettings& section, std::ostream& out);

// Checks Koravel.ini beside the executable, section by section. Returns the
// exit status: 0 when every section is usable (or there is none), 1 otherwise.
int RunCheck(std::ostream& out);

}  // namespace koravel
