// A regular file opened to append one record: created when missing, written at
// its end, held under an exclusive advisory lock (flock) from open to close so
// that no other cooperating writer interleaves. Failures raise EInOutError. One
// thread per object.
#pragma once

#include <string>
#include <string_view>

#ifndef _WIN32
#include "platform/linux/UniqueFd.h"
#endif

namespace koravel {

class AppendFile {
 public:
  // Opens `path` for writing at its end, creating it empty when missing, and
  // takes the lock; a lock held by another process fails with code 32. A path
  // that names anything but a regular file (a directory, a FIFO, a device)
  // fails at once with code 5, without waiting for a reader.
  explicit AppendFile(const std::string& path);
  // Releases the file without writing anything more; never throws.
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes all of `bytes` after the file's last byte.
  void Write(std::string_view bytes);
  // Closes the file; a failure is raised and the file is released all the same.
  void Close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  UniqueFd fd_;
#endif
};

}  // namespace koravel
