#include "platform/ShownText.h"

namespace koravel {
namespace {

bool Kept(std::string_view text, std::size_t at, TextForm form) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == '\t') return true;
  if (form != TextForm::kLines) return false;
  return c == '\n' || (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
}

// The length to cut `text` to: at most `limit`, backed up over the
// continuation bytes of a UTF-8 sequence the cut would split.
std::size_t CutAt(std::string_view text, std::size_t limit) {
  std::size_t at = limit;
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++back) --at;
  return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 ? limit : at;
}

}  // namespace

std::string ShownText(std::string_view text, TextForm form, std::size_t limit) {
  const bool cut = text.size() > limit;
  const std::string_view shown = cut ? text.substr(0, CutAt(text, limit)) : text;
  std::string out;
  out.reserve(shown.size());
  static constexpr char kHex[] = "0123456789abcdef";
  // Runs of bytes that stay are copied whole: most texts hold no control byte at all.
  std::size_t run = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    if ((c >= 0x20 && c != 0x7F) || Kept(shown, i, form)) continue;
    out.append(shown, run, i - run);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    run = i + 1;
  }
  out.append(shown, run, std::string_view::npos);
  if (cut) out += " ... (cut: " + std::to_string(text.size()) + " bytes in all)";
  return out;
}

std::string ShownName(std::string_view text) { return ShownText(text, TextForm::kOneLine, kShownNameBytes); }

std::string ShownOneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return ShownText(text, TextForm::kOneLine);
}

}  // namespace koravel
