#include "platform/Env.h"

namespace koravel {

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
  std::size_t m = f.find('%', h + 2);
  if (m == std::string::npos) return ":";
  std::string sep = f.substr(h + 2, m - (h + 2));
  if (sep.size() > 1) return ":";
  return sep;
}

}  // namespace koravel
