// Texts that come from outside the program (the database, the command line,
// Koravel.ini) as its lines show them in Log.txt, syslog and the output of
// -check, -status and -run: no byte that a terminal takes as a command (an
// escape sequence, a bell, a lone carriage return that overwrites the line)
// reaches whoever reads them, and a name or a schedule has a stated length.
// Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koravel {

// What a text may keep of its layout.
enum class TextForm {
  // A statement or a failure text, meant to span lines: CR LF, LF and TAB stay.
  kLines,
  // A name, a schedule, a command-line argument: one line; only TAB stays.
  kOneLine,
};

// How much of a name or a schedule text a line shows, in bytes before escaping.
inline constexpr std::size_t kShownNameBytes = 200;

// `text` with every control byte (0x00 to 0x1F, and 0x7F) that `form` does
// not keep written as a visible escape, "\x" and two lower-case hex digits
// ("\x1b"); a CR is kept (under kLines) only right before an LF. With a
// `limit`, a longer text is cut after that many bytes (never inside a UTF-8
// sequence) and " ... (cut: N bytes in all)" marks it. Every other byte,
// backslashes and bytes above 0x7F included, stays as it is: a text without
// control bytes comes back unchanged, and so does a text this gave, when no
// limit cuts it again.
std::string ShownText(std::string_view text, TextForm form, std::size_t limit = std::string_view::npos);

// A name or a schedule of any length on one line: ShownText under kOneLine,
// cut at kShownNameBytes.
std::string ShownName(std::string_view text);

// A text of the server's or a file's on one line of the output, whole: its
// line breaks become blanks, every other control byte an escape.
std::string ShownOneLine(std::string text);

}  // namespace koravel
