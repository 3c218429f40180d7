#include "platform/FileReaders.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace koravel {

std::string OtherReaders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (st.st_mode & S_IROTH) return "every account";
  if ((st.st_mode & S_IRGRP) && st.st_gid != 0 && st.st_gid != ::getegid() && st.st_gid != ::getgid()) {
    const struct group* g = ::getgrgid(st.st_gid);
    return "the group " + (g ? std::string(g->gr_name) : std::to_string(st.st_gid));
  }
  return {};
}

}  // namespace koravel
