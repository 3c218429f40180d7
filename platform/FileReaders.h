// Who may read a file besides the account that runs the program and the
// system's administrators: -check warns when a Koravel.ini holding a password
// is readable by others. Any thread.
#pragma once

#include <string>

namespace koravel {

// The others who may read the file at `path`, in words ("every account", "the
// group staff"); empty when there are none or it cannot be told (no such file).
// On Linux: the mode's read bit for others, or the group's read bit when the
// file's group is neither root's (gid 0) nor the running account's own group.
// On Windows, whose access lists grant reading in ways no mode bit shows, empty.
std::string OtherReaders(const std::string& path);

}  // namespace koravel
