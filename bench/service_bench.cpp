// Measures the built daemon as a service manager runs it: copied into a folder
// of its own beside a Koravel.ini whose sections name tasks tables on the
// private Firebird server that scripts/bench.sh starts, started, left to tick
// and stopped with SIGTERM. Reports the cost of 50 sections idling at one tick
// a second (CPU of the daemon and of the server, context switches per thread,
// and, from a second run under strace, the service thread's wake-ups that are
// not ticks; then the same sections' wake-ups with OwnThread=1, and with a
// MetricsFile on the service thread and with OwnThread=1), the resident
// memory with 1, 50 and 200 sections (50 and 200 also with OwnThread=1), the
// time from exec to "Start service" (up to 1000 sections with OwnThread=1),
// 1500 and 4000 sections with OwnThread=1 on the pool under `ulimit -n 1024`
// beside the shared thread, the pool's size against the server's gain, and
// what LINGER saves the server on the idle tick of a database no other
// attachment holds open.
//
//   service_bench [--quick] [idle] [footprint] [startup] [pool] [sizes] [linger]
//
// Without names every part runs.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "support/fbtest.h"
#include "support/process.h"

namespace koravel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::ChildProcess;
using test::FbServer;

int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string ReadIfThere(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) ? test::ReadFile(path) : "";
}

std::string Percent(double share) { return Fixed(100.0 * share, 2) + " %"; }

// ------------------------------------------------------------- /proc readings

// The fields of a /proc stat file after the command name, which may hold blanks:
// [0] is the state, [11] utime, [12] stime, [19] the start time.
std::vector<std::string> StatFields(const std::string& path) {
  const std::string text = test::ReadFile(path);
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 20) throw std::runtime_error("cannot read " + path);
  return fields;
}

struct Cpu {
  double user = 0, system = 0;  // seconds
  double Total() const { return user + system; }
};

Cpu CpuOf(const std::vector<std::string>& stat) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(std::stoll(stat[11])) / hz, static_cast<double>(std::stoll(stat[12])) / hz};
}

Cpu ProcessCpu(pid_t pid) { return CpuOf(StatFields("/proc/" + std::to_string(pid) + "/stat")); }

// A "Key:   value" line of a /proc status file, as a number (KiB for the Vm* keys).
long StatusValue(const std::string& path, const std::string& key) {
  std::istringstream in(test::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  throw std::runtime_error("no " + key + " in " + path);
}

long ProcessStatus(pid_t pid, const std::string& key) {
  return StatusValue("/proc/" + std::to_string(pid) + "/status", key);
}

struct ThreadSample {
  long long start = 0;  // clock ticks after boot: threads sort in the order they were created
  Cpu cpu;
  long voluntary = 0, involuntary = 0;
};

std::map<pid_t, ThreadSample> Threads(pid_t pid) {
  std::map<pid_t, ThreadSample> threads;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string dir = entry.path().string();
    ThreadSample s;
    const auto stat = StatFields(dir + "/stat");
    s.start = std::stoll(stat[19]);
    s.cpu = CpuOf(stat);
    s.voluntary = StatusValue(dir + "/status", "voluntary_ctxt_switches");
    s.involuntary = StatusValue(dir + "/status", "nonvoluntary_ctxt_switches");
    threads[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = s;
  }
  return threads;
}

// Thread ids in the order the threads were created.
std::vector<pid_t> CreationOrder(const std::map<pid_t, ThreadSample>& threads) {
  std::vector<pid_t> order;
  for (const auto& [tid, s] : threads) order.push_back(tid);
  std::stable_sort(order.begin(), order.end(),
                   [&](pid_t a, pid_t b) { return threads.at(a).start < threads.at(b).start; });
  return order;
}

// The program creates the signal thread, the service host's stop thread (it
// waits for a stop to pass StopWait), then the service thread; the client
// library starts its own threads at the first attachment.
constexpr std::size_t kServiceThread = 3;
std::string Role(std::size_t index) {
  switch (index) {
    case 0:
      return "main (waits for the service thread)";
    case 1:
      return "signal thread";
    case 2:
      return "stop thread";
    case kServiceThread:
      return "service thread";
    default:
      return "client library";
  }
}

// The port of "host/port", Firebird's 3050 when none is given.
int PortOf(const std::string& host) {
  const auto slash = host.rfind('/');
  return slash == std::string::npos ? 3050 : std::stoi(host.substr(slash + 1));
}

// The process holding the socket that listens on `port`, or 0 when none can be
// seen (a process of another user, say).
pid_t ListenerPid(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) == port)
        inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return 0;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (inodes.count(fs::read_symlink(fd.path(), link_ec).string())) return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// ---------------------------------------------------------------- the database

// One database with a tasks table per section, TASKS_1 to TASKS_n, each holding
// one task. The benchmark keeps its own attachment open, so that the server
// keeps the database open between ticks, as it does a database in use.
class TaskTables {
 public:
  TaskTables(const FbServer& server, int count, const std::string& tag = "service_bench")
      : server_(server), db_(server, tag) {
    for (int i = 1; i <= count; ++i) db_.CreateTasksTable({.table = Name(i)});
    ForEachBlock(count, [](int i) {
      return "INSERT INTO " + Name(i) +
             " (ID_TASKS, TSK_STRING, TSK_ENABLED) VALUES (1, 'execute block as begin end', 1);";
    });
  }

  // Makes the task of the first `n` tables due now and never run, so that each
  // section's first tick runs it and records "OK": the proof that it ticked, and
  // ticked well. Later ticks find it run today and so are idle.
  void ArmTasks(int n) {
    ForEachBlock(n, [](int i) {
      return "UPDATE " + Name(i) + " SET TSK_TIME = CURRENT_TIME, TSK_LASTTIME = NULL, TSK_LASTRESULT = NULL;";
    });
  }

  // Reads the first `n` tables whole, so that the server collects the row
  // versions an update left now rather than during the run that follows.
  void ReadWhole(int n) {
    ForEachBlock(
        n, [](int i) { return "SELECT COUNT(*) FROM " + Name(i) + " INTO :N;"; },
        [this](const std::string& statements) {
          db_.Exec("EXECUTE BLOCK AS DECLARE N INTEGER; BEGIN " + statements + " END");
        });
  }

  // How many of the first `n` tasks have run and recorded "OK".
  int Recorded(int n) {
    int recorded = 0;
    ForEachBlock(
        n, [](int i) { return "N = N + (SELECT COUNT(*) FROM " + Name(i) + " WHERE TSK_LASTRESULT = 'OK');"; },
        [&](const std::string& statements) {
          recorded +=
              std::stoi(db_.Scalar("EXECUTE BLOCK RETURNS (N INTEGER) AS BEGIN N = 0; " + statements + " SUSPEND; END")
                            .value_or("-1"));
        });
    return recorded;
  }

