// A stand-in management server for tests, benchmarks and the demo. It speaks
// the client protocol (token exchange and long-polled configuration pull) and
// has control routes under /_control/ to publish configurations, switch on
// faults and read back the requests it received. See README.md.
//
// It deliberately shares no code with the client: it reads and writes JSON on
// its own so that it catches the client's mistakes instead of repeating them.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Fault {
  std::string route = "config";  // "auth", "config" or "any"
  int status = 0;                // answer this status instead of the normal one
  std::optional<std::string> body;
  std::int64_t delayMs = 0;
  std::int64_t truncate = -1;  // send only this many body bytes, then close
  std::int64_t oversize = 0;   // a well-formed configuration body of exactly this many bytes
  bool garbage = false;
  bool omitExpiresAt = false;
  std::optional<std::int64_t> expiresAt;
  std::string redirect;
  std::int64_t remaining = -1;  // requests left to apply to; -1: until cleared
};

struct Settings {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string clientId = "demo-client";
  std::string clientKey = "demo-key";
  std::int64_t tokenTtl = 3600;
  std::int64_t holdMs = 10000;
  std::string configFile;
  std::string tlsCert;
  std::string tlsKey;
  bool exitOnStdinEof = false;
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::int64_t truncate = -1;
};

constexpr std::size_t kMaxLoggedRequests = 10000;
constexpr std::size_t kMaxLoggedBody = 64 * 1024;

// Everything runs on one thread, so the state needs no lock.
struct State {
  Settings settings;
  std::string config = R"({"version":0})";
  std::int64_t version = 0;
  std::map<std::string, std::int64_t> tokens;  // token -> expires_at
  std::vector<Fault> faults;
  std::list<json> requests;
  std::set<asio::steady_timer*> waiters;  // held configuration requests
  std::int64_t authCount = 0;
  std::int64_t configCount = 0;
  std::uint64_t tokenCounter = 0;
  std::int64_t connCounter = 0;
  std::mt19937_64 rng{std::random_device{}()};
};

// Seconds the server's clock is ahead of the real one (negative: behind): a
// server on another machine with a skewed clock. Everything here runs on one thread.
std::int64_t g_clockOffset = 0;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         g_clockOffset;
}

// The "Date" header's value (RFC 9110 IMF-fixdate) of the server's clock.
std::string httpDate() {
  const std::time_t t = static_cast<std::time_t>(unixNow());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool bodyless(int status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
        std::isxdigit((unsigned char)s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

json parseQuery(std::string_view q) {
  json out = json::object();
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string key = percentDecode(part.substr(0, eq));
    std::string val = eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1));
    if (!key.empty()) out[key] = val;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

Reply jsonReply(int status, const json& j) {
  return Reply{status, j.dump(), {}, -1};
}

std::optional<Fault> parseFault(const json& j, std::string& err) {
  if (!j.is_object()) {
    err = "fault must be a JSON object";
    return std::nullopt;
  }
  Fault f;
  try {
    if (j.contains("route")) f.route = j.at("route").get<std::string>();
    if (j.contains("status")) f.status = j.at("status").get<int>();
    if (j.contains("body")) f.body = j.at("body").get<std::string>();
    if (j.contains("delay_ms")) f.delayMs = j.at("delay_ms").get<std::int64_t>();
    if (j.contains("truncate")) f.truncate = j.at("truncate").get<std::int64_t>();
    if (j.contains("oversize")) f.oversize = j.at("oversize").get<std::int64_t>();
    if (j.contains("garbage")) f.garbage = j.at("garbage").get<bool>();
    if (j.contains("omit_expires_at")) f.omitExpiresAt = j.at("omit_expires_at").get<bool>();
    if (j.contains("expires_at")) f.expiresAt = j.at("expires_at").get<std::int64_t>();
    if (j.contains("redirect")) f.redirect = j.at("redirect").get<std::string>();
    if (j.contains("count")) f.remaining = j.at("count").get<std::int64_t>();
  } catch (const std::exception& e) {
    err = e.what();
    return std::nullopt;
  }
  if (f.route != "auth" && f.route != "config" && f.route != "any") {
    err = "route must be auth, config or any";
    return std::nullopt;
  }
  return f;
}

// The first fault for this route; its use is counted.
std::optional<Fault> takeFault(State& st, const std::string& route) {
  for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
    if (it->route != route && it->route != "any") continue;
    Fault f = *it;
    if (it->remaining > 0 && --it->remaining == 0) st.faults.erase(it);
    return f;
  }
  return std::nullopt;
}

std::string oversizeBody(std::int64_t version, std::int64_t size) {
  std::string head = R"({"version":)" + std::to_string(version) + R"(,"proxies":[],"padding":")";
  std::string tail = "\"}";
  std::int64_t pad = size - static_cast<std::int64_t>(head.size() + tail.size());
  if (pad < 0) pad = 0;
  return head + std::string(static_cast<std::size_t>(pad), 'x') + tail;
}

