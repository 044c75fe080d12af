#include "frpc/ring_buffer.hpp"

namespace zarn::frpc {

RingBuffer::RingBuffer(std::size_t maxLines, std::size_t maxPending)
    : max_(maxLines == 0 ? 1 : maxLines), maxPending_(maxPending == 0 ? 1 : maxPending) {}

void RingBuffer::pushLine(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  lines_.emplace_back(line);
  while (lines_.size() > max_) lines_.pop_front();
}

std::size_t RingBuffer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  // buf_ never holds a line feed between writes, so the search starts at the new bytes.
  std::size_t scanFrom = buf_.size();
  buf_.append(p);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = buf_.find('\n', scanFrom);
    if (nl == std::string::npos) break;
    pushLine(std::string_view(buf_).substr(start, nl - start));
    start = nl + 1;
    scanFrom = start;
  }
  while (buf_.size() - start > maxPending_) {
    pushLine(std::string_view(buf_).substr(start, maxPending_));
    start += maxPending_;
  }
  buf_.erase(0, start);
  return p.size();
}

std::vector<std::string> RingBuffer::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace zarn::frpc
