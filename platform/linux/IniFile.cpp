#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Ascii.h"
#include "platform/InOutError.h"
#include "platform/linux/UniqueFd.h"

namespace koravel {
namespace {

// Reads the whole file into `content` and returns 0, or returns the errno of
// the step that failed. A missing file reads like an empty one, as it does for
// the native reader; `exists` tells it apart.
int LoadFile(const std::string& path, std::string& content, bool& exists) {
  content.clear();
  exists = false;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such a file
  // is refused below anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    exists = true;
    return errno;
  }
  exists = true;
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

struct TIniFile::Content {
  struct Key {
    std::string name;
    std::string value;  // unquoted and cut to kValueBuffer - 1
  };
  struct Section {
    std::string name;
    std::vector<Key> keys;  // in file order, duplicates kept
  };

  // The value of `key` in the first section named `section`, or null.
  const std::string* Find(const std::string& section, const std::string& key) const {
    auto it = first_section.find(AsciiLower(section));
    if (it == first_section.end()) return nullptr;
    for (const Key& k : sections[it->second].keys) {
      if (EqualsIgnoringAsciiCase(k.name, key)) return &k.value;
    }
    return nullptr;
  }

  std::vector<Section> sections;  // every header in file order, nameless ones included
  // Section name in ASCII lower case -> index of its first section.
  std::unordered_map<std::string, std::size_t> first_section;
};

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  std::string file;
  read_error_ = LoadFile(path_, file, exists_);
  std::string_view text = file;
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  auto content = std::make_unique<Content>();
  IniLines lines(text);
  IniLine line;
  while (lines.Next(line)) {
    if (line.kind == IniLine::Kind::kSection) {
      content->sections.push_back({std::string(line.name), {}});
      content->first_section.try_emplace(AsciiLower(line.name), content->sections.size() - 1);
    } else if (!content->sections.empty()) {
      content->sections.back().keys.push_back({std::string(line.name), CutToValueBuffer(Unquote(line.value))});
    }
  }
  content_ = std::move(content);
}

TIniFile::~TIniFile() = default;

void TIniFile::CheckReadable() const {
  if (read_error_ != 0) RaiseInOutError(read_error_);
}

void TIniFile::ReadSections(std::vector<std::string>& list) const {
  list.clear();
  CheckReadable();
  for (const Content::Section& section : content_->sections) {
    if (!section.name.empty()) list.push_back(section.name);
  }
}

void TIniFile::ReadSectionKeys(const std::string& section, std::vector<std::string>& list) const {
  list.clear();
  CheckReadable();
  auto it = content_->first_section.find(AsciiLower(section));
  if (it == content_->first_section.end()) return;
  for (const Content::Key& k : content_->sections[it->second].keys) {
    bool seen = false;
    for (const std::string& name : list) seen = seen || EqualsIgnoringAsciiCase(name, k.name);
    if (!seen) list.push_back(k.name);
  }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  CheckReadable();
  if (const std::string* value = content_->Find(section, key)) return *value;
  return CutToValueBuffer(def);
}

}  // namespace koravel
