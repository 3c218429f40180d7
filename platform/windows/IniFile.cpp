#include "platform/IniFile.h"

#include <windows.h>

#include <utility>

namespace koravel {

// Windows' own reader answers every lookup from the file; nothing is kept here.
TIniFile::TIniFile(std::string path) : path_(std::move(path)) {}

void TIniFile::CheckReadable() const {}

const std::string* TIniFile::Find(const std::string&, const std::string&) const { return nullptr; }

void TIniFile::ReadSections(std::vector<std::string>& list) const {
  list.clear();
  std::string buffer(kSectionListBuffer, '\0');
  const DWORD n = GetPrivateProfileSectionNamesA(buffer.data(), static_cast<DWORD>(buffer.size()), path_.c_str());
  std::size_t start = 0;
  while (start < n && buffer[start] != '\0') {
    const std::size_t end = buffer.find('\0', start);
    list.push_back(buffer.substr(start, end - start));
    start = end + 1;
  }
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  char buffer[kValueBuffer];
  const DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), def.c_str(), buffer,
                                           sizeof buffer, path_.c_str());
  return std::string(buffer, n);
}

}  // namespace koravel
