/*
 * Turns a crontab-like text into bit masks and finds occurrences from them by arithmetic alone,
 * reading no clock. Parse() expands a macro or splits the text into fields, has a FieldParser read
 * each one, and notes whether any day can match at all. Next() and Previous() walk the calendar
 * month by month and day by day from a given moment and take the nearest fitting second of a
 * matching day. The due functions at the end build on those two: a window opens at an occurrence
 * and closes at the next one or after kWindowMs, and the last run tells whether it was used.
 */
#include "worker/Schedule.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <vector>

#include "platform/Calendar.h"
#include "worker/DueRule.h"

namespace koravel {

namespace {

constexpr int64_t kSecondMs = 1000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int kLastSecond = kSecondsPerDay - 1;
// 29 February on one day of the week, the rarest day any expression can ask
// for ("0 0 29 2 */7": a leap day that is a Sunday), recurs at most 40 years
// apart in the Gregorian calendar; the search covers that and a year more.
// An expression that can never occur is told at parse time, not searched.
constexpr int64_t kSearchDays = 41 * 366;
// Moments beyond some hundred thousand years have no occurrence, so that the
// arithmetic in seconds and days never overflows.
constexpr int64_t kFarthestMs = int64_t{1} << 62 >> 10;

using calendar::Civil;
using calendar::CivilFromDays;
using calendar::FloorDiv;
using calendar::MonthLength;
using calendar::Weekday;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// A byte as an error names it: printable ones quoted, others by their code.
std::string Describe(char c) {
  // Where char is signed, a byte such as 0xE9 would be negative and print as 0xFFFFFFE9. A blank
  // (0x20) is named by its code too, as it would be hard to see in quotes.
  const auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7f) return std::string("'") + c + "'";
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "byte 0x%02X", u);
  return buffer;
}

struct FieldRule {
  const char* name;  // as the reasons say it
  int min;
  int max;
  const char* const* names;  // three-letter names for min, min+1, ...; null when none
  const char* name_kind;     // "month name", "day name"
  bool last_day;             // `$` and `L` allowed
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
// The index is the weekday number, Sunday 0, as the weekday mask counts. FieldParser also compares
// the address of this array to recognise the day of week field.
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The second, which only a six-field text has, then the five of crontab(5).
constexpr FieldRule kFields[] = {
    {"second", 0, 59, nullptr, nullptr, false},
    {"minute", 0, 59, nullptr, nullptr, false},
    {"hour", 0, 23, nullptr, nullptr, false},
    {"day of month", 1, 31, nullptr, nullptr, true},
    {"month", 1, 12, kMonthNames, "month name", false},
    {"day of week", 0, 7, kDayNames, "day name", false},
};

// Bit v of `bits` stands for the value v. The last day of the month has no bit, since its number
// depends on the month; DayMatches resolves it for each month.
struct ParsedField {
  uint64_t bits = 0;
  bool last_day = false;
  bool star = false;
};

// Reads one field, `text` starting at byte `base` of the whole expression.
class FieldParser {
 public:
  FieldParser(const FieldRule& rule, std::string_view text, std::size_t base) : rule_(rule), text_(text), base_(base) {}

  ParsedField Parse() {
    ParsedField out;
    out.star = text_.front() == '*';
    for (;;) {
      Item(out);
      if (pos_ == text_.size()) break;
      if (text_[pos_] != ',') Fail(pos_, "unexpected " + Describe(text_[pos_]) + " in the " + rule_.name + " field");
      // The loop goes back to Item even when the comma was the last character, so `1,` is refused
      // as an empty item.
      ++pos_;
    }
    return out;
  }

 private:
  [[noreturn]] void Fail(std::size_t at, std::string reason) const {
    throw EScheduleError(base_ + at, std::move(reason));
  }

  bool AtEnd() const { return pos_ == text_.size() || text_[pos_] == ','; }

