// Fuzz target: any bytes as an integer value. TryStrToInt is compared with a
// second, deliberately different reading of the same rules built on
// std::from_chars; any disagreement aborts.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/IniFile.h"

namespace {

// Reference strips blanks, a sign, a prefix and leading zeros in that order, then judges what is
// left by its digits. The entry point demands that TryStrToInt accept the same texts with the same
// number, and that it leave its output untouched when it fails.
bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<int32_t> Reference(std::string_view s) {
  s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool hex = true;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
  } else if (s.starts_with('$') || s.starts_with('x') || s.starts_with('X')) {
    s.remove_prefix(1);
  } else {
    hex = false;
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!(hex ? IsHex(c) : IsDecimal(c))) return std::nullopt;
  }
  // Zeros go before the length checks, so $000000010 counts as two digits and gives 16. A text of
  // zeros alone becomes empty here and is 0.
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
  if (s.empty()) return 0;

  if (hex) {
    if (s.size() > 8) return std::nullopt;
    uint32_t bits = 0;
    std::from_chars(s.data(), s.data() + s.size(), bits, 16);
    // Negated as unsigned, where wrapping is defined: -$FFFFFFFF gives 1.
    return static_cast<int32_t>(negative ? ~bits + 1 : bits);
  }
  // Ten digits are at most 9999999999, which int64_t holds, so neither from_chars nor the negation
  // can overflow before the range test.
  if (s.size() > 10) return std::nullopt;
  int64_t value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int32_t got = 0x5EED;
  const bool ok = koravel::TryStrToInt(text, got);
  const std::optional<int32_t> want = Reference(text);
  if (ok != want.has_value() || (ok && got != *want) || (!ok && got != 0x5EED)) {
    std::fprintf(stderr, "TryStrToInt disagrees: ok=%d got=%d reference=%s%d\n", ok, got,
                 want ? "" : "none ", want.value_or(0));
    std::abort();
  }
  return 0;
}
