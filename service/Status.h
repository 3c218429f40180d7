// The -status run: reads Koravel.ini through the service start's own reader
// and, for every section or the one named, connects as the worker does in a
// read-only snapshot and shows each task's last run and outcome, its next due
// time by the tick's own listing, the windows missed in the last day and,
// with a history table, the runs of the last 7 days. Its first line and exit
// status follow the monitoring plugins' convention. It claims no row, changes
// nothing, writes nothing to Log.txt and never shows a password, so it may run
// beside the service. Main thread of a run that does not serve as the service.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "worker/SectionSettings.h"

namespace koravel {

// The exit statuses, as the plugins use them.
enum class StatusState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// Shows `sections` on `out`, as text or as one JSON document, and returns the
// exit status: 2 when a section's enabled task last failed, else 3 when a
// section could not be connected to or read, else 1 when an enabled task
// missed a window in the last day, else 0. Each call to a section's server
// waits as BoundsFor says with `timeout` (-timeout N; nullopt when not
// given); a section whose server did not answer within it is not read, and
// its line says so. Texts of the file and the database are shown without
// control bytes (ShownText), names and schedules cut.
int ShowStatus(const std::vector<SectionSettings>& sections, std::ostream& out, bool json,
               std::optional<uint32_t> timeout = std::nullopt);

// Reads Koravel.ini beside the executable and shows every section, or the
// section named `section` (without regard to case), as ShowStatus does. A
// missing or unreadable Koravel.ini, one without sections, and a name that
// no section has give one line (or document) that says so, and 3.
int RunStatus(std::ostream& out, const std::string& section, bool json,
              std::optional<uint32_t> timeout = std::nullopt);

}  // namespace koravel
