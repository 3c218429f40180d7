// A section worker set up as the service start sets one up, for the benchmarks that
// tick it in-process. Benchmark thread only.
#pragma once

#include <memory>
#include <string>

#include "service/main.h"
#include "support/worker.h"
#include "worker/Section.h"

namespace koravel::bench {

// A worker of `section` on the TASKS table of `database`, logging as SYSDBA.
inline std::unique_ptr<TSectionModule> MakeWorker(TFirebirdVexoScheduler& service, const std::string& section,
                                                  const std::string& database, const std::string& password,
                                                  const std::string& history_table = "",
                                                  const std::string& metrics_file = "") {
  SectionSettings settings;
  settings.name = section;
  settings.database = database;
  settings.password = password;
  settings.history_table = history_table;
  settings.metrics_file = metrics_file;
  return test::MakeWorker(service, settings);
}

}  // namespace koravel::bench
