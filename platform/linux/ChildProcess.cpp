#include "platform/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/EventLog.h"
#include "platform/linux/UniqueFd.h"

extern char** environ;

// Each program runs under a keeper: a copy of this process that makes itself
// a child subreaper (PR_SET_CHILD_SUBREAPER), so that every process the
// program starts, at any depth, stays a descendant of the keeper whatever it
// does (exits and leaves its children, calls setsid, forks twice). The keeper
// reaps all of them, and so exits exactly when the last has ended. Asked to
// end them, it finds them by their parent ids in /proc and signals each
// through a pidfd (so that an id taken by a newer process is not hit); forcing,
// it sends SIGKILL again until none is left. The service itself stays an
// ordinary parent: it reaps only its keepers, by their ids, and leaves any
// other child of the process alone.
//
// The service talks to a keeper over a socket pair: one byte down to ask
// (kAsk) or to force (kForce), messages up for the program's start and end,
// and the end of the socket when the keeper has exited. The keeper takes the
// end of the socket from the service's side (the service stopped, or died)
// as an order to force: nothing it keeps outlives the service.

namespace koravel {

namespace {

enum : int32_t { kStarted = 1, kNotStarted = 2, kExited = 3, kSignalled = 4 };
struct Message {
  int32_t kind;
  int32_t code;  // an errno value, an exit status or a signal number
};
constexpr char kAsk = 'T';
constexpr char kForce = 'K';

// What the keeper needs, prepared before it is made.
struct Plan {
  char* const* argv;
  char* const* envp;
  // The files to try in order: the program's own path, or each PATH entry's.
  char* const* files;
  int socket;
};

// The keeper is a copy of a process whose other threads may hold locks (the
// allocator's, the client library's, a sanitizer's) that nobody releases in
// the copy. Its code therefore makes system calls only, through syscall(),
// works on memory prepared before the copy or on its stack, and is not
// instrumented. Made with a bare clone for the same reason: no fork handlers.
#define KEEPER_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

KEEPER_CODE long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  const long r = syscall(n, a, b, c, d, e, f);
  return r;
}

KEEPER_CODE int Errno() { return errno; }

[[noreturn]] KEEPER_CODE void ExitKeeper(int code) {
  for (;;) Sys(SYS_exit_group, code);
}

KEEPER_CODE void Send(int socket, int32_t kind, int32_t code) {
  Message m;
  m.kind = kind;
  m.code = code;
  Sys(SYS_sendto, socket, reinterpret_cast<long>(&m), sizeof m, MSG_NOSIGNAL, 0, 0);
}

KEEPER_CODE void SetSignalMask(bool all) {
  const uint64_t set = all ? ~uint64_t{0} : 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&set), 0, sizeof set);
}

KEEPER_CODE void CloseFrom(int low) {
  if (Sys(SYS_close_range, low, ~0U, 0) == 0) return;
  // Kernels before 5.9.
  struct rlimit limit;
  long top = 1024;
  if (Sys(SYS_getrlimit, RLIMIT_NOFILE, reinterpret_cast<long>(&limit)) == 0 && limit.rlim_cur < (1u << 20))
    top = static_cast<long>(limit.rlim_cur);
  for (long fd = low; fd < top; ++fd) Sys(SYS_close, fd);
}

// The program's side of the clone: a group of its own, the signals as a fresh
// program has them, standard input empty, then the exec. `report` is closed
// by the exec; before that it carries the exec's errno back to the keeper.
[[noreturn]] KEEPER_CODE void StartProgram(const Plan& plan, int report) {
  // The kernel's struct sigaction: handler, flags, restorer, mask.
  struct {
    long handler;
    unsigned long flags;
    long restorer;
    uint64_t mask;
  } action;
  action.handler = reinterpret_cast<long>(SIG_DFL);
  action.flags = 0;
  action.restorer = 0;
  action.mask = 0;
  // Ignored signals stay ignored across an exec: the service ignores SIGPIPE.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) Sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&action), 0, 8);
  }
  SetSignalMask(false);
  Sys(SYS_setpgid, 0, 0);
  int error = 0;
  const long null = Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    error = Errno();
  } else if (null == 0) {
    Sys(SYS_fcntl, 0, F_SETFD, 0);
  } else {
    Sys(SYS_dup3, null, 0, 0);
    Sys(SYS_close, null);
  }
  bool denied = false;
  for (char* const* file = plan.files; error == 0 && *file != nullptr; ++file) {
    Sys(SYS_execve, reinterpret_cast<long>(*file), reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
    // As execvp: a file that is not there, or not here, sends the search on.
    const int e = Errno();
    if (e == EACCES) {
      denied = true;
    } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
      error = e;
    }
  }
  if (error == 0) error = denied ? EACCES : ENOENT;
  Sys(SYS_write, report, reinterpret_cast<long>(&error), sizeof error);
  ExitKeeper(127);
}

