#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace koravel {

// RTLD_NOW resolves functions at once, so a missing one fails here with null, not at a later call.
void* OpenSharedLibrary(const std::string& name) noexcept { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* SharedLibrarySymbol(void* library, const char* symbol) noexcept { return dlsym(library, symbol); }

void CloseSharedLibrary(void* library) noexcept {
  if (library != nullptr) dlclose(library);
}

const std::vector<std::string>& ClientLibraryNames() {
  static const std::vector<std::string> names = {"libfbclient.so.2"};
  return names;
}

std::string ClientLibraryInstallHint() { return "install the Firebird client library (libfbclient2)"; }

}  // namespace koravel
