// What one section of Koravel.ini gives its worker, and the one reader of it:
// each key's name, default, reading rule and the line -check shows of it is
// written here and nowhere else. The service start and the -check run both
// read through it; the worker's Configure is its one consumer. Used on the
// thread that runs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace koravel {

class TIniFile;

// The password of a section that gives none; a build setting, never logged or printed.
const char* FallbackPassword();

// OwnThreadPool's default and its bound: about where a server stops gaining
// from more sections ticking at once, and a bound the unit's open-files limit
// (LimitNOFILE) covers.
inline constexpr int32_t kDefaultOwnThreadPool = 32;
inline constexpr int32_t kMaxOwnThreadPool = 4096;

// One section's settings; a default-made object holds every key's default.
struct SectionSettings {
  std::string name;                      // the section's name
  std::string database;                  // Database: the connection string
  std::string user = "SYSDBA";           // USERNAME
  std::string password = FallbackPassword();  // PASSWORD
  bool password_given = false;           // PASSWORD stands in the section
  std::string table = "TASKS";           // TasksTableName
  int32_t interval = 60000;              // Interval: ms, taken as unsigned 32 bits; 0 never ticks
  bool wake_at_due = false;              // WakeAtDue: also ticks when a task it read falls due (not 0)
  int32_t timeout = 0;                   // Timeout: seconds a call of a tick may wait; 0 no limit
  bool own_thread = false;               // OwnThread: ticks on a thread of its own (not 0)
  // OwnThreadPool: how many threads the OwnThread sections share, 1 to
  // kMaxOwnThreadPool; 0 when not given (or below 1). Process-wide: the
  // largest value given counts, kDefaultOwnThreadPool when none is.
  int32_t own_thread_pool = 0;
  int32_t stop_wait = 3600;              // StopWait: seconds a stop waits for a running tick; 0 no limit
  std::string history_table;             // HistoryTable: where each run gets a row; empty: none
  int32_t history_days = 90;             // HistoryDays: rows older than this are deleted; 0 keeps all
  bool history_errors_only = false;      // HistoryErrorsOnly: only failed and missed runs get a row (not 0)
  std::string on_failure;                // OnFailure: the command started when something needs a person; empty: none
  std::string metrics_file;              // MetricsFile: written after every tick; empty: none
};

// The settings of section `name` of `ini`, each key read with its default.
// Raises EInOutError when the file could not be read.
SectionSettings ReadSectionSettings(const TIniFile& ini, const std::string& name);

// Every section of `ini` in file order, each with its settings. A missing
// file gives none. Raises EInOutError when the file could not be read.
std::vector<SectionSettings> ReadAllSectionSettings(const TIniFile& ini);

// The keys ReadSectionSettings reads, as the documentation writes them.
const std::vector<std::string>& SectionKeys();

// For each key of section `name` of `ini` that the reader does not read (it is
// ignored), in file order, the line -check warns with: the nearest known key
// when it is close ("Timout: not a key; did you mean Timeout?"), the list of
// keys otherwise. Raises EInOutError when the file could not be read.
std::vector<std::string> UnknownKeyLines(const TIniFile& ini, const std::string& name);

// The settings as -check shows them, one line per key and what it means, in
// the order of the keys above; never the password.
std::vector<std::string> SettingsLines(const SectionSettings& s);

}  // namespace koravel
