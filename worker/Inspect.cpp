#include "worker/Inspect.h"

#include "worker/History.h"
#include "worker/Session.h"
#include "worker/TickStatements.h"
#include "worker/ZoneBook.h"

namespace koravel {

std::vector<std::pair<std::string, ColumnType>> ReadTableColumns(Session& session, const std::string& table) {
  const std::optional<std::string> relation = RelationName(table);
  if (!relation) return {};
  session.Watch(false);
  return ReadColumnTypes(session.Query(), *relation);
}

std::optional<RefusedStatement> PrepareTickStatements(Session& session, const std::string& table,
                                                      const TasksColumnTypes& types, const History* history) {
  TIBQuery& query = session.EQuery();
  for (const std::string& sql : TickStatements(table, types, history).All()) {
    try {
      session.Watch(false);
      query.SetSQL(sql);
      query.Prepare();
    } catch (...) {
      return RefusedStatement{sql, std::current_exception()};
    }
  }
  return std::nullopt;
}

std::vector<RefusedTask> PrepareTaskStatements(Session& session, const std::string& table) {
  std::vector<RefusedTask> refused;
  TIBQuery& query = session.EQuery();
  session.Watch(false);
  for (const EnabledStatement& row : ReadEnabledStatements(session.Query(), table)) {
    if (row.statement.IsNull()) continue;
    RefusedTask task{row.id.IsNull() ? "NULL" : row.id.AsText(), {}, {}};
    try {
      session.Watch(false);
      task.sql = StatementText(row.statement);
      query.SetSQL(task.sql);
      query.PrepareExec();
    } catch (...) {
      task.failure = std::current_exception();
      refused.push_back(std::move(task));
    }
  }
  return refused;
}

TaskListing ListTasks(Session& session, const std::string& table, const TasksColumnTypes& types, ZoneBook* zones) {
  session.Watch(false);
  return ReadTaskListing(session.Query(), table, types, zones);
}

namespace {

StatusReading ReadStatusRows(Session& session, TIBQuery& query, const std::string& table, const History* history,
                             ZoneBook* zones) {
  // Each read has the whole limit: a large history table's select may take a while of its own.
  const auto watched = [&session](const auto& read) {
    session.Watch(false);
    return read();
  };
  StatusReading reading;
  reading.types = watched([&] { return ReadTasksColumnTypes(query, table); });
  const TasksColumnTypes& types = reading.types;
  reading.server_time = watched([&] { return ReadServerTime(query); });
  if (types.Zoned() && zones) watched([&] { zones->ReadServer(query); });
  reading.tasks = watched([&] { return ReadTaskStatusRows(query, table, types.ZonedTime(), types.Zoned()); });
  reading.listing = watched([&] { return ReadTaskListing(query, table, types, zones); });
  reading.missed = watched([&] { return ReadMissedWindows(query, table, types); });
  if (!history) return reading;
  // A history table the tick cannot use costs no task its run: the tasks are still shown.
  try {
    reading.history = watched([&] { return ReadHistorySummary(query, history->Table()); });
  } catch (...) {
    query.Close();
    if (!query.Database().Connected() || !query.Transaction().Active()) throw;
    reading.history_failure = std::current_exception();
  }
  return reading;
}

}  // namespace

StatusReading ReadStatus(Session& session, const std::string& table, const History* history, ZoneBook* zones) {
  // The session's limit bounds the reads as it bounds a tick's calls: a
  // stalled server makes the section unreadable, not -status hang past the
  // monitor's limit.
  const WatchScope watched(session);
  try {
    return ReadStatusRows(session, session.Query(), table, history, zones);
  } catch (...) {
    session.DropIfAborted();
    throw;
  }
}

}  // namespace koravel
