#include "panel/app.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "core/ascii.hpp"
#include "panel/json.hpp"
#include "panel/metrics_text.hpp"
#include "platform/process_stats.hpp"

namespace zarn::panel {

namespace {

constexpr std::size_t kSetupBodyLimit = 65536;
// Up to this many proxies a status answer that needs no call to frpc is
// written on the I/O thread that read its request.
constexpr std::size_t kQuickSnapshotProxies = 1000;
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHTML = "text/html; charset=utf-8";
constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kMalformed = "请求格式错误";
constexpr std::string_view kForeign = "请求来源不被允许";

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = ascii::HexValue(s[i + 1]), lo = ascii::HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string percentEncodePath(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : s) {
    if (ascii::IsAlnum(static_cast<char>(c)) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHexUpper[] = "0123456789ABCDEF";
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xF];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The lexically cleaned form of a rooted path: no doubled slashes, no "." or
// ".." segments; a trailing slash is kept (except on the root).
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (p.size() > 1 && p.back() == '/') out += '/';
  return out;
}

std::string contentTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : ascii::Lower(name.substr(dot));
  if (ext == ".html" || ext == ".htm") return std::string(kTextHTML);
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return std::string(kTextPlain);
  return "application/octet-stream";
}

std::string etagFor(std::string_view content) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : content) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

// Whether an If-None-Match / If-Match list names the tag. Weak comparison
// ignores a W/ prefix; strong comparison refuses weak tags.
bool etagListMatches(std::string_view list, std::string_view etag, bool weak) {
  list = ascii::TrimBlank(list);
  if (list == "*") return true;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = ascii::TrimBlank(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    bool isWeak = false;
    if (item.starts_with("W/")) {
      isWeak = true;
      item.remove_prefix(2);
    }
    if (item == etag && (weak || !isWeak)) return true;
  }
  return false;
}

struct ByteRange {
  std::size_t first, last;  // inclusive
};

// Parses "bytes=a-b[,c-d...]" (the caller has checked the unit). nullopt:
// malformed. An empty list: no part of the range overlaps the content.
std::optional<std::vector<ByteRange>> parseRange(std::string_view rangeHeader, std::size_t size) {
  const auto eq = rangeHeader.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  rangeHeader.remove_prefix(eq + 1);
  // Digits only; a number beyond 64 bits counts as the largest one, which
  // lies past the end of any file.
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      if (!ascii::IsDigit(c)) return std::nullopt;
      const auto digit = static_cast<unsigned>(c - '0');
      v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    return v;
  };
  std::vector<ByteRange> out;
  bool any = false;
  for (std::string_view rest = rangeHeader;;) {
    const auto comma = rest.find(',');
    const std::string_view item = ascii::TrimBlank(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!item.empty()) {
      any = true;
      const auto dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const std::string_view a = ascii::TrimBlank(item.substr(0, dash)),
                             b = ascii::TrimBlank(item.substr(dash + 1));
      if (a.empty()) {  // suffix: the last n bytes; none of an empty file, nothing for n = 0
        const auto n = number(b);
        if (!n) return std::nullopt;
        if (*n > 0 && size > 0) {
          const std::size_t len = std::min<std::uint64_t>(*n, size);
          out.push_back({size - len, size - 1});
        }
      } else {
        const auto first = number(a);
        if (!first) return std::nullopt;
        std::optional<std::uint64_t> last;
        if (!b.empty()) {
          last = number(b);
          if (!last || *last < *first) return std::nullopt;
        }
        if (*first < size) {
          out.push_back(
              {static_cast<std::size_t>(*first),
               static_cast<std::size_t>(last ? std::min<std::uint64_t>(*last, size - 1) : size - 1)});
        }
      }
    }
    if (comma == std::string_view::npos) break;
  }
  if (!any) return std::nullopt;
  return out;
}

Response textResponse(int status, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kTextPlain);
  r.body = body;
  return r;
}

// One JSON answer: the text followed by a single line feed.
Response writeJSON(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kJSON);
  r.body = std::move(text);
  r.body += '\n';
  return r;
}

// Every path answers GET (a path without a route of its own loads the page).
Response methodNotAllowed(bool postRoute) {
  Response r = textResponse(405, "Method Not Allowed\n");
  r.headers.emplace_back("Allow", postRoute ? "GET, HEAD, POST" : "GET, HEAD");
  return r;
}

// The headers every answer carries, and HEAD's answer without its body.
void finish(const Request& req, Response& res) {
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("X-Frame-Options", "DENY");
  res.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  if (req.method == "HEAD") {
    if (res.Header("Content-Length").empty() && res.status != 304) {
      res.headers.emplace_back("Content-Length", std::to_string(res.body.size()));
    }
    res.body.clear();
  }
}