  // The server's clock now, as a timestamp literal's text.
  std::string ServerNow() { return db_.Scalar("SELECT CURRENT_TIMESTAMP FROM RDB$DATABASE").value_or(""); }

  // Milliseconds from `since` (ServerNow) to the latest result recorded in the
  // first `n` tables, on the server's clock; -1 when none is recorded.
  double LastRecordedMs(int n, const std::string& since) {
    double latest = -1;
    ForEachBlock(
        n,
        [](int i) {
          return "SELECT MAX(TSK_LASTTIME) FROM " + Name(i) + " INTO :T; IF (T > M OR M IS NULL) THEN M = T;";
        },
        [&](const std::string& statements) {
          const auto ms = db_.Scalar("EXECUTE BLOCK RETURNS (MS BIGINT) AS DECLARE T TIMESTAMP; DECLARE M TIMESTAMP; "
                                     "BEGIN " + statements + " MS = DATEDIFF(MILLISECOND FROM CAST('" + since +
                                     "' AS TIMESTAMP) TO M); SUSPEND; END");
          if (ms) latest = std::max(latest, std::stod(*ms));
        });
    return latest;
  }

  // The number of the transaction the query runs in. An idle tick starts and
  // commits exactly one transaction, so the difference of two counts the ticks
  // between them.
  long long Transaction() {
    return std::stoll(db_.Scalar("SELECT CURRENT_TRANSACTION FROM RDB$DATABASE").value_or("-1"));
  }

  // Sections S1 to S<sections> on tables TASKS_1 and on, each on a thread of
  // its own when `own_thread`.
  // `extra` is added to every section.
  std::string Ini(int sections, int interval_ms, bool own_thread = false, const std::string& extra = "") const {
    std::string ini;
    for (int i = 1; i <= sections; ++i) {
      ini += "[S" + std::to_string(i) + "]\nDatabase=" + db_.ConnectionString() + "\nPASSWORD=" + server_.password +
             "\nTasksTableName=" + Name(i) + "\nInterval=" + std::to_string(interval_ms) + "\n" +
             (own_thread ? "OwnThread=1\n" : "") + extra;
    }
    return ini;
  }

 private:
  static std::string Name(int i) { return "TASKS_" + std::to_string(i); }

  // The statements for tables 1 to n, in blocks: a commit per table would cost
  // seconds, and one block for 200 tables passes the 256 contexts a statement may use.
  void ForEachBlock(int n, const std::function<std::string(int)>& statement,
                    std::function<void(const std::string&)> run = nullptr) {
    if (!run)
      run = [this](const std::string& statements) { db_.Exec("EXECUTE BLOCK AS BEGIN " + statements + " END"); };
    for (int first = 1; first <= n; first += 50) {
      std::string statements;
      for (int i = first; i <= std::min(n, first + 49); ++i) statements += statement(i) + " ";
      run(statements);
    }
  }

  FbServer server_;
  test::TestDb db_;
};

// ---------------------------------------------------------------- the daemon

std::string FindStrace() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/strace";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(
      "strace not found: it counts the service thread's wake-ups; install Debian's strace package");
}

// The daemon's folder: the built binary and its Koravel.ini, as an installation
// has them, and a watch on the folder that wakes the benchmark when Log.txt
// changes, so that no polling of the benchmark's own disturbs the daemon.
class Installation {
 public:
  explicit Installation(const std::string& ini) : dir_("koravel-service-bench") {
    fs::copy_file(KORAVEL_BINARY, dir_.File("koravel"));
    std::ofstream(dir_.File("Koravel.ini"), std::ios::binary) << ini;
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, dir_.Path().c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0)
      throw std::runtime_error("cannot watch " + dir_.Path());
  }
  ~Installation() { close(watch_); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Log() const { return ReadIfThere(dir_.File("Log.txt")); }
  void RemoveLog() const { fs::remove(dir_.File("Log.txt")); }

  // Waits until `done` holds for the log's text; false when `limit` passes first.
  bool WaitForLog(const std::function<bool(const std::string&)>& done, milliseconds limit) const {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (done(Log())) return true;
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{watch_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) > 0) {
        char events[4096];
        while (read(watch_, events, sizeof events) > 0) {
        }
      }
    }
  }

  // A failure logged anywhere means the run measured a failure path.
  void CheckLog(bool stopped) const {
    const std::string log = Log();
    const auto failure = log.find("[exception]");
    if (failure != std::string::npos)
      throw std::runtime_error("the daemon logged a failure:\n" + log.substr(failure > 300 ? failure - 300 : 0, 800));
    if (stopped && (log.size() < 14 || log.compare(log.size() - 14, 14, "Service stop\r\n") != 0))
      throw std::runtime_error("the log does not end with \"Service stop\":\n" +
                               log.substr(log.size() > 800 ? log.size() - 800 : 0));
  }

 private:
  ScratchDir dir_;
  int watch_ = -1;
};

// The daemon started in its folder, under strace when `trace_file` is given.
class Daemon {
 public:
  // With `open_files`, under `ulimit -n` of that many (soft and hard limit alike).
  explicit Daemon(const Installation& inst, const std::string& trace_file = "", int open_files = 0)
      : inst_(inst), traced_(!trace_file.empty()) {
    std::vector<std::string> argv;
    if (traced_) argv = {FindStrace(), "-f", "--seccomp-bpf", "-e", "trace=futex,connect", "-o", trace_file};
    // The shell execs the daemon: its process id stays the daemon's.
    if (open_files > 0) argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(open_files) + " && exec \"$0\""};
    argv.push_back(inst.File("koravel"));
    process_ = std::make_unique<ChildProcess>(argv, inst.File("output.txt"));
    if (!traced_) pid_ = process_->Pid();
  }
  // strace, killed, would leave the daemon running detached.
  ~Daemon() {
    if (traced_ && process_->Running()) {
      if (pid_t pid = Pid(); pid > 0) kill(pid, SIGKILL);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's own process id: under strace, strace's child once it runs the daemon.
  pid_t Pid() {
    if (pid_ > 0) return pid_;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      const std::string name = proc.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      try {
        const std::string stat = test::ReadFile(proc.path().string() + "/stat");
        if (stat.find("(koravel)") != std::string::npos &&
            StatFields(proc.path().string() + "/stat")[1] == std::to_string(process_->Pid()))
          return pid_ = static_cast<pid_t>(std::stol(name));
      } catch (const std::exception&) {
        // The process ended while being read.
      }
    }
    return 0;
  }

  void AwaitStart(milliseconds limit = 30s) {
    if (!inst_.WaitForLog([](const std::string& log) { return log.find("Start service\r\n") != std::string::npos; },
                          limit))
      throw std::runtime_error("no \"Start service\" within " + std::to_string(limit.count()) + " ms; log:\n" +
                               inst_.Log() + "\noutput:\n" + ReadIfThere(inst_.File("output.txt")));
    if (Pid() <= 0) throw std::runtime_error("cannot find the daemon's process");
  }

  // The exit status once the daemon has ended by itself.
  std::optional<int> Ended() { return process_->Wait(milliseconds(0)); }
  std::optional<int> Wait(milliseconds limit) { return process_->Wait(limit); }

  void Stop() {
    kill(Pid(), SIGTERM);
    const auto status = process_->Wait(60s);
    if (!status) throw std::runtime_error("the daemon did not stop within 60 s of SIGTERM");
    if (*status != 0)
      throw std::runtime_error("the daemon ended with status " + std::to_string(*status) + "; output:\n" +
                               ReadIfThere(inst_.File("output.txt")));
    inst_.CheckLog(true);
  }

 private:
  const Installation& inst_;
  bool traced_;
  std::unique_ptr<ChildProcess> process_;
  pid_t pid_ = 0;
};

