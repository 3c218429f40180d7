// Counts the bytes live through the program's global operator new, which
// heap_counter.cpp replaces: Koravel's own C++ heap, and the standard library's
// on its behalf. Not seen: malloc called directly, and the Firebird client
// library, which allocates from its own memory pools (their blocks come from
// malloc or straight from mmap). Any thread may read the count.
#pragma once

namespace koravel::bench {

// Bytes allocated through operator new and not yet deleted, each allocation
// counted with its usable size (malloc_usable_size), since the start of the
// process.
long long NewLiveBytes();

// Calls of operator new since the start of the process.
long long NewCalls();

}  // namespace koravel::bench
