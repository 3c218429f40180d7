#include "worker/ZonedDue.h"

#include <algorithm>

#include "platform/Calendar.h"

namespace koravel {

namespace {

constexpr int64_t kSecondMs = 1000;
// A clock never goes back by more than the distance between two offsets,
// which lie within 26 hours of UTC.
constexpr int64_t kLongestFoldMs = 52 * 3600 * kSecondMs;

using calendar::FloorDiv;

// Moments beyond any calendar are taken at its ends, so that adding an offset,
// a window or the re-run guard never overflows.
int64_t Bounded(int64_t t) { return std::clamp(t, TimeZone::kFarPast, TimeZone::kFarFuture); }
std::optional<int64_t> Bounded(std::optional<int64_t> t) {
  return t ? std::optional<int64_t>(Bounded(*t)) : std::nullopt;
}

int64_t LocalStart(const TimeZone::Span& span) { return span.start + span.offset_s * kSecondMs; }
int64_t LocalEnd(const TimeZone::Span& span) { return span.end + span.offset_s * kSecondMs; }

// The latest local time the zone's clock has shown at or before `t`: its
// time at `t`, or, while a repeated stretch passes a second time, the time
// it showed just before it went back.
int64_t HighestShown(const TimeZone& zone, int64_t t) {
  TimeZone::Span span = zone.SpanAt(t);
  int64_t highest = t + span.offset_s * kSecondMs;
  while (span.start > TimeZone::kFarPast && span.start > t - kLongestFoldMs) {
    span = zone.SpanAt(span.start - 1);
    highest = std::max(highest, LocalEnd(span) - 1);
  }
  return highest;
}

// When the zone's clock first reaches the local time `local`.
int64_t FirstReached(const TimeZone& zone, int64_t local) { return zone.FromLocal(local).first; }

// The latest instant at or before `t` whose local time the schedule names,
// span by span backwards. An occurrence found for one bound stands for every
// lower bound down to itself, so a long walk asks the schedule again only
// where a repeated stretch raises the bound.
std::optional<int64_t> WildcardPrevious(const Schedule& s, const TimeZone& zone, int64_t t) {
  TimeZone::Span span = zone.SpanAt(t);
  int64_t bound = t + span.offset_s * kSecondMs;
  std::optional<int64_t> local = s.Previous(bound);
  for (;;) {
    if (!local) return std::nullopt;
    if (*local >= LocalStart(span)) return *local - span.offset_s * kSecondMs;
    if (span.start <= TimeZone::kFarPast) return std::nullopt;
    span = zone.SpanAt(span.start - 1);
    const int64_t lower = LocalEnd(span) - 1;
    if (lower > bound || *local > lower) local = s.Previous(lower);
    bound = lower;
  }
}

// The first instant after `t` whose local time the schedule names, span by span forwards.
std::optional<int64_t> WildcardNext(const Schedule& s, const TimeZone& zone, int64_t t) {
  TimeZone::Span span = zone.SpanAt(t);
  int64_t bound = t + span.offset_s * kSecondMs;
  std::optional<int64_t> local = s.Next(bound);
  for (;;) {
    if (!local) return std::nullopt;
    if (*local < LocalEnd(span)) return *local - span.offset_s * kSecondMs;
    if (span.end >= TimeZone::kFarFuture) return std::nullopt;
    span = zone.SpanAt(span.end);
    const int64_t higher = LocalStart(span) - 1;
    if (higher < bound || *local <= higher) local = s.Next(higher);
    bound = higher;
  }
}

// The window of the occurrence `o`: until the next occurrence, at most the deadline.
int64_t WindowEnd(const Schedule& s, const TimeZone& zone, int64_t o, int64_t deadline_ms) {
  const auto next = ZonedNext(s, zone, o);
  return o + (next ? std::min(deadline_ms, *next - o) : deadline_ms);
}


// Local day `day` of a daily row: when its window opens, when the deadline
// ends it, and when the zone's clock first shows the next day, which cuts it.
struct Day {
  int64_t start;
  int64_t deadline;
  int64_t cut;

