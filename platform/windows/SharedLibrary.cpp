#include "platform/SharedLibrary.h"

#include <windows.h>

namespace koravel {

void* OpenSharedLibrary(const std::string& name) noexcept {
  // No "cannot find the DLL" box for a service that has no desktop to show it on.
  UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE library = LoadLibraryA(name.c_str());
  SetErrorMode(previous);
  return reinterpret_cast<void*>(library);
}

void* SharedLibrarySymbol(void* library, const char* symbol) noexcept {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

void CloseSharedLibrary(void* library) noexcept {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

const std::vector<std::string>& ClientLibraryNames() {
  // Current Firebird installers name the client fbclient.dll and no longer
  // always copy it as gds32.dll.
  static const std::vector<std::string> names = {"gds32.dll", "fbclient.dll"};
  return names;
}

std::string ClientLibraryInstallHint() {
  return "install a 64-bit Firebird client: put the folder of a 64-bit Firebird installation's fbclient.dll on the "
         "system PATH, or copy fbclient.dll beside koravel.exe with the DLLs that lie beside it";
}

}  // namespace koravel
