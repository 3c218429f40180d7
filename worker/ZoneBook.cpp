/*
 * Settles which zone the server's times are in and pairs it with each row's own. ReadServer runs
 * the select and hands its answer to SetServer, which falls back to the setting, then to the
 * machine, and stores the outcome in server_. For reads that outcome, so one of the two must have
 * run before it.
 */
#include "worker/ZoneBook.h"

namespace koravel {

// The major version is the text before the first dot: "3.0.7" gives 3, so ZONE is null.
std::string ServerZoneSelect() {
  // SESSION_TIMEZONE is not there before 4.0, and iif asks for it only on 4.0 and later.
  return "select iif(cast(substring(v.V from 1 for position('.' in v.V) - 1) as integer) >= 4, "
         "rdb$get_context('SYSTEM', 'SESSION_TIMEZONE'), null) as ZONE from (select "
         "rdb$get_context('SYSTEM', 'ENGINE_VERSION') as V from rdb$database) v";
}

ZoneBook::ZoneBook(std::string setting) : setting_(std::move(setting)) {}

void ZoneBook::ReadServer(TIBQuery& query) {
  query.SetSQL(ServerZoneSelect());
  query.Open();
  std::optional<std::string> said;
  if (!query.Eof() && !query.FieldByName("ZONE").IsNull()) said = query.FieldByName("ZONE").AsText();
  query.Close();
  SetServer(said);
}

void ZoneBook::SetServer(const std::optional<std::string>& server_said) {
  // Built apart and moved in whole, so a zone that fails to load never leaves the previous one in
  // force.
  ServerZone server;
  if (server_said) {
    server.name = *server_said;
    while (!server.name.empty() && server.name.back() == ' ') server.name.pop_back();
    server.source = Source::kServer;
  } else if (!setting_.empty()) {
    server.name = setting_;
    server.source = Source::kSetting;
  } else {
    server.name = MachineZoneName();
    server.source = Source::kMachine;
  }
  if (server.name.empty()) {
    server.error = "this machine names no IANA time zone: set ServerTimeZone in this section";
  } else {
    try {
      server.zone = cache_.Get(server.name);
    } catch (const ETimeZoneError& e) {
      // Kept rather than raised: For reports it once a row needs the zone.
      server.error = e.what();
    }
  }
  server_ = std::move(server);
}

RowZones ZoneBook::For(const std::string& name) {
  if (!server_.zone) throw ETimeZoneError("the server's time zone is not known: " + server_.error);
  return {cache_.Get(name), *server_.zone};
}

std::optional<std::string> ZoneBook::Problem(const std::string& name) {
  try {
    // A name that loads here stays in the cache For uses.
    cache_.Get(name);
    return std::nullopt;
  } catch (const ETimeZoneError& e) {
    return e.what();
  }
}

const char* ZoneSourceText(ZoneBook::Source source) {
  switch (source) {
    case ZoneBook::Source::kServer: return "the server's session time zone";
    case ZoneBook::Source::kSetting: return "ServerTimeZone";
    case ZoneBook::Source::kMachine: return "this machine's zone, as ServerTimeZone is not set";
  }
  return "";
}

}  // namespace koravel