// The parent and the process group of `pid` as /proc says (through `proc`,
// the open /proc); a parent of 0 when it cannot be read, as when the process
// has gone.
struct Lineage {
  pid_t parent;
  pid_t group;
};

KEEPER_CODE Lineage LineageOf(int proc, pid_t pid) {
  Lineage lineage;
  lineage.parent = 0;
  lineage.group = 0;
  char name[24];
  int at = 0;
  char digits[12];
  int n = 0;
  for (pid_t v = pid; v > 0 && n < 11; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) name[at++] = digits[--n];
  for (const char* s = "/stat"; *s != '\0'; ++s) name[at++] = *s;
  name[at] = '\0';
  const long fd = Sys(SYS_openat, proc, reinterpret_cast<long>(name), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lineage;
  char stat[512];
  const long got = Sys(SYS_read, fd, reinterpret_cast<long>(stat), sizeof stat);
  Sys(SYS_close, fd);
  // "pid (name) state ppid pgrp ...": the name may hold anything, ')' too.
  long close = -1;
  for (long i = 0; i < got; ++i) {
    if (stat[i] == ')') close = i;
  }
  long i = close + 4;  // past ") S "
  if (close < 0 || i >= got) return lineage;
  pid_t parent = 0;
  for (; i < got && stat[i] >= '0' && stat[i] <= '9'; ++i) parent = parent * 10 + (stat[i] - '0');
  pid_t group = 0;
  for (++i; i < got && stat[i] >= '0' && stat[i] <= '9'; ++i) group = group * 10 + (stat[i] - '0');
  lineage.parent = parent;
  lineage.group = group;
  return lineage;
}

constexpr int kTreeMax = 1024;
struct Tree {
  pid_t pid[kTreeMax];
  int count;
};

KEEPER_CODE bool InTree(const Tree& tree, pid_t self, pid_t pid) {
  if (pid == self) return true;
  for (int i = 0; i < tree.count; ++i) {
    if (tree.pid[i] == pid) return true;
  }
  return false;
}

// Every process under the keeper `self`. /proc lists processes in no order
// that follows their parents, so the scan is repeated until a pass finds no
// new one. A tree larger than kTreeMax is taken in parts, pass by pass of the
// caller.
KEEPER_CODE void FindTree(int proc, pid_t self, Tree& tree) {
  tree.count = 0;
  bool grew = true;
  while (grew && tree.count < kTreeMax) {
    grew = false;
    Sys(SYS_lseek, proc, 0, SEEK_SET);
    alignas(8) char entries[4096];
    long got;
    while ((got = Sys(SYS_getdents64, proc, reinterpret_cast<long>(entries), sizeof entries)) > 0) {
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
        at += entry->d_reclen;
        pid_t pid = 0;
        const char* c = entry->d_name;
        for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
        if (*c != '\0' || pid <= 0 || InTree(tree, self, pid) || tree.count == kTreeMax) continue;
        if (!InTree(tree, self, LineageOf(proc, pid).parent)) continue;
        tree.pid[tree.count++] = pid;
        grew = true;
      }
    }
  }
}

// Sends `sig` to everything under the keeper `self`: to the program's group
// at once while the program is unreaped (`group`, else 0), since its id is
// the group's own until then, and to each other process by itself. A SIGTERM
// is followed by SIGCONT, so that a stopped process sees it.
KEEPER_CODE void SignalTree(int proc, pid_t self, pid_t group, int sig) {
  if (group > 0) {
    Sys(SYS_kill, -group, sig);
    if (sig == SIGTERM) Sys(SYS_kill, -group, SIGCONT);
  }
  if (proc < 0) return;
  Tree tree;
  FindTree(proc, self, tree);
  for (int i = 0; i < tree.count; ++i) {
    const long fd = Sys(SYS_pidfd_open, tree.pid[i], 0);
    if (fd < 0) {
      // Kernels before 5.3.
      if (Errno() == ENOSYS) Sys(SYS_kill, tree.pid[i], sig);
      continue;
    }
    // Looked at again once the pidfd holds the process: still one of the
    // tree, and not reached through the group already.
    const Lineage lineage = LineageOf(proc, tree.pid[i]);
    if (InTree(tree, self, lineage.parent) && (group <= 0 || lineage.group != group)) {
      Sys(SYS_pidfd_send_signal, fd, sig, 0, 0);
      if (sig == SIGTERM) Sys(SYS_pidfd_send_signal, fd, SIGCONT, 0, 0);
    }
    Sys(SYS_close, fd);
  }
}

