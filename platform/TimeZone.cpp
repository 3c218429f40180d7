/*
 * Turns compiled zone files, fixed offsets and UTC into one table of transitions, and answers from
 * it which offset holds at an instant. A name goes through the cache to either the offset reader
 * or the loader; the loader's bytes are parsed into a header, a data block and a footer rule,
 * whose yearly changes are then appended to the table. Lookups in both directions rest on one
 * search for the span around an instant, which turns to the rule itself past the table's end. The
 * table is filled before a zone is built around it and is const from then on, so copies of a zone
 * share it. Bad names and damaged files end as ETimeZoneError, and the cache keeps those outcomes
 * too.
 */
#include "platform/TimeZone.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/Calendar.h"
#include "platform/Env.h"

namespace koravel {

namespace {

constexpr int64_t kSecondMs = 1000;
constexpr int64_t kDaySeconds = 86400;
// No zone's offset is as far as 26 hours from UTC; a local time's instants
// lie within that much of it.
constexpr int32_t kMostOffsetS = 26 * 3600;
constexpr int64_t kReachMs = kMostOffsetS * kSecondMs;
// Transitions beyond some hundred million years (zic writes one at -2^59 s)
// are kept there, so that milliseconds never overflow.
constexpr int64_t kFarthestS = int64_t{1} << 52;
// In bytes. Load asks for one byte more than this, which is how it notices a larger file without
// reading all of it.
constexpr std::size_t kLargestFile = 1 << 20;
// The footer's rule is written out into the table up to this year; later
// years are worked out from it at each look.
constexpr int64_t kRuleTableYear = 2200;

using calendar::DaysFromCivil;
using calendar::FloorDiv;
using calendar::IsLeap;
using calendar::MonthLength;
using calendar::Weekday;

int64_t YearOfDay(int64_t z) { return calendar::CivilFromDays(z).year; }

// Instants outside the supported range are answered as the nearer limit.
int64_t Clamped(int64_t t) { return std::clamp(t, TimeZone::kFarPast, TimeZone::kFarFuture); }

// A name or text as a message quotes it: printable ASCII as it is, other bytes by their code.
std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "'";
  for (const char c : text) {
    // Without the cast a byte above 0x7F could be negative, and the shift below would index
    // outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out + "'";
}

// offset_s is what is added to UTC to get local time: 3600 for one hour east of Greenwich.
struct Type {
  int32_t offset_s = 0;
  bool dst = false;
  std::string abbreviation;
};

// The day of a year a footer rule names (Jn, n or Mm.w.d) and its time of day.
struct DayRule {
  enum class Kind { kJulianNoLeap, kJulian, kMonthWeek } kind = Kind::kMonthWeek;
  int n = 0;  // Jn: 1-365, n: 0-365
  int month = 0;
  int week = 0;     // 1-5, 5 the last
  int weekday = 0;  // Sunday 0
  // Seconds from midnight of the day, on the clock in force before the change; 02:00 when the rule
  // names no time. May be negative or more than a day.
  int32_t time_s = 2 * 3600;

  int64_t Day(int64_t year) const {
    const int64_t jan1 = DaysFromCivil(year, 1, 1);
    switch (kind) {
      case Kind::kJulianNoLeap:
        // Jn does not count 29 February, so from n = 60 on a leap year needs one day more: J60 is
        // 1 March in 2023 (jan1 + 59) and in 2024 (jan1 + 60).
        return jan1 + n - 1 + (IsLeap(year) && n >= 60);
      case Kind::kJulian:
        // Zero-based and counting 29 February: 59 is 1 March in a common year, 29 February in a
        // leap year.
        return jan1 + n;
      case Kind::kMonthWeek:
        break;
    }
    const int64_t first = DaysFromCivil(year, month, 1);
    // The first such weekday of the month, then whole weeks on; adding 7 keeps the remainder from
    // going negative. Week 5 may overshoot and is taken back below: for M10.5.0 in 2024, 1 October
    // is a Tuesday, so the first Sunday is the 6th, four weeks on is 3 November, and one step back
    // gives 27 October.
    int64_t day = first + (weekday - Weekday(first) + 7) % 7 + (week - 1) * 7;
    while (day >= first + MonthLength(year, month)) day -= 7;
    return day;
  }
};

// The POSIX TZ rule of a footer: standard time, and summer time between two days of each year.
struct PosixRule {
  Type standard;
  // Without it standard time holds all year, and start and end mean nothing.
  std::optional<Type> daylight;
  DayRule start;
  DayRule end;
};

// Reads the text from left to right, each helper leaving pos_ just behind what it took. It holds a
// view, so the text must outlive the parser; one Parse per object.
class PosixParser {
 public:
  explicit PosixParser(std::string_view text) : text_(text) {}

