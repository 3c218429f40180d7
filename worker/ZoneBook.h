// The zones the rows of a tasks table with TSK_ZONE are judged in: the
// server's, whose clock the tick's times are on, and each row's own. The
// server's is read anew in each transaction that judges such rows: on
// Firebird 4.0 and later the session's time zone (the server's own, unless
// the client library's firebird.conf sets DefaultTimeZone: the zone the
// session's current_timestamp is in either way), on 3.0 the section's
// ServerTimeZone, or this machine's zone without it. The rows' zones are
// loaded once per name. The thread of the run that owns it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "database/IBQuery.h"
#include "platform/TimeZone.h"
#include "worker/RowState.h"

namespace koravel {

// The one-row select of the server's session zone: ZONE, NULL before 4.0.
std::string ServerZoneSelect();

class ZoneBook {
 public:
  // `setting` is ServerTimeZone as the section gives it (empty: not given).
  explicit ZoneBook(std::string setting = "");

  // Where the server's zone came from.
  enum class Source { kServer, kSetting, kMachine };
  struct ServerZone {
    std::string name;              // as the server, the key or this machine gave it
    Source source = Source::kMachine;
    std::optional<TimeZone> zone;  // nullopt when it names no zone known here
    std::string error;             // then why
  };

  // Runs ServerZoneSelect through `query` (left closed, its text replaced)
  // in its transaction, which must be active, and takes the zone it gives.
  void ReadServer(TIBQuery& query);
  // Takes `server_said`, the session zone of a 4.0 or later server (nullopt:
  // an older server, whose zone is the key's or this machine's).
  void SetServer(const std::optional<std::string>& server_said);
  const ServerZone& Server() const { return server_; }
  // The key as given, and as a section's Configure gives it.
  void SetSetting(std::string setting) { setting_ = std::move(setting); }

  // The zones of a row whose TSK_ZONE is `name`. Raises ETimeZoneError, with
  // what() for an administrator, when `name` names no zone known here or
  // the server's zone is not known (Server().zone).
  RowZones For(const std::string& name);
  // Whether `name` names a zone known here; nullopt when it does, else why not.
  std::optional<std::string> Problem(const std::string& name);
  // Forgets the zones loaded, so that an updated zone database counts.
  void Forget() { cache_.Clear(); }

 private:
  std::string setting_;
  ServerZone server_;
  TimeZoneCache cache_;
};

// The words -check and the docs use for `source`: "the server's session time
// zone", "ServerTimeZone", "this machine's zone, as ServerTimeZone is not set".
const char* ZoneSourceText(ZoneBook::Source source);

}  // namespace koravel