// Applies the parts of a fault that replace the answer; nullopt when the normal answer stands.
std::optional<Reply> faultReply(const Fault& f, const State& st) {
  if (!f.redirect.empty()) {
    Reply r{f.status ? f.status : 302, "", {{"Location", f.redirect}}, -1};
    return r;
  }
  if (f.status != 0 || f.body) {
    int status = f.status ? f.status : 200;
    std::string body = f.body ? *f.body : R"({"error":"injected fault"})";
    if (bodyless(status)) body.clear();
    return Reply{status, body, {}, f.truncate};
  }
  if (f.garbage) return Reply{200, "this is not json {", {}, f.truncate};
  if (f.oversize > 0) return Reply{200, oversizeBody(st.version, f.oversize), {}, f.truncate};
  return std::nullopt;
}

asio::awaitable<void> sleepMs(std::int64_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(kTuple);
}

asio::awaitable<Reply> handleAuth(State& st, const std::string& body) {
  ++st.authCount;
  auto fault = takeFault(st, "auth");
  if (fault && fault->delayMs > 0) co_await sleepMs(fault->delayMs);
  if (fault) {
    if (auto r = faultReply(*fault, st)) co_return *r;
  }
  json req = json::parse(body, nullptr, false);
  if (!req.is_object() || !req.contains("client_id") || !req.contains("client_key") ||
      req["client_id"] != st.settings.clientId || req["client_key"] != st.settings.clientKey) {
    co_return jsonReply(401, {{"error", "invalid client credentials"}});
  }
  std::ostringstream tok;
  tok << "tok-" << ++st.tokenCounter << "-" << std::hex << st.rng();
  std::int64_t expires = unixNow() + st.settings.tokenTtl;
  if (fault && fault->expiresAt) expires = *fault->expiresAt;
  st.tokens[tok.str()] = (fault && fault->omitExpiresAt) ? unixNow() + st.settings.tokenTtl : expires;
  json answer = {{"token", tok.str()}, {"config_version", st.version}};
  if (!(fault && fault->omitExpiresAt)) answer["expires_at"] = expires;
  Reply r = jsonReply(200, answer);
  if (fault) r.truncate = fault->truncate;
  co_return r;
}

asio::awaitable<Reply> handleConfig(State& st, const json& query, const std::string& authorization) {
  ++st.configCount;
  auto fault = takeFault(st, "config");
  if (fault && fault->delayMs > 0) co_await sleepMs(fault->delayMs);
  if (fault) {
    if (auto r = faultReply(*fault, st)) co_return *r;
  }
  const std::string prefix = "Bearer ";
  auto tok = st.tokens.end();
  if (authorization.rfind(prefix, 0) == 0) tok = st.tokens.find(authorization.substr(prefix.size()));
  if (tok == st.tokens.end() || unixNow() >= tok->second) {
    co_return jsonReply(401, {{"error", "invalid or expired token"}});
  }

  std::optional<std::int64_t> asked;
  if (query.contains("version")) {
    try {
      std::size_t used = 0;
      const std::string v = query["version"].get<std::string>();
      std::int64_t n = std::stoll(v, &used);
      if (used == v.size()) asked = n;
    } catch (const std::exception&) {
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(st.settings.holdMs);
  while (asked && *asked == st.version && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    st.waiters.insert(&t);
    co_await t.async_wait(kTuple);
    st.waiters.erase(&t);
  }
  Reply r = (asked && *asked == st.version) ? Reply{200, R"({"unchanged":true})", {}, -1}
                                            : Reply{200, st.config, {}, -1};
  if (fault) r.truncate = fault->truncate;
  co_return r;
}

Reply publish(State& st, const std::string& body) {
  json cfg = json::parse(body, nullptr, false);
  if (!cfg.is_object()) return jsonReply(400, {{"error", "configuration must be a JSON object"}});
  std::int64_t version = 0;
  if (auto it = cfg.find("version"); it != cfg.end() && it->is_number_integer())
    version = it->get<std::int64_t>();
  st.config = body;
  st.version = version;
  for (auto* t : st.waiters) t->cancel();
  return jsonReply(200, {{"version", version}});
}

Reply control(State& st, http::verb method, const std::string& path, const std::string& body) {
  auto bad = [](std::string msg) { return jsonReply(400, {{"error", std::move(msg)}}); };
  if (path == "/_control/state" && method == http::verb::get) {
    return jsonReply(200, {{"version", st.version},
                           {"held", st.waiters.size()},
                           {"auth_requests", st.authCount},
                           {"config_requests", st.configCount},
                           {"tokens", st.tokens.size()},
                           {"faults", st.faults.size()}});
  }
  if (path == "/_control/publish" && method == http::verb::post) return publish(st, body);
  if (path == "/_control/fault" && method == http::verb::post) {
    std::string err;
    auto f = parseFault(json::parse(body, nullptr, false), err);
    if (!f) return bad(err);
    st.faults.push_back(*f);
    return jsonReply(200, {{"faults", st.faults.size()}});
  }
  if (path == "/_control/fault" && method == http::verb::delete_) {
    st.faults.clear();
    return jsonReply(200, {{"faults", 0}});
  }
  if (path == "/_control/requests" && method == http::verb::get) {
    json all = json::array();
    for (const auto& r : st.requests) all.push_back(r);
    return Reply{200, all.dump(-1, ' ', false, json::error_handler_t::replace), {}, -1};
  }
  if (path == "/_control/requests" && method == http::verb::delete_) {
    st.requests.clear();
    return jsonReply(200, json::object());
  }
  if (path == "/_control/revoke" && method == http::verb::post) {
    st.tokens.clear();
    return jsonReply(200, json::object());
  }
  if (path == "/_control/settings" && method == http::verb::post) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) return bad("settings must be a JSON object");
    try {
      if (j.contains("client_id")) st.settings.clientId = j["client_id"].get<std::string>();
      if (j.contains("client_key")) st.settings.clientKey = j["client_key"].get<std::string>();
      if (j.contains("token_ttl")) st.settings.tokenTtl = j["token_ttl"].get<std::int64_t>();
      if (j.contains("hold_ms")) st.settings.holdMs = j["hold_ms"].get<std::int64_t>();
      if (j.contains("clock_offset_s")) g_clockOffset = j["clock_offset_s"].get<std::int64_t>();
    } catch (const std::exception& e) {
      return bad(e.what());
    }
    return jsonReply(200, {{"client_id", st.settings.clientId},
                           {"token_ttl", st.settings.tokenTtl},
                           {"hold_ms", st.settings.holdMs}});
  }
  return jsonReply(404, {{"error", "no such control route"}});
}

