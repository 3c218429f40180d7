#include "database/IBClient.h"

#include <dlfcn.h>

#include <atomic>

#include "database/IBError.h"

namespace koravel {
namespace {

std::atomic<const FbClientApi*> g_testing{nullptr};

template <typename Fn>
void Resolve(void* lib, const char* name, Fn& slot, bool& ok) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) ok = false;
  slot = reinterpret_cast<Fn>(sym);
}

}  // namespace

FbClientApi LoadClientLibrary(const std::string& soname) {
  void* lib = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Never closed once resolved: every handle of every object points into it.
  if (lib == nullptr) IBClientError(ibc::kLibraryNotFound);
  FbClientApi api{};
  bool ok = true;
#define KORAVEL_RESOLVE(fn) Resolve(lib, #fn, api.fn, ok);
  KORAVEL_FB_CLIENT_CALLS(KORAVEL_RESOLVE)
#undef KORAVEL_RESOLVE
  if (!ok) {
    dlclose(lib);
    IBClientError(ibc::kLibraryNotFound);
  }
  return api;
}

const FbClientApi& BindClientLibrary() {
  // A throwing initialiser leaves the table unbound, so the next call loads again.
  static const FbClientApi table = LoadClientLibrary("libfbclient.so.2");
  return table;
}

void SetClientLibraryForTesting(const FbClientApi* api) {
  g_testing.store(api, std::memory_order_release);
}

const FbClientApi& CurrentClientLibrary() {
  if (const FbClientApi* api = g_testing.load(std::memory_order_acquire)) return *api;
  return BindClientLibrary();
}

}  // namespace koravel
