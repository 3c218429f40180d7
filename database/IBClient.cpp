#include "database/IBClient.h"

#include <atomic>
#include <string>
#include <vector>

#include "database/IBError.h"
#include "platform/SharedLibrary.h"

namespace koravel {
namespace {

std::atomic<const FbClientApi*> g_testing{nullptr};

// A missing symbol clears `ok` and a found one leaves it alone, so one flag covers the whole list
// and LoadClientLibrary checks it once at the end.
template <typename Fn>
void Resolve(void* lib, const char* name, Fn& slot, bool& ok) {
  void* sym = SharedLibrarySymbol(lib, name);
  if (sym == nullptr) ok = false;
  slot = reinterpret_cast<Fn>(sym);
}

}  // namespace

FbClientApi LoadClientLibrary(const std::string& soname) {
  void* lib = OpenSharedLibrary(soname);
  // Never closed once resolved: every handle of every object points into it.
  if (lib == nullptr) IBClientError(ibc::kLibraryNotFound);
  FbClientApi api{};
  bool ok = true;
#define KORAVEL_RESOLVE(fn) Resolve(lib, #fn, api.fn, ok);
  KORAVEL_FB_CLIENT_CALLS(KORAVEL_RESOLVE)
#undef KORAVEL_RESOLVE
  if (!ok) {
    CloseSharedLibrary(lib);
    IBClientError(ibc::kLibraryNotFound);
  }
  // Without all three the layer keeps to the classic calls.
  bool whole = true;
  Resolve(lib, "fb_get_statement_interface", api.fb_get_statement_interface, whole);
  Resolve(lib, "fb_get_transaction_interface", api.fb_get_transaction_interface, whole);
  Resolve(lib, "fb_get_master_interface", api.fb_get_master_interface, whole);
  if (!whole) {
    api.fb_get_statement_interface = nullptr;
    api.fb_get_transaction_interface = nullptr;
    api.fb_get_master_interface = nullptr;
  }
  return api;
}

const FbClientApi& BindClientLibrary() {
  // A throwing initialiser leaves the table unbound, so the next call loads again.
  static const FbClientApi table = [] {
    const std::vector<std::string>& names = ClientLibraryNames();
    for (std::size_t i = 0;; ++i) {
      try {
        return LoadClientLibrary(names[i]);
      } catch (const EIBClientError&) {
        // An EIBClientError from an earlier name moves on to the next; the last name's failure
        // reaches the caller.
        if (i + 1 == names.size()) throw;
      }
    }
  }();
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