// Waits until each of the first `n` sections has run its task and recorded "OK".
void AwaitFirstTicks(const Installation& inst, TaskTables& tables, int n, milliseconds limit) {
  const bool logged = inst.WaitForLog(
      [&](const std::string& log) {
        return Count(log, ": ID_TASKS=1 ") >= n || log.find("[exception]") != std::string::npos;
      },
      limit);
  inst.CheckLog(false);
  if (!logged)
    throw std::runtime_error(std::to_string(Count(inst.Log(), ": ID_TASKS=1 ")) + " of " + std::to_string(n) +
                             " sections ticked within " + std::to_string(limit.count()) +
                             " ms (a start just before midnight makes no task due)");
  if (!test::WaitUntil([&] { return tables.Recorded(n) == n; }, 20s))
    throw std::runtime_error("only " + std::to_string(tables.Recorded(n)) + " of " + std::to_string(n) +
                             " sections recorded \"OK\"");
}

// ------------------------------------------------------------ wake-up counting

struct TraceThread {
  long waits = 0, timed_out = 0;
};

// What the ticking threads did in a run under strace: the service thread, or
// with OwnThread the threads of their pool, told apart by their connects to the
// server. A message loop waits in std::condition_variable::wait_for, a futex
// wait with a deadline on the monotonic clock (FUTEX_WAIT_BITSET without
// FUTEX_CLOCK_REALTIME), a pool's thread in std::condition_variable::wait, a
// futex wait without a deadline (FUTEX_WAIT_BITSET with FUTEX_CLOCK_REALTIME
// and no time); each of their waits that returns is a
// wake-up, and each one should lead to a tick, which attaches over TCP: one
// connect to the server. The counts are summed over the ticking threads.
struct WakeUps {
  std::set<pid_t> ticking;
  long ticks = 0;
  long at_deadline = 0;     // loop waits that timed out: a timer came due
  long woken = 0;           // loop waits ended by a notify: a request
  long without_tick = 0;    // loop wake-ups with no connect before the next loop wait
  long other_in_ticks = 0;  // other blocking waits after a wake-up that ticked
  long other_outside = 0;   // other blocking waits after a wake-up that did not
  long other_at_start = 0;  // before the loop's first wait
  long other_at_stop = 0;   // after the stop request's wake-up
  long stop_wakeups = 0;    // the stop requests' wake-ups, one per loop
  std::set<std::string> loop_words;
  std::map<pid_t, TraceThread> threads;
};

// `ticking_threads`: how many threads may connect, at least one of them.
WakeUps CountWakeUps(const std::string& trace_file, int port, int ticking_threads) {
  struct Call {
    pid_t tid;
    std::string text;  // "futex(0x..., FUTEX_WAIT_PRIVATE, 2, NULL) = 0"
  };
  std::vector<Call> calls;
  std::map<pid_t, std::string> unfinished;
  WakeUps w;
  std::ifstream in(trace_file);
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const pid_t tid = static_cast<pid_t>(std::stol(line.substr(0, blank)));
    // strace pads the thread id to a fixed width.
    std::string text = line.substr(line.find_first_not_of(' ', blank));
    // Every thread shows at least its "+++ exited" line.
    w.threads.try_emplace(tid);
    const std::string cut = " <unfinished ...>";
    if (text.size() > cut.size() && text.compare(text.size() - cut.size(), cut.size(), cut) == 0) {
      unfinished[tid] = text.substr(0, text.size() - cut.size());
      continue;
    }
    if (text.rfind("<... ", 0) == 0) {
      text = unfinished[tid] + text.substr(text.find("resumed>") + 8);
      unfinished.erase(tid);
    }
    if (text.rfind("futex(", 0) == 0 || text.rfind("connect(", 0) == 0) calls.push_back({tid, text});
  }
  if (calls.empty()) throw std::runtime_error("empty trace " + trace_file);

  // The service thread is the one that connects to the server.
  const std::string to_server = "htons(" + std::to_string(port) + ")";
  std::map<pid_t, long> connects;
  for (const Call& c : calls) {
    if (c.text.rfind("connect(", 0) == 0 && c.text.find(to_server) != std::string::npos) ++connects[c.tid];
  }
  if (connects.empty() || connects.size() > static_cast<std::size_t>(ticking_threads))
    throw std::runtime_error(std::to_string(connects.size()) + " threads connected to the server; expected 1 to " +
                             std::to_string(ticking_threads));
  for (const auto& [tid, n] : connects) {
    w.ticking.insert(tid);
    w.ticks += n;
  }

  // Spans from one wake-up of a loop to its next wait, per ticking thread.
  struct Span {
    bool in = false, ticked = false, woken = false;
    long other = 0;
  };
  std::map<pid_t, Span> spans;
  std::map<pid_t, std::string> pool_words;
  auto close_span = [&](const Span& span) {
    if (!span.in) {
      w.other_at_start += span.other;
    } else if (span.ticked) {
      w.other_in_ticks += span.other;
    } else {
      ++w.without_tick;
      w.other_outside += span.other;
    }
  };
  for (const Call& c : calls) {
    const bool is_wait = c.text.rfind("futex(", 0) == 0 && c.text.find("FUTEX_WAIT") != std::string::npos;
    const std::string result = c.text.substr(c.text.rfind(" = ") + 3);
    // EAGAIN: the futex word had changed, the thread never slept.
    const bool slept =
        result == "0" || result.find("ETIMEDOUT") != std::string::npos || result.find("EINTR") != std::string::npos;
    if (is_wait && slept) {
      ++w.threads[c.tid].waits;
      if (result.find("ETIMEDOUT") != std::string::npos) ++w.threads[c.tid].timed_out;
    }
    if (!w.ticking.count(c.tid)) continue;
    Span& span = spans[c.tid];
    if (c.text.rfind("connect(", 0) == 0) {
      if (c.text.find(to_server) != std::string::npos) span.ticked = true;
      continue;
    }
    if (!is_wait || !slept) continue;
    // std::condition_variable::wait has no deadline and waits on the realtime
    // clock's futex, as the client library's own waits within a tick do: a
    // pool thread's loop waits on the word of its first such wait, which
    // comes before its first tick.
    const std::string word = c.text.substr(6, c.text.find(',') - 6);
    const bool bitset = c.text.find("FUTEX_WAIT_BITSET") != std::string::npos;
    const bool untimed = c.text.find(", NULL, FUTEX_BITSET_MATCH_ANY)") != std::string::npos;
    if (bitset && untimed && !span.in && !span.ticked && !pool_words.count(c.tid)) pool_words[c.tid] = word;
    const bool loop_wait = bitset && (c.text.find("FUTEX_CLOCK_REALTIME") == std::string::npos ||
                                      (untimed && pool_words.count(c.tid) && pool_words[c.tid] == word));
    if (!loop_wait) {
      ++span.other;
      continue;
    }
    close_span(span);
    w.loop_words.insert(word);
    span.in = true;
    span.ticked = false;
    span.woken = result == "0";
    span.other = 0;
    ++(span.woken ? w.woken : w.at_deadline);
  }
  // A loop's last wake-up is the stop request's, which ends it without a tick.
  for (const auto& [tid, span] : spans) {
    if (span.in && span.woken && !span.ticked) {
      ++w.stop_wakeups;
      w.other_at_stop += span.other;
    } else {
      close_span(span);
    }
  }
  return w;
}