  void Item(ParsedField& out) {
    if (AtEnd()) Fail(pos_, std::string("empty item in the ") + rule_.name + " list");
    const std::size_t start = pos_;
    const char c = text_[pos_];
    // An `L` followed by a letter is left to Value(), so that `last` is reported as a whole word.
    // `L-3` gets in here and is refused by the check on what follows.
    if (rule_.last_day &&
        (c == '$' || ((c == 'L' || c == 'l') && (pos_ + 1 == text_.size() || !IsLetter(text_[pos_ + 1]))))) {
      ++pos_;
      if (!AtEnd()) Fail(pos_, std::string("'") + c + "' (the last day of the month) takes no range or step");
      out.last_day = true;
      return;
    }
    int low;
    int high;
    if (c == '*') {
      ++pos_;
      low = rule_.min;
      high = LastOfField();
      if (!AtEnd() && text_[pos_] != '/')
        Fail(pos_, "unexpected " + Describe(text_[pos_]) + " after '*' in the " + rule_.name + " field");
    } else {
      low = Value();
      high = low;
      if (!AtEnd() && text_[pos_] == '-') {
        ++pos_;
        high = Value();
        // Names are compared by their numbers: `mon-fri` is 1 to 5, but `fri-sun` is 5 to 0 and is
        // refused, while `fri-7` passes because 7 is Sunday as well.
        if (high < low)
          Fail(start, std::string(rule_.name) + " range " + std::string(text_.substr(start, pos_ - start)) +
                          " runs backwards; write it as two ranges");
      } else if (!AtEnd() && text_[pos_] == '/') {
        // `5/15` in the minute field runs to 59 and gives 5, 20, 35 and 50. For `7/2` in the day
        // of week the field ends at 6, below the start; the max keeps 7 itself, where the item
        // would otherwise set no bit.
        high = std::max(low, LastOfField());
      }
    }
    int step = 1;
    if (!AtEnd() && text_[pos_] == '/') {
      ++pos_;
      step = Step();
    } else if (!AtEnd()) {
      Fail(pos_, "unexpected " + Describe(text_[pos_]) + " in the " + rule_.name + " field");
    }
    // Values are at most 59 after the range checks, so each has its bit in 64. Items of a list add
    // to the same mask, and duplicates do no more than set a bit again.
    for (int v = low; v <= high; v += step) out.bits |= uint64_t{1} << v;
  }

  // The end of `*` and of `a/n`: the day of week ends on Saturday, since 7
  // is Sunday again.
  int LastOfField() const { return rule_.names == kDayNames ? 6 : rule_.max; }

  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  int Value() {
    const std::size_t start = pos_;
    if (pos_ < text_.size() && IsDigit(text_[pos_])) {
      const int v = Number();
      if (v < rule_.min || v > rule_.max)
        Fail(start, std::string(rule_.name) + " " + std::string(text_.substr(start, pos_ - start)) +
                        " is out of range " + std::to_string(rule_.min) + "-" + std::to_string(rule_.max));
      return v;
    }
    if (pos_ < text_.size() && IsLetter(text_[pos_])) {
      while (pos_ < text_.size() && IsLetter(text_[pos_])) ++pos_;
      // The whole run of letters is compared, so `january` is an unknown name and not `jan` with
      // something after it.
      const std::string word(text_.substr(start, pos_ - start));
      if (!rule_.names) Fail(start, std::string(rule_.name) + " '" + word + "' is not a number");
      const std::string lowered = Lowered(word);
      const int count = rule_.names == kDayNames ? 7 : 12;
      for (int i = 0; i < count; ++i)
        if (lowered == rule_.names[i]) return rule_.min + i;
      Fail(start, std::string("unknown ") + rule_.name_kind + " '" + word + "'");
    }
    if (pos_ == text_.size() || text_[pos_] == ',' || text_[pos_] == '-' || text_[pos_] == '/')
      Fail(pos_, std::string("a number is missing in the ") + rule_.name + " field");
    Fail(pos_, "unexpected " + Describe(text_[pos_]) + " in the " + rule_.name + " field");
  }

  // Digits; a long run is kept at a value that is out of every range.
  int Number() {
    int v = 0;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      // The cap keeps v * 10 within an int however many digits come. The callers refuse the capped
      // value as out of range and quote the digits as they were written.
      v = std::min(v * 10 + (text_[pos_] - '0'), 100000);
      ++pos_;
    }
    return v;
  }

  int Step() {
    const std::size_t start = pos_;
    if (pos_ == text_.size() || !IsDigit(text_[pos_]))
      Fail(pos_, std::string("a step needs a number after '/' in the ") + rule_.name + " field");
    const int step = Number();
    // The widest step that can still join two values of the field: 59 for minutes, 23 for hours,
    // 30 for the day of month.
    const int most = rule_.max - rule_.min;
    if (step < 1 || step > most)
      Fail(start, std::string(rule_.name) + " step " + std::string(text_.substr(start, pos_ - start)) +
                      " is out of range 1-" + std::to_string(most));
    return step;
  }

