// The result texts as a CHAR, VARCHAR or BLOB column of a given Firebird
// character set takes them: the bytes the set refuses replaced, and the text cut
// to what the column holds. Pure functions; any thread.
#pragma once

#include <string>

namespace koravel {

// `text` as a column of Firebird character set `charset` accepts it: for UTF8
// and UNICODE_FSS every byte that does not belong to a well-formed character is
// replaced by "?"; other character sets take the text as it is.
std::string StorableText(const std::string& text, int charset);
// `text` with every byte above 127 replaced by "?", which every character set takes.
std::string AsciiText(const std::string& text);

// `text` cut so that a CHAR or VARCHAR column described with `bytes` bytes in
// Firebird character set `charset` can hold it; a UTF-8 text is cut between
// characters. Negative `bytes` (no such column) leaves it whole.
std::string FitToColumn(const std::string& text, int bytes, int charset);

}  // namespace koravel
