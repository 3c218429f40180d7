// A client-library table whose every entry point counts its calls and adds up
// the wall time spent in it before returning the real result, and the same
// time again by the statement a call works on (its text as prepared, digits
// taken for one number). The benchmarks build workers on it to see which calls
// and which statements a tick makes and where its time goes. Benchmark thread
// only.
#pragma once

#include <array>
#include <cctype>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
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

// Totals by statement text, every digit run written "N" so that the tasks'
// statements and texts that carry an id add up as one.
struct StatementTotals {
  unsigned long long prepares = 0;
  unsigned long long executes = 0;  // isc_dsql_execute and isc_dsql_execute2
  unsigned long long fetches = 0;
  unsigned long long calls = 0;     // every call on the statement, those above included
  double ms = 0;
};

inline std::map<std::string, StatementTotals>& StatementCalls() {
  static std::map<std::string, StatementTotals> totals;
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

// Which argument of an entry point is the statement handle; -1 for none.
constexpr int StatementArgument(std::string_view fn) {
  if (fn == "isc_dsql_prepare" || fn == "isc_dsql_execute" || fn == "isc_dsql_execute2") return 2;
  if (fn == "isc_dsql_fetch" || fn == "isc_dsql_free_statement" || fn == "isc_dsql_sql_info" ||
      fn == "isc_dsql_describe" || fn == "isc_dsql_describe_bind" || fn == "isc_dsql_set_cursor_name")
    return 1;
  return -1;
}

// The text last prepared on each statement handle.
inline std::map<isc_stmt_handle, std::string>& StatementTexts() {
  static std::map<isc_stmt_handle, std::string> texts;
  return texts;
}

inline void NameStatement(isc_stmt_handle handle, unsigned short length, const char* text) {
  const std::string_view sql = length == 0 ? std::string_view(text) : std::string_view(text, length);
  std::string key;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(sql[i])) == 0) {
      key += sql[i];
    } else if (i == 0 || std::isdigit(static_cast<unsigned char>(sql[i - 1])) == 0) {
      key += 'N';
    }
  }
  StatementTexts()[handle] = std::move(key);
}

inline void CountStatementCall(std::string_view fn, isc_stmt_handle handle, double ms) {
  const auto text = StatementTexts().find(handle);
  StatementTotals& t = StatementCalls()[text == StatementTexts().end() ? "(not prepared)" : text->second];
  ++t.calls;
  t.ms += ms;
  if (fn == "isc_dsql_prepare") ++t.prepares;
  if (fn == "isc_dsql_execute" || fn == "isc_dsql_execute2") ++t.executes;
  if (fn == "isc_dsql_fetch") ++t.fetches;
}

}  // namespace detail

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define KORAVEL_INSTRUMENTED(fn)                                          \
  {                                                                       \
    static const std::size_t slot = detail::AddClientCall(#fn);           \
    api.fn = [](auto... args) {                                           \
      constexpr int at = detail::StatementArgument(#fn);                  \
      isc_stmt_handle handle = 0;                                         \
      if constexpr (at >= 0) {                                            \
        handle = *std::get<at>(std::tuple(args...));                      \
        if constexpr (std::string_view(#fn) == "isc_dsql_prepare")        \
          detail::NameStatement(handle, std::get<3>(std::tuple(args...)), \
                                std::get<4>(std::tuple(args...)));        \
      }                                                                   \
      const auto start = Clock::now();                                    \
      auto result = detail::RealClient().fn(args...);                     \
      const double ms = MsSince(start);                                   \
      ClientCalls().ms[slot] += ms;                                       \
      ++ClientCalls().count[slot];                                        \
      if constexpr (at >= 0) detail::CountStatementCall(#fn, handle, ms); \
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