  const FieldRule& rule_;
  std::string_view text_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

struct Macro {
  const char* name;
  const char* expression;
};

// No expression here begins with `@`, so the call that Parse makes to itself goes one level deep.
constexpr Macro kMacros[] = {
    {"@hourly", "0 * * * *"},  {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@weekly", "0 0 * * 0"},
    {"@monthly", "0 0 1 * *"}, {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"},
};

// The expression of the macro that stands in text[begin, end), which starts with '@'.
const char* MacroExpression(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t word_end = begin;
  while (word_end < end && !IsBlank(text[word_end])) ++word_end;
  const std::string word(text.substr(begin, word_end - begin));
  const std::string lowered = Lowered(word);
  if (lowered == "@reboot")
    throw EScheduleError(begin,
                         "@reboot is not supported: tasks follow the database server's clock, "
                         "not the service's start");
  for (const Macro& macro : kMacros) {
    if (lowered != macro.name) continue;
    if (word_end != end) {
      // Something other than a blank stands before `end`, which Parse has trimmed, so the skipping
      // loop stops without a bound of its own.
      std::size_t extra = word_end;
      while (IsBlank(text[extra])) ++extra;
      throw EScheduleError(extra, "nothing may follow " + word);
    }
    return macro.expression;
  }
  throw EScheduleError(begin, "unknown macro '" + word +
                                  "' (known: @hourly, @daily, @midnight, @weekly, @monthly, @yearly, @annually)");
}

}  // namespace

// The base class is initialised first, so the message is built from `reason` before the last
// initialiser moves it away.
EScheduleError::EScheduleError(std::size_t position, std::string reason)
    : std::runtime_error("position " + std::to_string(position) + ": " + reason),
      position_(position),
      reason_(std::move(reason)) {}

std::size_t EScheduleError::Position() const { return position_; }

const std::string& EScheduleError::Reason() const { return reason_; }

bool Schedule::Wildcard() const { return wildcard_; }

Schedule Schedule::Parse(std::string_view text) {
  // Trimming moves these two indexes and leaves `text` whole, so the positions in errors count
  // bytes from the start of what the caller passed.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  if (begin == end) throw EScheduleError(0, "the schedule is empty");

  if (text[begin] == '@') return Parse(MacroExpression(text, begin, end));

  struct Span {
    std::size_t at;
    std::string_view text;
  };
  std::vector<Span> fields;
  for (std::size_t i = begin; i < end;) {
    const std::size_t start = i;
    while (i < end && !IsBlank(text[i])) ++i;
    fields.push_back({start, text.substr(start, i - start)});
    while (i < end && IsBlank(text[i])) ++i;
  }
  // With too many fields the error points at the seventh, the first one in excess; with too few,
  // at the end of the text, where the next one would stand.
  if (fields.size() != 5 && fields.size() != 6)
    throw EScheduleError(fields.size() > 6 ? fields[6].at : end,
                         "5 or 6 fields expected, " + std::to_string(fields.size()) + " given");

  // Five fields: every occurrence at second 0, as crontab(5) means it.
  ParsedField parsed[6];
  // Bit 0 is second 0. With five fields `skipped` is 1, the loop starts at the minute and this
  // value stays; with six the second's own field overwrites it.
  parsed[0].bits = 1;
  const std::size_t skipped = 6 - fields.size();
  for (std::size_t f = skipped; f < 6; ++f)
    parsed[f] = FieldParser(kFields[f], fields[f - skipped].text, fields[f - skipped].at).Parse();

  Schedule s;
  s.seconds_ = parsed[0].bits;
  s.minutes_ = parsed[1].bits;
  s.hours_ = static_cast<uint32_t>(parsed[2].bits);
  s.days_ = static_cast<uint32_t>(parsed[3].bits);
  s.last_day_ = parsed[3].last_day;
  s.days_star_ = parsed[3].star;
  s.months_ = static_cast<uint16_t>(parsed[4].bits);
  // Folds bit 7 onto bit 0, because both mean Sunday and the day walk counts weekdays from 0 to 6.
  // `5-7` is 0xE0 and becomes 0x61: Friday, Saturday and Sunday.
  s.weekdays_ = static_cast<uint8_t>((parsed[5].bits | (parsed[5].bits >> 7)) & 0x7f);
  s.weekdays_star_ = parsed[5].star;
  s.wildcard_ = parsed[0].star || parsed[1].star || parsed[2].star;

  // Either rule: some day of week always comes. Otherwise the day of month
  // must fit one of the months (29 February counts: it falls on every day of
  // the week in turn).
  s.possible_ = !s.days_star_ && !s.weekdays_star_;
  for (int m = 1; m <= 12 && !s.possible_; ++m) {
    if (!(s.months_ >> m & 1)) continue;
    const int longest = m == 2 ? 29 : MonthLength(1, m);
    // Sets bits 0 to `longest`. For 31 days the shift gives 2 to the 32nd, which needs the 64-bit
    // type before the - 1. `0 0 30 2 *` has no day within February's 29, so it stays impossible
    // and the searches return at once.
    const uint32_t fitting = static_cast<uint32_t>((uint64_t{2} << longest) - 1);
    s.possible_ = s.last_day_ || (s.days_ & fitting) != 0;
  }
  return s;
}

bool Schedule::DayMatches(int day, int month_length, int weekday) const {
  const bool by_day = (days_ >> day & 1) || (last_day_ && day == month_length);
  const bool by_weekday = weekdays_ >> weekday & 1;
  if (days_star_ || weekdays_star_) return by_day && by_weekday;
  return by_day || by_weekday;
}

// The first fitting second of a day at or after `from` (0 to 86399), nullopt when the day has none
// left. It tries the same minute, then a later minute of the hour, then a later hour, starting the
// smaller units at their first value. With `30 9,17 * * *`, 34201 (09:30:01) gives 63000, which is
// 17:30:00.
std::optional<int> Schedule::FirstSecondFrom(int from) const {
  const int hour = from / 3600;
  const int minute = from / 60 % 60;
  const int second = from % 60;
  if (hours_ >> hour & 1) {
    if ((minutes_ >> minute & 1) && (seconds_ >> second) != 0)
      return from + std::countr_zero(seconds_ >> second);
    // Clears the bits up to and including `minute`: for minute 30, bits 0 to 30 go and countr_zero
    // finds the first one from 31 on.
    const uint64_t later = minutes_ & ~((uint64_t{2} << minute) - 1);
    if (later != 0) return hour * 3600 + std::countr_zero(later) * 60 + std::countr_zero(seconds_);
  }
  const uint32_t later = hours_ & ~((uint32_t{2} << hour) - 1);
  if (later == 0) return std::nullopt;
  return std::countr_zero(later) * 3600 + std::countr_zero(minutes_) * 60 + std::countr_zero(seconds_);
}

// The mirror of FirstSecondFrom: the last fitting second at or before `upto`, taking the highest
// bits, which 63 minus the leading zeros gives. With `30 9,17 * * *`, 17:29:59 finds no earlier
// minute in hour 17 and goes back to 34200, which is 09:30:00.
std::optional<int> Schedule::LastSecondUpTo(int upto) const {
  const int hour = upto / 3600;
  const int minute = upto / 60 % 60;
  const int second = upto % 60;
  if (hours_ >> hour & 1) {
    const uint64_t upto_second = seconds_ & ((uint64_t{2} << second) - 1);
    if ((minutes_ >> minute & 1) && upto_second != 0) return upto - second + 63 - std::countl_zero(upto_second);
    const uint64_t earlier = minutes_ & ((uint64_t{1} << minute) - 1);
    if (earlier != 0) return hour * 3600 + (63 - std::countl_zero(earlier)) * 60 + 63 - std::countl_zero(seconds_);
  }
  const uint32_t earlier = hours_ & ((uint32_t{1} << hour) - 1);
  if (earlier == 0) return std::nullopt;
  return (31 - std::countl_zero(earlier)) * 3600 + (63 - std::countl_zero(minutes_)) * 60 + 63 -
         std::countl_zero(seconds_);
}

std::optional<int64_t> Schedule::Next(int64_t t) const {
  if (!possible_ || t < -kFarthestMs || t > kFarthestMs) return std::nullopt;
  // The + 1 makes the search strictly later than t: 2000 ms starts at second 3, so an occurrence
  // at t itself is not returned again. FloorDiv keeps this right before 1970, where plain division
  // would round up.
  const int64_t first_second = FloorDiv(t, kSecondMs) + 1;
  int64_t day = FloorDiv(first_second, kSecondsPerDay);
  int from = static_cast<int>(first_second - day * kSecondsPerDay);
  const int64_t last_day = day + kSearchDays;
  Civil c = CivilFromDays(day);
  while (day <= last_day) {
    const int length = MonthLength(c.year, c.month);
    if (months_ >> c.month & 1) {
      // `from` holds for the first day alone; each later day is searched from its 00:00:00. Day
      // number, date and weekday move together, so the calendar is not computed anew for every
      // day.
      for (int weekday = Weekday(day); c.day <= length; ++c.day, ++day, weekday = (weekday + 1) % 7, from = 0) {
        if (!DayMatches(c.day, length, weekday)) continue;
        if (const auto second = FirstSecondFrom(from)) return (day * kSecondsPerDay + *second) * kSecondMs;
      }
    } else {
      // Jumps to the first of the next month: from 10 April, 30 - 10 + 1 = 21 days lead to 1 May.
      day += length - c.day + 1;
    }
    // The jump over a month does not reset `from`, so without this the first day of the next month
    // would begin at t's time of day.
    from = 0;
    c = {c.month == 12 ? c.year + 1 : c.year, c.month == 12 ? 1 : c.month + 1, 1};
  }
  return std::nullopt;
}

std::optional<int64_t> Schedule::Previous(int64_t t) const {
  if (!possible_ || t < -kFarthestMs || t > kFarthestMs) return std::nullopt;
  // Unlike Next(), this counts an occurrence in t's own second: 2999 ms still finds one at 2000.
  // To step further back, callers pass the occurrence minus 1.
  const int64_t last_second = FloorDiv(t, kSecondMs);
  int64_t day = FloorDiv(last_second, kSecondsPerDay);
  int upto = static_cast<int>(last_second - day * kSecondsPerDay);
  const int64_t first_day = day - kSearchDays;
  Civil c = CivilFromDays(day);
  while (day >= first_day) {
    const int length = MonthLength(c.year, c.month);
    if (months_ >> c.month & 1) {
      for (int weekday = Weekday(day); c.day >= 1; --c.day, --day, weekday = (weekday + 6) % 7, upto = kLastSecond) {
        if (!DayMatches(c.day, length, weekday)) continue;
        if (const auto second = LastSecondUpTo(upto)) return (day * kSecondsPerDay + *second) * kSecondMs;
      }
    } else {
      // Lands on the last day of the month before: 10 April minus 10 days is 31 March.
      day -= c.day;
    }
    upto = kLastSecond;
    const int64_t year = c.month == 1 ? c.year - 1 : c.year;
    const int month = c.month == 1 ? 12 : c.month - 1;
    c = {year, month, MonthLength(year, month)};
  }
  return std::nullopt;
}

namespace {

// The window of the occurrence `o`: until the next occurrence, at most 72 minutes.
int64_t WindowEnd(const Schedule& s, int64_t o) {
  // The end is exclusive, the first moment at which the window is closed. A daily 03:00 schedule
  // has its window until 04:12:00, an hourly one until the next full hour.
  const auto next = s.Next(o);
  return o + (next ? std::min(kWindowMs, *next - o) : kWindowMs);
}

}  // namespace

std::optional<int64_t> DueOccurrence(const Schedule& s, int64_t now, std::optional<int64_t> last) {
  const auto o = s.Previous(now);
  if (!o || now >= WindowEnd(s, *o)) return std::nullopt;
  // A run at or after the occurrence has used the window, whatever moment within it the run took.
  if (last && *last >= *o) return std::nullopt;
  return o;
}

std::optional<int64_t> NextDue(const Schedule& s, int64_t now, std::optional<int64_t> last) {
  if (DueOccurrence(s, now, last)) return now;
  // Occurrences at or before the last run are done; the first one after it
  // (and after now) is due from its own moment.
  return s.Next(last ? std::max(now, *last) : now);
}

// For an hourly schedule at 10:20 with the last run at 08:05, the window of 10:00 is open until
// 11:00, so the one from 09:00 to 10:00 is looked at and returned as missed. A last run at 09:00
// or later gives nullopt, and so does a row that never ran.
std::optional<MissedOccurrence> LastMissed(const Schedule& s, int64_t now, std::optional<int64_t> last) {
  if (!last) return std::nullopt;
  auto o = s.Previous(now);
  if (!o) return std::nullopt;
  int64_t end = WindowEnd(s, *o);
  if (end > now) {
    // Still open: the one before it has ended, since a window never reaches
    // past the next occurrence.
    o = s.Previous(*o - 1);
    if (!o) return std::nullopt;
    end = WindowEnd(s, *o);
  }
  // The last run is later than every earlier occurrence too: only the most
  // recent ended window can be the missed one.
  if (*last >= *o) return std::nullopt;
  return MissedOccurrence{*o, end};
}

}  // namespace koravel
