#include "panel/wire.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string_view>

#include "core/ascii.hpp"

namespace zarn::panel {

void AppendAnswer(std::string& out, const Response& res, unsigned version, bool head, bool keepAlive) {
  namespace http = boost::beast::http;
  const auto code = static_cast<unsigned>(res.status);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + (code / 10) % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  out.append(reason);
  out.append("\r\n");
  // The body's length replaces any the router gave (also for a status that
  // never has a body: "Content-Length: 0").
  for (const auto& [name, value] : res.headers) {
    if (!head && ascii::EqualFold(name, "content-length")) continue;
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  if (!head) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, res.body.size()).ptr;
    out.append("Content-Length: ");
    out.append(digits, end);
    out.append("\r\n");
  }
  if (version < 11 && keepAlive) out.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keepAlive) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!head) out.append(res.body);
}

}  // namespace zarn::panel