// Reaps what has ended; tells the service of the program's end. False once
// nothing is left under the keeper.
KEEPER_CODE bool Reap(int socket, pid_t program, bool& program_reaped) {
  for (;;) {
    int status = 0;
    const long pid = Sys(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG, 0);
    if (pid > 0) {
      if (pid == program) {
        program_reaped = true;
        if (WIFSIGNALED(status)) {
          Send(socket, kSignalled, WTERMSIG(status));
        } else {
          Send(socket, kExited, WEXITSTATUS(status));
        }
      }
      continue;
    }
    if (pid < 0 && Errno() == EINTR) continue;
    return !(pid < 0 && Errno() == ECHILD);
  }
}

// Starts the program; false, having told the service why, when it did not.
KEEPER_CODE bool Launch(const Plan& plan, int socket, pid_t& program) {
  int report[2];
  if (Sys(SYS_pipe2, reinterpret_cast<long>(report), O_CLOEXEC) != 0) {
    Send(socket, kNotStarted, Errno());
    return false;
  }
  program = static_cast<pid_t>(Sys(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (program == 0) StartProgram(plan, report[1]);
  const int clone_error = Errno();
  Sys(SYS_close, report[1]);
  int error = 0;
  long got;
  do {
    got = program > 0 ? Sys(SYS_read, report[0], reinterpret_cast<long>(&error), sizeof error) : 0;
  } while (got < 0 && Errno() == EINTR);
  Sys(SYS_close, report[0]);
  if (program < 0 || got == sizeof error) {
    int status = 0;
    if (program > 0) Sys(SYS_wait4, program, reinterpret_cast<long>(&status), 0, 0);
    Send(socket, kNotStarted, program < 0 ? clone_error : error);
    return false;
  }
  Send(socket, kStarted, program);
  return true;
}

[[noreturn]] KEEPER_CODE void Keep(const Plan& plan) {
  SetSignalMask(true);
  // Of what the service has open (connections, locks, the log) the keeper
  // keeps nothing but its socket, on descriptor 3.
  int socket = plan.socket;
  if (socket != 3) {
    Sys(SYS_dup3, socket, 3, O_CLOEXEC);
    socket = 3;
  }
  CloseFrom(4);
  Sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // So that ps and top tell it from the service.
  Sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("koravel-keeper"), 0, 0, 0);
  const pid_t self = static_cast<pid_t>(Sys(SYS_getpid));
  // Without /proc only the program's group can be reached.
  const int proc =
      static_cast<int>(Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  pid_t program = 0;
  if (!Launch(plan, socket, program)) ExitKeeper(0);
  uint64_t child_signal = uint64_t{1} << (SIGCHLD - 1);
  const int ended =
      static_cast<int>(Sys(SYS_signalfd4, -1, reinterpret_cast<long>(&child_signal), 8, SFD_CLOEXEC | SFD_NONBLOCK));
  bool program_reaped = false;
  bool forcing = false;
  bool told = true;  // the service's side of the socket is open
  for (;;) {
    if (!Reap(socket, program, program_reaped)) ExitKeeper(0);
    if (forcing) SignalTree(proc, self, program_reaped ? 0 : program, SIGKILL);
    struct pollfd fds[2];
    fds[0].fd = told ? socket : -1;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = ended;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    // Forcing, it looks again soon for what was started meanwhile; without a
    // signalfd, it looks for ended children every so often.
    struct timespec wait;
    wait.tv_sec = 0;
    wait.tv_nsec = forcing ? 20000000 : 100000000;
    const bool bounded = forcing || ended < 0;
    Sys(SYS_ppoll, reinterpret_cast<long>(fds), 2, bounded ? reinterpret_cast<long>(&wait) : 0, 0, 8);
    if (fds[0].revents != 0) {
      char order = 0;
      const long got = Sys(SYS_recvfrom, socket, reinterpret_cast<long>(&order), 1, MSG_DONTWAIT, 0, 0);
      if (got == 0 || (got < 0 && Errno() != EAGAIN && Errno() != EINTR)) {
        told = false;
        forcing = true;
      } else if (got == 1 && order == kForce) {
        forcing = true;
      } else if (got == 1 && order == kAsk && !forcing) {
        SignalTree(proc, self, program_reaped ? 0 : program, SIGTERM);
      }
    }
    if (fds[1].revents != 0) {
      struct signalfd_siginfo info[4];
      while (Sys(SYS_read, ended, reinterpret_cast<long>(info), sizeof info) > 0) {
      }
    }
  }
}

// The service's side of the clone: returns the keeper's id, or -1 with errno.
KEEPER_CODE long MakeKeeper(const Plan& plan) {
  const long pid = Sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) Keep(plan);
  return pid;
}

bool HasSlash(const std::string& program) { return program.find('/') != std::string::npos; }

// The files execvp would try for `program`, in its order.
std::vector<std::string> FilesToTry(const std::string& program) {
  if (HasSlash(program)) return {program};
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> files;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t colon = path.find(':', begin);
    const std::string dir = path.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
    // An empty entry is the current folder.
    files.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (colon == std::string::npos) break;
    begin = colon + 1;
  }
  return files;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

struct ChildProcess::State {
  pid_t keeper = -1;
  // Closed once the keeper has exited and been reaped.
  UniqueFd socket;
  std::optional<ChildEnd> end;

  // Takes in what the keeper has said; at the end of its socket, reaps it.
  void Receive(bool block) {
    while (socket.Valid()) {
      Message m{};
      const ssize_t got = recv(socket.Get(), &m, sizeof m, block ? 0 : MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got == static_cast<ssize_t>(sizeof m)) {
        if (m.kind == kExited || m.kind == kSignalled) end = ChildEnd{m.kind == kSignalled, m.code};
        if (m.kind == kStarted || m.kind == kNotStarted) first = m;
        if (block) return;
        continue;
      }
      socket = UniqueFd();
      int status = 0;
      while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
      }
      // A keeper that was itself killed could not tell how the program ended.
      if (!end) end = ChildEnd{false, -1};
    }
  }
  Message first{};
};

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
  std::vector<std::string> args(argv);
  std::vector<std::string> files = FilesToTry(argv[0]);
  const std::vector<char*> envp = Pointers(env_text);
  const std::vector<char*> argp = Pointers(args);
  const std::vector<char*> filep = Pointers(files);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error(SystemErrorText(errno));
  UniqueFd mine(pair[0]);
  UniqueFd theirs(pair[1]);
  const Plan plan{argp.data(), envp.data(), filep.data(), theirs.Get()};
  // No signal reaches the keeper before it has blocked them all itself.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const long pid = MakeKeeper(plan);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) throw std::runtime_error(SystemErrorText(clone_error));
  theirs = UniqueFd();
  state_->keeper = static_cast<pid_t>(pid);
  state_->socket = std::move(mine);
  state_->Receive(true);
  if (state_->first.kind == kStarted) return;
  const int error = state_->first.kind == kNotStarted ? state_->first.code : ECHILD;
  state_->Receive(true);
  throw std::runtime_error(SystemErrorText(error));
}

