#include "platform/windows_api.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/ascii.hpp"
#include "platform/fs.hpp"
#include "platform/owner_only_windows.hpp"
#include "platform/text_windows.hpp"

// Paths are UTF-8 and reach the system as UTF-16. Folders and files written
// 0644 or 0755 take the access rules their parent folder hands down. A file
// written 0600 holds secrets: it gets access rules of its own that let only
// the user the program runs as, SYSTEM and the Administrators group in.
// Errors read "<step> <path>: <the system's text>", as on the other platforms.

namespace zarn::platform {

namespace {

using win::Narrow;
using win::UniqueHandle;
using win::Widen;

// Others may read, write, rename or delete a file while this process holds it
// open, as they may on POSIX systems.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error OsError(std::string_view op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " + SystemErrorText(static_cast<int>(code)));
}

Error InvalidPath(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": invalid argument");
}

bool WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool IsDriveLetter(char c) {
  return ascii::IsAlpha(c);
}

// Length of the volume that begins path: "C:", "\\server\share", "\\?\C:",
// "\\?\UNC\server\share" or a device such as "\\.\pipe"; 0 when there is none.
// MakeDirs never tries to create it.
std::size_t VolumeLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':' && IsDriveLetter(p[0])) return 2;
  if (p.size() < 2 || !IsSeparator(p[0]) || !IsSeparator(p[1])) return 0;
  auto componentEnd = [&p](std::size_t i) {
    while (i < p.size() && !IsSeparator(p[i])) ++i;
    return i;
  };
  auto serverShare = [&](std::size_t start) {
    std::size_t server = componentEnd(start);
    return server == p.size() ? server : componentEnd(server + 1);
  };
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && IsSeparator(p[3])) {
    const std::size_t rest = 4;
    if (p.size() >= rest + 2 && p[rest + 1] == ':' && IsDriveLetter(p[rest])) return rest + 2;
    if (p.size() > rest + 3 && (p[rest] == 'U' || p[rest] == 'u') &&
        (p[rest + 1] == 'N' || p[rest + 1] == 'n') && (p[rest + 2] == 'C' || p[rest + 2] == 'c') &&
        IsSeparator(p[rest + 3])) {
      return serverShare(rest + 4);
    }
    return componentEnd(rest);
  }
  return serverShare(2);
}

