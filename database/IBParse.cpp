#include "database/IBParse.h"

#include <ibase.h>

#include <algorithm>
#include <string_view>

#include "database/IBError.h"
#include "platform/Ascii.h"

namespace koravel {
namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

bool MayStartToken(char c) {
  return c == '\'' || c == '"' || c == '/' || c == ':' || c == '?' || c == '-' || c == '[';
}

// Skips blanks and comments from `i`; returns where the next token starts.
size_t SkipBlanksAndComments(const std::string& text, size_t i) {
  const size_t n = text.size();
  for (;;) {
    while (i < n && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    if (i + 1 < n && text[i] == '/' && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      if (close == std::string::npos) return n;
      i = close + 2;
    } else if (i + 1 < n && text[i] == '-' && text[i + 1] == '-') {
      const size_t eol = text.find('\n', i);
      if (eol == std::string::npos) return n;
      i = eol + 1;
    } else {
      return i;
    }
  }
}

// The word that starts at `i`, upper-cased; empty when none does.
std::string WordAt(const std::string& text, size_t i) {
  size_t j = i;
  while (j < text.size() && IsNameChar(text[j])) ++j;
  return AsciiUpper(text.substr(i, j - i));
}

// True when the word at `i` is `keyword` (upper case), in any letter case.
bool KeywordAt(const std::string& text, size_t i, std::string_view keyword) {
  if (i > text.size() || text.size() - i < keyword.size()) return false;
  for (size_t k = 0; k < keyword.size(); ++k) {
    if (AsciiUpper(text[i + k]) != keyword[k]) return false;
  }
  const size_t end = i + keyword.size();
  return end == text.size() || !IsNameChar(text[end]);
}

// What the leading words make of a statement, for the marker scan.
enum class Head {
  kPlain,         // markers anywhere
  kDefinition,    // markers anywhere but in array bounds ([1:3]), which are text
  kExecuteBlock,  // markers in the header only: the body after AS is PSQL
  kModule,        // no markers: the definition of a PSQL module is DDL, which takes none
};

// CREATE [OR ALTER], ALTER or RECREATE of a PROCEDURE, FUNCTION, TRIGGER or
// PACKAGE [BODY] defines a module, of anything else another object; EXECUTE
// BLOCK is a block.
Head StatementHead(const std::string& text) {
  size_t i = SkipBlanksAndComments(text, 0);
  const auto skip = [&](size_t length) { i = SkipBlanksAndComments(text, i + length); };
  if (KeywordAt(text, i, "EXECUTE")) {
    skip(7);
    return KeywordAt(text, i, "BLOCK") ? Head::kExecuteBlock : Head::kPlain;
  }
  if (KeywordAt(text, i, "CREATE")) {
    skip(6);
    if (KeywordAt(text, i, "OR")) {
      skip(2);
      if (!KeywordAt(text, i, "ALTER")) return Head::kDefinition;
      skip(5);
    }
  } else if (KeywordAt(text, i, "ALTER")) {
    skip(5);
  } else if (KeywordAt(text, i, "RECREATE")) {
    skip(8);
  } else {
    return Head::kPlain;
  }
  for (std::string_view kind : {"PROCEDURE", "FUNCTION", "TRIGGER", "PACKAGE"}) {
    if (KeywordAt(text, i, kind)) return Head::kModule;
  }
  return Head::kDefinition;
}

// The character that closes a q'...' string opened with `open`.
char QuoteCloser(char open) {
  switch (open) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    default: return open;
  }
}

}  // namespace

namespace {

void AddTextItem(std::string& dpb, char item, const char* name, const std::string& value) {
  // The block holds one length byte per value.
  if (value.size() > 255)
    throw EIBClientError(ibc::kUnknownError, std::string("Value of ") + name + " is longer than 255 bytes");
  dpb += item;
  dpb += static_cast<char>(value.size());
  dpb += value;
}

}  // namespace

std::string BuildDatabaseParamBlock(const ConnectionOptions& options) {
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  AddTextItem(dpb, isc_dpb_user_name, "user_name", options.user);
  AddTextItem(dpb, isc_dpb_password, "password", options.password);
  if (options.connect_timeout > 0) {
    dpb += static_cast<char>(isc_dpb_connect_timeout);
    dpb += static_cast<char>(4);
    for (int shift = 0; shift < 32; shift += 8)
      dpb += static_cast<char>((options.connect_timeout >> shift) & 0xFF);
  }
  if (!options.process_name.empty()) AddTextItem(dpb, isc_dpb_process_name, "process_name", options.process_name);
  return dpb;
}

std::string BuildTransactionParamBlock(const TransactionOptions& options) {
  std::string tpb(1, static_cast<char>(isc_tpb_version3));
  if (options.read_committed) tpb += static_cast<char>(isc_tpb_read_committed);
  if (options.rec_version) tpb += static_cast<char>(isc_tpb_rec_version);
  if (options.nowait) tpb += static_cast<char>(isc_tpb_nowait);
  if (options.read_only) tpb += static_cast<char>(isc_tpb_read);
  return tpb;
}

