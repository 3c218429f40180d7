#include "platform/Env.h"

#include <atomic>
#include <mutex>

namespace koravel {
namespace {

std::atomic<Env*> g_default{nullptr};
std::mutex g_separator_mutex;
std::string g_separator = ":";

}  // namespace

Env* Env::Default() {
  Env* env = g_default.load();
  return env ? env : SystemEnv();
}

Env* Env::SetDefault(Env* env) {
  Env* previous = g_default.exchange(env);
  return previous ? previous : SystemEnv();
}

std::string ConfigurationPath(const std::string& folder) { return folder + "Koravel.ini"; }

std::string ConfigurationPath() { return ConfigurationPath(Env::Default()->ExecutableDirectory()); }

void ReloadTimeSeparator() {
  // Read before locking, so that other threads wait only for the move.
  std::string separator = SystemTimeSeparator();
  std::lock_guard<std::mutex> lock(g_separator_mutex);
  g_separator = std::move(separator);
}

std::string CurrentTimeSeparator() {
  std::lock_guard<std::mutex> lock(g_separator_mutex);
  return g_separator;
}

std::string TimeSeparatorFromFormat(const char* fmt) {
  if (fmt == nullptr) return ":";
  std::string f = fmt;
  // Expand the composite conversions that stand for "%H:%M:%S".
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == '%' && (f[i + 1] == 'T' || f[i + 1] == 'R' || f[i + 1] == 'r')) return ":";
  }
  std::size_t h = f.find("%H");
  if (h == std::string::npos) h = f.find("%I");
  if (h == std::string::npos) return ":";
  // The search starts past the hour conversion's two characters: "%H:%M" gives h = 0, m = 3 and
  // ":", while "%H%M" gives an empty separator.
  std::size_t m = f.find('%', h + 2);
  if (m == std::string::npos) return ":";
  std::string sep = f.substr(h + 2, m - (h + 2));
  if (sep.size() > 1) return ":";
  return sep;
}

}  // namespace koravel
