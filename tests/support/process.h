// Test support: a child process of the test (the built koravel), started with
// a given working folder, signalled and waited for with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace koravel::test {

class ChildProcess {
 public:
  // Starts `argv[0]` with the arguments; standard output goes to `output_file`,
  // standard error to `error_file`, or to `output_file` too when that is empty.
  // The child has no NOTIFY_SOCKET, unless `notify_socket` names one.
  ChildProcess(const std::vector<std::string>& argv, const std::string& output_file,
               const std::string& error_file = "", const std::string& notify_socket = "");
  // Kills the child if it still runs; never throws.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signo);
  // The exit status once the child has ended, or nullopt when it still runs after `limit`.
  // A child ended by a signal gives 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `body` in a child process and returns the text it returned, or "child
// failed". A child is where the process may change what every later test would
// inherit: its mounts, its user.
std::string InChild(const std::function<std::string()>& body);

// Polls `condition` until it holds or `limit` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace koravel::test
