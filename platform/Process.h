// Processes of this machine, as the worker needs to know them when it ends
// attachments left behind by a copy of itself that has ended. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace koravel {

// The system's id of the calling process.
int64_t CurrentProcessId();

// False only when no process with this id runs on this machine now; a process
// the caller may not signal or open, or an id the system cannot answer for,
// counts as running.
bool ProcessRunning(int64_t pid);

// When the process `pid` of this machine started; nullopt when that cannot be
// told (no such process, or one this process may not look at).
std::optional<std::chrono::system_clock::time_point> ProcessStartTime(int64_t pid);

// What names the space this process's id counts in: another process's id
// means the same process here only where the two share it. A server cannot
// tell apart machines of one host name behind one address, nor containers of
// one host; this can (on Linux the kernel's boot id and the process-id
// namespace). Empty where the system gives nothing that sure: no process id
// is then judged by it.
std::string ProcessIdSpace();

}  // namespace koravel
