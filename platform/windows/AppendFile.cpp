#include "platform/AppendFile.h"

#include <windows.h>

#include "platform/InOutError.h"

namespace koravel {
namespace {

// The failure of the step just failed; its code is the system's own.
[[noreturn]] void RaiseLastError() { throw EInOutError(static_cast<int>(GetLastError())); }

// Owns a handle until it is given away.
class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h) : h_(h) {}
  ~HandleGuard() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE Get() const { return h_; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

}  // namespace

struct AppendFile::Handle {
  HANDLE h = nullptr;
  LARGE_INTEGER end{};  // the file's size when it was opened
};

AppendFile::AppendFile(const std::string& path) : file_(new Handle) {
  // Read sharing only: readers may look while the line is written; writers and
  // deleters fail for that moment (code 32), as this open fails while another
  // writer holds the file. OPEN_ALWAYS opens an existing file and creates a
  // missing one; a folder of that name fails with code 5.
  HandleGuard file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) RaiseLastError();
  // A device (CON, NUL, a pipe) would take the line without keeping it, or block.
  if (GetFileType(file.Get()) != FILE_TYPE_DISK) throw EInOutError(ERROR_ACCESS_DENIED);
  // 64-bit positions: the log grows without bound, past 4 GB too.
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file.Get(), zero, &file_->end, FILE_END)) RaiseLastError();
  file_->h = file.Release();
}

AppendFile::~AppendFile() {
  if (file_->h != nullptr) CloseHandle(file_->h);
}

void AppendFile::Write(std::string_view bytes) {
  // A full disk takes part of a line: the next line must not follow a fragment.
  const auto take_back = [this] {
    if (SetFilePointerEx(file_->h, file_->end, nullptr, FILE_BEGIN)) SetEndOfFile(file_->h);
  };
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file_->h, bytes.data(), chunk, &written, nullptr)) {
      const DWORD error = GetLastError();
      take_back();
      throw EInOutError(static_cast<int>(error));
    }
    // Nothing taken without a reason given: the disk has no room left.
    if (written == 0) {
      take_back();
      throw EInOutError(ERROR_DISK_FULL);
    }
    bytes.remove_prefix(written);
  }
}

void AppendFile::Close() {
  HANDLE h = file_->h;
  file_->h = nullptr;
  if (h != nullptr && !CloseHandle(h)) RaiseLastError();
}

}  // namespace koravel