ChildProcess::~ChildProcess() {
  if (!state_->socket.Valid()) return;
  End(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (state_->socket.Valid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{state_->socket.Get(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) > 0) state_->Receive(false);
  }
  if (!state_->socket.Valid()) return;
  // What SIGKILL did not end in time (a process stuck in the kernel): the
  // keeper goes, and what it kept passes to the system's reaper.
  kill(state_->keeper, SIGKILL);
  state_->socket = UniqueFd();
  int status = 0;
  while (waitpid(state_->keeper, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<ChildEnd> ChildProcess::Ended() {
  state_->Receive(false);
  return state_->end;
}

bool ChildProcess::AllEnded() {
  state_->Receive(false);
  return !state_->socket.Valid();
}

void ChildProcess::End(bool force) noexcept {
  if (!state_->socket.Valid()) return;
  const char order = force ? kForce : kAsk;
  [[maybe_unused]] const ssize_t n = send(state_->socket.Get(), &order, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  for (ChildProcess* c : children) {
    if (!c->state_->socket.Valid()) return;
    fds.push_back({c->state_->socket.Get(), POLLIN, 0});
  }
  long ms = timeout ? static_cast<long>(std::max<int64_t>(0, timeout->count())) : -1;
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
  for (const std::string& candidate : FilesToTry(program)) {
    const std::string why = Runnable(candidate);
    if (why.empty()) {
      if (found) *found = candidate;
      return "";
    }
    seen_unrunnable = seen_unrunnable || why == "not runnable";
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

std::string HostName() {
  struct utsname names;
  if (uname(&names) != 0) return "";
  return names.nodename;
}

}  // namespace koravel
