/*
 * Converts initialization-file text to 32-bit integers. ReadInteger fetches the value with
 * ReadString, rewrites a "0x" prefix and hands the text to TryStrToInt, which works through
 * spaces, sign, prefix and digits in that order. The output is written only once the whole text
 * has been accepted.
 */
#include "platform/IniFile.h"

namespace koravel {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int32_t def) const {
  // An absent key reads as the empty text, which TryStrToInt rejects, so def covers absent and
  // malformed values alike.
  std::string text = ReadString(section, key, "");
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.replace(0, 2, "$");
  }
  int32_t value = 0;
  return TryStrToInt(text, value) ? value : def;
}

bool TryStrToInt(std::string_view text, int32_t& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }

  bool hex = false;
  if (!text.empty() && (text.front() == '$' || text.front() == 'x' || text.front() == 'X')) {
    hex = true;
    text.remove_prefix(1);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = true;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;

  if (hex) {
    uint32_t bits = 0;
    int significant = 0;
    for (char c : text) {
      int digit = HexDigit(c);
      if (digit < 0) return false;
      // Leading zeros do not count towards the eight digits: "$0000000012" is 18, while a ninth
      // significant digit would overflow bits.
      if (significant > 0 || digit != 0) {
        if (++significant > 8) return false;
        bits = (bits << 4) | static_cast<uint32_t>(digit);
      }
    }
    // Two's complement throughout, so "-$80000000" stays the smallest value.
    if (negative) bits = 0u - bits;
    out = static_cast<int32_t>(bits);
    return true;
  }

  // Magnitude up to 2^31, which only a "-" sign may reach.
  const uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  uint32_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint32_t digit = static_cast<uint32_t>(c - '0');
    // Tested before multiplying, so magnitude cannot wrap: at 214748364 with limit 2147483647, a
    // digit 7 passes and an 8 fails.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  out = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
  return true;
}

}  // namespace koravel
