// Fuzz target: any bytes as the configuration file. The reader must list the
// sections and read every key the service reads without crashing, and what it
// returns must stay within the bounds the service relies on.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IniFile.h"

namespace {

// One scratch file per fuzzing process, rewritten for every input and removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    path_ = (std::filesystem::temp_directory_path() / "koravel-ini-fuzz.XXXXXX").string();
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) {
      std::perror("mkstemp");
      std::abort();
    }
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  void Replace(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFile file;
  file.Replace(data, size);
  const koravel::TIniFile ini(file.Path());

  std::vector<std::string> sections{"stale"};
  ini.ReadSections(sections);
  for (const std::string& name : sections) {
    Check(!name.empty(), "listed an empty name");
    Check(!HasLineEnd(name), "line end inside a section name");
    Check(!IsBlank(name.front()), "blank before a section name");
    Check(!IsBlank(name.back()), "blank after a section name");
  }

  // The first few sections, and the one without a name that is never listed.
  if (sections.size() > 3) sections.resize(3);
  sections.push_back("");
  for (const std::string& section : sections) {
    for (const char* key : {"Database", "USERNAME", "PASSWORD", "TasksTableName", "Interval", ""}) {
      const std::string value = ini.ReadString(section, key, "\n");
      Check(value == "\n" || !HasLineEnd(value), "line end inside a value");
      Check(value.size() < koravel::TIniFile::kValueBuffer, "value beyond its buffer");
    }
    std::string text = ini.ReadString(section, "Interval", "");
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      text.replace(0, 2, "$");
    }
    int32_t expected = -424242;
    koravel::TryStrToInt(text, expected);
    Check(ini.ReadInteger(section, "Interval", -424242) == expected, "integer disagrees with its text");
    Check(ini.ReadString(section, "\n", "absent") == "absent", "found a key that cannot exist");
  }
  return 0;
}