  // The last moment of the window, as the due rule counts it (both ends included).
  int64_t LastDue() const { return std::min(deadline, cut - 1); }
  // The first moment after it, as the missed-window look counts it.
  int64_t End() const { return std::min(deadline, cut); }
};

Day DayOf(const TimeZone& zone, int64_t day, int64_t time_of_day_ms, int64_t deadline_ms) {
  const int64_t start = FirstReached(zone, day * kDayMs + time_of_day_ms);
  return {start, start + deadline_ms, FirstReached(zone, (day + 1) * kDayMs)};
}

int64_t CurrentDay(const TimeZone& zone, int64_t t) { return ZonedCurrentDay(zone, t); }

}  // namespace

int64_t ZonedCurrentDay(const TimeZone& zone, int64_t t) { return FloorDiv(HighestShown(zone, Bounded(t)), kDayMs); }

std::optional<int64_t> ZonedPrevious(const Schedule& s, const TimeZone& zone, int64_t at) {
  const int64_t t = Bounded(at);
  if (s.Wildcard()) return WildcardPrevious(s, zone, t);
  const auto local = s.Previous(HighestShown(zone, t));
  if (!local) return std::nullopt;
  return FirstReached(zone, *local);
}

std::optional<int64_t> ZonedNext(const Schedule& s, const TimeZone& zone, int64_t at) {
  const int64_t t = Bounded(at);
  if (s.Wildcard()) return WildcardNext(s, zone, t);
  const auto local = s.Next(HighestShown(zone, t));
  if (!local) return std::nullopt;
  return FirstReached(zone, *local);
}

std::optional<int64_t> ZonedDueOccurrence(const Schedule& s, const TimeZone& zone, int64_t now,
                                          std::optional<int64_t> last, int64_t deadline_ms) {
  const auto o = ZonedPrevious(s, zone, now);
  if (!o || now >= WindowEnd(s, zone, *o, deadline_ms)) return std::nullopt;
  if (last && *last >= *o) return std::nullopt;
  return o;
}

std::optional<int64_t> ZonedNextDue(const Schedule& s, const TimeZone& zone, int64_t now,
                                    std::optional<int64_t> last, int64_t deadline_ms) {
  if (ZonedDueOccurrence(s, zone, now, last, deadline_ms)) return now;
  return ZonedNext(s, zone, last ? std::max(now, *last) : now);
}

std::optional<MissedOccurrence> ZonedLastMissed(const Schedule& s, const TimeZone& zone, int64_t now,
                                                std::optional<int64_t> last, int64_t deadline_ms) {
  if (!last) return std::nullopt;
  auto o = ZonedPrevious(s, zone, now);
  if (!o) return std::nullopt;
  int64_t end = WindowEnd(s, zone, *o, deadline_ms);
  if (end > now) {
    // Still open: the one before it has ended, since a window never reaches
    // past the next occurrence.
    o = ZonedPrevious(s, zone, *o - 1);
    if (!o) return std::nullopt;
    end = WindowEnd(s, zone, *o, deadline_ms);
  }
  if (*last >= *o) return std::nullopt;
  return MissedOccurrence{*o, end};
}

std::optional<DailyWindow> ZonedDailyDue(const TimeZone& zone, int64_t time_of_day_ms, int64_t at,
                                         std::optional<int64_t> last_run, int64_t deadline_ms) {
  const int64_t now = Bounded(at);
  const std::optional<int64_t> last = Bounded(last_run);
  if (last && *last + kRerunGuardMs > now) return std::nullopt;
  const Day d = DayOf(zone, CurrentDay(zone, now), time_of_day_ms, deadline_ms);
  if (now < d.start || now > d.LastDue()) return std::nullopt;
  return DailyWindow{d.start, d.LastDue()};
}

std::optional<int64_t> ZonedDailyNextDue(const TimeZone& zone, int64_t time_of_day_ms, int64_t at,
                                         std::optional<int64_t> last_run, int64_t deadline_ms) {
  const int64_t now = Bounded(at);
  const std::optional<int64_t> last = Bounded(last_run);
  const int64_t rested = last ? *last + kRerunGuardMs : now;
  const int64_t today = CurrentDay(zone, now);
  for (int64_t day = today; day <= today + 366; ++day) {
    const Day d = DayOf(zone, day, time_of_day_ms, deadline_ms);
    const int64_t m = std::max({now, d.start, rested});
    if (m <= d.LastDue()) return m;
  }
  return std::nullopt;
}

std::optional<MissedOccurrence> ZonedDailyLastMissed(const TimeZone& zone, int64_t time_of_day_ms, int64_t at,
                                                     std::optional<int64_t> last_run, int64_t deadline_ms) {
  const int64_t now = Bounded(at);
  const std::optional<int64_t> last = Bounded(last_run);
  if (!last) return std::nullopt;
  const int64_t today = CurrentDay(zone, now);
  Day d = DayOf(zone, today, time_of_day_ms, deadline_ms);
  if (d.End() > now) d = DayOf(zone, today - 1, time_of_day_ms, deadline_ms);
  if (d.End() <= d.start || *last >= d.start || *last + kRerunGuardMs > d.End()) return std::nullopt;
  return MissedOccurrence{d.start, d.End()};
}

}  // namespace koravel
