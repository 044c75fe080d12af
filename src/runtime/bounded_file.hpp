#pragma once
// An append-only file kept to a size on disk. Once a write would take it past
// its limit, the file is renamed to its path with ".1" appended (replacing an
// older one) and a new file is started there, so the two together never hold
// more than twice the limit. A single write longer than the limit keeps only
// its last bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/fs.hpp"

namespace zarn {

class BoundedAppendFile {
 public:
  BoundedAppendFile() = default;

  // Opens path for appending (created 0644 when missing); its present size counts.
  static Result<BoundedAppendFile> Open(const std::string& path, std::uint64_t maxBytes);

  bool IsOpen() const { return file_.IsOpen(); }
  // Appends data, moving the file aside first when it would pass the limit.
  // False when nothing could be written; while the file cannot be moved aside,
  // writes are dropped (and the move is tried again at the next write).
  bool Write(std::string_view data);
  // Closes the file; later writes do nothing.
  void Close() {
    file_.Close();
    path_.clear();
  }

 private:
  bool rotate();

  std::string path_;
  std::uint64_t max_ = 0;
  std::uint64_t size_ = 0;  // what the file holds, as far as our writes tell
  bool bounded_ = true;     // false for a device or pipe
  platform::AppendFile file_;
};

}  // namespace zarn