// ----------------------------------------------------------------- the runs

struct Settings {
  milliseconds idle_window;
  int footprint_interval_ms;
  int startup_runs;
};

constexpr int kIdleSections = 50;
// OwnThreadPool's default: the threads the sections with OwnThread=1 tick on.
constexpr int kDefaultPool = 32;
constexpr int kIdleInterval = 1000;

// The idle sections started under strace, left idle for the window after their
// first ticks, and stopped: what their ticking threads did. `extra` goes into
// every section; with a MetricsFile there, the file must show every section.
WakeUps TracedIdleRun(TaskTables& tables, const FbServer& server, const Settings& set, bool own_thread,
                      const std::string& extra = "") {
  tables.ArmTasks(kIdleSections);
  Installation traced(tables.Ini(kIdleSections, kIdleInterval, own_thread, extra));
  ScratchDir trace_dir("koravel-service-trace");
  const std::string trace_file = trace_dir.File("trace.txt");
  {
    Daemon tracee(traced, trace_file);
    tracee.AwaitStart();
    AwaitFirstTicks(traced, tables, kIdleSections, 60s);
    std::this_thread::sleep_for(set.idle_window);
    tracee.Stop();
  }
  if (extra.find("MetricsFile=") != std::string::npos) {
    const std::string text = ReadIfThere(traced.File("koravel.prom"));
    const std::string last = "koravel_section_connected{section=\"S" + std::to_string(kIdleSections) + "\"} 1\n";
    if (text.find(last) == std::string::npos) throw std::runtime_error("the metrics file does not show every section");
  }
  return CountWakeUps(trace_file, PortOf(server.host), own_thread ? std::min(kIdleSections, kDefaultPool) : 1);
}

