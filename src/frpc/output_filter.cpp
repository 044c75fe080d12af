#include "frpc/output_filter.hpp"

#include <utility>

namespace zarn::frpc {

namespace {

// "[<path>]" at the start of s, the path beginning with '/' and holding no ']':
// the length taken, 0 when it is not there.
std::size_t bracketedPath(std::string_view s) {
  if (s.size() < 3 || s[0] != '[' || s[1] != '/') return 0;
  const auto close = s.find(']');
  return close == std::string_view::npos ? 0 : close + 1;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isRequestMessage(std::string_view m) {
  constexpr std::string_view kRequest = "http request: ";
  constexpr std::string_view kResponse = "http response ";
  constexpr std::string_view kCode = ": code [";
  if (m.starts_with(kRequest)) {
    m.remove_prefix(kRequest.size());
    return bracketedPath(m) == m.size();
  }
  if (!m.starts_with(kResponse)) return false;
  m.remove_prefix(kResponse.size());
  const std::size_t path = bracketedPath(m);
  if (path == 0) return false;
  m.remove_prefix(path);
  if (!m.starts_with(kCode) || !m.ends_with("]")) return false;
  return allDigits(m.substr(kCode.size(), m.size() - kCode.size() - 1));
}

}  // namespace

bool IsAdminRequestLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // "<date> <time> [L] [<caller>] <message>": the message follows the second
  // bracketed field after the time.
  const auto level = line.find(" [");
  if (level == std::string_view::npos || line.size() < level + 6) return false;
  if (line[level + 3] != ']' || line[level + 4] != ' ' || line[level + 5] != '[') return false;
  const auto caller = line.find("] ", level + 5);
  if (caller == std::string_view::npos) return false;
  return isRequestMessage(line.substr(caller + 2));
}

std::string OutputFilter::Feed(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
    bytes.remove_prefix(piece.size());
    const bool complete = piece.back() == '\n';
    if (passThrough_) {
      out.append(piece);
      passThrough_ = !complete;
      continue;
    }
    pending_.append(piece);
    if (complete) {
      if (!IsAdminRequestLine(pending_)) out.append(pending_);
      pending_.clear();
    } else if (pending_.size() > maxPending_) {
      out.append(pending_);
      pending_.clear();
      passThrough_ = true;
    }
  }
  return out;
}

std::string OutputFilter::Finish() {
  passThrough_ = false;
  std::string rest = std::exchange(pending_, {});
  return IsAdminRequestLine(rest) ? std::string() : rest;
}

}  // namespace zarn::frpc
