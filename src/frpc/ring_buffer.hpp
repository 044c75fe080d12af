#pragma once
// The most recent lines of frpc's output, shared by every run of one Manager.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace zarn::frpc {

class RingBuffer {
 public:
  static constexpr std::size_t kDefaultMaxLines = 400;
  // A line is kept to its first this many bytes, cut like the other texts
  // (utf8::Truncate, "…" appended): 400 lines stay within about 400 KiB however
  // frpc writes, and a child that never ends its lines cannot grow our memory.
  static constexpr std::size_t kDefaultMaxLineBytes = utf8::kMaxTextBytes;

  explicit RingBuffer(std::size_t maxLines = kDefaultMaxLines,
                      std::size_t maxLineBytes = kDefaultMaxLineBytes);

  // Adds bytes as received: every line feed completes a line (carriage returns at
  // its end removed, empty lines kept); bytes after the last line feed wait for the
  // next write. A line that grows past the limit is added, cut, as soon as it
  // does, and the rest of it up to its line feed is dropped. Returns the number
  // of bytes given; never fails.
  std::size_t Write(std::string_view p);

  // A copy of the completed lines, oldest first.
  std::vector<std::string> Lines() const;

 private:
  void pushLine(std::string_view line);

  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t max_;
  std::size_t maxLineBytes_;
  std::string buf_;        // the line under way, at most maxLineBytes_ + 1 bytes
  bool dropping_ = false;  // the line under way was added cut: skip to its line feed
};

}  // namespace zarn::frpc
