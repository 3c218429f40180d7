#include "worker/ColumnText.h"

#include <algorithm>

namespace koravel {
namespace {

constexpr int kCharsetUnicodeFss = 3;
constexpr int kCharsetUtf8 = 4;

// The most bytes one character takes in a Firebird character set.
int MaxBytesPerChar(int charset) {
  switch (charset) {
    case 3:   // UNICODE_FSS
      return 3;
    case 4:   // UTF8
    case 69:  // GB18030
      return 4;
    case 5: case 6: case 44: case 56: case 57: case 67: case 68:  // the CJK double-byte sets
      return 2;
    default:
      return 1;
  }
}

// The length of the well-formed UTF-8 sequence at `i` (overlong forms,
// surrogates and code points above U+10FFFF are not), or 0.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto at = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string FitToColumn(const std::string& text, int bytes, int charset) {
  if (bytes < 0) return text;
  const std::size_t chars = static_cast<std::size_t>(bytes / MaxBytesPerChar(charset));
  std::size_t cut = 0;
  if (charset == kCharsetUnicodeFss || charset == kCharsetUtf8) {
    for (std::size_t n = 0; cut < text.size() && n < chars; ++n) {
      do ++cut;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80);
    }
    if (cut > static_cast<std::size_t>(bytes)) cut = static_cast<std::size_t>(bytes);
  } else {
    cut = std::min(chars, text.size());
  }
  return text.substr(0, cut);
}

std::string StorableText(const std::string& text, int charset) {
  if (charset != kCharsetUnicodeFss && charset != kCharsetUtf8) return text;
  // UNICODE_FSS holds the characters of up to three bytes.
  const std::size_t longest = charset == kCharsetUtf8 ? 4 : 3;
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0 || length > longest) {
      out += '?';
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string AsciiText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return out;
}

}  // namespace koravel
