// The parts of the file helpers that need no system call.
#include "platform/fs.hpp"

#include <utility>

namespace zarn::platform {

AppendFile::~AppendFile() {
  Close();
}

AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  Release();
}

FileLock::FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

}  // namespace zarn::platform
