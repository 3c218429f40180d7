// A client-library table whose every entry point counts its calls and adds up
// the wall time spent in it before returning the real result. The benchmarks
// build workers on it to see which calls a tick makes and where its time goes.
// Benchmark thread only.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "bench/bench_util.h"
#include "database/IBClient.h"

namespace koravel::bench {

constexpr std::size_t kMaxClientCalls = 40;

// Totals since the start of the process, one slot per entry point.
struct ClientCallTotals {
  std::array<unsigned long long, kMaxClientCalls> count{};
  std::array<double, kMaxClientCalls> ms{};
};

inline ClientCallTotals& ClientCalls() {
  static ClientCallTotals totals;
  return totals;
}

// The entry points' names, by slot.
inline std::vector<const char*>& ClientCallNames() {
  static std::vector<const char*> names;
  return names;
}

namespace detail {

inline FbClientApi& RealClient() {
  static FbClientApi real{};
  return real;
}

inline std::size_t AddClientCall(const char* name) {
  ClientCallNames().push_back(name);
  return ClientCallNames().size() - 1;
}

}  // namespace detail

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define KORAVEL_INSTRUMENTED(fn)                                          \
  {                                                                       \
    static const std::size_t slot = detail::AddClientCall(#fn);           \
    api.fn = [](auto... args) {                                           \
      const auto start = Clock::now();                                    \
      auto result = detail::RealClient().fn(args...);                     \
      ClientCalls().ms[slot] += MsSince(start);                           \
      ++ClientCalls().count[slot];                                        \
      return result;                                                      \
    };                                                                    \
  }

// The instrumented table, for SetClientLibraryForTesting.
inline const FbClientApi& InstrumentedClient() {
  static const FbClientApi table = [] {
    detail::RealClient() = BindClientLibrary();
    FbClientApi api{};
    KORAVEL_FB_CLIENT_CALLS(KORAVEL_INSTRUMENTED)
    return api;
  }();
  return table;
}

#undef KORAVEL_INSTRUMENTED
#pragma GCC diagnostic pop

}  // namespace koravel::bench
