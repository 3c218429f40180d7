#include "service/Status.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "platform/Ascii.h"
#include "platform/ChildProcess.h"
#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/IniFile.h"
#include "platform/ShownText.h"
#include "worker/CommandBounds.h"
#include "worker/DueRule.h"
#include "worker/History.h"
#include "worker/Inspect.h"
#include "worker/RowRunner.h"
#include "worker/RowState.h"
#include "worker/Schedule.h"
#include "worker/SectionLog.h"
#include "worker/Session.h"
#include "worker/TasksTable.h"
#include "worker/ZoneBook.h"
#include "worker/ZonedDue.h"

namespace koravel {
namespace {

// The texts below are what monitoring systems and scripts match: keep them
// byte for byte (docs/monitoring.md lists them).
constexpr char kOutcomeOk[] = "ok";
constexpr char kOutcomeFailed[] = "failed";
constexpr char kOutcomeNeverRun[] = "never run";

const char* StateName(StatusState state) {
  switch (state) {
    case StatusState::kOk: return "OK";
    case StatusState::kWarning: return "WARNING";
    case StatusState::kCritical: return "CRITICAL";
    case StatusState::kUnknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

// -status reads only; a line its worker wrote would have nowhere to go.
class NoLog : public SectionLog {
 public:
  void WriteLog(const std::string& /*section*/, const std::string& /*message*/) override {}
};


std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A failure text never shows the password, whatever the server or the
// client library put into it.
std::string WithoutPassword(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3)) {
    text.replace(at, password.size(), "***");
  }
  return text;
}

std::string Iso(const std::string& stamp) {
  std::string iso = stamp;
  if (iso.size() > 10 && iso[10] == ' ') iso[10] = 'T';
  return iso;
}

struct TaskReport {
  std::string shown_id;
  bool enabled = false;
  std::optional<std::string> time;      // "hh:nn:ss"
  std::optional<std::string> schedule;  // TSK_SCHEDULE of an enabled scheduled row
  std::optional<std::string> zone;      // TSK_ZONE, where not NULL: its times below are on that zone's clock
  std::string zone_error;               // why it names no zone known here; empty when it does
  std::string schedule_error;           // why it does not parse; empty when it does
  std::optional<std::string> last_run;  // "yyyy-mm-dd hh:nn:ss"
  const char* outcome = kOutcomeNeverRun;
  std::optional<std::string> result;    // the first line of TSK_LASTRESULT
  bool due_now = false;
  std::optional<std::string> next_due;  // nullopt: not due within a year, disabled or TSK_TIME NULL
  std::optional<std::pair<std::string, std::string>> missed;  // the window's start and end
  // The optional columns that rule its runs, as read; nullopt where absent or NULL.
  std::optional<int64_t> timeout_s;
  std::optional<int64_t> deadline_min;
  std::optional<int64_t> retries;
  std::optional<int64_t> retries_left;  // with TSK_RETRIES: what the current occurrence has left
  std::optional<std::string> next_attempt;
  bool cancelled = false;  // its last run passed its TSK_TIMEOUT
  bool has_history = false;
  std::optional<int64_t> runs;          // nullopt with HistoryErrorsOnly
  int64_t failed_runs = 0;
  int64_t missed_runs = 0;
};

struct SectionReport {
  std::string name;
  bool readable = false;
  std::string error;
  std::string server_time;
  std::string history_table;
  std::string history_error;
  // The table has a column that rules runs (TSK_TIMEOUT, TSK_RETRIES, TSK_DEADLINE):
  // the JSON names their state, which a table without them leaves out.
  bool ruled = false;
  // The table has TSK_ZONE: the JSON names each task's zone.
  bool zoned = false;
  std::vector<TaskReport> tasks;
};

struct Counts {
  int64_t failed = 0, missed = 0, ok = 0, never_run = 0, disabled = 0, unreadable = 0;
};

TaskReport MakeTask(const TaskStatusRow& row) {
  TaskReport t;
  t.shown_id = row.shown_id;
  t.enabled = row.enabled;
  if (row.time_ms) t.time = TimeOfDayText(*row.time_ms);
  t.last_run = row.last_run;
  t.zone = row.zone;
  // The tick records a time and a result together; either missing is no recorded run.
  if (row.last_run && row.result) {
    const std::string first = FirstLine(*row.result);
    t.result = first;
    t.outcome = TrimRight(*row.result) == "OK" ? kOutcomeOk : kOutcomeFailed;
    t.cancelled = t.outcome == kOutcomeFailed && EndsWithTimeoutPassed(*row.result);
  }
  return t;
}

// Why the section could not be read, in a handler of the failure: `what`
// and its text, after the bound when the server did not answer within it.
std::string Unreadable(const std::string& what, Session* session, uint32_t bound, const std::string& password) {
  const std::string text = what + WithoutPassword(ShownOneLine(FailureText(std::current_exception())), password);
  return session && session->GaveUp() ? NoAnswerText(bound) + " (" + text + ")" : text;
}

// Connects as the worker does, in a read-only snapshot, within `bound`
// seconds for each call, and reads the section; nullopt, with the reason in
// `report`, when that cannot be done.
std::optional<StatusReading> ReadReading(const SectionSettings& s, uint32_t bound, SectionReport& report,
                                         ZoneBook& zones) {
  NoLog log;
  SectionLines lines(log);
  std::unique_ptr<Session> session;
  std::unique_ptr<History> history;
  try {
    session = std::make_unique<Session>(s, lines);
    session->Bound(bound, bound);
    history = History::For(s, *session, lines);
    session->Open(true);
  } catch (...) {
    report.error = Unreadable("cannot connect: ", session.get(), bound, s.password);
    return std::nullopt;
  }
  StatusReading reading;
  try {
    reading = ReadStatus(*session, s.table, history.get(), &zones);
  } catch (...) {
    report.error = Unreadable("cannot read the tasks table: ", session.get(), bound, s.password);
    return std::nullopt;
  }
  try {
    session->Discard();
  } catch (...) {
    // Read-only: there is nothing a failed rollback could keep.
  }
  return reading;
}

// What the listing tells of an enabled task: due now or when next, its
// schedule and, for a scheduled row, its schedule's miss as the tick finds it:
// the latest occurrence whose window ended without a run, within the last day.
void AddListed(TaskReport& t, const TaskListing::Task& task, int64_t now) {
  t.due_now = task.due_now;
  if (!t.due_now && task.next_due) t.next_due = MomentText(*task.next_due);
  t.schedule = task.schedule;
  t.schedule_error = task.schedule_error;
  t.zone_error = task.zone_error;
  t.timeout_s = task.timeout_s;
  if (task.rules.deadline_ms) t.deadline_min = *task.rules.deadline_ms / 60000;
  if (task.rules.retries > 0) {
    t.retries = task.rules.retries;
    // TSK_ATTEMPT counts the attempts of an occurrence while another is to come.
    t.retries_left = task.rules.retries;
    if (task.next_attempt) {
      t.next_attempt = MomentText(*task.next_attempt);
      t.retries_left = std::max<int64_t>(0, task.rules.retries + 1 - task.rules.attempt.value_or(0));
    }
  }
  if (task.missed && task.missed->end > now - kDayMs) {
    t.missed = std::make_pair(CivilStamp(task.missed->start).substr(0, 19), CivilStamp(task.missed->end).substr(0, 19));
  }
}

// Civil milliseconds of a "yyyy-mm-dd hh:nn:ss" the server gave.
int64_t CivilMsOf(const std::string& stamp) {
  const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(stamp.substr(at, n)); };
  const std::chrono::year_month_day day{std::chrono::year{number(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                        std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  return std::chrono::sys_days{day}.time_since_epoch().count() * kDayMs +
         ((number(11, 2) * 60 + number(14, 2)) * 60 + number(17, 2)) * int64_t{1000};
}

// A scheduled row that has run at a later occurrence than the one it missed
// has made the miss good (a run by hand before that occurrence has not).
bool MendedSince(const TaskListing::Task* listed, const std::string& missed_start) {
  if (!listed || !listed->schedule || !listed->schedule_error.empty() || !listed->zone_error.empty() || !listed->last)
    return false;
  const Schedule schedule = Schedule::Parse(*listed->schedule);
  const int64_t start = CivilMsOf(missed_start);
  if (const std::optional<RowZones>& zones = listed->zones) {
    const std::optional<int64_t> next = ZonedNext(schedule, zones->row, zones->Instant(start));
    return next && *listed->last >= zones->ServerCivil(*next);
  }
  const std::optional<int64_t> next = schedule.Next(start);
  return next && *listed->last >= *next;
}

// A row in a zone shows its times on that zone's clock: those the server gave
// (its last run, the history's miss) as those the listing judged.
void ShowInZone(TaskReport& t, const RowZones& zones) {
  const auto shown = [&zones](std::optional<std::string>& stamp) {
    if (stamp) stamp = MomentText(zones.RowCivil(CivilMsOf(*stamp)));
  };
  shown(t.last_run);
  shown(t.next_due);
  shown(t.next_attempt);
  if (t.missed) {
    t.missed = std::make_pair(MomentText(zones.RowCivil(CivilMsOf(t.missed->first))),
                              MomentText(zones.RowCivil(CivilMsOf(t.missed->second))));
  }
}

// What the history of the last 7 days tells of a task (`h` null: no row), and
// `listed` what the listing does (null for a disabled task).
void AddHistory(TaskReport& t, const HistorySummary* h, const TaskListing::Task* listed, bool errors_only) {
  t.has_history = true;
  t.runs = 0;
  if (h) {
    t.runs = h->runs;
    t.failed_runs = h->failed;
    t.missed_runs = h->missed;
    // The tick's row of a miss stays when TSK_LASTTIME no longer shows it, until a later occurrence ran.
    if (t.enabled && h->missed_start && h->missed_end && (!t.missed || t.missed->first < *h->missed_start) &&
        !MendedSince(listed, *h->missed_start)) {
      t.missed = std::make_pair(*h->missed_start, *h->missed_end);
    }
  }
  if (errors_only) t.runs.reset();
}

SectionReport ReadSection(const SectionSettings& s, std::optional<uint32_t> timeout) {
  SectionReport report;
  report.name = s.name;
  report.history_table = s.history_table;
  if (s.database.empty()) {
    report.error = "Database is missing in this section";
    return report;
  }
  ZoneBook zones(s.server_time_zone);
  const std::optional<StatusReading> reading = ReadReading(s, BoundsFor(s, timeout).calls, report, zones);
  if (!reading) return report;
  report.readable = true;
  report.server_time = reading->server_time;
  report.ruled = reading->types.timeout || reading->types.retries || reading->types.deadline;
  report.zoned = reading->types.Zoned();
  if (reading->history_failure) {
    report.history_error = WithoutPassword(ShownOneLine(FailureText(reading->history_failure)), s.password);
  }
  std::map<std::string, const TaskListing::Task*> listed;
  for (const TaskListing::Task& task : reading->listing.tasks) listed.emplace(task.shown_id, &task);
  std::map<std::string, std::pair<std::string, std::string>> missed;
  for (const MissedWindow& w : reading->missed) missed[w.shown_id] = {w.start, w.end};
  std::map<std::string, const HistorySummary*> history;
  if (reading->history) {
    for (const HistorySummary& h : *reading->history) history.emplace(h.shown_id, &h);
  }
  for (const TaskStatusRow& row : reading->tasks) {
    TaskReport t = MakeTask(row);
    const auto in_listing = listed.find(row.shown_id);
    const TaskListing::Task* listing = t.enabled && in_listing != listed.end() ? in_listing->second : nullptr;
    if (listing) AddListed(t, *listing, reading->listing.now);
    if (t.enabled) {
      if (const auto it = missed.find(row.shown_id); it != missed.end()) t.missed = it->second;
    }
    if (reading->history) {
      const auto it = history.find(row.shown_id);
      AddHistory(t, it == history.end() ? nullptr : it->second, listing, s.history_errors_only);
    }
    if (t.zone && t.zone_error.empty()) {
      try {
        ShowInZone(t, zones.For(*t.zone));
      } catch (const ETimeZoneError& e) {
        t.zone_error = e.what();
      }
    }
    report.tasks.push_back(std::move(t));
  }
  return report;
}

Counts Tally(const std::vector<SectionReport>& sections) {
  Counts c;
  for (const SectionReport& s : sections) {
    if (!s.readable) {
      ++c.unreadable;
      continue;
    }
    for (const TaskReport& t : s.tasks) {
      if (!t.enabled) {
        ++c.disabled;
        continue;
      }
      const bool failed = t.outcome == kOutcomeFailed;
      if (failed) ++c.failed;
      if (t.missed) ++c.missed;
      if (!failed && !t.missed) ++(t.outcome == kOutcomeOk ? c.ok : c.never_run);
    }
  }
  return c;
}

bool ServiceDown(const ServiceFinding* service) { return service && service->state && !service->state->running; }
bool ServiceUnknown(const ServiceFinding* service) { return service && !service->state; }

// A service that does not run runs nothing, and a failure known wants action
// now; both outweigh what was not read, which may hide failures but may as
// well hide none; all outweigh a missed window, which the next day's run may
// already have made good.
StatusState StateOf(const Counts& c, const ServiceFinding* service) {
  if (c.failed > 0 || ServiceDown(service)) return StatusState::kCritical;
  if (c.unreadable > 0 || ServiceUnknown(service)) return StatusState::kUnknown;
  if (c.missed > 0) return StatusState::kWarning;
  return StatusState::kOk;
}

std::string Summary(StatusState state, const Counts& c, const ServiceFinding* service) {
  std::string line = std::string("KORAVEL ") + StateName(state) + " - " +
                     (ServiceDown(service) ? "service not running, " : "") +
                     (ServiceUnknown(service) ? "service state unknown, " : "") + std::to_string(c.failed) +
                     " failed, " + std::to_string(c.missed) + " missed, " + std::to_string(c.ok) + " ok";
  if (c.unreadable > 0) {
    line += ", " + std::to_string(c.unreadable) + (c.unreadable == 1 ? " section" : " sections") + " unreadable";
  }
  return line + " | failed=" + std::to_string(c.failed) + " missed=" + std::to_string(c.missed) +
         " ok=" + std::to_string(c.ok) + " never_run=" + std::to_string(c.never_run) +
         " disabled=" + std::to_string(c.disabled) + " unreadable=" + std::to_string(c.unreadable);
}

std::string HourMinute(const std::string& stamp) { return stamp.size() >= 16 ? stamp.substr(11, 5) : stamp; }

// The line of the service, after the first: running and since when, or not
// and why, or why that cannot be told.
std::string ServiceLine(const ServiceFinding& service) {
  if (!service.state) return "service state unknown: " + service.error;
  const ServiceRunState& s = *service.state;
  if (!s.running) return "service not running: " + ShownOneLine(s.why_not);
  std::string line = "service running";
  if (s.since) line += " since " + Iso8601LocalTime(*s.since);
  if (s.pid > 0) line += " (process " + std::to_string(s.pid) + ")";
  return line;
}

// The optional columns that rule the task's runs, where it has them.
void WriteRules(std::ostream& out, const TaskReport& t) {
  if (t.next_attempt) {
    out << "; next attempt " << *t.next_attempt << ", " << *t.retries_left << " of TSK_RETRIES=" << *t.retries
        << " left";
  } else if (t.retries) {
    out << "; TSK_RETRIES=" << *t.retries;
  }
  if (t.timeout_s) out << "; TSK_TIMEOUT=" << *t.timeout_s << " s";
  if (t.deadline_min) out << "; TSK_DEADLINE=" << *t.deadline_min << " min";
}

void WriteText(std::ostream& out, const std::string& summary, const ServiceFinding* service,
               const std::vector<SectionReport>& sections) {
  out << summary << "\n";
  if (service) out << ServiceLine(*service) << "\n";
  for (const SectionReport& s : sections) {
    out << "[" << ShownName(s.name) << "]";
    if (!s.readable) {
      out << " unreadable: " << s.error << "\n";
      continue;
    }
    out << " server time " << s.server_time;
    if (!s.history_table.empty()) out << "; history table " << s.history_table;
    out << "\n";
    if (!s.history_error.empty()) out << "  history table cannot be read: " << s.history_error << "\n";
    if (s.tasks.empty()) out << "  no task\n";
    for (const TaskReport& t : s.tasks) {
      out << "  ID_TASKS=" << t.shown_id << (t.enabled ? " enabled" : " disabled");
      if (t.schedule) {
        out << "; TSK_SCHEDULE='" << ShownName(*t.schedule) << "'";
      } else {
        out << "; TSK_TIME=" << (t.time ? *t.time : "NULL");
      }
      if (t.zone) out << "; TSK_ZONE=" << ShownName(*t.zone);
      if (t.outcome == kOutcomeNeverRun) {
        out << "; never run";
      } else {
        out << "; last run " << *t.last_run << "; " << t.outcome;
        if (t.outcome == kOutcomeFailed) out << ": " << ShownOneLine(*t.result);
        if (t.cancelled) out << "; cancelled at its TSK_TIMEOUT";
      }
      if (t.missed) {
        out << "; missed its window " << HourMinute(t.missed->first) << "-" << HourMinute(t.missed->second) << " of "
            << t.missed->first.substr(0, 10);
      }
      if (t.enabled) {
        if (t.due_now) {
          out << "; due now";
        } else if (!t.zone_error.empty()) {
          out << "; never due (TSK_ZONE names no time zone known here: " << ShownName(t.zone_error) << ")";
        } else if (!t.schedule_error.empty()) {
          out << "; never due (TSK_SCHEDULE does not parse: " << ShownName(t.schedule_error) << ")";
        } else if (t.schedule) {
          out << (t.next_due ? "; next due " + *t.next_due : std::string("; never due (TSK_SCHEDULE names no time that occurs)"));
        } else if (!t.time) {
          out << "; never due (TSK_TIME is NULL)";
        } else if (t.next_due) {
          out << "; next due " << *t.next_due;
        } else {
          out << "; not due within a year";
        }
        WriteRules(out, t);
      }
      if (t.has_history) {
        out << "; last 7 days:";
        if (t.runs) out << " runs " << *t.runs << ",";
        out << " failed " << t.failed_runs << ", missed " << t.missed_runs;
      }
      out << "\n";
    }
  }
}

// A JSON string: control characters, quotes and backslashes escaped, and
// bytes that are no UTF-8 (a result in a database's own character set)
// replaced by U+FFFD, so that the document always parses.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
      }
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      std::size_t len = 0;
      uint32_t cp = 0;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
      }
      bool valid = len > 0 && i + len <= n;
      for (std::size_t k = 1; valid && k < len; ++k) {
        valid = (bytes[i + k] & 0xC0) == 0x80;
        cp = (cp << 6) | (bytes[i + k] & 0x3F);
      }
      // Overlong forms, surrogates and code points beyond U+10FFFF are no UTF-8 either.
      valid = valid && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
              !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
      if (valid) {
        out.append(text, i, len);
        i += len;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

std::string JsonOptional(const std::optional<std::string>& text) { return text ? JsonString(*text) : "null"; }

// An id the server gives as a whole number is a JSON number; NULL is null.
std::string JsonId(const std::string& shown_id) {
  std::size_t digits = shown_id.starts_with("-") ? 1 : 0;
  if (digits == shown_id.size()) return shown_id == "NULL" || shown_id.empty() ? "null" : JsonString(shown_id);
  for (std::size_t i = digits; i < shown_id.size(); ++i) {
    if (shown_id[i] < '0' || shown_id[i] > '9') return shown_id == "NULL" ? "null" : JsonString(shown_id);
  }
  return shown_id;
}

std::string JsonStamp(const std::optional<std::string>& stamp) {
  return stamp ? JsonString(Iso(*stamp)) : "null";
}

// The service as -status found it; null when it did not ask.
std::string JsonService(const ServiceFinding* service) {
  if (!service) return "null";
  const ServiceRunState* s = service->state ? &*service->state : nullptr;
  const std::string reason = !s ? service->error : s->why_not;
  return std::string("{\"running\":") + (!s ? "null" : s->running ? "true" : "false") +
         ",\"since\":" + (s && s->since ? JsonString(Iso8601LocalTime(*s->since)) : "null") +
         ",\"pid\":" + (s && s->pid > 0 ? std::to_string(s->pid) : "null") +
         ",\"reason\":" + (reason.empty() ? "null" : JsonString(reason)) + "}";
}

void WriteJson(std::ostream& out, StatusState state, const std::string& summary, const std::string& error,
               const ServiceFinding* service, const Counts* counts, const std::vector<SectionReport>& sections) {
  out << "{\"state\":" << JsonString(StateName(state)) << ",\"exit_status\":" << static_cast<int>(state)
      << ",\"summary\":" << JsonString(summary) << ",\"error\":" << (error.empty() ? "null" : JsonString(error))
      << ",\"service\":" << JsonService(service) << ",\"counts\":";
  if (counts) {
    out << "{\"failed\":" << counts->failed << ",\"missed\":" << counts->missed << ",\"ok\":" << counts->ok
        << ",\"never_run\":" << counts->never_run << ",\"disabled\":" << counts->disabled
        << ",\"unreadable\":" << counts->unreadable << "}";
  } else {
    out << "null";
  }
  out << ",\"sections\":[";
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionReport& s = sections[i];
    if (i > 0) out << ",";
    out << "\n{\"name\":" << JsonString(s.name) << ",\"readable\":" << (s.readable ? "true" : "false")
        << ",\"error\":" << (s.readable ? "null" : JsonString(s.error))
        << ",\"server_time\":" << (s.readable ? JsonString(Iso(s.server_time)) : "null")
        << ",\"history_table\":" << (s.history_table.empty() ? "null" : JsonString(s.history_table))
        << ",\"history_error\":" << (s.history_error.empty() ? "null" : JsonString(s.history_error))
        << ",\"tasks\":[";
    for (std::size_t k = 0; k < s.tasks.size(); ++k) {
      const TaskReport& t = s.tasks[k];
      if (k > 0) out << ",";
      out << "\n {\"id\":" << JsonId(t.shown_id) << ",\"enabled\":" << (t.enabled ? "true" : "false")
          << ",\"time\":" << JsonOptional(t.time) << ",\"schedule\":" << JsonOptional(t.schedule);
      if (s.zoned) out << ",\"zone\":" << JsonOptional(t.zone);
      out << ",\"last_run\":" << JsonStamp(t.outcome == kOutcomeNeverRun ? std::nullopt : t.last_run)
          << ",\"outcome\":" << JsonString(t.outcome)
          << ",\"result\":" << JsonOptional(t.outcome == kOutcomeNeverRun ? std::nullopt : t.result)
          << ",\"due_now\":" << (t.due_now ? "true" : "false") << ",\"next_due\":" << JsonStamp(t.next_due)
          << ",\"missed_window\":";
      if (t.missed) {
        out << "{\"start\":" << JsonString(Iso(t.missed->first)) << ",\"end\":" << JsonString(Iso(t.missed->second))
            << "}";
      } else {
        out << "null";
      }
      if (s.ruled) {
        const auto number = [](const std::optional<int64_t>& n) { return n ? std::to_string(*n) : "null"; };
        out << ",\"timeout\":" << number(t.timeout_s) << ",\"deadline\":" << number(t.deadline_min)
            << ",\"retries\":" << number(t.retries) << ",\"retries_left\":" << number(t.retries_left)
            << ",\"next_attempt\":" << JsonStamp(t.next_attempt)
            << ",\"cancelled\":" << (t.cancelled ? "true" : "false");
      }
      out << ",\"last_7_days\":";
      if (t.has_history) {
        out << "{\"runs\":" << (t.runs ? std::to_string(*t.runs) : "null") << ",\"failed\":" << t.failed_runs
            << ",\"missed\":" << t.missed_runs << "}";
      } else {
        out << "null";
      }
      out << "}";
    }
    out << "]}";
  }
  out << "]}\n";
}

// What stops -status before any section is read: one line, or a document
// with no sections, and UNKNOWN.
int Refuse(std::ostream& out, bool json, const std::string& given_reason) {
  // The first line stays one line, whatever the command line or the file gave.
  const std::string reason = ShownOneLine(given_reason);
  const std::string summary = std::string("KORAVEL UNKNOWN - ") + reason;
  if (json) {
    WriteJson(out, StatusState::kUnknown, summary, reason, nullptr, nullptr, {});
  } else {
    out << summary << "\n";
  }
  return static_cast<int>(StatusState::kUnknown);
}

}  // namespace

int ShowStatus(const std::vector<SectionSettings>& sections, std::ostream& out, bool json,
               std::optional<uint32_t> timeout, const ServiceFinding* service) {
  std::vector<SectionReport> reports;
  for (const SectionSettings& s : sections) reports.push_back(ReadSection(s, timeout));
  const Counts counts = Tally(reports);
  const StatusState state = StateOf(counts, service);
  const std::string summary = Summary(state, counts, service);
  if (json) {
    WriteJson(out, state, summary, "", service, &counts, reports);
  } else {
    WriteText(out, summary, service, reports);
  }
  out.flush();
  return static_cast<int>(state);
}

int RunStatus(std::ostream& out, const std::string& section, bool json, std::optional<uint32_t> timeout) {
  const std::string path = ConfigurationPath();
  std::vector<SectionSettings> sections;
  try {
    const TIniFile ini(path);
    if (!ini.Exists()) return Refuse(out, json, "there is no Koravel.ini: " + path);
    sections = ReadAllSectionSettings(ini);
  } catch (...) {
    return Refuse(out, json, "Koravel.ini cannot be read: " + ShownOneLine(FailureText(std::current_exception())));
  }
  if (sections.empty()) return Refuse(out, json, "Koravel.ini has no section");
  if (!section.empty()) {
    std::vector<SectionSettings> named;
    std::string names;
    for (const SectionSettings& s : sections) {
      if (EqualsIgnoringAsciiCase(s.name, section)) named.push_back(s);
      names += (names.empty() ? "" : ", ") + ShownName(s.name);
    }
    if (named.empty()) {
      return Refuse(out, json, "Koravel.ini has no section " + ShownName(section) + "; its sections: " + names);
    }
    sections = std::move(named);
  }
  ServiceFinding service;
  try {
    service.state = QueryServiceRunState();
  } catch (...) {
    service.error = ShownOneLine(FailureText(std::current_exception()));
  }
  return ShowStatus(sections, out, json, timeout, &service);
}

}  // namespace koravel