Response redirect(const Request& req, const std::string& location) {
  Response r;
  r.status = 301;
  r.headers.emplace_back("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    r.headers.emplace_back("Content-Type", kTextHTML);
    r.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii::EqualFold(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii::EqualFold(h.first, name); });
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii::EqualFold(k, name)) return v;
  }
  return {};
}

void App::computeETags() {
  etags_.clear();
  for (const PageFile& f : files_) etags_.push_back(etagFor(f.content));
}

namespace {

// "name" and "port" of a Host value; nullopt when it is not of that form (a
// port, when given, is 1 to 5 digits). An IPv6 name keeps its brackets.
std::optional<std::pair<std::string, std::optional<unsigned>>> splitHost(std::string_view hostport) {
  std::string_view name = hostport, port;
  bool hasPort = false;
  if (hostport.starts_with("[")) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = hostport.substr(0, close + 1);
    const std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (const auto colon = hostport.find(':'); colon != std::string_view::npos) {
    name = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    hasPort = true;
  }
  if (name.empty()) return std::nullopt;
  std::optional<unsigned> number;
  if (hasPort) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : port) {
      if (!ascii::IsDigit(c)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    number = v;
  }
  return std::pair{ascii::Lower(name), number};
}

// An origin in the form compared: lower case, without the default port.
std::string originOf(std::string_view origin) {
  std::string o = ascii::Lower(ascii::TrimBlank(origin));
  if (o.ends_with(":80") && o.starts_with("http://")) o.resize(o.size() - 3);
  return o;
}

}  // namespace

bool App::hostAllowed(std::string_view hostport) const {
  const auto parts = splitHost(hostport);
  if (!parts) return false;
  const auto& [name, port] = *parts;
  // A loopback name cannot be a rebound site, whatever the port: a tunnel
  // (ssh -L 8000:127.0.0.1:7400) brings the panel to another one.
  if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
  if (cfg_.PanelAddr.empty()) return false;
  std::string own = ascii::Lower(cfg_.PanelAddr);
  if (own.find(':') != std::string::npos && own.front() != '[') own = "[" + own + "]";
  const int panelPort = effectivePort();
  return name == own && (port ? static_cast<int>(*port) == panelPort : panelPort == 80);
}

Response App::peerRefusedAnswer(std::string_view path) const {
  std::string text = "无权使用此面板：只有运行本客户端的用户和管理员（root 或 Administrators 组）";
  if (cfg_.PanelGroup.empty()) {
    text +=
        "可以使用。请换用这些账户之一；如需让其他用户使用，管理员可在配置文件中把 panel_group "
        "设为一个本地组，再把该用户加入这个组。";
  } else {
    text += "以及本地组“" + cfg_.PanelGroup +
            "”的成员可以使用。请换用这些账户之一，或请管理员把你加入该组（" +
            platform::JoinGroupCommand(cfg_.PanelGroup) + "）。";
  }
  if (path.starts_with("/api/") || path == "/metrics") return writeJSON(403, ErrorJSON(text));
  Response r;
  r.status = 403;
  r.headers.emplace_back("Content-Type", kTextHTML);
  r.body =
      "<!doctype html>\n<html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>无权使用此面板</title>\n"
      "<h1>无权使用此面板</h1>\n<p>" +
      htmlEscape(text) + "</p>\n</html>\n";
  return r;
}

int App::effectivePort() const {
  const int bound = boundPort_.load();
  return cfg_.PanelPort == 0 && bound != 0 ? bound : static_cast<int>(cfg_.PanelPort);
}

namespace {

struct Target {
  std::string host;  // from an absolute-form target, else empty
  std::string rawPath;
  std::string query;  // without '?'
  bool hasQuery = false;
};

std::optional<Target> splitTarget(std::string_view t) {
  Target out;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (ascii::StartsWithFold(t, scheme)) {
      t.remove_prefix(scheme.size());
      const auto slash = t.find_first_of("/?");
      out.host = std::string(t.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
      if (t.empty() || t.front() == '?') {
        out.rawPath = "/";
      }
      break;
    }
  }
  const auto q = t.find('?');
  if (out.rawPath.empty()) {
    out.rawPath = std::string(t.substr(0, q));
    if (out.rawPath.empty() || out.rawPath.front() != '/') return std::nullopt;
  }
  if (q != std::string_view::npos) {
    out.hasQuery = true;
    out.query = std::string(t.substr(q + 1));
  }
  return out;
}

}  // namespace

