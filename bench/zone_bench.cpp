// The due decisions an idle tick makes over 1000 scheduled rows (is it due,
// was an occurrence missed), without a time zone and with one, and over 1000
// daily rows in a zone: the server-free part of the tick's work over zoned
// rows. The tick's select and the rest of its round trips are tick_bench's.
// No server.
//
//   zone_bench [--quick]
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/TimeZone.h"
#include "worker/ZonedDue.h"

namespace koravel::bench {
namespace {

constexpr int kRows = 1000;
constexpr int64_t kDay = 86400000;

const char* const kZones[] = {"America/New_York", "Europe/Berlin",    "Australia/Sydney", "Australia/Lord_Howe",
                              "Asia/Kolkata",     "America/Santiago", "UTC",              "Asia/Tokyo"};

struct Row {
  Schedule schedule;
  std::string zone_name;
  TimeZone zone;
  int64_t time_of_day;
};

// As tick_bench's idle rows: 1000 different fixed times "M H * * D", or
// wildcard schedules of every few minutes, hours or seconds.
std::vector<Row> Rows(bool wildcard) {
  static const char* const kWildcard[] = {"*/5 * * * *", "*/15 * * * *", "0 * * * *", "*/10 * * * * *",
                                          "30 */2 * * *", "*/20 9-17 * * mon-fri", "15,45 * * * *"};
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i) {
    const std::string text = wildcard ? kWildcard[i % 7]
                                      : std::to_string(i % 60) + " " + std::to_string(i / 60 % 24) + " * * " +
                                            std::to_string(i % 7);
    const char* zone = kZones[i % 8];
    rows.push_back({Schedule::Parse(text), zone, TimeZone::Load(zone), (i * 7919LL) % kDay});
  }
  return rows;
}

// One idle tick's decisions over every row; `last` lies ahead of every
// occurrence (as rows already run), so nothing is due and all the work is done.
int Civil(const std::vector<Row>& rows, int64_t now) {
  int found = 0;
  for (const Row& r : rows) {
    found += DueOccurrence(r.schedule, now, now + kDay).has_value();
    found += LastMissed(r.schedule, now, now + kDay).has_value();
  }
  return found;
}

int Zoned(const std::vector<Row>& rows, int64_t now, TimeZoneCache* cache) {
  int found = 0;
  for (const Row& r : rows) {
    const TimeZone zone = cache ? cache->Get(r.zone_name) : r.zone;
    found += ZonedDueOccurrence(r.schedule, zone, now, now + kDay).has_value();
    found += ZonedLastMissed(r.schedule, zone, now, now + kDay).has_value();
  }
  return found;
}

int Daily(const std::vector<Row>& rows, int64_t now) {
  int found = 0;
  for (const Row& r : rows) {
    found += ZonedDailyDue(r.zone, r.time_of_day, now, now - 2 * kDay).has_value();
    found += ZonedDailyLastMissed(r.zone, r.time_of_day, now, now - 2 * kDay).has_value();
  }
  return found;
}

template <typename F>
Summary Time(int rounds, F&& tick) {
  std::vector<double> samples;
  int sink = 0;
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point start = Clock::now();
    sink += tick();
    samples.push_back(MsSince(start));
  }
  if (sink < 0) std::printf("%d\n", sink);
  return Summarize(samples);
}

void Moment(Table& table, const char* what, int64_t now, int rounds, const std::vector<Row>& fixed,
            const std::vector<Row>& wildcard) {
  TimeZoneCache cache;
  const Summary civil_fixed = Time(rounds, [&] { return Civil(fixed, now); });
  const Summary zoned_fixed = Time(rounds, [&] { return Zoned(fixed, now, nullptr); });
  const Summary cached_fixed = Time(rounds, [&] { return Zoned(fixed, now, &cache); });
  const Summary civil_wild = Time(rounds, [&] { return Civil(wildcard, now); });
  const Summary zoned_wild = Time(rounds, [&] { return Zoned(wildcard, now, nullptr); });
  const Summary daily = Time(rounds, [&] { return Daily(fixed, now); });
  auto cell = [](const Summary& s) { return Fixed(s.p50, 3) + ", " + Fixed(s.min, 3); };
  table.Add({what, cell(civil_fixed), cell(zoned_fixed), cell(cached_fixed), Fixed(zoned_fixed.p50 / civil_fixed.p50),
             cell(civil_wild), cell(zoned_wild), Fixed(zoned_wild.p50 / civil_wild.p50), cell(daily)});
}

}  // namespace
}  // namespace koravel::bench

int main(int argc, char** argv) {
  using namespace koravel;
  using namespace koravel::bench;
  const int rounds = QuickRun(argc, argv) ? 20 : 400;
  const std::vector<Row> fixed = Rows(false);
  const std::vector<Row> wildcard = Rows(true);
  std::printf("Due decisions of one idle tick over 1000 rows (DueOccurrence and LastMissed per row, or their\n"
              "zoned forms; for daily rows ZonedDailyDue and ZonedDailyLastMissed), in 8 zones taken in turn,\n"
              "%d ticks each: p50, min ms. \"fixed\": 1000 different \"M H * * D\"; \"wildcard\": every 5, 15,\n"
              "60 minutes, 10 seconds and the like; \"by name\": each row's zone looked up in a TimeZoneCache;\n"
              "daily rows last ran two days before, at times of day spread over the day.\n\n",
              rounds);
  Table table({"moment (UTC)", "fixed, no zone", "fixed, zoned", "fixed, zoned by name", "zoned / no zone",
               "wildcard, no zone", "wildcard, zoned", "zoned / no zone", "daily, zoned"});
  // An ordinary moment; one in New York's repeated hour (Berlin, Sydney and
  // Lord Howe far from theirs); one beyond the files' last transitions (the
  // footer's rule).
  Moment(table, "2027-01-15 10:17:23", 1800008243000LL, rounds, fixed, wildcard);
  Moment(table, "2026-11-01 06:20:00", 1793514000000LL, rounds, fixed, wildcard);
  Moment(table, "2041-06-15 10:17:23", 2254904243000LL, rounds, fixed, wildcard);
  table.Print();
  return 0;
}
