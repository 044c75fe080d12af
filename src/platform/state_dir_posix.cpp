#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"
#include "platform/state_dir.hpp"

namespace zarn::platform {

Result<std::string> MachineStateDir() {
  return Fail("此系统没有系统级状态目录");
}

Status MakeAdminOnlyDir(const std::string& path) {
  if (auto r = MakeDirs(path); !r) return r;
  if (::chmod(path.c_str(), 0700) != 0) return Fail("chmod " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace zarn::platform
