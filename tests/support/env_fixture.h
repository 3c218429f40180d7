// Test support: an Env that puts the program's files in a folder of the test and
// freezes the clock, installed as the default for the fixture's lifetime.
#pragma once

#include <ctime>
#include <string>

#include "platform/Env.h"

namespace koravel::test {

class FolderEnv : public EnvWrapper {
 public:
  // Files go to `dir`; the clock is real until SetTime is called.
  explicit FolderEnv(std::string dir) : EnvWrapper(Env::Default()), dir_(std::move(dir)) {
    previous_ = Env::SetDefault(this);
  }
  ~FolderEnv() override { Env::SetDefault(previous_); }
  FolderEnv(const FolderEnv&) = delete;
  FolderEnv& operator=(const FolderEnv&) = delete;

  std::string ExecutableDirectory() override { return dir_ + kPathSeparators[0]; }
  std::tm LocalTime() override { return frozen_ ? tm_ : EnvWrapper::LocalTime(); }
  std::string TimeSeparator() override { return separator_set_ ? separator_ : EnvWrapper::TimeSeparator(); }

  void SetTime(int year, int month, int day, int hour, int min, int sec) {
    tm_ = {};
    tm_.tm_year = year - 1900;
    tm_.tm_mon = month - 1;
    tm_.tm_mday = day;
    tm_.tm_hour = hour;
    tm_.tm_min = min;
    tm_.tm_sec = sec;
    frozen_ = true;
  }
  void SetSeparator(std::string sep) {
    separator_ = std::move(sep);
    separator_set_ = true;
  }
  std::string LogPath() const { return dir_ + kPathSeparators[0] + "Log.txt"; }

 private:
  std::string dir_;
  Env* previous_ = nullptr;
  std::tm tm_{};
  bool frozen_ = false;
  std::string separator_;
  bool separator_set_ = false;
};

}  // namespace koravel::test
