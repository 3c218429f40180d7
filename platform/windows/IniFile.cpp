#include "platform/IniFile.h"

#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/Ascii.h"
#include "platform/InOutError.h"

namespace koravel {
namespace {

// The most room the section list is given: far beyond any file of sections,
// and within what one call can take.
constexpr std::size_t kMaxSectionList = std::size_t{1} << 30;

bool NotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// 0 when the profile functions can read `path` or it does not exist (a missing
// file reads as an empty one); otherwise the system error code that makes the
// file unreadable. The profile functions themselves answer an unreadable file
// with the defaults, which would start the service with no databases and no
// word of why. `exists` tells a missing file apart.
DWORD ProbeFile(const std::string& path, bool& exists) {
  exists = false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (NotFound(error)) return 0;
    exists = true;
    return error;
  }
  exists = true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  // The sharing the profile functions ask for: a file another program holds
  // without read-and-write sharing fails here as it would fail them.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (NotFound(error)) exists = false;
    return NotFound(error) ? 0 : error;
  }
  // A device or pipe is no initialization file.
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  return type == FILE_TYPE_DISK ? 0 : ERROR_ACCESS_DENIED;
}

}  // namespace

// Windows' own reader answers every lookup from the file itself: it keeps no
// content, only whether the file could be read, as a system error code in
// read_error_, taken when the reader is made.
struct TIniFile::Content {};

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  read_error_ = static_cast<int>(ProbeFile(path_, exists_));
}

TIniFile::~TIniFile() = default;

void TIniFile::CheckReadable() const {
  if (read_error_ != 0) throw EInOutError(read_error_);
}

void TIniFile::ReadSections(std::vector<std::string>& list) const {
  list.clear();
  CheckReadable();
  // The function fills the buffer and returns its size less two when the
  // names do not all fit, and as much when they fit exactly: asked again with
  // twice the room until they fit with room to spare. Zeros throughout, so
  // the list ends at the first empty name whatever it returns.
  std::string buffer;
  for (std::size_t size = kSectionListBuffer;; size *= 2) {
    if (size > kMaxSectionList) {
      throw std::runtime_error("The section names of " + path_ + " take more than " +
                               std::to_string(kMaxSectionList - 2) + " characters in all");
    }
    buffer.assign(size, '\0');
    const DWORD n = GetPrivateProfileSectionNamesA(buffer.data(), static_cast<DWORD>(size), path_.c_str());
    if (n + 2 < size) break;
  }
  std::size_t start = 0;
  while (start < buffer.size() && buffer[start] != '\0') {
    std::size_t end = buffer.find('\0', start);
    if (end == std::string::npos) end = buffer.size();
    list.push_back(buffer.substr(start, end - start));
    start = end + 1;
  }
}

void TIniFile::ReadSectionKeys(const std::string& section, std::vector<std::string>& list) const {
  list.clear();
  CheckReadable();
  // A null key name asks for the section's key names, each ended by a zero.
  std::string buffer(1 << 16, '\0');
  GetPrivateProfileStringA(section.c_str(), nullptr, "", buffer.data(), static_cast<DWORD>(buffer.size()),
                           path_.c_str());
  std::size_t start = 0;
  while (start < buffer.size() && buffer[start] != '\0') {
    std::size_t end = buffer.find('\0', start);
    if (end == std::string::npos) end = buffer.size();
    std::string name = buffer.substr(start, end - start);
    bool seen = false;
    for (const std::string& known : list) seen = seen || EqualsIgnoringAsciiCase(known, name);
    if (!seen) list.push_back(std::move(name));
    start = end + 1;
  }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  CheckReadable();
  // Twice the value buffer, cut to it here: the profile functions strip the
  // quotes around a value only when the closing one fits, and some builds drop
  // a character of a quoted value that exactly fills the buffer. A value of
  // kValueBuffer - 1 characters between quotes must come back whole.
  std::string buffer(2 * kValueBuffer, '\0');
  const DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), def.c_str(), buffer.data(),
                                           static_cast<DWORD>(buffer.size()), path_.c_str());
  buffer.resize(n < kValueBuffer ? n : kValueBuffer - 1);
  return buffer;
}

}  // namespace koravel
