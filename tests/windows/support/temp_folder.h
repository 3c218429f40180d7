// Temporary folders for the Windows tests: made fresh under the system's
// temporary folder, removed with everything in them. One thread per object.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace koravel {

// Removes `folder` (with or without its trailing backslash) and all it holds,
// read-only files included. Whatever cannot be removed is left.
inline void RemoveTree(std::string folder) {
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      const std::string full = folder + "\\" + name;
      SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full);
      } else {
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(find, &data));
    FindClose(find);
  }
  RemoveDirectoryA(folder.c_str());
}

// A fresh folder named `prefix`-<process>-<serial>, removed at the end of its life.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    char base[MAX_PATH + 1] = {};
    GetTempPathA(sizeof base, base);
    static int counter = 0;
    path_ = std::string(base) + prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    if (!CreateDirectoryA(path_.c_str(), nullptr)) ADD_FAILURE() << "cannot create " << path_;
  }
  ~TempFolder() { RemoveTree(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder, without a trailing backslash.
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

}  // namespace koravel