void IdleCost(TaskTables& tables, const FbServer& server, const Settings& set) {
  const double window_s = std::chrono::duration<double>(set.idle_window).count();
  std::printf("### Idle cost\n\n");
  std::printf(
      "%d sections with `Interval=%d`, each with its own tasks table in one database on the private "
      "server; each table holds one task, which the section's first tick runs before the window opens, "
      "so that no task is due in the window of %.0f s. The figures come from a run without tracing; the "
      "wake-ups from a second, equal run under strace.\n\n",
      kIdleSections, kIdleInterval, window_s);

  // ---- CPU, ticks and context switches, untraced
  tables.ArmTasks(kIdleSections);
  Installation inst(tables.Ini(kIdleSections, kIdleInterval));
  Daemon daemon(inst);
  daemon.AwaitStart();
  AwaitFirstTicks(inst, tables, kIdleSections, 60s);
  const pid_t pid = daemon.Pid();
  const pid_t server_pid = ListenerPid(PortOf(server.host));

  const long long tx_start = tables.Transaction();
  const Cpu cpu_start = ProcessCpu(pid);
  const Cpu server_start = server_pid > 0 ? ProcessCpu(server_pid) : Cpu{};
  const auto threads_start = Threads(pid);
  const auto window_start = Clock::now();
  std::this_thread::sleep_for(set.idle_window);
  const auto threads_end = Threads(pid);
  const Cpu cpu_end = ProcessCpu(pid);
  const Cpu server_end = server_pid > 0 ? ProcessCpu(server_pid) : Cpu{};
  const double wall_s = MsSince(window_start) / 1000.0;
  const long long tx_end = tables.Transaction();
  daemon.Stop();
  if (const int ran = Count(inst.Log(), ": ID_TASKS="); ran != kIdleSections)
    throw std::runtime_error(std::to_string(ran) + " tasks ran; the window was not idle");

  const long long ticks = tx_end - tx_start - 1;
  if (ticks <= 0) throw std::runtime_error("no tick in the window");
  const Cpu cpu{cpu_end.user - cpu_start.user, cpu_end.system - cpu_start.system};
  const double server_cpu = server_end.Total() - server_start.Total();

  Table summary({"untraced run", "value"});
  summary.Add({"window, s", Fixed(wall_s, 1)});
  summary.Add({"ticks (transactions the daemon committed)", Int(ticks)});
  summary.Add({"ticks per second", Fixed(static_cast<double>(ticks) / wall_s, 1)});
  summary.Add({"daemon CPU, user s", Fixed(cpu.user, 2)});
  summary.Add({"daemon CPU, system s", Fixed(cpu.system, 2)});
  summary.Add({"daemon CPU, share of one core", Percent(cpu.Total() / wall_s)});
  summary.Add({"daemon CPU per tick, ms", Fixed(1000.0 * cpu.Total() / static_cast<double>(ticks), 3)});
  if (server_pid > 0) {
    summary.Add({"server CPU, share of one core", Percent(server_cpu / wall_s)});
    summary.Add({"server CPU per tick, ms", Fixed(1000.0 * server_cpu / static_cast<double>(ticks), 3)});
  } else {
    summary.Add({"server CPU", "(server process not found)"});
  }
  summary.Print();

  const auto order = CreationOrder(threads_end);
  if (order.front() != pid) throw std::runtime_error("the first thread is not the main thread");
  std::printf("Per thread over the window (in the order the threads were created):\n\n");
  Table per_thread({"thread", "CPU s", "voluntary switches", "involuntary switches"});
  pid_t busiest = 0;
  double busiest_cpu = -1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ThreadSample& end = threads_end.at(order[i]);
    const auto found = threads_start.find(order[i]);
    const ThreadSample start = found != threads_start.end() ? found->second : ThreadSample{};
    const double thread_cpu = end.cpu.Total() - start.cpu.Total();
    if (thread_cpu > busiest_cpu) {
      busiest_cpu = thread_cpu;
      busiest = order[i];
    }
    per_thread.Add({Role(i) + (found == threads_start.end() ? " (started in the window)" : ""), Fixed(thread_cpu, 2),
                    Int(end.voluntary - start.voluntary), Int(end.involuntary - start.involuntary)});
  }
  per_thread.Print();
  if (order.size() <= kServiceThread || busiest != order[kServiceThread])
    throw std::runtime_error("the fourth thread created is not the busiest: cannot tell the service thread");
  for (const auto& [tid, s] : threads_start) {
    if (!threads_end.count(tid)) std::printf("A thread ended during the window (tid %d).\n\n", tid);
  }

  // ---- wake-ups, under strace
  const auto traced_start = Clock::now();
  const WakeUps w = TracedIdleRun(tables, server, set, false);
  const double traced_s = MsSince(traced_start) / 1000.0;

  std::printf(
      "Under `strace -f --seccomp-bpf -e trace=futex,connect`, the whole run of %.1f s, start and stop "
      "included. The service thread is the one that connects to the server; its message loop waits with "
      "a monotonic deadline (futex `FUTEX_WAIT_BITSET`, on %zu futex word(s)), and each such wait that "
      "returns is a wake-up. A wake-up that leads to a tick is followed by a connect before the loop's next "
      "wait.\n\n",
      traced_s, w.loop_words.size());
  Table wake({"service thread, traced run", "count"});
  wake.Add({"ticks (connects to the server)", Int(w.ticks)});
  wake.Add({"wake-ups of the loop", Int(w.at_deadline + w.woken)});
  wake.Add({"  at a timer's deadline", Int(w.at_deadline)});
  wake.Add({"  by a notify (a request)", Int(w.woken)});
  wake.Add({"ticks per wake-up", Fixed(static_cast<double>(w.ticks) / std::max(1L, w.at_deadline + w.woken), 1)});
  wake.Add({"wake-ups followed by no tick, the stop request's excepted", Int(w.without_tick)});
  wake.Add({"other blocking futex waits, within ticks", Int(w.other_in_ticks)});
  wake.Add({"other blocking futex waits, outside ticks", Int(w.other_outside)});
  wake.Add({"other blocking futex waits, before the loop's first wait", Int(w.other_at_start)});
  wake.Add({"other blocking futex waits, after the stop request's wake-up", Int(w.other_at_stop)});
  wake.Add({"wake-ups beyond the ticks", Int(w.without_tick + w.other_outside)});
  wake.Print();

  std::printf("Blocking futex waits that returned, per thread of the traced run:\n\n");
  Table waits({"thread", "waits", "timed out", "woken"});
  // Thread ids grow in the order the threads are created.
  std::size_t index = 0;
  for (const auto& [tid, t] : w.threads) {
    if ((index == kServiceThread) != (w.ticking.count(tid) == 1))
      throw std::runtime_error("the thread that connects is not the fourth one created");
    waits.Add({Role(index++), Int(t.waits), Int(t.timed_out), Int(t.waits - t.timed_out)});
  }
  waits.Print();

  // ---- the same with OnFailure set: its thread starts at the first event only
  const WakeUps f = TracedIdleRun(tables, server, set, false, "OnFailure=/bin/true\n");
  std::printf("The same traced run with `OnFailure=/bin/true` in every section (no task fails, so no command "
              "starts):\n\n");
  Table on_failure({"traced run", "without OnFailure", "with OnFailure"});
  on_failure.Add({"threads", Int(static_cast<long long>(w.threads.size())), Int(static_cast<long long>(f.threads.size()))});
  on_failure.Add({"ticks (connects to the server)", Int(w.ticks), Int(f.ticks)});
  on_failure.Add({"wake-ups beyond the ticks", Int(w.without_tick + w.other_outside), Int(f.without_tick + f.other_outside)});
  on_failure.Print();
}

// The same idle sections with OwnThread=1, on the pool: the wake-ups of the
// pool's threads, of the thread that keeps their timers and of the service
// thread, from a run under strace.
void OwnThreadIdle(TaskTables& tables, const FbServer& server, const Settings& set) {
  const double window_s = std::chrono::duration<double>(set.idle_window).count();
  std::printf("### Idle cost with OwnThread=1\n\n");
  std::printf(
      "The %d sections of the idle run above with `OwnThread=1`, on the pool of its default %d threads, "
      "under `strace -f --seccomp-bpf -e trace=futex,connect`: the whole run, start, a window of %.0f s "
      "and stop. The pool's threads connect to the server at the sections' ticks; each waits for a "
      "section's tick to come due, which one more thread, the pool's keeper of time, tells it when the "
      "tick's timer comes due. The counts are summed over the pool's threads.\n\n",
      kIdleSections, kDefaultPool, window_s);
  const WakeUps w = TracedIdleRun(tables, server, set, true);
  // Thread ids grow in the order the threads are created: main, signal, stop,
  // service, then at the start the pool's keeper and its threads.
  if (w.threads.size() <= kServiceThread + 1) throw std::runtime_error("fewer than five threads in the trace");
  const auto service = std::next(w.threads.begin(), kServiceThread);
  const auto keeper = std::next(service);
  if (w.ticking.count(service->first) || w.ticking.count(keeper->first))
    throw std::runtime_error("the service thread or the pool's keeper connected to the server");

  Table wake({"pool's threads, traced run", "count"});
  wake.Add({"threads that ticked", Int(static_cast<long long>(w.ticking.size()))});
  wake.Add({"ticks (connects to the server)", Int(w.ticks)});
  wake.Add({"wake-ups of their loops", Int(w.at_deadline + w.woken)});
  wake.Add({"  at a timer's deadline", Int(w.at_deadline)});
  wake.Add({"  by a notify (a request)", Int(w.woken)});
  wake.Add({"stop's wake-ups (at most one per thread)", Int(w.stop_wakeups)});
  wake.Add({"wake-ups followed by no tick, the stop requests' excepted", Int(w.without_tick)});
  wake.Add({"other blocking futex waits, outside ticks", Int(w.other_outside)});
  wake.Add({"wake-ups beyond the ticks", Int(w.without_tick + w.other_outside)});
  wake.Add({"pool's keeper: blocking futex waits that returned, start and stop included", Int(keeper->second.waits)});
  wake.Add({"  of them timed out (a timer came due)", Int(keeper->second.timed_out)});
  wake.Add({"service thread: blocking futex waits that returned, start and stop included",
            Int(service->second.waits)});
  wake.Add({"  of them timed out", Int(service->second.timed_out)});
  wake.Print();
}

