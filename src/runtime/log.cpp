#include "runtime/log.hpp"

#include "runtime/bounded_file.hpp"
#include "core/escape.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/url.hpp"
#include "core/utf8.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/local_time.hpp"

namespace zarn::log {

namespace {

struct Sink {
  std::mutex mu;
  BoundedAppendFile file;
};

Sink& sink() {
  static Sink s;
  return s;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t r;
    std::size_t n = utf8::Decode(s, i, r);
    if (n == 0 || utf8::IsSpace(r) || !utf8::IsPrint(r)) return true;
    i += n;
  }
  return false;
}

void AppendHex(std::string& out, unsigned long v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (auto e = ShortEscape(b); !e.empty()) {
        out += e;
      } else if (b == '\a') {
        out += "\\a";
      } else if (b == '\v') {
        out += "\\v";
      } else if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        AppendHex(out, b, 2);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    char32_t r;
    std::size_t n = utf8::Decode(s, i, r);
    if (n == 0) {  // an invalid byte is written on its own
      out += "\\x";
      AppendHex(out, b, 2);
      ++i;
      continue;
    }
    if (utf8::IsPrint(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string QuoteIfNeeded(std::string_view text) {
  return NeedsQuoting(text) ? Quote(text) : std::string(text);
}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line = "time=" + platform::FormatLocalTime(t, platform::TimeForm::Milliseconds) +
                     " level=" + LevelName(level) + " msg=" + QuoteIfNeeded(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += QuoteIfNeeded(a.key);
    line += '=';
    // A URL's password (an error naming the server's address) never reaches the log.
    line += a.isNumber ? a.value : QuoteIfNeeded(url::MaskPasswords(a.value));
  }
  line += '\n';
  return line;
}

void Setup(const std::string& path, std::uint64_t maxFileBytes) {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  s.file.Close();
  if (path.empty()) return;
  const auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) (void)platform::MakeDirs(dir.string());
  if (auto f = BoundedAppendFile::Open(path, maxFileBytes)) s.file = std::move(*f);
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::Info) return;
  // Format first, then write the whole line under the lock so lines never mix.
  std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  auto& s = sink();
  std::lock_guard lock(s.mu);
  // Standard output and the file are independent: a failed write to one (no
  // console, a closed pipe, a full disk) does not keep the record from the other.
  (void)platform::WriteStd(platform::StdStream::Out, line);
  (void)s.file.Write(line);
}

}  // namespace zarn::log
