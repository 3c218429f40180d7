/*
 * Builds section workers for tests: SectionOn fills the settings from a test database, and both
 * forms of MakeWorker configure the worker before handing it over.
 */
#include "support/worker.h"

namespace koravel::test {

SectionSettings SectionOn(const TestDb& db, const std::string& name) {
  SectionSettings settings;
  settings.name = name;
  settings.database = db.ConnectionString();
  settings.password = db.Server().password;
  return settings;
}

std::unique_ptr<TSectionModule> MakeWorker(SectionLog& log, const SectionSettings& settings) {
  auto worker = std::make_unique<TSectionModule>(log);
  worker->Configure(settings);
  return worker;
}

std::unique_ptr<TSectionModule> MakeWorker(SectionLog& log, const TestDb& db,
                                           const std::function<void(SectionSettings&)>& adjust) {
  SectionSettings settings = SectionOn(db);
  // Calling an empty std::function would throw, so the default means no change.
  if (adjust) adjust(settings);
  return MakeWorker(log, settings);
}

}  // namespace koravel::test
