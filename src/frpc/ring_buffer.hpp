#pragma once
// The most recent lines of frpc's output, shared by every run of one Manager.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::frpc {

class RingBuffer {
 public:
  static constexpr std::size_t kDefaultMaxLines = 400;
  // Output without a line feed is cut into a line once this many bytes are pending,
  // so a child that never ends its lines cannot grow our memory without limit.
  static constexpr std::size_t kDefaultMaxPending = std::size_t{64} * 1024;

  explicit RingBuffer(std::size_t maxLines = kDefaultMaxLines, std::size_t maxPending = kDefaultMaxPending);

  // Adds bytes as received: every line feed completes a line (carriage returns at
  // its end removed, empty lines kept); bytes after the last line feed wait for the
  // next write. Returns the number of bytes given; never fails.
  std::size_t Write(std::string_view p);

  // A copy of the completed lines, oldest first.
  std::vector<std::string> Lines() const;

 private:
  void pushLine(std::string_view line);

  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t max_;
  std::size_t maxPending_;
  std::string buf_;
};

}  // namespace zarn::frpc
