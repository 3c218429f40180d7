// What one section of Koravel.ini gives its worker, and the one reader of it:
// one table, one line per key, holds each key's name, default, reading rule,
// the line -check shows of it, what -check warns of a value the rule did not
// take as written, and its meaning; the reader, the list of keys and -check's
// lines are made from it. The service start, -check, -status and
// -run all read through it. Used on the thread that runs them.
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
// What each key means, its default and how it is read are written once, in
// the table of settings in SectionSettings.cpp; the fields follow it.
struct SectionSettings {
  SectionSettings();

  std::string name;  // the section's name
  std::string database;
  std::string user;
  std::string password;
  bool password_given = false;  // PASSWORD stands in the section
  std::string table;
  int32_t interval = 0;  // ms, taken as unsigned 32 bits; 0 never ticks
  bool wake_at_due = false;
  int32_t timeout = 0;  // seconds; 0 no limit
  bool own_thread = false;
  int32_t own_thread_pool = 0;  // 1 to kMaxOwnThreadPool; 0 not given (the largest given counts)
  int32_t stop_wait = 0;  // seconds; 0 no limit
  std::string history_table;  // empty: none
  int32_t history_days = 0;   // 0 keeps all
  bool history_errors_only = false;
  std::string on_failure;    // empty: none
  int32_t on_failure_repeat = 0;  // seconds a failure that goes on is quiet; 0 never told again
  std::string metrics_file;  // empty: none
  std::string server_time_zone;  // empty: this machine's zone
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

// For each number of section `name` of `ini` that the reader did not take as
// written, in the order of the keys, the line -check warns with: the key, the
// text given and the value used, and what to write. A number is not taken as
// written when it is no 32-bit number (the key's default is used; for a
// flag, off) or below the least value its key takes (that least is used).
// The service reads such values as the reader does and says nothing. Raises
// EInOutError when the file could not be read.
std::vector<std::string> ValueWarningLines(const TIniFile& ini, const std::string& name);

// The settings as -check shows them, one line per key and what it means, in
// the order of the keys above; never the password.
std::vector<std::string> SettingsLines(const SectionSettings& s);

}  // namespace koravel
