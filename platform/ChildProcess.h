// Programs the service starts and does not wait for, each with everything it
// starts kept together so that ending it ends all of that too. On Linux a
// keeper process of its own (a child subreaper) stands between the service
// and the program: whatever the program starts stays under the keeper, also
// once the program has exited, also a child that leaves its group or session,
// and the keeper ends it all when asked, or when the service goes. On Windows
// the program runs in a job object of its own. A ChildProcess and the
// ChildWaiter that waits for it belong to one thread, the one that started
// it; ChildWaiter::Wake may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace koravel {

// How a child ended: its exit status, or the signal that ended it (Linux only).
struct ChildEnd {
  bool signalled = false;
  int code = 0;
};

class ChildProcess {
 public:
  using Variables = std::vector<std::pair<std::string, std::string>>;

  // Starts `argv[0]` with the arguments argv[1..], as they are: no shell sees
  // them. A program without a path separator is looked up as the system does
  // (PATH on Linux; on Windows CreateProcess's search without the current
  // folder, koravel.exe's folder first, ".exe" added to a name without an
  // extension, and a relative path counted from koravel.exe's folder). On
  // Windows a .cmd or .bat script is run by cmd.exe /c, as Windows requires,
  // its arguments quoted for cmd (which still expands %NAME% in them). Its environment is
  // this process's with `variables` set (replacing those of the same name);
  // its standard input is empty, its output goes where this process's goes,
  // and it inherits no other handle or descriptor. Raises std::runtime_error
  // with the system's text when it cannot start (the program is not there, or
  // may not be run).
  ChildProcess(const std::vector<std::string>& argv, const Variables& variables);
  // What still runs is ended at once, without a grace; waits for that (on
  // Linux a few seconds at most: what even SIGKILL cannot end by then is left
  // to the system). Never throws.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // How the program itself ended, once it has; nullopt while it runs. Does
  // not wait.
  std::optional<ChildEnd> Ended();
  // True once the program and everything it started have ended. On Windows
  // the job is not followed past the program's own end: true with Ended().
  // Does not wait.
  bool AllEnded();
  // Asks the program and everything it started to end (SIGTERM, then SIGCONT
  // so that a stopped process sees it); `force` ends them at once (SIGKILL,
  // again until none is left). On Linux it reaches what the program left
  // running also after the program has ended; nothing once AllEnded. On
  // Windows both end the job at once, and nothing once the program has ended.
  void End(bool force) noexcept;

  struct State;

 private:
  friend class ChildWaiter;
  std::unique_ptr<State> state_;
};

class ChildWaiter {
 public:
  ChildWaiter();
  ~ChildWaiter();
  ChildWaiter(const ChildWaiter&) = delete;
  ChildWaiter& operator=(const ChildWaiter&) = delete;

  // Blocks until one of `children` has news (its program ended or, on Linux,
  // all it started did), Wake was called (since the last Wait returned), or
  // `timeout` has passed; nullopt: no limit. Returns at once when one of them
  // has AllEnded. Idle while it blocks: nothing wakes it but these.
  void Wait(const std::vector<ChildProcess*>& children, std::optional<std::chrono::milliseconds> timeout);
  // Makes the current or next Wait return. Any thread; never throws.
  void Wake() noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// What keeps `program` from being started as ChildProcess starts it by this
// account, as one line that says what to change; empty when nothing does.
// `found` receives the file it would run, where known (on Windows the file
// ChildProcess starts, found by the same search, and for a script the
// cmd.exe that runs it).
std::string ProgramProblem(const std::string& program, std::string* found = nullptr);

// `t` as ISO 8601 local time with its offset from UTC: "2026-12-16T22:03:33+01:00".
std::string Iso8601LocalTime(std::chrono::system_clock::time_point t);

// This machine's name, as `hostname` prints it (on Windows its DNS host
// name); empty when the system does not say.
std::string HostName();

}  // namespace koravel
