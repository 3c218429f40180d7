// Shared pieces of the benchmark programs: a wall clock, summaries of timing
// samples, the process's resident and heap memory, a plain text table, and a
// scratch folder that takes the place of the executable's folder.
#pragma once

#include <ibase.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Env.h"

namespace koravel::bench {

using Clock = std::chrono::steady_clock;

// Raises "<who>: <what>: <messages>" when a client call's status vector
// reports a failure; builds no text otherwise, so that loops that count their
// allocations can call it.
inline void CheckStatus(const ISC_STATUS* status, const char* who, const char* what) {
  if (status[0] != 1 || status[1] == 0) return;
  std::string text = std::string(who) + ": " + what + ":";
  char buf[1024];
  const ISC_STATUS* p = status;
  for (const char* sep = " "; fb_interpret(buf, sizeof buf, &p) > 0; sep = "; ") text += sep + std::string(buf);
  throw std::runtime_error(text);
}

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Mean and percentiles of a set of samples (milliseconds).
struct Summary {
  std::size_t count = 0;
  double mean = 0, p50 = 0, p95 = 0, min = 0, max = 0;
};

inline Summary Summarize(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.count = samples.size();
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  // Nearest-rank percentiles: p95 of 200 samples is the 190th smallest.
  auto rank = [&](double p) {
    std::size_t k = static_cast<std::size_t>(p * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::clamp<std::size_t>(k, 1, samples.size()) - 1];
  };
  s.p50 = rank(0.50);
  s.p95 = rank(0.95);
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

// Resident set size now, in KiB, from /proc/self/status (VmRSS).
inline long CurrentRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Highest resident set size the process has reached, in KiB.
inline long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Bytes handed out by malloc and not yet freed; finer than RSS for spotting a
// leak, since freed memory often stays resident.
inline long long HeapInUseBytes() { return static_cast<long long>(mallinfo2().uordblks); }

// A Markdown table, its columns padded to their widest cell so that it reads
// as well in a terminal: the first column left-aligned, the rest right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  void Print() const {
    std::vector<std::size_t> width;
    for (const auto& row : rows_) {
      if (width.size() < row.size()) width.resize(row.size(), 3);
      for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    auto print_row = [&](const std::vector<std::string>& row) {
      std::string line = "|";
      for (std::size_t i = 0; i < width.size(); ++i) {
        const std::string cell = i < row.size() ? row[i] : "";
        const std::size_t pad = width[i] - cell.size();
        line += ' ';
        if (i != 0) line.append(pad, ' ');
        line += cell;
        if (i == 0) line.append(pad, ' ');
        line += " |";
      }
      std::printf("%s\n", line.c_str());
    };
    print_row(rows_[0]);
    std::string rule = "|";
    for (std::size_t i = 0; i < width.size(); ++i) {
      rule += ' ';
      rule.append(i == 0 ? width[i] : width[i] - 1, '-');
      rule += i == 0 ? " |" : ": |";
    }
    std::printf("%s\n", rule.c_str());
    for (std::size_t r = 1; r < rows_.size(); ++r) print_row(rows_[r]);
    std::printf("\n");
    std::fflush(stdout);
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

inline std::string Fixed(double v, int decimals = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

inline std::string Int(long long v) { return std::to_string(v); }

// "--quick" in the arguments: fewer repetitions, for a smoke run.
inline bool QuickRun(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") return true;
  }
  return false;
}

// A fresh folder under KORAVEL_TEST_WORK (set by scripts/bench.sh) or the
// system's temporary folder, removed with its content at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    const char* work = std::getenv("KORAVEL_TEST_WORK");
    const std::string base = work != nullptr && *work != '\0'
                                 ? std::string(work)
                                 : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/" + tag + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder in " + base);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Puts Koravel.ini and Log.txt in a scratch folder, installed as the default Env
// for its lifetime. It still asks the real Env for the executable's folder
// before answering, so every lookup costs what it costs in service.
class ScratchEnv : public EnvWrapper {
 public:
  explicit ScratchEnv(std::string dir) : EnvWrapper(Env::Default()), dir_(std::move(dir)) {
    previous_ = Env::SetDefault(this);
  }
  ~ScratchEnv() override { Env::SetDefault(previous_); }
  ScratchEnv(const ScratchEnv&) = delete;
  ScratchEnv& operator=(const ScratchEnv&) = delete;

  std::string ExecutableDirectory() override {
    (void)EnvWrapper::ExecutableDirectory();
    return dir_ + "/";
  }

 private:
  std::string dir_;
  Env* previous_ = nullptr;
};

// Runs a benchmark's main, turning a failure into a message and exit status 1.
inline int RunMain(const char* name, int (*main)(int, char**), int argc, char** argv) {
  try {
    return main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace koravel::bench
