// Measures how many Log.txt lines WriteLog writes per second, for a short line
// and for a 4 KB message. Every line opens Log.txt, takes its lock, writes and
// closes it; the reference rows show what the file work alone costs and what a
// descriptor kept open would cost.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/AppendFile.h"
#include "service/main.h"

namespace koravel::bench {
namespace {

// Log.txt is emptied this often, outside the timed part, so that a long run
// does not fill the disk with 4 KB lines.
constexpr int kTruncateEvery = 4096;

struct Result {
  std::string name;
  std::size_t bytes_per_line;
  Summary per_line_us;
  double seconds;
};

// Runs `write_line` until `budget_s` seconds of timed work or `max_lines` lines.
Result Run(const std::string& name, std::size_t bytes_per_line, const std::string& log_path,
           double budget_s, std::size_t max_lines, const std::function<void()>& write_line) {
  std::vector<double> samples;
  samples.reserve(max_lines);
  double spent_ms = 0;
  while (spent_ms < budget_s * 1000 && samples.size() < max_lines) {
    if (samples.size() % kTruncateEvery == 0) {
      if (::truncate(log_path.c_str(), 0) != 0 && errno != ENOENT) std::perror("truncate");
    }
    const auto start = Clock::now();
    write_line();
    const double ms = MsSince(start);
    spent_ms += ms;
    samples.push_back(ms * 1000.0);
  }
  return {name, bytes_per_line, Summarize(std::move(samples)), spent_ms / 1000.0};
}

int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  const double budget_s = quick ? 0.3 : 4.0;
  const std::size_t max_lines = quick ? 20000 : 1000000;

  ScratchDir dir("koravel-log-bench");
  ScratchEnv env(dir.Path());
  const std::string log_path = dir.File("Log.txt");
  TFirebirdVexoScheduler service;

  const std::string section = "Accounts";
  const std::string short_message = "ID_TASKS=12 execute procedure NIGHTLY_CLOSE";
  const std::string long_message(4096, 'x');
  // Timestamp, blank, "Accounts: ", message, CR LF.
  const std::size_t short_line = 20 + section.size() + 2 + short_message.size() + 2;
  const std::size_t long_line = 20 + section.size() + 2 + long_message.size() + 2;
  const std::string raw_line = std::string(short_line - 2, 'y') + "\r\n";

  std::vector<Result> results;
  results.push_back(Run("WriteLog, short message", short_line, log_path, budget_s, max_lines,
                        [&] { service.WriteLog(section, short_message); }));
  results.push_back(Run("WriteLog, 4 KB message", long_line, log_path, budget_s, max_lines,
                        [&] { service.WriteLog(section, long_message); }));
  results.push_back(Run("open+flock+write+close only", short_line, log_path, budget_s, max_lines, [&] {
    AppendFile file(log_path);
    file.Write(raw_line);
    file.Close();
  }));
  int kept = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (kept < 0) {
    std::perror("open");
    return 1;
  }
  results.push_back(Run("write to a kept descriptor", short_line, log_path, budget_s, max_lines, [&] {
    if (::write(kept, raw_line.data(), raw_line.size()) != static_cast<ssize_t>(raw_line.size()))
      std::perror("write");
  }));
  ::close(kept);
  // The executable lookup WriteLog makes for every line (readlink of /proc/self/exe).
  Env* real = Env::SetDefault(nullptr);
  results.push_back(Run("executable folder lookup", 0, log_path, budget_s, max_lines,
                        [&] { (void)Env::Default()->ExecutableDirectory(); }));
  Env::SetDefault(real);

  std::printf("### Log.txt writes (%s run, each row timed for up to %.1f s)\n\n", quick ? "quick" : "full",
              budget_s);
  Table table({"case", "bytes/line", "lines", "lines/s", "mean us", "p50 us", "p95 us", "max us"});
  for (const Result& r : results) {
    const double per_s = r.per_line_us.mean > 0 ? 1e6 / r.per_line_us.mean : 0;
    table.Add({r.name, r.bytes_per_line ? Int(static_cast<long long>(r.bytes_per_line)) : "-",
               Int(static_cast<long long>(r.per_line_us.count)), Int(static_cast<long long>(per_s)),
               Fixed(r.per_line_us.mean), Fixed(r.per_line_us.p50), Fixed(r.per_line_us.p95),
               Fixed(r.per_line_us.max, 0)});
  }
  table.Print();
  std::printf("\npeak RSS %ld KiB\n", PeakRssKiB());
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) {
  return koravel::bench::RunMain("log_bench", koravel::bench::Main, argc, argv);
}
