// The -status run: reads Koravel.ini through the service start's own reader,
// asks whether the service runs for it (platform/ServiceState.h) and, for
// every section or the one named, connects as the worker does in a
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

#include "platform/ServiceState.h"
#include "worker/SectionSettings.h"

namespace koravel {

// The exit statuses, as the plugins use them.
enum class StatusState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// What -status found of the service: its state, or (nullopt) why that could
// not be told.
struct ServiceFinding {
  std::optional<ServiceRunState> state;
  std::string error;
};

// Shows `sections` on `out`, as text or as one JSON document, and returns the
// exit status: 2 when the service does not run or a section's enabled task
// last failed, else 3 when the service's state could not be told or a
// section could not be connected to or read, else 1 when an enabled task
// missed a window in the last day, else 0. Each call to a section's server
// waits as BoundsFor says with `timeout` (-timeout N; nullopt when not
// given); a section whose server did not answer within it is not read, and
// its line says so. Texts of the file and the database are shown without
// control bytes (ShownText), names and schedules cut. Without `service` (a
// benchmark's run) nothing of the service is shown or judged.
int ShowStatus(const std::vector<SectionSettings>& sections, std::ostream& out, bool json,
               std::optional<uint32_t> timeout = std::nullopt, const ServiceFinding* service = nullptr);

// Reads Koravel.ini beside the executable and shows every section, or the
// section named `section` (without regard to case), as ShowStatus does. A
// missing or unreadable Koravel.ini, one without sections, and a name that
// no section has give one line (or document) that says so, and 3.
int RunStatus(std::ostream& out, const std::string& section, bool json,
              std::optional<uint32_t> timeout = std::nullopt);

}  // namespace koravel
