#pragma once
// What of frpc's output is kept: every line but frpc's log lines about this
// program's own admin API requests (the status polling alone makes two lines
// a second while the panel is open).

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::frpc {

// True for frpc's two log lines about one admin API request, a line feed or
// carriage return at the end ignored:
//   2027-01-02 08:38:32.859 [I] [http/middleware.go:35] http request: [/api/status]
//   2027-01-02 08:38:32.859 [I] [http/middleware.go:38] http response [/api/status]: code [200]
// A refused request's reason ("http response [/api/reload]: error: …") is not one of them.
bool IsAdminRequestLine(std::string_view line);

// Cuts one output stream into lines and passes on the kept ones, line feeds
// included. A line longer than maxPending bytes is passed on as it comes, without
// a look at it (no admin request line is that long), so memory stays bounded.
class OutputFilter {
 public:
  static constexpr std::size_t kDefaultMaxPending = std::size_t{64} * 1024;
  explicit OutputFilter(std::size_t maxPending = kDefaultMaxPending) : maxPending_(maxPending) {}

  // The bytes to pass on after these ones: the kept lines they complete.
  std::string Feed(std::string_view bytes);
  // At the end of the stream: the unfinished last line.
  std::string Finish();

 private:
  std::size_t maxPending_;
  std::string pending_;       // the start of a line not yet complete
  bool passThrough_ = false;  // within a line too long to be looked at
};

}  // namespace zarn::frpc
