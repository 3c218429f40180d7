// A file written whole or not at all: the new contents go to a temporary file
// beside it, which then takes the file's name in one step, so that a reader
// sees the old contents or the new ones, never part of them. Any thread; two
// writers of one path in one process must take turns.
#pragma once

#include <string>
#include <string_view>

namespace koravel {

// Replaces the file at `path` with `bytes`, creating it when missing. The
// temporary is `path` + "." + the process id + ".tmp" in the same folder (the
// rename must not cross file systems), and is removed when a step fails. The
// new file keeps the permissions of the regular file it replaces; a new one is
// readable by every account (0644 on Linux, whatever the umask), since its
// readers are collectors running under accounts of their own. A link at
// `path` is replaced, not followed. Failures raise EInOutError with the
// system error code of the failed step; the file is then as it was. On
// Windows a file that another program has open cannot be replaced, whatever
// sharing it gave: the replace is tried again for half a second, and then
// fails with code 32 and a text that says the reader must close the file.
void ReplaceFileWhole(const std::string& path, std::string_view bytes);

// The temporary ReplaceFileWhole writes for `path`.
std::string ReplacementPath(const std::string& path);

// What keeps ReplaceFileWhole from writing `path` for this account, as far
// as can be told without writing anything: `path` names a folder, its folder
// is missing or no folder, or (on Linux, by the account's rights and ACLs)
// the account may not create a file there or not replace the one there. One
// line that says what to change; empty when nothing is found.
std::string ReplaceFileProblem(const std::string& path);

// The folder `path` lies in: what comes before its last path separator ("."
// when it has none, the separator itself for a file at the root).
std::string FolderOf(const std::string& path);

}  // namespace koravel
