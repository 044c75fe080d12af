#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/executable_search.hpp"
#include "platform/fs.hpp"

namespace zarn::platform {

namespace {

// 0 when path is an executable file, otherwise the error number.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

}  // namespace

Result<std::string> FindExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (int err = checkExecutable(name); err != 0) {
      return Fail("exec: \"" + name + "\": stat " + name + ": " + SystemErrorText(err));
    }
    return name;
  }
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "";
    std::size_t start = 0;
    while (true) {
      std::size_t end = path.find(':', start);
      std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // An empty entry stands for the current folder, as in the shell.
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (checkExecutable(candidate) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

}  // namespace zarn::platform
