#pragma once
// File-system operations whose modes and durability matter. Everything else
// uses std::filesystem directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarn::platform {

// Creates a folder and its missing parents with mode 0755. An existing folder is success.
Status MakeDirs(const std::string& path);

// Writes data to path through a temporary file beside it (created with `mode`),
// flushes it to disk, renames it over the target and syncs the folder, so that a
// crash leaves either the old file or the new one. The temporary file is removed
// on failure; the target is then untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Creates or truncates path with `mode` (when created) and writes data; no rename.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Like WriteFile, and also gives a file that already exists `mode`, and
// flushes the data to disk before returning. A file that could not be written
// whole is removed.
Status WriteFileDurable(const std::string& path, std::string_view data, unsigned mode);

// Reads a whole file. Errors name the failed step, e.g. "open /x: permission
// denied" or "read /x: is a directory".
Result<std::string> ReadFile(const std::string& path);

// Renames from over to, replacing an existing target.
Status Rename(const std::string& from, const std::string& to);

// An append-only file handle (created 0644 when missing). Movable, closes on destruction.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  static Result<AppendFile> Open(const std::string& path);
  bool IsOpen() const { return handle_ >= 0; }
  // Writes all bytes; false when the write failed (the handle stays usable).
  bool Write(std::string_view data);
  void Close();

 private:
  std::intptr_t handle_ = -1;
};

// An exclusive lock on a file, held from Acquire until destruction (the
// system also drops it when the process ends). The file is created 0644 when
// missing and left in place afterwards. Two holders exclude each other
// whether they are two processes or two threads of one process.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits until the lock is this caller's.
  static Result<FileLock> Acquire(const std::string& path);
  void Release();

 private:
  std::intptr_t handle_ = -1;
};

// The permission bits of the file at path when its group or other users may
// read it; nothing when it is missing or only its owner may read it. Windows
// files have access lists instead of modes: always nothing there.
std::optional<unsigned> ModeReadableByOthers(const std::string& path);

// Who owns a file, as the system numbers users and groups.
struct FileOwner {
  std::int64_t user = 0, group = 0;
};

// The owner of the file or folder at path; nothing when it is missing, and
// always nothing on Windows, whose files are guarded by access lists instead.
std::optional<FileOwner> OwnerOf(const std::string& path);

// Gives path that owner when this process runs as root and it is owned by
// another, so that a file root writes for a service's user stays readable by
// that user. Otherwise (and on Windows) nothing is done.
Status KeepOwner(const std::string& path, const FileOwner& owner);

// Whether text holds a NUL byte: the system would take it as the end of a
// path or argument and act on a shorter one, so such texts are refused.
inline bool HasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The platform's text for the last OS error number, as the system words it.
std::string SystemErrorText(int code);

}  // namespace zarn::platform
