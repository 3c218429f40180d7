// Measures the service start's reading of Koravel.ini for files of 10, 100 and
// 1000 sections: opening the reader (which reads the file once), the section
// list, then five lookups per section (Database, USERNAME, PASSWORD,
// TasksTableName, Interval) answered from memory. Also times the whole
// ServiceStart, which builds the workers and writes its two log lines.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/IniFile.h"
#include "service/main.h"

namespace koravel::bench {
namespace {

// A file as an administrator would write it: every key given, a blank line
// between sections. Names stay short enough for the section list to hold 1000.
std::size_t WriteIni(const std::string& path, int sections) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < sections; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Database%04d", i);
    out << "[" << name << "]\r\n"
        << "Database=dbserver/3050:/srv/firebird/" << name << ".fdb\r\n"
        << "USERNAME=REPORTER\r\n"
        << "PASSWORD=secret" << i << "\r\n"
        << "TasksTableName=NIGHT_TASKS\r\n"
        << "Interval=300000\r\n"
        << "\r\n";
  }
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path);
  return static_cast<std::size_t>(out.tellp());
}

// The reads ServiceStart makes, in its order, without building workers.
std::size_t StartReads(const std::string& path) {
  const TIniFile ini(path);
  std::vector<std::string> sections;
  ini.ReadSections(sections);
  std::size_t checksum = 0;
  for (const std::string& name : sections) {
    checksum += ini.ReadString(name, "Database", "").size();
    checksum += ini.ReadString(name, "USERNAME", "SYSDBA").size();
    checksum += ini.ReadString(name, "PASSWORD", "masterkey").size();
    checksum += ini.ReadString(name, "TasksTableName", "TASKS").size();
    checksum += static_cast<std::size_t>(ini.ReadInteger(name, "Interval", 60000));
  }
  return checksum + sections.size();
}

// Repeats `body` until `budget_ms` have been spent in it, at least `min_reps` times.
template <typename Body>
Summary Repeat(double budget_ms, int min_reps, Body body) {
  std::vector<double> samples;
  double spent = 0;
  while (spent < budget_ms || static_cast<int>(samples.size()) < min_reps) {
    const double ms = body();
    spent += ms;
    samples.push_back(ms);
  }
  return Summarize(std::move(samples));
}

int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  const double budget_ms = quick ? 200 : 4000;
  const int min_reps = quick ? 1 : 3;

  ScratchDir dir("koravel-ini-bench");
  ScratchEnv env(dir.Path());
  const std::string ini_path = dir.File("Koravel.ini");

  std::printf("### Koravel.ini reads at service start (%s run; means over repetitions)\n\n",
              quick ? "quick" : "full");
  Table table({"sections", "file KB", "open ms", "open + list ms", "start reads ms", "us/section",
               "ServiceStart ms"});
  for (int sections : {10, 100, 1000}) {
    const std::size_t size = WriteIni(ini_path, sections);

    const Summary open = Repeat(budget_ms / 4, min_reps, [&] {
      const auto start = Clock::now();
      const TIniFile ini(ini_path);
      const double ms = MsSince(start);
      std::vector<std::string> names;
      ini.ReadSections(names);
      if (names.size() != static_cast<std::size_t>(sections)) throw std::runtime_error("section list cut short");
      return ms;
    });
    const Summary list = Repeat(budget_ms / 4, min_reps, [&] {
      std::vector<std::string> names;
      const auto start = Clock::now();
      const TIniFile ini(ini_path);
      ini.ReadSections(names);
      const double ms = MsSince(start);
      if (names.size() != static_cast<std::size_t>(sections)) throw std::runtime_error("section list cut short");
      return ms;
    });
    const Summary reads_only = Repeat(budget_ms, min_reps, [&] {
      const auto start = Clock::now();
      const std::size_t checksum = StartReads(ini_path);
      const double ms = MsSince(start);
      if (checksum == 0) throw std::runtime_error("nothing read");
      return ms;
    });
    const Summary service_start = Repeat(budget_ms, min_reps, [&] {
      auto service = std::make_unique<TFirebirdVexoScheduler>();
      bool started = true;
      const auto start = Clock::now();
      service->ServiceStart(started);
      const double ms = MsSince(start);
      if (!started || service->SectionModules.size() != static_cast<std::size_t>(sections))
        throw std::runtime_error("ServiceStart did not build every worker");
      return ms;
    });

    table.Add({Int(sections), Fixed(static_cast<double>(size) / 1024.0, 1), Fixed(open.mean, 3),
               Fixed(list.mean, 3), Fixed(reads_only.mean, 3), Fixed(reads_only.mean * 1000.0 / sections, 1),
               Fixed(service_start.mean, 3)});
  }
  table.Print();
  std::printf("\npeak RSS %ld KiB\n", PeakRssKiB());
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) {
  return koravel::bench::RunMain("ini_bench", koravel::bench::Main, argc, argv);
}
