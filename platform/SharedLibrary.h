// Shared libraries loaded by name and their entry points resolved: how the
// Firebird client library is bound at run time. Any thread.
#pragma once

#include <string>
#include <vector>

namespace koravel {

// Loads `name` through the system's library search; null when it cannot be loaded.
void* OpenSharedLibrary(const std::string& name) noexcept;

// The address of `symbol` in `library`, or null when it has none.
void* SharedLibrarySymbol(void* library, const char* symbol) noexcept;

// Releases a library from OpenSharedLibrary; null is ignored.
void CloseSharedLibrary(void* library) noexcept;

// The names the Firebird client library goes by on this system, in the order
// they are tried.
const std::vector<std::string>& ClientLibraryNames();

// What to do when none of ClientLibraryNames loads, as -check's advice:
// "install the Firebird client library (libfbclient2)" on Linux, where to put
// a 64-bit fbclient.dll on Windows.
std::string ClientLibraryInstallHint();

}  // namespace koravel
