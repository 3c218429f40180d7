// IANA time zones ("America/New_York"), read from the system's compiled zone
// database: TZif files of versions 1 to 3 (and 4), with the POSIX TZ rule of
// their footer for the times after their last transition. The folder is the
// platform's (ZoneInfoFolder): on Linux the one TZDIR names, else
// /usr/share/zoneinfo; on Windows the folder zoneinfo beside the executable,
// which the zip must carry (the compiled files of Debian's tzdata).
// Times are milliseconds: UTC instants from 1970-01-01 00:00 UTC, and local
// civil times from 1970-01-01 00:00 of the zone's wall clock, as the server's
// TIMESTAMP values read. A TimeZone is an immutable shared value: any thread
// may use and copy it. TimeZoneCache may be shared by threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace koravel {

// A zone that cannot be had: what() names it and why, for an administrator.
class ETimeZoneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TimeZone {
 public:
  // The open ends of the first and the last span: far enough that an offset
  // added to them never overflows, farther than any calendar a server keeps.
  static constexpr int64_t kFarPast = -(int64_t{1} << 62);
  static constexpr int64_t kFarFuture = int64_t{1} << 62;

  // A stretch of UTC instants [start, end) over which the zone's offset
  // stays: local civil time = instant + offset_s * 1000.
  struct Span {
    int64_t start;
    int64_t end;
    int32_t offset_s;  // east of UTC
    bool dst;
    std::string_view abbreviation;  // "EST", "CEST", "+0530"; lives as long as the zone
  };

  // A local civil time in UTC. A time the clock shows once is kUnique; one
  // that a change skips (the clock jumps over it) is kSkipped, and `first`
  // and `second` are both the moment of the jump; one that a change repeats
  // (the clock goes back over it) is kRepeated, with its first and its
  // second pass.
  struct Local {
    enum class Kind { kUnique, kSkipped, kRepeated };
    Kind kind;
    int64_t first;
    int64_t second;
  };

  // The zone `name` from ZoneInfoFolder(). Raises ETimeZoneError for a name
  // that is no zone name (empty, absolute, "..", a backslash or another
  // byte that no zone name has: the name comes from a database column and is
  // never a path), for a name the folder has no compiled zone for, and for a
  // damaged file or one that counts leap seconds.
  static TimeZone Load(std::string_view name);
  // A zone from the bytes of a TZif file; `name` is its name; raises as Load.
  static TimeZone FromTzif(std::string name, std::string_view bytes);
  // UTC: offset 0, no change ever.
  static TimeZone Utc();
  // A fixed offset east of UTC (within a day), no change ever; its name as
  // Firebird writes such a zone: "+03:00", "-05:30".
  static TimeZone Fixed(int32_t offset_s);

  const std::string& Name() const;

  // The span that holds the instant `utc_ms`.
  Span SpanAt(int64_t utc_ms) const;
  // The zone's local civil time at the instant `utc_ms`.
  int64_t ToLocal(int64_t utc_ms) const;
  // The instants at which the zone's clock shows the local civil time
  // `local_ms`. `first` is always the first moment at which the clock
  // reaches (or jumps past) that time.
  Local FromLocal(int64_t local_ms) const;

 private:
  struct Data;
  explicit TimeZone(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> data_;
};

// True when `name` may name a zone: parts of letters, digits and "._+-"
// separated by single '/', none empty or starting with '.'. Any thread.
bool IsZoneName(std::string_view name);

// The offset of a fixed zone written as Firebird writes one, "+03:00" or
// "-05:30" (also "+3", "-0530"), in seconds east of UTC; nullopt for any
// other text, and for an offset of a day or more. Any thread.
std::optional<int32_t> FixedOffsetSeconds(std::string_view text);

// Zones loaded once per name, and the failure of a name that failed (so that
// a bad name costs no file access at every use). Clear forgets them all, for
// a zone database updated while the program runs.
class TimeZoneCache {
 public:
  // The zone `name` as TimeZone::Load gives it, or the fixed zone of an
  // offset (FixedOffsetSeconds); raises its failure again.
  TimeZone Get(std::string_view name);
  void Clear();

 private:
  std::mutex mutex_;
  std::map<std::string, std::variant<TimeZone, std::string>, std::less<>> zones_;
};

// Provided by the platform: the folder of the compiled zones, with no
// trailing separator.
std::string ZoneInfoFolder();

// Provided by the platform: the IANA name of this machine's zone, as its C
// library or its settings name it ("Europe/Berlin", "Etc/UTC"); empty when
// the machine names none that maps to one. Any thread.
std::string MachineZoneName();

}  // namespace koravel