  // nullopt for an empty footer; raises std::runtime_error on anything else that does not read.
  std::optional<PosixRule> Parse() {
    if (text_.empty()) return std::nullopt;
    PosixRule rule;
    rule.standard.abbreviation = Name();
    // POSIX counts offsets positive to the west, the opposite of offset_s: "CET-1" reads as -3600
    // and is stored as +3600.
    rule.standard.offset_s = -Clock(24);
    if (AtEnd()) return rule;
    // Summer time is one hour ahead of standard time unless the text gives its own offset, which
    // may even lie behind: "IST-1GMT0" has 3600 as standard and 0 as daylight.
    Type daylight{rule.standard.offset_s + 3600, true, Name()};
    if (!AtEnd() && text_[pos_] != ',') daylight.offset_s = -Clock(24);
    rule.daylight = daylight;
    if (AtEnd()) {
      // No days given: the United States' rule, as POSIX systems assume.
      rule.start = {DayRule::Kind::kMonthWeek, 0, 3, 2, 0};
      // Second Sunday of March to first Sunday of November, both at DayRule's default of 02:00.
      rule.end = {DayRule::Kind::kMonthWeek, 0, 11, 1, 0};
      return rule;
    }
    Expect(',');
    rule.start = Day();
    Expect(',');
    rule.end = Day();
    if (!AtEnd()) Fail("unexpected text");
    return rule;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(what + " in its rule " + Quoted(text_));
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  void Expect(char c) {
    if (AtEnd() || text_[pos_] != c) Fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  std::string Name() {
    const std::size_t start = pos_;
    // The bracketed form allows digits and signs in a name, as in "<+03>-3"; the brackets are not
    // part of the abbreviation.
    if (!AtEnd() && text_[pos_] == '<') {
      const std::size_t close = text_.find('>', pos_);
      if (close == std::string_view::npos) Fail("unclosed '<'");
      pos_ = close + 1;
      return std::string(text_.substr(start + 1, close - start - 1));
    }
    while (!AtEnd() && IsLetter(text_[pos_])) ++pos_;
    if (pos_ - start < 3) Fail("a zone abbreviation expected");
    return std::string(text_.substr(start, pos_ - start));
  }

  int Number(int most) {
    if (AtEnd() || !IsDigit(text_[pos_])) Fail("a number expected");
    int v = 0;
    while (!AtEnd() && IsDigit(text_[pos_])) {
      v = v * 10 + (text_[pos_++] - '0');
      // Checked after each digit, so a long run of digits fails before v can overflow.
      if (v > most) Fail("a number out of range");
    }
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds; hours up to `hours` (167 in a version 3 day's time).
  int32_t Clock(int hours) {
    int sign = 1;
    if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) sign = text_[pos_++] == '-' ? -1 : 1;
    int32_t v = Number(hours) * 3600;
    for (int part = 0; part < 2 && !AtEnd() && text_[pos_] == ':'; ++part) {
      ++pos_;
      v += Number(59) * (part == 0 ? 60 : 1);
    }
    // The sign covers the minutes and seconds too: "-2:30" is -(7200 + 1800) = -9000.
    return sign * v;
  }

  DayRule Day() {
    DayRule rule;
    if (!AtEnd() && text_[pos_] == 'J') {
      ++pos_;
      rule.kind = DayRule::Kind::kJulianNoLeap;
      rule.n = Number(365);
      if (rule.n < 1) Fail("day 0 of J");
    } else if (!AtEnd() && text_[pos_] == 'M') {
      ++pos_;
      rule.month = Number(12);
      Expect('.');
      rule.week = Number(5);
      Expect('.');
      rule.weekday = Number(6);
      if (rule.month < 1 || rule.week < 1) Fail("a month or week out of range");
    } else {
      rule.kind = DayRule::Kind::kJulian;
      rule.n = Number(365);
    }
    if (!AtEnd() && text_[pos_] == '/') {
      ++pos_;
      // Up to 167 hours either way, so a change can fall almost a week from the day named, even in
      // a neighbouring year.
      rule.time_s = Clock(167);
    }
    return rule;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Big-endian reads of a TZif file; raises std::runtime_error past its end.
class TzifReader {
 public:
  // Keeps a view of the bytes; they must outlive the reader and whatever Take returns.
  explicit TzifReader(std::string_view bytes) : bytes_(bytes) {}
  std::string_view Take(std::size_t n) {
    // pos_ stays within the size, so the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (bytes_.size() - pos_ < n) throw std::runtime_error("the file ends early");
    const std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  int64_t Signed(std::size_t width) {
    const std::string_view b = Take(width);
    uint64_t v = 0;
    for (const char c : b) v = v << 8 | static_cast<unsigned char>(c);
    // Four bytes need their sign extended: FF FF FF FF must give -1, not 4294967295.
    if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  uint32_t Count() { return static_cast<uint32_t>(Signed(4)); }
  uint8_t Byte() { return static_cast<uint8_t>(Take(1)[0]); }
  std::string_view Rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};

// Leaves the reader at the first byte of the data block, whose layout these counts determine.
Counts Header(TzifReader& in, char* version) {
  if (in.Take(4) != "TZif") throw std::runtime_error("no TZif header");
  *version = static_cast<char>(in.Byte());
  in.Take(15);
  Counts c{};
  c.isut = in.Count();
  c.isstd = in.Count();
  c.leap = in.Count();
  c.time = in.Count();
  c.type = in.Count();
  c.chars = in.Count();
  // Bounding the counts keeps the sizes computed from them, and the memory reserved, small. Types
  // stop at 256 because a transition names its type in one byte; the two indicator lists are
  // either absent or hold one entry per type.
  if (c.type == 0 || c.type > 256 || c.chars == 0 || c.time > 1000000 || c.chars > 65536 ||
      (c.isut != 0 && c.isut != c.type) || (c.isstd != 0 && c.isstd != c.type) || c.leap > 100000)
    throw std::runtime_error("impossible counts in its header");
  return c;
}

// The bytes of a data block whose times are `width` bytes wide.
std::size_t BlockSize(const Counts& c, std::size_t width) {
  // A transition is a time and a type byte; a type is a 4-byte offset, a summer time flag and an
  // abbreviation position; a leap record is a time and a 4-byte correction. Two transitions, one
  // type and 4 characters at width 4 take 2 * 5 + 6 + 4 = 20 bytes.
  return c.time * (width + 1) + c.type * 6 + c.chars + c.leap * (width + 4) + c.isstd + c.isut;
}

}  // namespace

// What SpanAt relies on: types has at least one entry, transitions and type_after have equal
// length, and every index in type_after is valid in types.
struct TimeZone::Data {
  std::string name;
  std::vector<int64_t> transitions;  // ms, ascending
  std::vector<uint8_t> type_after;   // the type from each transition on
  std::vector<Type> types;           // types[0] before the first transition
  std::optional<PosixRule> rule;     // after the last transition

  // The block stores its parts one after another: all times, all type indexes, all types, then the
  // abbreviation characters. The loops must keep that order.
  void ReadBlock(TzifReader& in, const Counts& c, std::size_t width) {
    transitions.reserve(c.time);
    for (uint32_t i = 0; i < c.time; ++i) {
      const int64_t s = in.Signed(width);
      // The binary search in SpanAt needs ascending times. The values are still raw seconds here;
      // clamping and the change to milliseconds follow once all are read.
      if (i > 0 && s <= transitions.back()) throw std::runtime_error("transitions out of order");
      transitions.push_back(s);
    }
    for (int64_t& t : transitions) t = std::clamp(t, -kFarthestS, kFarthestS) * kSecondMs;
    for (uint32_t i = 0; i < c.time; ++i) {
      type_after.push_back(in.Byte());
      if (type_after.back() >= c.type) throw std::runtime_error("a transition to a type that does not exist");
    }
    // The characters come after all the types, so the positions wait here until they can be
    // resolved.
    std::vector<uint8_t> abbreviation_at;
    for (uint32_t i = 0; i < c.type; ++i) {
      const int64_t offset = in.Signed(4);
      const uint8_t dst = in.Byte();
      abbreviation_at.push_back(in.Byte());
      if (offset <= -kMostOffsetS || offset >= kMostOffsetS || dst > 1 || abbreviation_at.back() >= c.chars)
        throw std::runtime_error("an impossible local time type");
      types.push_back({static_cast<int32_t>(offset), dst == 1, {}});
    }
    const std::string_view chars = in.Take(c.chars);
    for (uint32_t i = 0; i < c.type; ++i) {
      // A position may point into the middle of another abbreviation: with "CEST" stored at 0,
      // position 1 gives "EST".
      const std::string_view from = chars.substr(abbreviation_at[i]);
      const std::size_t end = from.find('\0');
      if (end == std::string_view::npos) throw std::runtime_error("an unterminated abbreviation");
      types[i].abbreviation = std::string(from.substr(0, end));
    }
    // Passes over the rest of the block, so that the reader stands at the footer.
    in.Take(c.leap * (width + 4) + c.isstd + c.isut);
  }

  // `dst` tells what begins at the instant: summer time when true, standard time when false.
  struct Change {
    int64_t at;
    bool dst;
  };

  // The footer rule's changes in the years `first` to `last`, in order; at
  // one instant the start of summer time comes after an end (a rule of
  // summer time all year).
  std::vector<Change> RuleChanges(int64_t first, int64_t last) const {
    // Needs a rule with daylight set; TableRule and RuleSpan both check that first.
    const PosixRule& r = *rule;
    std::vector<Change> changes;
    for (int64_t y = first; y <= last; ++y) {
      // The start is given on the standard clock, the end on the summer clock, so each subtracts a
      // different offset. For "CET-1CEST,M3.5.0,M10.5.0/3" in 2024: 31 March 02:00 less 1 h and 27
      // October 03:00 less 2 h, both 01:00 UTC.
      changes.push_back({(r.start.Day(y) * kDaySeconds + r.start.time_s - r.standard.offset_s) * kSecondMs, true});
      changes.push_back({(r.end.Day(y) * kDaySeconds + r.end.time_s - r.daylight->offset_s) * kSecondMs, false});
    }
    // Sorting is needed even within one year: where summer time spans New Year, its end comes
    // before its start.
    std::sort(changes.begin(), changes.end(),
              [](const Change& a, const Change& b) { return std::pair(a.at, a.dst) < std::pair(b.at, b.dst); });
    return changes;
  }

  // Writes the rule's changes up to kRuleTableYear into the table, so that
  // the years a server may see take one search of it.
  void TableRule() {
    // Two types are added below and indexes are one byte, so 254 is the most there may be before.
    // When nothing is tabled, SpanAt still gets its answers from RuleSpan.
    if (!rule || !rule->daylight || types.size() > 254) return;
    types.push_back(rule->standard);
    types.push_back(*rule->daylight);
    // Summer time sits right behind standard time, so adding `dst` (0 or 1) to this index picks
    // the type.
    const auto standard = static_cast<uint8_t>(types.size() - 2);
    const int64_t from = transitions.empty() ? 1970 : YearOfDay(FloorDiv(transitions.back(), kDaySeconds * kSecondMs));
    const std::vector<Change> changes = RuleChanges(from, kRuleTableYear);
    const std::size_t explicit_end = transitions.size();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      // Of two changes at one instant the later one counts, which the sort made the start of
      // summer time; an end and a start together thus do not interrupt it.
      if (i + 1 < changes.size() && changes[i + 1].at == changes[i].at) continue;
      // The file's own transitions take precedence; the rule applies after the last of them,
      // though its changes are worked out from the beginning of that year.
      if (explicit_end > 0 && changes[i].at <= transitions[explicit_end - 1]) continue;
      const auto index = static_cast<uint8_t>(standard + changes[i].dst);
      const Type& now = type_after.empty() ? types[0] : types[type_after.back()];
      const Type& next = types[index];
      // A change to what already holds is left out, so that it does not split a span.
      if (now.offset_s == next.offset_s && now.dst == next.dst && now.abbreviation == next.abbreviation) continue;
      transitions.push_back(changes[i].at);
      type_after.push_back(index);
    }
  }

  // `floor` is the last tabled transition, or kFarPast; no span returned may begin before it.
  Span RuleSpan(int64_t t, int64_t floor) const {
    const PosixRule& r = *rule;
    if (!r.daylight) return {floor, kFarFuture, r.standard.offset_s, r.standard.dst, r.standard.abbreviation};
    const int64_t year = YearOfDay(FloorDiv(t + r.standard.offset_s * kSecondMs, kDaySeconds * kSecondMs));
    // The neighbouring years are needed because a span can cross New Year and a rule's time of day
    // can move a change into another year.
    const std::vector<Change> changes = RuleChanges(year - 1, year + 2);
    if (t < changes[0].at) {
      // Before the first change the opposite of what it brings is in force.
      const Type& type = changes[0].dst ? r.standard : *r.daylight;
      return {floor, changes[0].at, type.offset_s, type.dst, type.abbreviation};
    }
    // Finds the last change at or before t; of two at the same instant, the second.
    std::size_t i = 0;
    while (i + 1 < changes.size() && changes[i + 1].at <= t) ++i;
    const Type& type = changes[i].dst ? *r.daylight : r.standard;
    const int64_t start = std::max(changes[i].at, floor);
    const int64_t end = i + 1 < changes.size() ? changes[i + 1].at : kFarFuture;
    return {start, end, type.offset_s, type.dst, type.abbreviation};
  }
};

TimeZone::TimeZone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

TimeZone TimeZone::Utc() {
  // Built at the first call and shared by every copy; C++ makes this initialization safe across
  // threads.
  static const TimeZone utc = [] {
    auto d = std::make_shared<Data>();
    d->name = "UTC";
    d->types.push_back({0, false, "UTC"});
    return TimeZone(std::move(d));
  }();
  return utc;
}

TimeZone TimeZone::Fixed(int32_t offset_s) {
  // The sign is taken apart from the amount, since -1800 s has zero whole hours yet must read
  // "-00:30". Odd seconds are missing from the name but kept in the offset.
  const int32_t minutes = (offset_s < 0 ? -offset_s : offset_s) / 60;
  char name[16];
  std::snprintf(name, sizeof name, "%c%02d:%02d", offset_s < 0 ? '-' : '+', minutes / 60, minutes % 60);
  auto d = std::make_shared<Data>();
  d->name = name;
  d->types.push_back({offset_s, false, name});
  return TimeZone(std::move(d));
}

// Takes +H, +HH, +HHMM, +H:MM and +HH:MM, or the same with "-"; nullopt makes TimeZoneCache::Get
// treat the text as a zone name. "+5:30" gives (5 * 60 + 30) * 60 = 19800; "+530" is refused, as
// three digits without a colon are ambiguous.
std::optional<int32_t> FixedOffsetSeconds(std::string_view text) {
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  std::string_view hours = text.substr(1), minutes;
  if (const std::size_t colon = hours.find(':'); colon != std::string_view::npos) {
    minutes = hours.substr(colon + 1);
    hours = hours.substr(0, colon);
    if (minutes.size() != 2) return std::nullopt;
  } else if (hours.size() == 4) {
    minutes = hours.substr(2);
    hours = hours.substr(0, 2);
  }
  const auto number = [](std::string_view digits) {
    int n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const int h = number(hours), m = number(minutes);
  // number gives 0 for empty text, which suits missing minutes; missing hours, as in "+:30", need
  // the check of their own.
  if (hours.empty() || hours.size() > 2 || h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  const int32_t seconds = (h * 60 + m) * 60;
  return text[0] == '-' ? -seconds : seconds;
}

TimeZone TimeZone::FromTzif(std::string name, std::string_view bytes) {
  auto d = std::make_shared<Data>();
  d->name = std::move(name);
  try {
    TzifReader in(bytes);
    char version = 0;
    Counts c = Header(in, &version);
    std::size_t width = 4;
    // Version 0 has one block with 4-byte times. Later versions repeat the data with 8-byte times
    // behind a second header, so the first block is skipped by its size.
    if (version != 0) {
      if (version < '2' || version > '4') throw std::runtime_error("an unknown version");
      in.Take(BlockSize(c, 4));
      c = Header(in, &version);
      width = 8;
    }
    if (c.leap != 0)
      throw ETimeZoneError("time zone " + Quoted(d->name) +
                           " counts leap seconds, which database timestamps do not: name the zone without them");
    d->ReadBlock(in, c, width);
    if (width == 8) {
      const std::string_view rest = in.Rest();
      // The footer is the rule between two line feeds. Two line feeds in a row give end = 1 and an
      // empty rule, after which the last transition's type holds on.
      const std::size_t end = rest.size() > 1 && rest[0] == '\n' ? rest.find('\n', 1) : std::string_view::npos;
      if (end == std::string_view::npos) throw std::runtime_error("no footer");
      d->rule = PosixParser(rest.substr(1, end - 1)).Parse();
      // Must follow ReadBlock, as it appends to the types and transitions read there.
      d->TableRule();
    }
  } catch (const ETimeZoneError&) {
    // The leap second message passes on as it is, not reworded as damage.
    throw;
  } catch (const std::exception& e) {
    throw ETimeZoneError("time zone " + Quoted(d->name) + " is damaged: " + e.what());
  }
  return TimeZone(std::move(d));
}

// Load joins the name to a folder path, so empty parts and parts beginning with a dot are refused:
// "America/New_York" passes; "/x", "a//b", "a/" and "../x" do not.
bool IsZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  bool part_start = true;
  for (const char c : name) {
    if (c == '/') {
      if (part_start) return false;
      part_start = true;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '+' || c == '-' || c == '.';
    if (!allowed || (part_start && c == '.')) return false;
    part_start = false;
  }
  return !part_start;
}

TimeZone TimeZone::Load(std::string_view name) {
  if (!IsZoneName(name)) throw ETimeZoneError(Quoted(name) + " is not a time zone name such as Europe/Berlin");
  const std::string folder = ZoneInfoFolder();
  const std::string path = folder + kPathSeparators[0] + std::string(name);
  std::string bytes;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    bytes.resize(kLargestFile + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  // A file that cannot be opened leaves bytes empty and ends here as well, like a file in the
  // folder that is no compiled zone.
  if (bytes.size() < 4 || bytes.compare(0, 4, "TZif") != 0)
    throw ETimeZoneError("unknown time zone " + Quoted(name) + ": no compiled zone of that name in " + folder);
  if (bytes.size() > kLargestFile) throw ETimeZoneError("time zone " + Quoted(name) + " is damaged: " + path + " is too large");
  return FromTzif(std::string(name), bytes);
}

const std::string& TimeZone::Name() const { return data_->name; }

TimeZone::Span TimeZone::SpanAt(int64_t utc_ms) const {
  const Data& d = *data_;
  const int64_t t = Clamped(utc_ms);
  // The first transition after t, so an instant exactly on a transition already has the new type.
  const auto after = std::upper_bound(d.transitions.begin(), d.transitions.end(), t);
  if (after == d.transitions.end() && d.rule)
    return d.RuleSpan(t, d.transitions.empty() ? kFarPast : d.transitions.back());
  const auto i = static_cast<std::size_t>(after - d.transitions.begin());
  const Type& type = i == 0 ? d.types[0] : d.types[d.type_after[i - 1]];
  return {i == 0 ? kFarPast : d.transitions[i - 1], after == d.transitions.end() ? kFarFuture : *after,
          type.offset_s, type.dst, type.abbreviation};
}

int64_t TimeZone::ToLocal(int64_t utc_ms) const {
  const int64_t t = Clamped(utc_ms);
  return t + SpanAt(t).offset_s * kSecondMs;
}

TimeZone::Local TimeZone::FromLocal(int64_t local_ms) const {
  // Keeps the instants tried below, up to kReachMs either side, within the range SpanAt does not
  // clamp.
  const int64_t local = std::clamp(local_ms, kFarPast + 2 * kReachMs, kFarFuture - 2 * kReachMs);
  std::optional<int64_t> earliest, latest, jump;
  std::optional<Span> previous;
  // Every span the local time's instants may lie in, and the jumps between them.
  for (Span span = SpanAt(local - kReachMs);; previous = span, span = SpanAt(span.end)) {
    // The instant this local time would be under the span's offset; it counts if it lies in that
    // span. In Berlin on 27 October 2024, 02:30 gives 00:30 UTC in summer time and 01:30 UTC in
    // standard time, each inside its span around 01:00 UTC: repeated.
    const int64_t u = local - span.offset_s * kSecondMs;
    if (u >= span.start && u < span.end) {
      if (!earliest) earliest = u;
      latest = u;
    }
    // True when the clock jumped over the local time at this transition. In Berlin on 31 March
    // 2024 it went from 02:00 to 03:00 at 01:00 UTC, so 02:30 fits neither span and the result is
    // 01:00 UTC, skipped.
    if (previous && local >= span.start + previous->offset_s * kSecondMs &&
        local < span.start + span.offset_s * kSecondMs && !jump)
      jump = span.start;
    if (span.end > local + kReachMs || span.end >= kFarFuture) break;
  }
  if (!earliest) {
    const int64_t at = jump.value_or(local);
    return {Local::Kind::kSkipped, at, at};
  }
  // A local time can be jumped over at one transition and still occur near another; the first
  // instant is then the earlier of the two, while the kind depends on real occurrences alone.
  const int64_t first = jump ? std::min(*jump, *earliest) : *earliest;
  return {*latest != *earliest ? Local::Kind::kRepeated : Local::Kind::kUnique, first, *latest};
}

TimeZone TimeZoneCache::Get(std::string_view name) {
  // Held while a zone loads, so concurrent callers for one name read its file once, and callers
  // for other names wait meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = zones_.find(name);
  if (at == zones_.end()) {
    try {
      const std::optional<int32_t> offset = FixedOffsetSeconds(name);
      at = zones_.emplace(std::string(name), offset ? TimeZone::Fixed(*offset) : TimeZone::Load(name)).first;
    } catch (const ETimeZoneError& e) {
      // A failure is stored as its text: later calls raise the same message without touching the
      // disk, until Clear.
      at = zones_.emplace(std::string(name), std::string(e.what())).first;
    }
  }
  if (const auto* failure = std::get_if<std::string>(&at->second)) throw ETimeZoneError(*failure);
  return std::get<TimeZone>(at->second);
}

// Zones already handed out keep their data through the shared pointer; the next Get reads the file
// again.
void TimeZoneCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  zones_.clear();
}

}  // namespace koravel
