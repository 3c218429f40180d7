// Measures the marker scan that every statement passes before it is prepared:
// the tick's own two statements, typical task statements, and PSQL texts up to
// 64 KiB. Times are per scan, from batches long enough for the clock.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "database/IBParse.h"
#include "service/main.h"
#include "worker/Section.h"
#include "worker/SectionSettings.h"

namespace koravel::bench {
namespace {

struct Statement {
  std::string name;
  std::string text;  // as the scan gets it: lines ended by CR LF
};

std::string Repeat(const std::string& line, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += line;
  return out;
}

std::vector<Statement> Statements() {
  TFirebirdVexoScheduler service;
  TSectionModule worker(service);
  worker.Configure(SectionSettings{});
  const std::string psql_line = "  if (:n > 0) then insert into LOG (N, NOTE) values (:n, 'it''s :n'); -- n > 0\r\n";
  return {
      {"due-task select", worker.DueTasksSelect() + "\r\n"},
      {"result update", worker.ResultUpdate() + "\r\n"},
      {"task: keyed update", "update ITEMS set V = V + 1 where ID = 17\r\n"},
      {"task: strings, comments, marker",
       "insert into LOG (A, B, C) values ('it''s', q'{a'b}', :p) /* note */ -- done\r\n"},
      {"execute block, 20 lines",
       "execute block (p int = :p) as declare n int = 0;\r\nbegin\r\n" + Repeat(psql_line, 18 * psql_line.size()) +
           "end\r\n"},
      {"procedure definition, 20 lines",
       "create or alter procedure P (p int) as declare n int = 0;\r\nbegin\r\n" +
           Repeat(psql_line, 18 * psql_line.size()) + "end\r\n"},
      {"procedure definition, 64 KiB",
       "create or alter procedure P (p int) as declare n int = 0;\r\nbegin\r\n" + Repeat(psql_line, 65536) +
           "end\r\n"},
  };
}

int Main(int argc, char** argv) {
  const bool quick = QuickRun(argc, argv);
  const double budget_ms = quick ? 50 : 1000;
  volatile std::size_t sink = 0;

  std::printf("### Marker scan (%s run, each row timed for %.0f ms)\n\n", quick ? "quick" : "full", budget_ms);
  Table table({"statement", "bytes", "markers", "p50 ns/scan", "min ns/scan", "MB/s at p50"});
  for (const Statement& s : Statements()) {
    // Batches of about 100 us, so that one reading of the clock is noise.
    std::size_t batch = 1;
    for (;;) {
      const auto start = Clock::now();
      for (std::size_t k = 0; k < batch; ++k) sink = sink + ScanParameterMarkers(s.text).text.size();
      if (MsSince(start) >= 0.1) break;
      batch *= 2;
    }
    std::vector<double> samples;
    double spent = 0;
    while (spent < budget_ms) {
      const auto start = Clock::now();
      for (std::size_t k = 0; k < batch; ++k) sink = sink + ScanParameterMarkers(s.text).text.size();
      const double ms = MsSince(start);
      spent += ms;
      samples.push_back(ms * 1e6 / static_cast<double>(batch));
    }
    const Summary ns = Summarize(std::move(samples));
    table.Add({s.name, Int(static_cast<long long>(s.text.size())),
               Int(static_cast<long long>(ScanParameterMarkers(s.text).names.size())), Fixed(ns.p50, 0),
               Fixed(ns.min, 0), Fixed(static_cast<double>(s.text.size()) * 1e3 / ns.p50, 0)});
  }
  table.Print();
  return 0;
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) {
  return koravel::bench::RunMain("scan_bench", koravel::bench::Main, argc, argv);
}
