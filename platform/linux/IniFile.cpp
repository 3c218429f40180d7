#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/Ascii.h"
#include "platform/InOutError.h"
#include "platform/linux/UniqueFd.h"

namespace koravel {
namespace {

// Reads the whole file into `content` and returns 0, or returns the errno of
// the step that failed. A missing file reads like an empty one, as it does for
// the native reader.
int LoadFile(const std::string& path, std::string& content) {
  content.clear();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such a file
  // is refused below anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // A device or pipe could deliver bytes without end.
  if (!S_ISREG(st.st_mode)) return EACCES;

  // Sized from fstat with a byte to spare, so that the read that meets the end
  // needs no growth; grown if the file grows meanwhile.
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) content.resize(content.size() * 2);
    ssize_t n = ::read(file.Get(), content.data() + size, content.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      content.clear();
      return errno;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  content.resize(size);
  return 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::string CutToValueBuffer(std::string_view value) {
  return std::string(value.substr(0, TIniFile::kValueBuffer - 1));
}

// One meaningful line of the file: a section header or a key line. Comments,
// blank lines and lines without "=" never reach the caller.
struct IniLine {
  enum class Kind { kSection, kKey } kind = Kind::kKey;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key lines only, trimmed, quotes still on
};

// Walks the file's text line by line, once, front to back.
class IniLines {
 public:
  explicit IniLines(std::string_view text) : rest_(text) {}

  // Fills `line` with the next header or key line; false at the end of the text.
  bool Next(IniLine& line) {
    while (!rest_.empty()) {
      std::string_view raw = TakeLine();
      std::string_view text = Trim(raw);
      if (text.empty() || text.front() == ';') continue;
      if (text.front() == '[') {
        text.remove_prefix(1);
        std::size_t close = text.find(']');
        line = {IniLine::Kind::kSection, Trim(text.substr(0, close)), {}};
        return true;
      }
      std::size_t eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      line = {IniLine::Kind::kKey, Trim(text.substr(0, eq)), Trim(text.substr(eq + 1))};
      return true;
    }
    return false;
  }

 private:
  std::string_view TakeLine() {
    std::size_t end = 0;
    while (end < rest_.size() && rest_[end] != '\n' && rest_[end] != '\r') ++end;
    std::string_view line = rest_.substr(0, end);
    if (end < rest_.size()) {
      bool crlf = rest_[end] == '\r' && end + 1 < rest_.size() && rest_[end + 1] == '\n';
      end += crlf ? 2 : 1;
    }
    rest_.remove_prefix(end);
    return line;
  }

  std::string_view rest_;
};

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  std::string content;
  read_error_ = LoadFile(path_, content);
  std::string_view text = content;
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  IniLines lines(text);
  IniLine line;
  while (lines.Next(line)) {
    if (line.kind == IniLine::Kind::kSection) {
      sections_.push_back({std::string(line.name), {}});
      first_section_.try_emplace(AsciiLower(line.name), sections_.size() - 1);
    } else if (!sections_.empty()) {
      sections_.back().keys.push_back({std::string(line.name), CutToValueBuffer(Unquote(line.value))});
    }
  }
}

void TIniFile::CheckReadable() const {
  if (read_error_ != 0) RaiseInOutError(read_error_);
}

const std::string* TIniFile::Find(const std::string& section, const std::string& key) const {
  auto it = first_section_.find(AsciiLower(section));
  if (it == first_section_.end()) return nullptr;
  for (const Key& k : sections_[it->second].keys) {
    if (EqualsIgnoringAsciiCase(k.name, key)) return &k.value;
  }
  return nullptr;
}

void TIniFile::ReadSections(std::vector<std::string>& list) const {
  list.clear();
  CheckReadable();
  // Characters the native list would hold: names and one zero each. It holds
  // all names while that stays within the buffer less the closing zero; once
  // it does not, the buffer ends in two zeros and the names get what is left.
  constexpr std::size_t kAllFit = kSectionListBuffer - 1;
  constexpr std::size_t kCutRoom = kSectionListBuffer - 2;
  std::size_t used = 0;
  for (const Section& section : sections_) {
    const std::string& name = section.name;
    if (name.empty()) continue;
    std::size_t before = used;
    used += name.size() + 1;
    if (used <= kAllFit) {
      list.push_back(name);
      continue;
    }
    if (before < kCutRoom) list.push_back(name.substr(0, kCutRoom - before));
    break;
  }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  CheckReadable();
  if (const std::string* value = Find(section, key)) return *value;
  return CutToValueBuffer(def);
}

}  // namespace koravel
