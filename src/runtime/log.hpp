#pragma once
// The process log: one line per record, "time=… level=… msg=…" followed by the
// caller's attributes in order. Records go to standard output and, once Setup
// has been given a path, to that file as well; each output is written on its
// own, so one failing never stops the other.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace zarn::log {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)), isNumber(true) {}
  Attr(std::string k, long v) : Attr(std::move(k), static_cast<long long>(v)) {}
  Attr(std::string k, int v) : Attr(std::move(k), static_cast<long long>(v)) {}
  Attr(std::string k, unsigned v) : Attr(std::move(k), static_cast<long long>(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)), isNumber(true) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)), isNumber(true) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false"), isNumber(true) {}

  std::string key;
  std::string value;
  bool isNumber = false;  // written bare, never quoted
};

// An error attribute always has the key "err".
inline Attr Err(const Error& e) {
  return Attr("err", utf8::Truncate(e.Message(), utf8::kMaxTextBytes));
}

// The process log file is kept to this size; the one before it stays beside it
// with ".1" appended (see BoundedAppendFile).
inline constexpr std::uint64_t kMaxLogFileBytes = std::uint64_t{10} * 1024 * 1024;

// Installs the process log (setupLog). Empty path: standard output only.
// Otherwise the file's folder is created (failure ignored) and the file opened
// for appending (created 0644); when it cannot be opened, standard output only.
void Setup(const std::string& path, std::uint64_t maxFileBytes = kMaxLogFileBytes);

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Info, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Warn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Error, msg, attrs);
}

// Formatting, exposed for tests.
std::string QuoteIfNeeded(std::string_view text);
std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

}  // namespace zarn::log