std::span<const App::Route> App::Routes() {
  using P = Place;
  static constexpr Route kRoutes[] = {
      {"GET", "/healthz", P::IoThread,
       [](App&, const Request&) { return writeJSON(200, "{\"status\":\"ok\"}"); }, nullptr, true},
      {"GET", "/api/status", P::Status, [](App& a, const Request&) { return a.snapshotAnswer(); },
       [](App& a, const Request&) { return a.quickStatus(); }},
      {"GET", "/api/logs", P::Log,
       [](App& a, const Request&) { return writeJSON(200, LinesJSON(a.ag_.Logs())); }},
      {"GET", "/metrics", P::Status,
       [](App& a, const Request&) {
         Response r;
         r.headers.emplace_back("Content-Type", kMetricsContentType);
         r.headers.emplace_back("Cache-Control", "no-store");
         r.body =
             MetricsText(a.ag_.Metrics(), {platform::ProcessStartTime(), platform::ResidentMemoryBytes()});
         return r;
       }},
      {"POST", "/api/setup", P::Actions, [](App& a, const Request& req) { return a.setup(req); }},
      {"POST", "/api/actions/start", P::Actions,
       [](App& a, const Request&) {
         a.ag_.StartTunnel();
         return a.snapshotAnswer();
       }},
      {"POST", "/api/actions/stop", P::Actions,
       [](App& a, const Request&) {
         a.ag_.StopTunnel();
         return a.snapshotAnswer();
       }},
      {"POST", "/api/actions/reconnect", P::Actions,
       [](App& a, const Request&) {
         a.ag_.Reconnect();
         return a.snapshotAnswer();
       }},
      {"POST", "/api/actions/check", P::Actions,
       [](App& a, const Request&) {
         a.ag_.CheckLocal();
         return a.snapshotAnswer();
       }},
      {"POST", "/api/diagnostics", P::Diagnostics, [](App& a, const Request&) { return a.diagnostics(); }},
  };
  return kRoutes;
}

Response App::snapshotAnswer() {
  return writeJSON(200, SnapshotJSON(ag_.Snapshot()));
}

std::optional<Response> App::quickStatus() {
  auto snap = ag_.SnapshotIfReady();
  // A large snapshot is written on a worker too: it would hold up the other
  // connections of its I/O thread.
  if (!snap || snap->Proxies.size() > kQuickSnapshotProxies) return std::nullopt;
  return writeJSON(200, SnapshotJSON(*snap));
}

Response App::setup(const Request& req) {
  const std::string_view body = std::string_view(req.body).substr(0, kSetupBodyLimit);
  const auto setup = DecodeSetup(body);
  if (!setup) return writeJSON(400, ErrorJSON(kMalformed));
  if (auto st = ag_.Setup(setup->ServerURL, setup->ClientID, setup->ClientKey); !st) {
    return writeJSON(400, ErrorJSON(st.error().Message()));
  }
  return snapshotAnswer();
}

Response App::diagnostics() {
  // A download for the page's own script: the same-origin rules of every
  // POST keep other sites from starting the live checks or reading the report.
  if (!diagnostics_) return writeJSON(404, ErrorJSON("诊断报告不可用"));
  Response r;
  r.headers.emplace_back("Content-Type", kTextPlain);
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"zarn-client-diagnostics.txt\"");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = diagnostics_(workStop_.get_token());
  return r;
}

Response App::Handle(const Request& req) {
  Routed r = route(req);
  if (r.answer) return std::move(*r.answer);
  return answer(*r.route, req);
}

Response App::answer(const Route& r, const Request& req) {
  Response res = r.answer(*this, req);
  finish(req, res);
  return res;
}

std::optional<Response> App::answerQuick(const Route& r, const Request& req) {
  auto res = r.quick(*this, req);
  if (res) finish(req, *res);
  return res;
}

