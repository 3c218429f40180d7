// The -check run: reads Koravel.ini as the service start does, and for each
// section shows the settings it takes (never the password), connects with them,
// checks the tasks table's columns and lists the enabled tasks with the time
// each falls due by the tick's own rule on the server's clock. It runs no task,
// changes no row and writes nothing to Log.txt, so it may run beside the
// service. Main thread of a run that does not serve as the service.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace koravel {

class TFirebirdVexoScheduler;

// What the service start gives one section's worker.
struct SectionSettings {
  std::string name;
  std::string database;
  std::string user;
  std::string password;
  bool password_given = false;
  std::string table;
  int32_t interval = 0;
  int32_t timeout = 0;
};

// The sections of the file at `path` with their settings, read by the same
// reader calls, in the same order and with the same defaults as the service
// start. A missing file gives none. Raises EInOutError when the file cannot be read.
std::vector<SectionSettings> ReadSectionSettings(const std::string& path);

// Checks one section and writes what it found to `out`; `owner` owns the
// worker whose connection objects are used. True when the section is usable:
// it names a database, the connection succeeds, and the tasks table has the
// six columns with types the tick can use and takes the tick's statements.
bool CheckSection(TFirebirdVexoScheduler& owner, const SectionSettings& section, std::ostream& out);

// Checks Koravel.ini beside the executable, section by section. Returns the
// exit status: 0 when every section is usable (or there is none), 1 otherwise.
int RunCheck(TFirebirdVexoScheduler& owner, std::ostream& out);

// The first time at or after `now_ms` at which a task becomes due by the
// tick's rule, in milliseconds from today's 00:00 on the server's clock:
// its time of day `time_ms` on that day lies within the last 72 minutes (not
// past that day's end), and `last_ms` (the last run, from today's 00:00; absent
// when never run) is at least 19 h 12 min before it. -1 when not within a year.
int64_t NextDueMs(int64_t now_ms, int64_t time_ms, const int64_t* last_ms);

}  // namespace koravel