// The idle sections of IdleCost writing one metrics file after every tick:
// the file is written inside the tick, so it adds no wake-up of its own.
void MetricsIdle(TaskTables& tables, const FbServer& server, const Settings& set) {
  const double window_s = std::chrono::duration<double>(set.idle_window).count();
  std::printf("### Idle cost with MetricsFile\n\n");
  std::printf(
      "The %d sections of the idle run above, each with `MetricsFile=koravel.prom` (one file, which every "
      "tick of every section rewrites), under `strace -f --seccomp-bpf -e trace=futex,connect`: the whole run, "
      "start, a window of %.0f s and stop; on the service thread, then with `OwnThread=1`.\n\n",
      kIdleSections, window_s);
  Table wake({"traced run", "ticks", "wake-ups of the loops", "blocking futex waits within ticks",
              "wake-ups beyond the ticks"});
  // With OwnThread=1 the sections take turns at the one file: the run without
  // it shows what the ticks' own waits are.
  const struct {
    bool own_thread, metrics;
    const char* name;
  } runs[] = {{false, true, "service thread, MetricsFile"},
              {true, true, "OwnThread=1, MetricsFile (summed over the pool's threads)"},
              {true, false, "OwnThread=1, no MetricsFile"}};
  for (const auto& run : runs) {
    const WakeUps w = TracedIdleRun(tables, server, set, run.own_thread, run.metrics ? "MetricsFile=koravel.prom\n" : "");
    wake.Add({run.name, Int(w.ticks), Int(w.at_deadline + w.woken), Int(w.other_in_ticks),
              Int(w.without_tick + w.other_outside)});
  }
  wake.Print();
}

void Footprint(TaskTables& tables, const Settings& set) {
  std::printf("### Footprint\n\n");
  std::printf(
      "Resident memory of the daemon (`VmRSS`, and its peak `VmHWM`, from /proc) right after it logs "
      "\"Start service\", and again once every section has ticked: `Interval=%d`, each section's first "
      "tick runs its one task and records \"OK\", and the memory is read when the last one is recorded.\n\n",
      set.footprint_interval_ms);
  Table table({"sections", "OwnThread", "threads", "RSS at start KiB", "RSS after ticks KiB", "peak RSS KiB",
               "KiB per section beyond one"});
  long one_section_rss = 0;
  const std::pair<int, bool> runs[] = {{1, false}, {50, false}, {200, false}, {50, true}, {200, true}};
  for (const auto& [n, own_thread] : runs) {
    tables.ArmTasks(n);
    Installation inst(tables.Ini(n, set.footprint_interval_ms, own_thread));
    Daemon daemon(inst);
    daemon.AwaitStart();
    const long rss_start = ProcessStatus(daemon.Pid(), "VmRSS");
    AwaitFirstTicks(inst, tables, n, milliseconds(set.footprint_interval_ms) + milliseconds(n * 250) + 30s);
    const long rss = ProcessStatus(daemon.Pid(), "VmRSS");
    const long peak = ProcessStatus(daemon.Pid(), "VmHWM");
    const long threads = ProcessStatus(daemon.Pid(), "Threads");
    daemon.Stop();
    if (n == 1) one_section_rss = rss;
    table.Add({Int(n), own_thread ? "1" : "0", Int(threads), Int(rss_start), Int(rss), Int(peak),
               n == 1 ? "-" : Fixed(static_cast<double>(rss - one_section_rss) / (n - 1), 1)});
  }
  table.Print();
}

void StartUp(TaskTables& tables, const Settings& set) {
  std::printf("### Start-up\n\n");
  std::printf(
      "Time from starting the daemon (fork and exec) to the line \"Start service\" in Log.txt, seen "
      "through inotify on the folder; %d runs each, every one stopped with SIGTERM and waited for before "
      "the next. `Interval=60000`, so no tick falls into a run; with `OwnThread=1` \"Start service\" "
      "follows the start of the pool's threads and of every section's loop on it.\n\n",
      set.startup_runs);
  Table table({"sections", "OwnThread", "runs", "min ms", "p50 ms", "max ms"});
  const std::pair<int, bool> runs[] = {{1, false}, {200, false}, {200, true}, {1000, true}};
  for (const auto& [n, own_thread] : runs) {
    Installation inst(tables.Ini(n, 60000, own_thread));
    std::vector<double> samples;
    for (int r = 0; r < set.startup_runs; ++r) {
      inst.RemoveLog();
      const auto start = Clock::now();
      Daemon daemon(inst);
      daemon.AwaitStart();
      samples.push_back(MsSince(start));
      daemon.Stop();
      if (Count(inst.Log(), "\r\n") != 3)
        throw std::runtime_error("a run logged more than its start and stop:\n" + inst.Log());
    }
    const Summary s = Summarize(samples);
    table.Add({Int(n), own_thread ? "1" : "0", Int(static_cast<long long>(s.count)), Fixed(s.min), Fixed(s.p50),
               Fixed(s.max)});
  }
  table.Print();
}

// ------------------------------------------------------ many sections, the pool

// The daemon's peaks, sampled from /proc while it runs: its threads, resident
// memory, open files, and TCP connections to the server's port.
struct Peaks {
  long threads = 0, open_files = 0, connections = 0, rss_kib = 0;

  void Sample(pid_t pid, int port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;
    long files = 0;
    try {
      threads = std::max(threads, ProcessStatus(pid, "Threads"));
      rss_kib = std::max(rss_kib, ProcessStatus(pid, "VmRSS"));
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
        ++files;
        std::error_code link_ec;
        const std::string target = fs::read_symlink(fd.path(), link_ec).string();
        if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
      }
    } catch (const std::exception&) {
      return;  // the process ended while being read
    }
    long to_server = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::ifstream in(proc + table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (sockets.count(inode) && std::stoi(remote.substr(remote.rfind(':') + 1), nullptr, 16) == port) ++to_server;
      }
    }
    // The benchmark's own attachment, whose socket the daemon inherits, is not the daemon's.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (target.rfind("socket:[", 0) == 0 && sockets.count(target.substr(8, target.size() - 9))) --to_server;
    }
    open_files = std::max(open_files, files);
    connections = std::max(connections, to_server);
  }
};

