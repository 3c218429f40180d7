#include "platform/ReplaceFile.h"

#include <windows.h>

#include "platform/InOutError.h"

namespace koravel {
namespace {

// Another program has the file open, which keeps it from being replaced
// (MoveFileEx fails with 5 or 32), whatever sharing it opened it with: opening
// it with no sharing then fails with a sharing violation.
bool HeldByReader(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

void ReplaceFileWhole(const std::string& path, std::string_view bytes) {
  const std::string temporary = ReplacementPath(path);
  // The file it replaces lends its attributes; its access list the folder gives.
  HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw EInOutError(static_cast<int>(GetLastError()));
  const auto remove_temporary = [&] {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    DeleteFileA(temporary.c_str());
  };
  const auto fail = [&](DWORD error) {
    remove_temporary();
    throw EInOutError(static_cast<int>(error));
  };
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) fail(GetLastError());
    if (written == 0) fail(ERROR_DISK_FULL);
    bytes.remove_prefix(written);
  }
  const HANDLE closing = h;
  h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(closing)) fail(GetLastError());
  // A reader that has the file open makes the replace fail with 5 or 32 for as
  // long as it holds it, with FILE_SHARE_DELETE or without. A reader that
  // reads and closes holds it for a moment: the replace is tried again for
  // half a second.
  constexpr int kAttempts = 11;
  constexpr DWORD kPauseMs = 50;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesA(path.c_str());
    const bool a_file = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || !a_file) fail(error);
    if (attempt == kAttempts) {
      if (!HeldByReader(path)) fail(error);
      remove_temporary();
      throw EInOutError(kSharingViolation,
                        "another program held it open for the " + std::to_string((kAttempts - 1) * kPauseMs) +
                            " ms the write was tried, and Windows replaces no file that is open: the program that "
                            "reads it must close it after each read");
    }
    Sleep(kPauseMs);
  }
}

// The folder's access list is not read: only what the attributes tell.
std::string ReplaceFileProblem(const std::string& path) {
  const DWORD file = GetFileAttributesA(path.c_str());
  if (file != INVALID_FILE_ATTRIBUTES && (file & FILE_ATTRIBUTE_DIRECTORY)) {
    return path + " is a folder: name a file, in that folder or another";
  }
  const std::string folder = FolderOf(path);
  const DWORD dir = GetFileAttributesA(folder.c_str());
  if (dir == INVALID_FILE_ATTRIBUTES) {
    return "the folder " + folder + " does not exist: create it, or name a file in a folder that does";
  }
  if (!(dir & FILE_ATTRIBUTE_DIRECTORY)) return folder + " is not a folder: name a file in a folder";
  return "";
}

}  // namespace koravel
