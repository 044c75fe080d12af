#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/ascii.hpp"
#include "platform/fd_posix.hpp"

namespace zarn::platform {

namespace {

Error OsError(std::string_view op, const std::string& path, int code) {
  // Same wording as Go's *PathError: "open /x: permission denied".
  return Error(std::string(op) + " " + path + ": " + SystemErrorText(code));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

std::string SystemErrorText(int code) {
  std::string s = std::strerror(code);
  if (!s.empty()) s[0] = ascii::Lower(s[0]);
  return s;
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return {};
  if (HasNul(path)) return Fail(OsError("mkdir", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  auto pos = path.find_last_of('/');
  if (pos != std::string::npos && pos > 0) {
    auto parent = path.substr(0, pos);
    if (auto r = MakeDirs(parent); !r) return r;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(OsError("mkdir", path, errno));
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  if (HasNul(path)) return Fail(OsError("open", path, EINVAL));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(OsError("open", path, errno));
  bool ok = WriteAll(fd.Get(), data);
  int werr = errno;
  if (!fd.Reset() && ok) {
    ok = false;
    werr = errno;
  }
  if (!ok) return Fail(OsError("write", path, werr));
  return {};
}

Status WriteFileDurable(const std::string& path, std::string_view data, unsigned mode) {
  if (HasNul(path)) return Fail(OsError("open", path, EINVAL));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(OsError("open", path, errno));
  bool ok = ::fchmod(fd.Get(), mode) == 0 && WriteAll(fd.Get(), data) && ::fsync(fd.Get()) == 0;
  int err = errno;
  if (!fd.Reset() && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return Fail(OsError("write", path, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  if (HasNul(path)) return Fail(OsError("open", path, EINVAL));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to))
    return Fail(Error("rename " + from + " " + to + ": " + SystemErrorText(EINVAL)));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error("rename " + from + " " + to + ": " + SystemErrorText(errno)));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  if (HasNul(path)) return Fail(OsError("open", tmp, EINVAL));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(OsError("open", tmp, errno));
  ::fchmod(fd.Get(), mode);  // an old temporary file may have had another mode
  bool ok = WriteAll(fd.Get(), data) && ::fsync(fd.Get()) == 0;
  int err = errno;
  if (!fd.Reset() && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(OsError("write", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error("rename " + tmp + " " + path + ": " + SystemErrorText(err)));
  }
  // Make the rename itself durable.
  if (UniqueFd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.Valid()) {
    ::fsync(dir.Get());
  }
  return {};
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  if (HasNul(path)) return Fail(OsError("open", path, EINVAL));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) return Fail(OsError("open", path, errno));
  // flock belongs to this open file, so a second Acquire in the same process
  // waits as another process would.
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Fail(OsError("lock", path, errno));
  }
  FileLock l;
  l.handle_ = fd.Release();
  return l;
}

void FileLock::Release() {
  if (handle_ >= 0) {
    // closing the file drops its lock
    UniqueFd(static_cast<int>(std::exchange(handle_, -1))).Reset();
  }
}

std::optional<unsigned> ModeReadableByOthers(const std::string& path) {
  struct stat st {};
  if (HasNul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  const unsigned mode = st.st_mode & 07777;
  if ((mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  return mode;
}

std::optional<FileOwner> OwnerOf(const std::string& path) {
  struct stat st {};
  if (HasNul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileOwner{static_cast<std::int64_t>(st.st_uid), static_cast<std::int64_t>(st.st_gid)};
}

Status KeepOwner(const std::string& path, const FileOwner& owner) {
  if (::geteuid() != 0) return {};
  const auto now = OwnerOf(path);
  if (now && now->user == owner.user && now->group == owner.group) return {};
  if (HasNul(path)) return Fail(OsError("chown", path, EINVAL));
  if (::chown(path.c_str(), static_cast<uid_t>(owner.user), static_cast<gid_t>(owner.group)) != 0) {
    return Fail(OsError("chown", path, errno));
  }
  return {};
}

Result<AppendFile> AppendFile::Open(const std::string& path) {
  if (HasNul(path)) return Fail(OsError("open", path, EINVAL));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) return Fail(OsError("open", path, errno));
  AppendFile f;
  f.handle_ = fd.Release();
  return f;
}

bool AppendFile::Write(std::string_view data) {
  return handle_ >= 0 && WriteAll(static_cast<int>(handle_), data);
}

void AppendFile::Close() {
  if (handle_ >= 0) UniqueFd(static_cast<int>(std::exchange(handle_, -1))).Reset();
}

}  // namespace zarn::platform