// One run of `n` sections, each with one task due, WakeAtDue=1 so that each
// ticks right after the start, under `ulimit -n 1024`: the first round. With
// an `interval_ms`, the tasks are made due again once it is over, and the
// sections' first Interval ticks, which come together, are the second round.
struct ManyRun {
  int ran = 0;                  // tasks of the first round recorded "OK"
  double start_service_ms = 0;  // exec to "Start service"
  double last_recorded_ms = 0;  // exec to the first round's last result, on the server's clock
  double round_ms = -1;         // the Interval tick to the second round's last result
  double round_server_cpu = 0;
  Peaks peaks;
  double daemon_cpu = 0, server_cpu = 0;
  std::string ended;  // what the daemon said when it ended or failed
};

constexpr int kOpenFiles = 1024;

class ManyRunner {
 public:
  ManyRunner(TaskTables& tables, const FbServer& server) : tables_(tables), port_(PortOf(server.host)) {
    server_pid_ = ListenerPid(port_);
  }

  ManyRun Run(int n, bool own_thread, int pool, int interval_ms = 3600000) {
    tables_.ArmTasks(n);
    tables_.ReadWhole(n);
    const std::string extra = "WakeAtDue=1\n" + (pool > 0 ? "OwnThreadPool=" + std::to_string(pool) + "\n" : "");
    Installation inst(tables_.Ini(n, interval_ms, own_thread, extra));
    const double server_start = ServerCpu();
    const std::string since = tables_.ServerNow();
    ManyRun run;
    const auto start = Clock::now();
    Daemon daemon(inst, "", kOpenFiles);
    const pid_t pid = daemon.Pid();
    std::optional<int> status = Await(inst, daemon, run, start, n, n);
    run.ran = tables_.Recorded(n);
    run.last_recorded_ms = tables_.LastRecordedMs(n, since);
    if (!status && interval_ms < 3600000 && Count(inst.Log(), "[exception]") == 0) {
      if (MsSince(start) > interval_ms - 5000) throw std::runtime_error("the first round took longer than the Interval");
      tables_.ArmTasks(n);
      tables_.ReadWhole(n);
      const double round_start = ServerCpu();
      // Await gives up after 20 s without a task: the round begins at the Interval.
      std::this_thread::sleep_until(start + milliseconds(static_cast<int64_t>(run.start_service_ms) + interval_ms));
      status = Await(inst, daemon, run, start, n, 2 * n);
      run.round_server_cpu = ServerCpu() - round_start;
      if (tables_.Recorded(n) == n) {
        run.round_ms = tables_.LastRecordedMs(n, since) - run.start_service_ms - interval_ms;
      }
    }
    if (const int failures = Count(inst.Log(), "[exception]"); failures > 0) {
      const std::string log = inst.Log();
      const auto at = log.find("[exception]");
      run.ended = std::to_string(failures) + " failures logged, the first: " + log.substr(at, log.find('\r', at) - at);
      if (!status) {
        kill(pid, SIGTERM);
        daemon.Wait(60s);
      }
    } else if (!status) {
      run.daemon_cpu = ProcessCpu(pid).Total();
      daemon.Stop();
    } else {
      const std::string output = ReadIfThere(inst.File("output.txt"));
      run.ended = "exit status " + std::to_string(*status) + ": " + output.substr(output.rfind('\n', output.size() - 2) + 1);
      while (!run.ended.empty() && run.ended.back() == '\n') run.ended.pop_back();
    }
    run.server_cpu = ServerCpu() - server_start;
    return run;
  }

 private:
  double ServerCpu() const { return server_pid_ > 0 ? ProcessCpu(server_pid_).Total() : 0; }

  // Samples the daemon until `lines` task lines are logged, it ends, or 20 s
  // pass without one; then waits for the `n` results. The exit status when it
  // ended.
  std::optional<int> Await(const Installation& inst, Daemon& daemon, ManyRun& run, Clock::time_point start, int n,
                           int lines) {
    const pid_t pid = daemon.Pid();
    std::optional<int> status;
    auto progress = Clock::now();
    for (int logged = 0; logged < lines && !status && MsSince(progress) < 20000;) {
      run.peaks.Sample(pid, port_);
      const std::string log = inst.Log();
      if (run.start_service_ms == 0 && log.find("Start service\r\n") != std::string::npos) {
        run.start_service_ms = MsSince(start);
      }
      if (const int now = Count(log, ": ID_TASKS=1 "); now > logged) {
        logged = now;
        progress = Clock::now();
      }
      status = daemon.Ended();
      std::this_thread::sleep_for(50ms);
    }
    if (!status) {
      test::WaitUntil(
          [&] {
            run.peaks.Sample(pid, port_);
            return tables_.Recorded(n) == n || (status = daemon.Ended()).has_value();
          },
          30s);
    }
    return status;
  }

  TaskTables& tables_;
  int port_;
  pid_t server_pid_ = 0;
};
// The sections of the pool parts: 1500 and 4000 (150 and 400 when quick).
int FewSections(bool quick) { return quick ? 150 : 1500; }
int ManySectionCount(bool quick) { return quick ? 400 : 4000; }

// 1500 and 4000 sections ticking once each right after the start: on the
// shared thread, on the pool, and with a thread each.
void ManySections(ManyRunner& runner, bool quick) {
  const int small = FewSections(quick), large = ManySectionCount(quick);
  std::printf("### Many sections on the pool\n\n");
  std::printf(
      "%d and %d sections, each with its own tasks table in one database and one task due, `WakeAtDue=1` "
      "and `Interval=3600000`, so that each section ticks once, right after the start, and runs its task; "
      "a first tick also looks for the attachments a killed copy left (`MON$ATTACHMENTS`). The daemon runs "
      "under `ulimit -n %d` (soft and hard limit alike): on the shared thread, with `OwnThread=1` on the "
      "pool of its default size, and with `OwnThreadPool` as large as the number of sections (a thread "
      "each, as every section with `OwnThread=1` had before the pool). Threads, resident memory, open "
      "files and TCP connections to the server are peaks sampled from /proc every 50 ms; times count from "
      "the exec, the last result on the server's clock; the server's CPU is that of its process over the "
      "run. Before each run the tasks are made due and the tables read whole, so that the server collects "
      "the old row versions before the run.\n\n",
      small, large, kOpenFiles);
  Table table({"sections", "OwnThread", "OwnThreadPool", "tasks run", "Start service s", "last result s",
               "threads", "peak RSS MiB", "open files", "connections", "daemon CPU s", "server CPU s"});
  const struct {
    int n;
    bool own_thread;
    int pool;
  } runs[] = {{small, false, 0}, {small, true, 0}, {small, true, small}, {large, false, 0}, {large, true, 0}};
  for (const auto& r : runs) {
    const ManyRun m = runner.Run(r.n, r.own_thread, r.pool);
    table.Add({Int(r.n), r.own_thread ? "1" : "0", r.own_thread ? (r.pool > 0 ? Int(r.pool) : "32 (default)") : "-",
               Int(m.ran) + (m.ended.empty() ? "" : " (" + m.ended + ")"), Fixed(m.start_service_ms / 1000.0, 1),
               Fixed(m.last_recorded_ms / 1000.0, 1), Int(m.peaks.threads), Fixed(m.peaks.rss_kib / 1024.0, 1),
               Int(m.peaks.open_files), Int(m.peaks.connections), m.ended.empty() ? Fixed(m.daemon_cpu, 2) : "-",
               Fixed(m.server_cpu, 2)});
  }
  table.Print();
}

