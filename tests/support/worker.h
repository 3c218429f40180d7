// Test support: the one way tests and benchmarks make a section worker on a
// test database, as the service start makes one. Test threads only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/fbtest.h"
#include "worker/Section.h"
#include "worker/SectionSettings.h"

namespace koravel::test {

// The settings of a section named `name` on `db`, logging in as SYSDBA with
// the server's password; every other key at its default.
SectionSettings SectionOn(const TestDb& db, const std::string& name = "S");

// A worker configured with `settings`, its lines going to `log`.
std::unique_ptr<TSectionModule> MakeWorker(SectionLog& log, const SectionSettings& settings);
// A worker of the section SectionOn(db) gives, changed by `adjust` before it is configured.
std::unique_ptr<TSectionModule> MakeWorker(SectionLog& log, const TestDb& db,
                                           const std::function<void(SectionSettings&)>& adjust = {});

}  // namespace koravel::test