std::string TextAsSent(const std::string& text) {
  const size_t end = std::min(text.find('\0'), text.size());
  std::string out;
  out.reserve(end + 2);
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      out += c;
      continue;
    }
    out += "\r\n";
    if (c == '\r' && i + 1 < end && text[i + 1] == '\n') ++i;
  }
  if (end > 0 && text[end - 1] != '\r' && text[end - 1] != '\n') out += "\r\n";
  return out;
}

bool IsQuery(const std::string& text) {
  size_t i = SkipBlanksAndComments(text, 0);
  while (i < text.size() && text[i] == '(') i = SkipBlanksAndComments(text, i + 1);
  return KeywordAt(text, i, "SELECT") || KeywordAt(text, i, "WITH");
}

ScannedSQL ScanParameterMarkers(const std::string& text) {
  enum class State { kNormal, kQuoted, kQString, kComment, kLineComment, kBounds };
  ScannedSQL out;
  out.text.reserve(text.size());
  State state = State::kNormal;
  char quote = 0;
  const size_t n = text.size();
  // A module definition has no markers; an EXECUTE BLOCK has them in its
  // header only, up to the first AS outside parentheses.
  const Head head = StatementHead(text);
  bool in_block_header = head == Head::kExecuteBlock;
  bool markers = head != Head::kModule;
  const bool bounds = head == Head::kDefinition;
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    const char next = i + 1 < n ? text[i + 1] : '\0';
    switch (state) {
      case State::kQuoted:
        out.text += c;
        if (c == quote) {
          if (next == quote) {
            out.text += next;
            ++i;
          } else {
            state = State::kNormal;
          }
        }
        ++i;
        break;
      case State::kQString:
        out.text += c;
        if (c == quote && next == '\'') {
          out.text += next;
          ++i;
          state = State::kNormal;
        }
        ++i;
        break;
      case State::kComment:
        out.text += c;
        if (c == '*' && next == '/') {
          out.text += next;
          ++i;
          state = State::kNormal;
        }
        ++i;
        break;
      case State::kLineComment:
        out.text += c;
        if (c == '\n') state = State::kNormal;
        ++i;
        break;
      case State::kBounds:
        out.text += c;
        if (c == ']') state = State::kNormal;
        ++i;
        break;
      case State::kNormal:
        if (c == '\'' && i + 1 < n && i > 0 && (text[i - 1] == 'q' || text[i - 1] == 'Q') &&
            (i == 1 || !IsNameChar(text[i - 2]))) {
          // q'<c>...<c>' runs to the first closing character followed by an
          // apostrophe; quotes inside it stand for themselves.
          quote = QuoteCloser(next);
          state = State::kQString;
          out.text += c;
          out.text += next;
          i += 2;
        } else if (c == '\'' || c == '"') {
          quote = c;
          state = State::kQuoted;
          out.text += c;
          ++i;
        } else if (c == '/' && next == '*') {
          state = State::kComment;
          out.text += "/*";
          i += 2;
        } else if (c == '-' && next == '-') {
          state = State::kLineComment;
          out.text += "--";
          i += 2;
        } else if (bounds && c == '[') {
          // The bounds of an array column or domain ([1:3], [-1:1, 0:2]).
          state = State::kBounds;
          out.text += c;
          ++i;
        } else if (markers && (c == ':' || c == '?')) {
          std::string name;
          size_t j = i + 1;
          if (next == '"') {
            const size_t close = text.find('"', j + 1);
            if (close == std::string::npos) IBClientError(ibc::kSQLParseError, "EOF in string detected");
            name = text.substr(j + 1, close - j - 1);
            j = close + 1;
          } else {
            while (j < n && IsNameChar(text[j])) name += text[j++];
          }
          if (name.empty()) IBClientError(ibc::kSQLParseError, "Parameter name expected");
          out.names.push_back(AsciiUpper(name));
          out.text += '?';
          // The character right after a name is taken as it stands; it may
          // still close the block's parameter list.
          if (j < n) {
            if (in_block_header) depth += text[j] == '(' ? 1 : text[j] == ')' ? -1 : 0;
            out.text += text[j++];
          }
          i = j;
        } else if (in_block_header) {
          if (c == '(') ++depth;
          if (c == ')') --depth;
          if (IsNameChar(c) && (i == 0 || !IsNameChar(text[i - 1]))) {
            const std::string word = WordAt(text, i);
            if (depth == 0 && word == "AS") {
              in_block_header = false;
              markers = false;
            }
            out.text.append(text, i, word.size());
            i += word.size();
          } else {
            out.text += c;
            ++i;
          }
        } else {
          // Copies the run up to the next character that may start a quote,
          // a comment or a marker in one go.
          size_t stop = i + 1;
          while (stop < n && !MayStartToken(text[stop])) ++stop;
          out.text.append(text, i, stop - i);
          i = stop;
        }
        break;
    }
  }
  if (state == State::kQuoted || state == State::kQString) IBClientError(ibc::kSQLParseError, "EOF in string detected");
  if (state == State::kComment) IBClientError(ibc::kSQLParseError, "EOF in comment detected");
  return out;
}

}  // namespace koravel