// The pool's size against the time a round of 1500 sections takes and the
// server's CPU for it.
void PoolSizes(ManyRunner& runner, bool quick) {
  const int small = FewSections(quick);
  const int interval_ms = quick ? 20000 : 60000;
  std::printf(
      "The pool's size against the time to serve %d sections and the server's CPU for it. The first round "
      "is the ticks right after the start, as above; once it is over the tasks are made due again, and the "
      "second round is the sections' first `Interval=%d` ticks, which all come at once: from that moment "
      "to the last result, with the server's CPU over the round (on the shared thread and with one thread "
      "the Interval is twice as long, as their first round takes about a minute). One run of each.\n\n",
      small, interval_ms);
  Table sizes({"OwnThreadPool", "first round s", "second round s", "its server CPU s", "server CPU per task ms",
               "connections"});
  for (int pool : {0, 1, 4, 8, 16, 32, 64, 128}) {
    const ManyRun m = runner.Run(small, pool > 0, pool, pool > 1 ? interval_ms : 2 * interval_ms);
    if (m.ran != small || m.round_ms < 0 || !m.ended.empty()) {
      throw std::runtime_error("OwnThreadPool=" + std::to_string(pool) + ": not every task ran; " + m.ended);
    }
    sizes.Add({pool > 0 ? Int(pool) : "shared thread", Fixed(m.last_recorded_ms / 1000.0, 2),
               Fixed(m.round_ms / 1000.0, 2), Fixed(m.round_server_cpu, 2),
               Fixed(1000.0 * m.round_server_cpu / small, 2), Int(m.peaks.connections)});
  }
  sizes.Print();
}

// ------------------------------------------------------------------ LINGER

// One section idling at `Interval=200` on a database of its own with an empty
// tasks table: the server's CPU per tick while another attachment holds the
// database open, while none does, and while none does but LINGER keeps it open.
void LingerIdle(const FbServer& server, const Settings& set) {
  constexpr int kInterval = 200;
  const double window_s = std::chrono::duration<double>(set.idle_window).count();
  std::printf("### The idle tick and LINGER\n\n");
  const pid_t server_pid = ListenerPid(PortOf(server.host));
  if (server_pid <= 0) throw std::runtime_error("cannot find the server's process");
  std::string version;
  {
    test::TestDb probe(server, "service_bench_version");
    version = probe.Scalar("SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE").value_or("?");
  }
  std::printf(
      "Firebird %s. One section with `Interval=%d` on a database of its own whose tasks table is empty, so "
      "that every tick attaches, selects nothing, commits and detaches; the server's CPU (its process, from "
      "/proc) over a window of %.0f s after 2 s of warming up, divided by the ticks of the window "
      "(window / Interval: an idle tick takes far less than the Interval, so none is missed). The database "
      "is held open by another attachment (as one in use is), by none, or by none with `ALTER DATABASE SET "
      "LINGER TO 60`, which keeps it open for 60 s after the last detach.\n\n",
      version.c_str(), kInterval, window_s);
  Table table({"database", "ticks", "server CPU s", "server CPU per tick ms", "daemon CPU per tick ms"});
  const struct {
    const char* name;
    bool held;
    int linger;
  } runs[] = {{"held open by another attachment", true, 0},
              {"no other attachment", false, 0},
              {"no other attachment, LINGER TO 60", false, 60}};
  for (const auto& r : runs) {
    test::TestDb db(server, "service_bench_linger");
    db.CreateTasksTable();
    if (r.linger > 0) db.Exec("ALTER DATABASE SET LINGER TO " + std::to_string(r.linger));
    if (!r.held) db.Detach();
    Installation inst("[S]\nDatabase=" + db.ConnectionString() + "\nPASSWORD=" + server.password +
                      "\nInterval=" + std::to_string(kInterval) + "\n");
    Daemon daemon(inst);
    daemon.AwaitStart();
    std::this_thread::sleep_for(2s);
    const Cpu server_start = ProcessCpu(server_pid);
    const Cpu daemon_start = ProcessCpu(daemon.Pid());
    const auto window_start = Clock::now();
    std::this_thread::sleep_for(set.idle_window);
    const Cpu server_end = ProcessCpu(server_pid);
    const Cpu daemon_end = ProcessCpu(daemon.Pid());
    const double ticks = MsSince(window_start) / kInterval;
    daemon.Stop();
    const double server_cpu = server_end.Total() - server_start.Total();
    table.Add({r.name, Fixed(ticks, 0), Fixed(server_cpu, 2), Fixed(1000.0 * server_cpu / ticks, 2),
               Fixed(1000.0 * (daemon_end.Total() - daemon_start.Total()) / ticks, 2)});
  }
  table.Print();
}

int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  const Settings set = quick ? Settings{5s, 1000, 3} : Settings{60s, 5000, 20};
  std::set<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") continue;
    if (arg != "idle" && arg != "footprint" && arg != "startup" && arg != "pool" && arg != "sizes" && arg != "linger")
      throw std::runtime_error("unknown part " + arg + "; the parts are idle, footprint, startup, pool, sizes, linger");
    parts.insert(arg);
  }
  auto wants = [&parts](const char* part) { return parts.empty() || parts.count(part) == 1; };
  if (wants("idle")) FindStrace();  // before minutes of work that would end without it
  const FbServer server = FbServer::Main();
  if (wants("idle") || wants("footprint") || wants("startup")) {
    TaskTables tables(server, 200);
    if (wants("idle")) {
      IdleCost(tables, server, set);
      OwnThreadIdle(tables, server, set);
      MetricsIdle(tables, server, set);
    }
    if (wants("footprint")) Footprint(tables, set);
    if (wants("startup")) StartUp(tables, set);
  }
  if (wants("pool") || wants("sizes")) {
    const auto made = Clock::now();
    TaskTables tables(server, ManySectionCount(quick), "service_bench_many");
    std::fprintf(stderr, "(the %d tables of the pool parts were made in %.0f s)\n", ManySectionCount(quick),
                 MsSince(made) / 1000.0);
    ManyRunner runner(tables, server);
    if (wants("pool")) ManySections(runner, quick);
    if (wants("sizes")) PoolSizes(runner, quick);
  }
  if (wants("linger")) LingerIdle(server, set);
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) { return koravel::bench::RunMain("service_bench", koravel::bench::Main, argc, argv); }
