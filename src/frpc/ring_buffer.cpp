#include "frpc/ring_buffer.hpp"

namespace zarn::frpc {

RingBuffer::RingBuffer(std::size_t maxLines, std::size_t maxLineBytes)
    : max_(maxLines == 0 ? 1 : maxLines), maxLineBytes_(maxLineBytes == 0 ? 1 : maxLineBytes) {}

void RingBuffer::pushLine(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > maxLineBytes_) {
    lines_.push_back(utf8::Truncate(line, maxLineBytes_));
  } else {
    lines_.emplace_back(line);
  }
  while (lines_.size() > max_) lines_.pop_front();
}

std::size_t RingBuffer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  std::string_view rest = p;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view piece = rest.substr(0, nl);
    if (!dropping_) {
      // One byte over the limit is kept, so that a line of exactly the limit
      // followed by "\r" is not mistaken for an overlong one.
      const std::size_t room = maxLineBytes_ + 1 - buf_.size();
      buf_.append(piece.substr(0, room));
      if (piece.size() > room) {
        pushLine(buf_);
        buf_.clear();
        dropping_ = true;
      }
    }
    if (nl == std::string_view::npos) break;
    if (!dropping_) pushLine(buf_);
    buf_.clear();
    dropping_ = false;
    rest.remove_prefix(nl + 1);
  }
  return p.size();
}

std::vector<std::string> RingBuffer::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace zarn::frpc
