#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/EventLog.h"
#include "platform/linux/UniqueFd.h"

extern char** environ;

namespace koravel {

struct ChildProcess::State {
  pid_t pid = -1;
  // Readable once the child has ended; invalid on a kernel without pidfds,
  // where the waiter looks again every so often instead.
  UniqueFd pidfd;
  std::optional<ChildEnd> end;
};

namespace {

bool HasSlash(const std::string& program) { return program.find('/') != std::string::npos; }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Variables& variables)
    : state_(std::make_unique<State>()) {
  if (argv.empty()) throw std::runtime_error(SystemErrorText(ENOENT));
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : variables) replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The connections' sockets, the log's lock, the instance lock stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The service blocks its control signals and ignores SIGPIPE; the command
  // starts with neither.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int r = HasSlash(argv[0]) ? posix_spawn(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data())
                                  : posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (r != 0) throw std::runtime_error(SystemErrorText(r));
  state_->pid = pid;
  state_->pidfd = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

ChildProcess::~ChildProcess() {
  if (state_->end || state_->pid <= 0) return;
  kill(-state_->pid, SIGKILL);
  int status = 0;
  while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<ChildEnd> ChildProcess::Ended() {
  if (state_->end) return state_->end;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(state_->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) {
    // Reaped by someone else: how it ended is not known.
    state_->end = ChildEnd{false, -1};
  } else if (WIFSIGNALED(status)) {
    state_->end = ChildEnd{true, WTERMSIG(status)};
  } else {
    state_->end = ChildEnd{false, WEXITSTATUS(status)};
  }
  state_->pidfd = UniqueFd();
  return state_->end;
}

void ChildProcess::End(bool force) noexcept {
  // Until reaped its id is its own, and so is its group's.
  if (state_->end || state_->pid <= 0) return;
  kill(-state_->pid, force ? SIGKILL : SIGTERM);
}

struct ChildWaiter::State {
  UniqueFd event;
};

ChildWaiter::ChildWaiter() : state_(std::make_unique<State>()) {
  state_->event = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->event.Valid()) throw std::runtime_error(SystemErrorText(errno));
}

ChildWaiter::~ChildWaiter() = default;

void ChildWaiter::Wait(const std::vector<ChildProcess*>& children, std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> fds;
  fds.push_back({state_->event.Get(), POLLIN, 0});
  bool without_fd = false;
  for (ChildProcess* c : children) {
    if (c->state_->end) return;
    if (c->state_->pidfd.Valid()) {
      fds.push_back({c->state_->pidfd.Get(), POLLIN, 0});
    } else {
      without_fd = true;
    }
  }
  long ms = timeout ? static_cast<long>(std::max<int64_t>(0, timeout->count())) : -1;
  if (without_fd && (ms < 0 || ms > 100)) ms = 100;
  if (ms > 24L * 3600 * 1000) ms = 24L * 3600 * 1000;
  int r;
  do {
    r = poll(fds.data(), fds.size(), static_cast<int>(ms));
  } while (r < 0 && errno == EINTR);
  if (r > 0 && (fds[0].revents & POLLIN)) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(state_->event.Get(), &count, sizeof count);
  }
}

void ChildWaiter::Wake() noexcept {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(state_->event.Get(), &one, sizeof one);
}

namespace {

std::string Runnable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "absent" : SystemErrorText(errno);
  if (!S_ISREG(st.st_mode)) return "not a file";
  if (access(path.c_str(), X_OK) != 0) return "not runnable";
  return "";
}

}  // namespace

std::string ProgramProblem(const std::string& program, std::string* found) {
  if (program.empty()) return "names no program: write the program's path first";
  if (HasSlash(program)) {
    if (found) *found = program;
    const std::string why = Runnable(program);
    if (why.empty()) return "";
    if (why == "absent") return "the program " + program + " does not exist: correct the path, or install it";
    if (why == "not a file") return "the program " + program + " is not a file: name the program itself";
    if (why == "not runnable")
      return "the program " + program + " may not be run by this account: make it executable for it (chmod +x, "
             "and the folders searchable), or run -check as the service's account";
    return "the program " + program + " cannot be looked at: " + why;
  }
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  bool seen_unrunnable = false;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t colon = path.find(':', begin);
    const std::string dir = path.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
    // An empty entry is the current folder.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    const std::string why = Runnable(candidate);
    if (why.empty()) {
      if (found) *found = candidate;
      return "";
    }
    seen_unrunnable = seen_unrunnable || why == "not runnable";
    if (colon == std::string::npos) break;
    begin = colon + 1;
  }
  if (seen_unrunnable)
    return "the program " + program + " is in PATH but may not be run by this account: make it executable for it, "
           "or give its full path";
  return "the program " + program + " is not in PATH (" + path + "): give its full path, or install it";
}

std::string Iso8601LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
  const char zone[] = {offset < 0 ? '-' : '+', static_cast<char>('0' + minutes / 600), static_cast<char>('0' + minutes / 60 % 10),
                       ':', static_cast<char>('0' + minutes % 60 / 10), static_cast<char>('0' + minutes % 10), '\0'};
  return std::string(text) + zone;
}

}  // namespace koravel