void logRequest(State& st, const http::request<http::string_body>& req, const std::string& path,
                const json& query, std::int64_t conn) {
  json headers = json::object();
  for (const auto& h : req) {
    std::string name(h.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = std::string(h.value());
  }
  const std::string& body = req.body();
  st.requests.push_back({{"method", std::string(req.method_string())},
                         {"target", std::string(req.target())},
                         {"path", path},
                         {"conn", conn},
                         {"query", query},
                         {"headers", headers},
                         {"body", body.size() > kMaxLoggedBody ? body.substr(0, kMaxLoggedBody) : body},
                         {"unix_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()}});
  if (st.requests.size() > kMaxLoggedRequests) st.requests.pop_front();
}

asio::awaitable<Reply> route(State& st, const http::request<http::string_body>& req, std::int64_t conn) {
  const std::string target(req.target());
  const auto qpos = target.find('?');
  // Routed with repeated slashes collapsed ("//api/..." from a base URL ending in "/"); logged as sent.
  std::string path;
  for (char c : target.substr(0, qpos)) {
    if (!(c == '/' && !path.empty() && path.back() == '/')) path += c;
  }
  const json query =
      parseQuery(qpos == std::string::npos ? std::string_view() : std::string_view(target).substr(qpos + 1));

  if (path.rfind("/_control/", 0) == 0) co_return control(st, req.method(), path, req.body());

  logRequest(st, req, path, query, conn);
  if (path == "/api/client/v1/auth") {
    if (req.method() != http::verb::post) co_return Reply{405, "", {{"Allow", "POST"}}, -1};
    co_return co_await handleAuth(st, req.body());
  }
  if (path == "/api/client/v1/config") {
    if (req.method() != http::verb::get) co_return Reply{405, "", {{"Allow", "GET"}}, -1};
    co_return co_await handleConfig(st, query, std::string(req[http::field::authorization]));
  }
  co_return jsonReply(404, {{"error", "not found"}});
}

std::string rawResponse(const Reply& r, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + statusText(r.status) + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (!bodyless(r.status)) {
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (!keepAlive || r.truncate >= 0) out += "Connection: close\r\n";
  out += "\r\n";
  if (!bodyless(r.status)) {
    if (r.truncate >= 0 && static_cast<std::size_t>(r.truncate) < r.body.size()) {
      out.append(r.body, 0, static_cast<std::size_t>(r.truncate));
    } else {
      out += r.body;
    }
  }
  return out;
}

template <class Stream>
asio::awaitable<void> serve(Stream& stream, State& st) {
  const std::int64_t conn = ++st.connCounter;
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    if (ec) co_return;
    const auto& req = parser.get();
    Reply r = co_await route(st, req, conn);
    const bool keepAlive = req.keep_alive() && r.truncate < 0;
    std::string raw = rawResponse(r, keepAlive);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(raw), kTuple);
    if (wec || !keepAlive) co_return;
  }
}

asio::awaitable<void> plainSession(tcp::socket sock, State& st) {
  co_await serve(sock, st);
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

asio::awaitable<void> tlsSession(tcp::socket sock, ssl::context& ctx, State& st) {
  ssl::stream<tcp::socket> stream(std::move(sock), ctx);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (!ec) co_await serve(stream, st);
  beast::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, State& st, ssl::context* tls) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (tls) {
      asio::co_spawn(acceptor.get_executor(), tlsSession(std::move(sock), *tls, st), asio::detached);
    } else {
      asio::co_spawn(acceptor.get_executor(), plainSession(std::move(sock), st), asio::detached);
    }
  }
}

const char* kUsage = R"(mock_mgmt_server: a stand-in management server for tests and demos.

Usage: mock_mgmt_server [flags]

  --host ADDR            address to listen on (default 127.0.0.1)
  --port N               port to listen on (default 0: a free port)
  --client-id ID         accepted client ID (default demo-client)
  --client-key KEY       accepted client key (default demo-key)
  --token-ttl SECONDS    lifetime of issued tokens; "expires_at" = now + this (default 3600)
  --hold-ms MS           how long a configuration request for the current version is
                         held before {"unchanged":true} is answered (default 10000)
  --config FILE          initial configuration answer (a JSON object with "version")
  --tls-cert FILE        serve HTTPS with this certificate chain (PEM) ...
  --tls-key FILE         ... and this private key (PEM)
  --exit-on-stdin-eof    exit when standard input reaches end of file (for test harnesses)
  --help                 this text

The first line on standard output is the port number it listens on.
Routes: POST /api/client/v1/auth, GET /api/client/v1/config?version=N, and the
control routes under /_control/ described in README.md.
)";

bool parseArgs(int argc, char** argv, Settings& s) {
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << argv[i] << "\n";
      std::exit(2);
    }
    return argv[++i];
  };
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        std::exit(0);
      } else if (a == "--host") {
        s.host = need(i);
      } else if (a == "--port") {
        s.port = static_cast<unsigned short>(std::stoul(need(i)));
      } else if (a == "--client-id") {
        s.clientId = need(i);
      } else if (a == "--client-key") {
        s.clientKey = need(i);
      } else if (a == "--token-ttl") {
        s.tokenTtl = std::stoll(need(i));
      } else if (a == "--hold-ms") {
        s.holdMs = std::stoll(need(i));
      } else if (a == "--config") {
        s.configFile = need(i);
      } else if (a == "--tls-cert") {
        s.tlsCert = need(i);
      } else if (a == "--tls-key") {
        s.tlsKey = need(i);
      } else if (a == "--exit-on-stdin-eof") {
        s.exitOnStdinEof = true;
      } else {
        std::cerr << "unknown flag " << a << "\n" << kUsage;
        return false;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "bad flag value: " << e.what() << "\n";
    return false;
  }
  if (s.tlsCert.empty() != s.tlsKey.empty()) {
    std::cerr << "--tls-cert and --tls-key go together\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  State st;
  if (!parseArgs(argc, argv, st.settings)) return 2;
  if (!st.settings.configFile.empty()) {
    std::ifstream in(st.settings.configFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      std::cerr << "cannot read " << st.settings.configFile << "\n";
      return 1;
    }
    Reply r = publish(st, text.str());
    if (r.status != 200) {
      std::cerr << st.settings.configFile << ": " << r.body << "\n";
      return 1;
    }
  }

  try {
    asio::io_context ioc(1);
    std::optional<ssl::context> tls;
    if (!st.settings.tlsCert.empty()) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(st.settings.tlsCert);
      tls->use_private_key_file(st.settings.tlsKey, ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(st.settings.host), st.settings.port);
    tcp::acceptor acceptor(ioc);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::cout << acceptor.local_endpoint().port() << std::endl;

    asio::co_spawn(ioc, acceptLoop(acceptor, st, tls ? &*tls : nullptr), asio::detached);

    std::jthread stdinWatch;
    if (st.settings.exitOnStdinEof) {
      stdinWatch = std::jthread([&ioc] {
        char c;
        while (std::cin.get(c)) {
        }
        asio::post(ioc, [&ioc] { ioc.stop(); });
      });
    }
    // Runs until the watcher sees the end of standard input (or the process is killed).
    ioc.run();
  } catch (const std::exception& e) {
    std::cerr << "mock_mgmt_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
