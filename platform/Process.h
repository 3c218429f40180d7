// Processes of this machine, as the worker needs to know them when it ends
// attachments left behind by a copy of itself that has ended. Any thread.
#pragma once

#include <cstdint>

namespace koravel {

// The system's id of the calling process.
int64_t CurrentProcessId();

// False only when no process with this id runs on this machine now; a process
// the caller may not signal or open, or an id the system cannot answer for,
// counts as running.
bool ProcessRunning(int64_t pid);

}  // namespace koravel
