/*
 * Starts and watches child processes for tests, and polls conditions with a time limit.
 * ChildProcess forks and runs a program with its output in files; Signal, Running and the
 * destructor all depend on status_, which Wait sets once it has reaped the child. InChild instead
 * forks the test program itself and brings a string back through a pipe.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace koravel::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file,
                           const std::string& error_file, const std::string& notify_socket) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Close-on-exec keeps these descriptors out of the started program; the copies dup2 makes as 1
  // and 2 do not carry the flag and stay open.
  int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create " + output_file);
  int err = error_file.empty() ? out : ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err < 0) {
    ::close(out);
    throw std::runtime_error("cannot create " + error_file);
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The test runner may have blocked signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out, 1);
    dup2(err, 2);
    if (notify_socket.empty()) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
    }
    execv(args[0], args.data());
    // Reached only when execv fails; _exit leaves without running the test program's exit handlers
    // in the copy.
    _exit(127);
  }
  ::close(out);
  if (err != out) ::close(err);
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void ChildProcess::Signal(int signo) {
  // Once Wait has reaped the child, its number may belong to another process, so nothing is sent
  // then.
  if (!status_) kill(pid_, signo);
}

bool ChildProcess::Running() {
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Stored so that later calls do not wait again; SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::string InChild(const std::function<std::string()>& body) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    // An exception must not carry the copy back into the test program.
    try {
      const std::string text = body();
      if (write(pipefd[1], text.data(), text.size()) < 0) _exit(2);
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  // With this end left open here, the read loop below would never see the end of the pipe.
  close(pipefd[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

}  // namespace koravel::test