App::Routed App::route(const Request& req) const {
  Routed out;
  out.answer = [&]() -> std::optional<Response> {
    const auto target = splitTarget(req.target);
    if (!target) return textResponse(400, "400 Bad Request\n");
    const auto path = percentDecode(target->rawPath);
    if (!path) return textResponse(400, "400 Bad Request\n");

    // Only requests that name the panel are served: a page on another site
    // that rebinds its own name to this address is refused here.
    const std::string host = target->host.empty() ? req.Header("Host") : target->host;
    if (!hostAllowed(host)) return writeJSON(403, ErrorJSON(kForeign));

    const std::string clean = cleanPath(*path);
    // Routes are matched segment by segment on the path as sent: an escaped
    // "/" ("%2F") stays inside its segment, so "/api%2Fstatus" names no route.
    const bool routable =
        target->rawPath.find("%2F") == std::string::npos && target->rawPath.find("%2f") == std::string::npos;
    const bool getLike = req.method == "GET" || req.method == "HEAD";
    const Route* get = nullptr;
    const Route* post = nullptr;
    if (routable) {
      for (const Route& r : Routes()) {
        if (r.path != clean) continue;
        (r.method == "POST" ? post : get) = &r;
      }
    }
    // A peer that may not use the panel learns only that it is alive.
    if (req.peerRefused && !(getLike && get && get->anyPeer && clean == *path)) {
      return peerRefusedAnswer(clean);
    }
    if (clean != *path) {
      std::string location = percentEncodePath(clean);
      if (target->hasQuery) location += "?" + target->query;
      return redirect(req, location);
    }

    if (getLike) {
      if (get) {
        out.route = get;
        return std::nullopt;
      }
      return servePage(req, clean, target->hasQuery ? "?" + target->query : "");
    }
    if (req.method != "POST" || !post) return methodNotAllowed(post != nullptr);

    // A POST changes the agent: it must be a JSON request from the panel's own
    // page (or a non-browser client), never a form or script of another site,
    // nor a page on another port of this machine: a browser's Origin must be
    // the request's own host.
    const std::string contentType = req.Header("Content-Type");
    const std::string mediaType =
        ascii::Lower(ascii::TrimBlank(std::string_view(contentType).substr(0, contentType.find(';'))));
    bool sameOrigin = mediaType == "application/json";
    if (req.HasHeader("Origin"))
      sameOrigin = sameOrigin && originOf(req.Header("Origin")) == originOf("http://" + host);
    if (req.HasHeader("Sec-Fetch-Site")) {
      const std::string site = ascii::Lower(ascii::TrimBlank(req.Header("Sec-Fetch-Site")));
      sameOrigin = sameOrigin && (site == "same-origin" || site == "none");
    }
    if (!sameOrigin) return writeJSON(403, ErrorJSON(kForeign));
    out.route = post;
    return std::nullopt;
  }();
  if (out.answer) finish(req, *out.answer);
  return out;
}

Response App::servePage(const Request& req, const std::string& path, const std::string& query) const {
  std::string name = path.substr(1);
  if (name.empty()) name = "index.html";
  auto find = [&](std::string_view n) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].name == n) return i;
    }
    return std::nullopt;
  };
  if (const auto i = find(name)) {
    // A page file: served with validators and ranges. The page's own address
    // is "/", so "/index.html" is sent there.
    if (path.ends_with("/index.html")) {
      Response r;
      r.status = 301;
      r.headers.emplace_back("Location", "./" + query);
      return r;
    }
    return serveFile(req, *i);
  }
  // Any other path loads the page itself, so the page's links never 404.
  if (const auto i = find("index.html")) {
    Response r;
    r.headers.emplace_back("Content-Type", kTextHTML);
    r.body = files_[*i].content;
    return r;
  }
  return textResponse(404, "404 page not found\n");
}

Response App::serveFile(const Request& req, std::size_t index) const {
  const PageFile& f = files_[index];
  const std::string& etag = etags_[index];
  Response r;
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("ETag", etag);

  if (req.HasHeader("If-Match") && !etagListMatches(req.Header("If-Match"), etag, false)) {
    return textResponse(412, "412 Precondition Failed\n");
  }
  if (req.HasHeader("If-None-Match") && etagListMatches(req.Header("If-None-Match"), etag, true)) {
    if (req.method == "GET" || req.method == "HEAD") {
      r.status = 304;
      return r;
    }
    return textResponse(412, "412 Precondition Failed\n");
  }

  r.headers.emplace_back("Content-Type", contentTypeFor(f.name));
  const std::size_t size = f.content.size();
  std::string rangeSpec = req.Header("Range");
  // A range unit other than bytes (compared without regard to case) is not
  // understood here: the header is ignored and the whole file sent.
  if (!ascii::EqualFold(ascii::TrimBlank(std::string_view(rangeSpec).substr(0, rangeSpec.find('='))),
                        "bytes"))
    rangeSpec.clear();
  if (!rangeSpec.empty() && req.HasHeader("If-Range")) {
    // Ranges only of the version the client already holds.
    const std::string ifRange = std::string(ascii::TrimBlank(req.Header("If-Range")));
    if (ifRange.starts_with("W/") || ifRange != etag) rangeSpec.clear();
  }
  if (!rangeSpec.empty()) {
    const auto ranges = parseRange(rangeSpec, size);
    if (!ranges) return textResponse(416, "invalid range\n");
    if (ranges->empty()) {
      Response bad = textResponse(416, "invalid range: failed to overlap\n");
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    if (ranges->size() == 1) {
      const ByteRange br = ranges->front();
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(br.first) + "-" +
                                                  std::to_string(br.last) + "/" + std::to_string(size));
      r.body = f.content.substr(br.first, br.last - br.first + 1);
      return r;
    }
    // Several ranges: the whole file answers them all.
  }
  r.body = f.content;
  return r;
}

}  // namespace zarn::panel
