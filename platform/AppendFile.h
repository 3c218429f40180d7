// A regular file opened to append one record: created when missing, written at
// its end, and kept from other writers from open to close (an exclusive flock
// on Linux, read-only sharing on Windows) so that no line interleaves with
// another's. Failures raise EInOutError with the system error code. One thread
// per object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace koravel {

class AppendFile {
 public:
  // Opens `path` for writing at its end, creating it empty when missing, and
  // takes the lock; a lock held by another process fails with code 32. A path
  // that names anything but a regular file (a directory, a FIFO, a device)
  // fails at once with code 5, without waiting for a reader. On Linux a
  // symbolic link is followed only when root or the process's own user owns it
  // (the rule Linux keeps for sticky world-writable folders, applied in every
  // folder), and the same holds for a link in the last part of its target; the
  // folders on the target's way are those the link's owner chose. Another
  // account's link fails with code 5 and a text that names the link and its
  // owner, and its target is left untouched. Windows follows every link, as
  // only administrators may make one there by default.
  explicit AppendFile(const std::string& path);
  // Releases the file without writing anything more; never throws.
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes all of `bytes` after the file's last byte. When that fails, what
  // went in of them is taken back, so the file ends where it ended before and
  // holds whole records only.
  void Write(std::string_view bytes);
  // Closes the file; a failure is raised and the file is released all the same.
  void Close();

 private:
  struct Handle;  // the platform's open file
  std::unique_ptr<Handle> file_;
};

}  // namespace koravel
