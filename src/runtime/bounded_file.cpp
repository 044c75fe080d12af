#include "runtime/bounded_file.hpp"

#include <filesystem>
#include <system_error>

namespace zarn {

Result<BoundedAppendFile> BoundedAppendFile::Open(const std::string& path, std::uint64_t maxBytes) {
  auto f = platform::AppendFile::Open(path);
  if (!f) return Fail(f.error());
  BoundedAppendFile b;
  b.path_ = path;
  b.max_ = maxBytes == 0 ? 1 : maxBytes;
  std::error_code ec;
  // Only a regular file is kept to a size: a device or a pipe (/dev/null) holds
  // nothing on disk, and must never be moved aside.
  b.bounded_ = std::filesystem::is_regular_file(path, ec);
  const auto size = std::filesystem::file_size(path, ec);
  b.size_ = ec ? 0 : size;
  b.file_ = std::move(*f);
  return b;
}

bool BoundedAppendFile::rotate() {
  file_.Close();
  (void)platform::Rename(path_, path_ + ".1");
  // Whether or not the move worked, only a file that starts empty is written on.
  auto f = platform::AppendFile::Open(path_);
  if (!f) return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec || size >= max_) {
    f->Close();
    return false;
  }
  file_ = std::move(*f);
  size_ = size;
  return true;
}

bool BoundedAppendFile::Write(std::string_view data) {
  if (!bounded_) return file_.Write(data);
  if (data.size() > max_) data = data.substr(data.size() - max_);
  if (!file_.IsOpen() || size_ + data.size() > max_) {
    if (path_.empty() || !rotate()) return false;
    if (size_ + data.size() > max_) data = data.substr(data.size() - (max_ - size_));
  }
  if (!file_.Write(data)) return false;
  size_ += data.size();
  return true;
}

}  // namespace zarn
