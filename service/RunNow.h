// The -run run: one task of one section of Koravel.ini run now, by hand, with
// the worker's own code (TSectionModule::RunTaskByHand), whatever the task's
// time and last run. It may run beside the service: the claim of the task's
// row keeps the two from running the task at once. Its lines go to Log.txt
// as a tick's do, the section's name marked as a run by hand. Main thread of a
// run that does not serve as the service.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace koravel {

// Runs task `task_id` (a whole number, as typed) of section `section` (its
// name without regard to case) of Koravel.ini beside the executable; a
// disabled task only with `force`. Writes "SECTION: ID_TASKS=N OK" to `out`
// when the task succeeded, and to `err` its failure, or why it was not run.
// Each call to the server waits as BoundsFor says with `timeout` (-timeout
// N; nullopt when not given): without either, the task's statement as long as
// it runs, every other call 10 seconds. Returns the exit status: 0 when the
// task ran and succeeded; 1 when it failed, or was not run for what the
// database said or did not say (no connection, no answer within the bound,
// its row held by another connection, disabled, no such task); 2 when
// nothing was asked of the database: Koravel.ini unreadable, without that
// section or without its Database, or a TASK_ID that is not a whole number.
// What it writes shows the texts of the command line, the file and the
// server without their control bytes (ShownText).
int RunTaskNow(const std::string& section, const std::string& task_id, bool force, std::ostream& out,
               std::ostream& err, std::optional<uint32_t> timeout = std::nullopt);

}  // namespace koravel
