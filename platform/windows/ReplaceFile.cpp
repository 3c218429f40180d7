#include "platform/ReplaceFile.h"

#include <windows.h>

#include "platform/InOutError.h"

namespace koravel {

void ReplaceFileWhole(const std::string& path, std::string_view bytes) {
  const std::string temporary = ReplacementPath(path);
  // The file it replaces lends its attributes; its access list the folder gives.
  HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw EInOutError(static_cast<int>(GetLastError()));
  const auto fail = [&](DWORD error) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileA(temporary.c_str());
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
  // A reader that holds the file open without delete sharing makes this fail
  // (code 32, or 5): the next write tries again.
  if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail(GetLastError());
  }
}

}  // namespace koravel