bool IsDirectory(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates or truncates path and writes data. A file created for an
// owner-only mode gets the owner-only rules from the start. durable: also make
// sure of those rules when the file exists, wait until the bytes are on disk,
// and delete the file when writing fails (a file that could not be opened is
// left alone). Errors name the step and the path.
Status WriteWhole(const std::string& path, std::string_view data, unsigned mode, bool durable) {
  if (HasNul(path)) return Fail(InvalidPath("open", path));
  const std::wstring wpath = Widen(path);
  std::unique_ptr<win::OwnerOnlyAccess> ownerOnly;
  if (win::IsOwnerOnlyMode(mode)) {
    auto a = win::OwnerOnlyAccess::ForProcessUser();
    if (!a) return Fail(Error("open " + path + ": " + a.error().Message()));
    ownerOnly = std::move(*a);
  }
  DWORD disposition = CREATE_ALWAYS;
  if (ownerOnly && durable) {
    // A truncated file keeps the rules it had (a leftover temporary file, for
    // one): it is removed, and the file is created anew with the owner-only
    // rules before any secret reaches it.
    if (!::DeleteFileW(wpath.c_str())) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Fail(OsError("open", path, err));
    }
    disposition = CREATE_NEW;
  }
  UniqueHandle h(::CreateFileW(wpath.c_str(), GENERIC_WRITE, kShareAll,
                               ownerOnly ? ownerOnly->Attributes() : nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(OsError("open", path, ::GetLastError()));
  bool ok = WriteAll(h.Get(), data) && (!durable || ::FlushFileBuffers(h.Get()));
  DWORD err = ok ? 0 : ::GetLastError();
  if (!h.Reset() && ok) {
    ok = false;
    err = ::GetLastError();
  }
  if (!ok) {
    if (durable) ::DeleteFileW(wpath.c_str());
    return Fail(OsError("write", path, err));
  }
  return {};
}

}  // namespace

// code is a Win32 error number, as GetLastError returns it.
std::string SystemErrorText(int code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n != 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(static_cast<DWORD>(code));
  return Narrow(text);
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return {};
  if (HasNul(path)) return Fail(InvalidPath("mkdir", path));
  const std::wstring wpath = Widen(path);
  if (DWORD attrs = ::GetFileAttributesW(wpath.c_str()); attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(Error("mkdir " + path + ": not a directory"));
  }
  // The parent: drop trailing separators, then the last component and the
  // separator before it. A bare volume ("C:", "\\server\share") is not created.
  std::size_t i = path.size();
  while (i > 0 && IsSeparator(path[i - 1])) --i;
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  if (i > 0) {
    const std::string parent = path.substr(0, i - 1);
    if (parent.size() > VolumeLength(path)) {
      if (auto r = MakeDirs(parent); !r) return r;
    }
  }
  if (!::CreateDirectoryW(wpath.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    // ERROR_ALREADY_EXISTS from a concurrent creator, or a path such as "a\."
    // that names a folder that exists: both are success.
    if (IsDirectory(wpath)) return {};
    return Fail(OsError("mkdir", path, err));
  }
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return WriteWhole(path, data, mode, false);
}

Status WriteFileDurable(const std::string& path, std::string_view data, unsigned mode) {
  return WriteWhole(path, data, mode, true);
}

Result<std::string> ReadFile(const std::string& path) {
  if (HasNul(path)) return Fail(InvalidPath("open", path));
  // Backup semantics let a folder open too, so that reading one is reported at
  // the read step, in the same words as on the other platforms.
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return Fail(OsError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.Get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(Error("read " + path + ": is a directory"));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &n, nullptr))
      return Fail(OsError("read", path, ::GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status Rename(const std::string& from, const std::string& to) {
  const std::string op = "rename " + from + " " + to;
  if (HasNul(from) || HasNul(to)) return Fail(Error(op + ": invalid argument"));
  // A plain CRT rename fails when the target exists; this replaces it.
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(Error(op + ": " + SystemErrorText(static_cast<int>(::GetLastError()))));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  if (HasNul(path)) return Fail(InvalidPath("open", tmp));
  if (auto r = WriteWhole(tmp, data, mode, true); !r) return r;
  const std::wstring wtmp = Widen(tmp);
  // The renamed file keeps the access rules it was written with.
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk, which is
  // what syncing the folder does on POSIX systems.
  if (!::MoveFileExW(wtmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return Fail(Error("rename " + tmp + " " + path + ": " + SystemErrorText(static_cast<int>(err))));
  }
  return {};
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  if (HasNul(path)) return Fail(InvalidPath("open", path));
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(OsError("open", path, ::GetLastError()));
  // A byte range lock belongs to the handle: a second Acquire in this process
  // waits as another process would. The first byte may lie past the end.
  OVERLAPPED at{};
  if (!::LockFileEx(h.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
    return Fail(OsError("lock", path, ::GetLastError()));
  FileLock l;
  l.handle_ = reinterpret_cast<std::intptr_t>(h.Release());
  return l;
}

void FileLock::Release() {
  if (handle_ >= 0) {
    // closing the handle drops its lock
    UniqueHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1))).Reset();
  }
}

std::optional<unsigned> ModeReadableByOthers(const std::string& /*path*/) {
  return std::nullopt;
}

std::optional<FileOwner> OwnerOf(const std::string& /*path*/) {
  return std::nullopt;
}

Status KeepOwner(const std::string& /*path*/, const FileOwner& /*owner*/) {
  return {};
}

// handle_ holds the HANDLE's value; -1 is INVALID_HANDLE_VALUE, and a file
// handle from CreateFileW is never negative.
Result<AppendFile> AppendFile::Open(const std::string& path) {
  if (HasNul(path)) return Fail(InvalidPath("open", path));
  // Append access only: every write lands at the current end of the file, also
  // when frpc or another writer appends to it at the same time. Readers,
  // writers and a rename or delete of the file are all allowed meanwhile.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(OsError("open", path, ::GetLastError()));
  AppendFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  return f;
}

bool AppendFile::Write(std::string_view data) {
  return handle_ >= 0 && WriteAll(reinterpret_cast<HANDLE>(handle_), data);
}

void AppendFile::Close() {
  if (handle_ >= 0) UniqueHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1))).Reset();
}

}  // namespace zarn::platform
