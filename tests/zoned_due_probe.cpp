// The zoned due decisions as a program, for tests/zoned_due_differential.py,
// which compares them with an implementation of its own. One question per
// line on standard input, one answer line each on standard output; times are
// UTC milliseconds, "-" for none:
//   S ZONE NOW LAST SCHEDULE...  ->  PREVIOUS NEXT DUE NEXT_DUE MISSED_START MISSED_END
//   D ZONE TIME_OF_DAY NOW LAST  ->  DUE_START DUE_END NEXT_DUE MISSED_START MISSED_END
// ZONE "-" is the civil clock of the functions without a zone (times then
// civil milliseconds). A line that cannot be answered gets "error " and the
// failure text.
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/TimeZone.h"
#include "worker/ZonedDue.h"

namespace {

using koravel::MissedOccurrence;
using koravel::Schedule;
using koravel::TimeZone;

std::string Out(std::optional<int64_t> t) { return t ? std::to_string(*t) : "-"; }

std::optional<int64_t> In(const std::string& word) {
  if (word == "-") return std::nullopt;
  return std::stoll(word);
}

std::string Missed(const std::optional<MissedOccurrence>& m) {
  return m ? std::to_string(m->start) + " " + std::to_string(m->end) : "- -";
}

std::string Scheduled(const std::optional<TimeZone>& zone, std::istringstream& in) {
  std::string now_word, last_word, text;
  in >> now_word >> last_word;
  std::getline(in, text);
  const int64_t now = std::stoll(now_word);
  const std::optional<int64_t> last = In(last_word);
  const Schedule s = Schedule::Parse(text);
  if (!zone) {
    return Out(s.Previous(now)) + " " + Out(s.Next(now)) + " " + Out(koravel::DueOccurrence(s, now, last)) + " " +
           Out(koravel::NextDue(s, now, last)) + " " + Missed(koravel::LastMissed(s, now, last));
  }
  return Out(koravel::ZonedPrevious(s, *zone, now)) + " " + Out(koravel::ZonedNext(s, *zone, now)) + " " +
         Out(koravel::ZonedDueOccurrence(s, *zone, now, last)) + " " + Out(koravel::ZonedNextDue(s, *zone, now, last)) +
         " " + Missed(koravel::ZonedLastMissed(s, *zone, now, last));
}

std::string Daily(const TimeZone& zone, std::istringstream& in) {
  std::string time_word, now_word, last_word;
  in >> time_word >> now_word >> last_word;
  const int64_t time_of_day = std::stoll(time_word);
  const int64_t now = std::stoll(now_word);
  const std::optional<int64_t> last = In(last_word);
  const auto due = koravel::ZonedDailyDue(zone, time_of_day, now, last);
  return (due ? std::to_string(due->start) + " " + std::to_string(due->end) : "- -") + " " +
         Out(koravel::ZonedDailyNextDue(zone, time_of_day, now, last)) + " " +
         Missed(koravel::ZonedDailyLastMissed(zone, time_of_day, now, last));
}

}  // namespace

int main() {
  std::map<std::string, TimeZone> zones;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string kind, zone_name;
    in >> kind >> zone_name;
    try {
      std::optional<TimeZone> zone;
      if (zone_name != "-") {
        auto at = zones.find(zone_name);
        if (at == zones.end()) at = zones.emplace(zone_name, TimeZone::Load(zone_name)).first;
        zone = at->second;
      }
      std::cout << (kind == "S" ? Scheduled(zone, in) : Daily(zone ? *zone : TimeZone::Utc(), in)) << '\n';
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << '\n';
    }
  }
  return 0;
}
