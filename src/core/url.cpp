#include "core/url.hpp"

#include <cstddef>

#include "core/ascii.hpp"

namespace zarn::url {

namespace {

bool endsAuthority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
      return true;
    default:
      return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  }
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (!ascii::IsDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool validHostName(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const auto b = static_cast<unsigned char>(c);
    if (!(ascii::IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || b >= 0x80))
      return false;
  }
  return true;
}

bool validIpv6(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    if (!(ascii::IsAlnum(c) || c == ':' || c == '.' || c == '%')) return false;
  }
  return h.find(':') != std::string_view::npos;
}

}  // namespace

std::string MaskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at)) {
    const std::size_t begin = at + 3;
    std::size_t end = begin;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    const std::string_view authority = text.substr(begin, end - begin);
    const std::size_t userEnd = authority.rfind('@');
    if (userEnd != std::string_view::npos) {
      const std::size_t colon = authority.substr(0, userEnd).find(':');
      if (colon != std::string_view::npos && colon + 1 < userEnd) {
        out.append(text.substr(copied, begin + colon + 1 - copied));
        out += "***";
        copied = begin + userEnd;
      }
    }
    at = end > begin ? end : begin;
  }
  out.append(text.substr(copied));
  return out;
}

bool IsHttpBase(std::string_view s) {
  std::size_t start;
  if (ascii::StartsWithFold(s, "https://")) {
    start = 8;
  } else if (ascii::StartsWithFold(s, "http://")) {
    start = 7;
  } else {
    return false;
  }
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '?' || c == '#' || c == '\\') return false;
  }
  std::string_view rest = s.substr(start);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (const std::size_t userEnd = authority.rfind('@'); userEnd != std::string_view::npos) {
    if (userEnd == 0) return false;  // "@host": an empty user name
    authority.remove_prefix(userEnd + 1);
  }
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !validIpv6(authority.substr(1, close - 1))) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      hasPort = true;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      port = authority.substr(colon + 1);
    }
    if (!validHostName(authority.substr(0, colon))) return false;
  }
  return !hasPort || validPort(port);
}

}  // namespace zarn::url
