#include "platform/AppendFile.h"

#include <windows.h>

#include "platform/InOutError.h"

namespace koravel {
namespace {

[[noreturn]] void RaiseLastError() { throw EInOutError(static_cast<int>(GetLastError())); }

}  // namespace

AppendFile::AppendFile(const std::string& path) {
  // Read sharing only: readers may look while the line is written, writers and
  // deleters wait for the next moment.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) RaiseLastError();
  handle_ = h;
  // A device (CON, NUL, a pipe) would take the line without keeping it, or block.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    handle_ = nullptr;
    throw EInOutError(ERROR_ACCESS_DENIED);
  }
  if (SetFilePointer(h, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    handle_ = nullptr;
    throw EInOutError(static_cast<int>(error));
  }
}

AppendFile::~AppendFile() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

void AppendFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr)) RaiseLastError();
    if (written == 0) throw EInOutError(ERROR_HANDLE_DISK_FULL);
    bytes.remove_prefix(written);
  }
}

void AppendFile::Close() {
  HANDLE h = static_cast<HANDLE>(handle_);
  handle_ = nullptr;
  if (h != nullptr && !CloseHandle(h)) RaiseLastError();
}

}  // namespace koravel
