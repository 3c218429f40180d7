// The seam between Koravel's logic and the operating system's notion of where
// the program lives and what time it is. Logic asks Env::Default(); tests wrap
// it (EnvWrapper) to point the program's files at a folder of their own.
// Thread-safe: the system's Env keeps only the time separator, under a lock.
#pragma once

#include <ctime>
#include <string>

namespace koravel {

// The characters after the last of which a path's file name begins; the
// first is the one the system writes. Provided by the platform.
extern const char kPathSeparators[];

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide default, never null. Tests may swap it with SetDefault.
  static Env* Default();
  // Replaces the default (nullptr restores the real one); returns the previous one.
  static Env* SetDefault(Env* env);

  // Directory of the running executable, with its trailing '/'. Worked out
  // afresh at every call, so it follows a folder moved while the program runs.
  virtual std::string ExecutableDirectory() = 0;
  // Full path of the running executable, as the system reports it now.
  virtual std::string ExecutablePath() = 0;
  // Local wall-clock time, seconds precision.
  virtual std::tm LocalTime() = 0;
  // The locale's time separator: one character, or empty when the locale defines none.
  virtual std::string TimeSeparator() = 0;
};

// Forwards every call to another Env; override what a test needs to change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  std::string ExecutableDirectory() override { return target_->ExecutableDirectory(); }
  std::string ExecutablePath() override { return target_->ExecutablePath(); }
  std::tm LocalTime() override { return target_->LocalTime(); }
  std::string TimeSeparator() override { return target_->TimeSeparator(); }

 private:
  Env* target_;
};

// The time separator a strftime-style time format implies: the text between the
// hour and the minute conversions; ":" when that is longer than one character or
// the format holds no such pair.
std::string TimeSeparatorFromFormat(const char* format);

// Reads the locale's time separator from the process's current locale; call after
// setlocale(LC_ALL, ""). Any thread.
void ReloadTimeSeparator();

// The configuration file's path, the one place its name is joined to a folder:
// Koravel.ini in `folder` (given with its trailing separator), or in the
// executable's folder as Env::Default() tells it now.
std::string ConfigurationPath(const std::string& folder);
std::string ConfigurationPath();

// Provided by the platform: its real Env, and the time separator its
// regional settings define now (as TimeSeparatorFromFormat reads one).
Env* SystemEnv();
std::string SystemTimeSeparator();
// The separator ReloadTimeSeparator last read; ":" before the first read.
std::string CurrentTimeSeparator();

}  // namespace koravel
