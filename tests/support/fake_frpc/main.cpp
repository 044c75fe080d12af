// A stand-in for frpc 0.70: loads its configuration strictly, logs in frpc's
// format, serves the admin API and dies on SIGTERM (on Windows: is terminated).
// It shares no code with the program under test. The same source builds for
// Linux and Windows.
//
// Knobs (README.md has the details): environment variables, or KEY=VALUE lines
// in "<config>.fake", which win and are read again every 100 ms while it runs.
//   start-up      FAKE_FRPC_EXIT_CODE, FAKE_FRPC_PRINT_LINES, FAKE_FRPC_PRINT_STDERR_LINES,
//                 FAKE_FRPC_PRINT_NOLF, FAKE_FRPC_SPAWN_CHILD, FAKE_FRPC_SPAWN_ESCAPED_CHILD,
//                 FAKE_FRPC_IGNORE_SIGTERM, FAKE_FRPC_SCHEMA, FAKE_FRPC_RECORD (loads),
//                 FAKE_FRPC_REQUEST_LOG (authenticated admin requests)
//   frps          FAKE_FRPC_LOGIN_DELAY_MS (50), FAKE_FRPC_FRPS_UNREACHABLE (login fails / the
//                 connection is lost: status {}), FAKE_FRPC_FRPS_TOKEN (the token frps expects),
//                 FAKE_FRPC_RECONNECT_MS (1000 before the first login, 3000 after a loss),
//                 FAKE_FRPC_FRPS_ALLOW_PORTS, FAKE_FRPC_FRPS_USED_PORTS,
//                 FAKE_FRPC_FRPS_UNAVAILABLE_PORTS (frps's three refusals by remote port),
//                 FAKE_FRPC_PROXY_RETRY_MS (30000), FAKE_FRPC_PROXY_STATUS (fixed states)
//   while running FAKE_FRPC_EXIT_NOW (ends it with that code within 100 ms)
//   admin API     FAKE_FRPC_FAIL_RELOAD, FAKE_FRPC_RELOAD_STATUS, FAKE_FRPC_STATUS_BODY,
//                 FAKE_FRPC_STATUS_BODY_FILE, FAKE_FRPC_ADMIN_DELAY_MS, FAKE_FRPC_ADMIN_HANG

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, for Asio
// winsock2.h first
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "config_load.hpp"

namespace fake_frpc {
namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;

// ---- the few file and process calls that differ between the platforms ----

#ifdef _WIN32
int openAppend(const std::string& path, int mode) {
  return ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, mode & 0600);
}
long long writeSome(int fd, const char* p, std::size_t n) {
  return ::_write(fd, p, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
void closeFd(int fd) {
  ::_close(fd);
}
long long processId() {
  return ::_getpid();
}
void localTime(std::time_t t, std::tm& tm) {
  ::localtime_s(&tm, &t);
}
// Starts this program again as "hold": it inherits the standard output and
// error, so the pipes stay open while it lives. Its process id, or -1.
long long startHolder() {
  wchar_t self[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) return -1;
  std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" hold";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
    return -1;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long long>(pi.dwProcessId);
}
#else
int openAppend(const std::string& path, int mode) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
}
long long writeSome(int fd, const char* p, std::size_t n) {
  return ::write(fd, p, n);
}
void closeFd(int fd) {
  ::close(fd);
}
long long processId() {
  return ::getpid();
}
void localTime(std::time_t t, std::tm& tm) {
  ::localtime_r(&t, &tm);
}
// A child that keeps the inherited standard output and error open while it lives.
long long startHolder() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}
// The same, but in a session of its own, so that nothing sent to frpc's process
// group reaches it. It writes its id into pidFile once it has left the group,
// and ends by itself after a minute, so that a test that fails leaves nothing
// behind for long. Called before any thread starts.
void startEscapedHolder(const std::string& pidFile) {
  if (::fork() != 0) return;
  ::setsid();
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(::getpid()));
  const int fd = ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, text, static_cast<std::size_t>(n));
    ::close(fd);
  }
  ::sleep(60);
  ::_exit(0);
}
#endif

// ---- knobs: environment, overridden by "<config file>.fake" (KEY=VALUE lines) ----
//
// The file is read again about every 100 ms while the stand-in runs, so a test
// can change a knob under a running stand-in (frps going away and coming back,
// a port freed on frps). A file that is missing or empty when read again keeps
// the knobs read before (a writer truncating it is not mistaken for "no knobs");
// a file of only comment lines clears them.

std::mutex g_knobMu;
std::map<std::string, std::string> g_knobFile;  // guarded by g_knobMu
std::string g_knobPath;

std::optional<std::string> knobValue(const std::string& name) {
  {
    std::lock_guard lock(g_knobMu);
    if (auto it = g_knobFile.find(name); it != g_knobFile.end()) return it->second;
  }
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}
std::string knob(const std::string& name, const std::string& def = "") {
  return knobValue(name).value_or(def);
}
long long knobInt(const std::string& name, long long def) {
  std::string v = knob(name);
  if (v.empty()) return def;
  return std::strtoll(v.c_str(), nullptr, 10);
}
bool knobOn(const std::string& name) {
  std::string v = knob(name);
  return !v.empty() && v != "0" && v != "false";
}

void refreshKnobs() {
  std::ifstream in(g_knobPath, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return;
  std::map<std::string, std::string> knobs;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) knobs[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::lock_guard lock(g_knobMu);
  g_knobFile = std::move(knobs);
}

void loadKnobFile(const std::string& configPath) {
  g_knobPath = configPath + ".fake";
  refreshKnobs();
}

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    long long n = writeSome(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

void println(const std::string& s) {
  writeAll(1, s + "\n");
}

// ---- frpc's log: "2026-07-24 10:00:00.123 [I] [client/service.go:311] text" ----

class FrpcLog {
 public:
  void Configure(const ClientConfig& c) {
    std::lock_guard lock(mu_);
    to_ = c.logTo;
    color_ = !c.disablePrintColor;
    static const std::map<std::string, int> ranks{
        {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}};
    minRank_ = ranks.contains(c.logLevel) ? ranks.at(c.logLevel) : 2;
  }
  void Info(const std::string& caller, const std::string& msg) { write('I', 2, "1;34", caller, msg); }
  void Warn(const std::string& caller, const std::string& msg) { write('W', 3, "1;33", caller, msg); }

 private:
  void write(char tag, int rank, const char* color, const std::string& caller, const std::string& msg) {
    std::lock_guard lock(mu_);
    if (rank < minRank_) return;
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localTime(secs, tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
    std::string line = std::string(stamp) + " [" + tag + "] [" + caller + "] " + msg + "\n";
    if (to_ == "console") {
      writeAll(1, color_ ? std::string("\x1b[") + color + "m" + line + "\x1b[0m" : line);
      return;
    }
    if (fd_ < 0) {
      std::error_code ec;
      auto parent = std::filesystem::path(to_).parent_path();
      if (!parent.empty()) std::filesystem::create_directories(parent, ec);
      fd_ = openAppend(to_, 0600);
    }
    if (fd_ >= 0) writeAll(fd_, line);
  }

  std::mutex mu_;
  std::string to_ = "console";
  bool color_ = true;
  int minRank_ = 2;
  int fd_ = -1;
};

FrpcLog g_log;

// ---- state shared by the admin API and the login simulation ----

struct ProxyState {
  Proxy cfg;
  std::string status = "new";
  std::string err;
  Clock::time_point retryAt{};  // when a proxy frps refused is tried again
};

std::mutex g_mu;
std::string g_configPath;
ClientConfig g_common;  // as loaded at start; reloads never change it
std::vector<ProxyState> g_proxies;
// Whether the control connection to frps is up (status lists proxies only
// then), and whether it ever was (a stop before the first login exits 1).
bool g_connected = false;
bool g_everLoggedIn = false;
// The last /api/status body (under g_mu), dropped whenever a proxy's state
// changes: built once, it is served as fast as frpc serves its own, so that
// benchmarks of the client measure the client.
std::optional<std::string> g_statusBody;
std::string g_runId;
nlohmann::json g_schema;

// "name=status[:err];name2=status"
std::map<std::string, std::pair<std::string, std::string>> statusOverrides() {
  std::map<std::string, std::pair<std::string, std::string>> out;
  std::stringstream ss(knob("FAKE_FRPC_PROXY_STATUS"));
  std::string item;
  while (std::getline(ss, item, ';')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string rest = item.substr(eq + 1);
    auto colon = rest.find(':');
    out[item.substr(0, eq)] = colon == std::string::npos
                                  ? std::pair{rest, std::string()}
                                  : std::pair{rest.substr(0, colon), rest.substr(colon + 1)};
  }
  return out;
}

// "6000,6100-6200": whether port is in the list.
bool inPortList(const std::string& list, std::int64_t port) {
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.empty()) continue;
    const auto dash = item.find('-');
    const long long lo = std::strtoll(item.c_str(), nullptr, 10);
    const long long hi = dash == std::string::npos ? lo : std::strtoll(item.c_str() + dash + 1, nullptr, 10);
    if (port >= lo && port <= hi) return true;
  }
  return false;
}

// frps's answer to a new tcp or udp proxy, from the live knobs: its refusal
// text, or "" when it accepts. Checked in frps's order: its allowPorts, a port
// another client's proxy holds, a port another program on its host has bound.
std::string frpsRefusal(const Proxy& p) {
  if (p.type != "tcp" && p.type != "udp") return "";
  if (const std::string allow = knob("FAKE_FRPC_FRPS_ALLOW_PORTS");
      !allow.empty() && !inPortList(allow, p.remotePort))
    return "port not allowed";
  if (inPortList(knob("FAKE_FRPC_FRPS_USED_PORTS"), p.remotePort)) return "port already used";
  if (inPortList(knob("FAKE_FRPC_FRPS_UNAVAILABLE_PORTS"), p.remotePort)) return "port unavailable";
  return "";
}

std::chrono::milliseconds proxyRetryInterval() {
  return std::chrono::milliseconds(knobInt("FAKE_FRPC_PROXY_RETRY_MS", 30000));
}

// Sends the proxy to frps and takes its answer (under g_mu, while connected).
void startProxy(ProxyState& p) {
  g_statusBody.reset();
  auto overrides = statusOverrides();
  if (auto it = overrides.find(p.cfg.name); it != overrides.end()) {
    p.status = it->second.first;
    p.err = it->second.second;
  } else if (std::string refusal = frpsRefusal(p.cfg); !refusal.empty()) {
    p.status = "start error";
    p.err = std::move(refusal);
  } else {
    p.status = "running";
    p.err.clear();
  }
  p.retryAt = Clock::now() + proxyRetryInterval();
  if (p.err.empty()) {
    g_log.Info("client/control.go:165", "[" + g_runId + "] [" + p.cfg.name + "] start proxy success");
  } else {
    g_log.Warn("client/control.go:163", "[" + g_runId + "] [" + p.cfg.name + "] start error: " + p.err);
  }
}

void recordLoad(const std::string& event, bool ok, const std::vector<Proxy>& proxies,
                const std::string& error) {
  std::string path = knob("FAKE_FRPC_RECORD");
  if (path.empty()) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string names;
  for (auto& p : proxies) names += (names.empty() ? "" : ",") + p.name;
  std::string line = event + " pid=" + std::to_string(processId()) + " unix_us=" + std::to_string(us) +
                     " result=" + (ok ? "ok" : "error") + " proxies=" + std::to_string(proxies.size()) +
                     " names=" + names;
  if (!ok) {
    std::string oneLine = error;
    for (auto& c : oneLine) {
      if (c == '\n') c = ' ';
    }
    line += " error=" + oneLine;
  }
  int fd = openAppend(path, 0644);
  if (fd >= 0) {
    writeAll(fd, line + "\n");  // one write: readers never see half a line
    closeFd(fd);
  }
}

// ---- the admin API ----

struct HttpRequest {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;  // lower-case names
  bool keepAlive = true;
};

struct HttpResponse {
  int code = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

const char* reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 204:
      return "No Content";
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
    default:
      return "Status";
  }
}

std::string base64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    auto pos = chars.find(c);
    if (pos == std::string::npos) return "";
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

bool parseBool(const std::string& s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::string queryValue(const std::string& query, const std::string& key) {
  std::stringstream ss(query);
  std::string kv;
  while (std::getline(ss, kv, '&')) {
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == key) return eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return "";
}

HttpResponse apiError(int code, const std::string& msg) {
  nlohmann::json j{{"Code", code}, {"Msg", msg}};
  return {code, {{"Content-Type", "application/json"}}, j.dump() + "\n"};
}

// Go's json.Encoder escapes these for HTML; they only occur inside strings.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

[[noreturn]] void exitNow(int code) {
  std::_Exit(code);
}

HttpResponse handleReload(const HttpRequest& req) {
  const bool strict = parseBool(queryValue(req.query, "strictConfig"));
  if (knobOn("FAKE_FRPC_FAIL_RELOAD")) {
    std::string msg = "apply config failed: reload refused (FAKE_FRPC_FAIL_RELOAD)";
    g_log.Warn("http/controller.go:40", "http response [/api/reload]: error: " + msg);
    recordLoad("reload", false, {}, msg);
    return apiError(500, msg);
  }
  LoadResult r = LoadConfig(g_configPath, strict, Purpose::Reload, g_schema);
  if (!r.ok) {
    std::string msg = "invalid argument: " + r.error;
    g_log.Warn("http/controller.go:40", "http response [/api/reload]: error: " + msg);
    recordLoad("reload", false, {}, r.error);
    return apiError(400, msg);
  }
  {
    // As frpc's proxy manager: proxies gone or changed are stopped, new or
    // changed ones started, the others keep running untouched.
    std::lock_guard lock(g_mu);
    std::vector<ProxyState> next;
    std::vector<bool> fresh;
    std::vector<std::string> keptNames;
    for (auto& p : r.config.proxies) {
      ProxyState s;
      s.cfg = p;
      bool kept = false;
      for (auto& old : g_proxies) {
        if (old.cfg.name == p.name && old.cfg.canonical == p.canonical) {
          s = old;
          kept = true;
          keptNames.push_back(p.name);
        }
      }
      fresh.push_back(!kept);
      next.push_back(std::move(s));
    }
    std::string removed, added;
    for (auto& old : g_proxies) {
      if (std::find(keptNames.begin(), keptNames.end(), old.cfg.name) == keptNames.end())
        removed += (removed.empty() ? "" : " ") + old.cfg.name;
    }
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (fresh[i]) added += (added.empty() ? "" : " ") + next[i].cfg.name;
    }
    if (!removed.empty())
      g_log.Info("proxy/proxy_manager.go:130", "[" + g_runId + "] proxy removed: [" + removed + "]");
    if (!added.empty())
      g_log.Info("proxy/proxy_manager.go:180", "[" + g_runId + "] proxy added: [" + added + "]");
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (fresh[i] && g_connected) startProxy(next[i]);
    }
    g_proxies = std::move(next);
    g_statusBody.reset();
  }
  g_log.Info("client/config_manager.go:64", "success reload conf");
  recordLoad("reload", true, r.config.proxies, "");
  return {200, {}, ""};
}

std::string remoteAddr(const ProxyState& p) {
  if (!p.err.empty() || p.status != "running") {
    return (p.cfg.type == "tcp" || p.cfg.type == "udp") && p.err.empty() ? g_common.serverAddr : "";
  }
  if (p.cfg.type == "tcp" || p.cfg.type == "udp") {
    return g_common.serverAddr + ":" + std::to_string(p.cfg.remotePort);
  }
  if (p.cfg.type == "http" || p.cfg.type == "https" || p.cfg.type == "tcpmux") {
    std::string out;
    for (auto& d : p.cfg.customDomains) out += (out.empty() ? "" : ",") + d;
    if (!p.cfg.subdomain.empty())
      out += (out.empty() ? "" : ",") + p.cfg.subdomain + "." + g_common.serverAddr;
    return out;
  }
  return "";
}

HttpResponse handleStatus() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::lock_guard lock(g_mu);
  if (g_statusBody) return {200, {{"Content-Type", "application/json"}}, *g_statusBody};
  if (g_connected) {
    std::map<std::string, std::vector<const ProxyState*>> byType;
    for (auto& p : g_proxies) byType[p.cfg.type].push_back(&p);
    for (auto& [type, list] : byType) {
      std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->cfg.name < b->cfg.name; });
      auto arr = nlohmann::ordered_json::array();
      for (auto* p : list) {
        nlohmann::ordered_json o;
        o["name"] = p->cfg.name;
        o["type"] = p->cfg.type;
        o["status"] = p->status;
        o["err"] = p->err;
        o["local_addr"] =
            p->cfg.localPort == 0 ? "" : p->cfg.localIP + ":" + std::to_string(p->cfg.localPort);
        o["plugin"] = p->cfg.plugin;
        o["remote_addr"] = remoteAddr(*p);
        arr.push_back(std::move(o));
      }
      out[type] = std::move(arr);
    }
  }
  g_statusBody = htmlEscape(out.dump()) + "\n";
  return {200, {{"Content-Type", "application/json"}}, *g_statusBody};
}

std::once_flag g_stopOnce;
std::jthread g_stopper;  // never joined: it ends the process

HttpResponse handleStop() {
  std::call_once(g_stopOnce, [] {
    g_stopper = std::jthread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      bool loggedIn;
      {
        std::lock_guard lock(g_mu);
        loggedIn = g_everLoggedIn;
      }
      if (!loggedIn) {
        println(
            "login to the server failed: <nil>. With loginFailExit enabled, no additional retries will be "
            "attempted");
        exitNow(1);
      }
      g_log.Info("client/service.go:380", "frpc service for config file [" + g_configPath + "] stopped");
      exitNow(0);
    });
  });
  return {200, {}, ""};
}

HttpResponse route(const HttpRequest& req) {
  if (req.path == "/healthz") return {200, {}, ""};
  static const std::map<std::string, std::vector<std::string>> routes{{"/api/reload", {"GET"}},
                                                                      {"/api/status", {"GET"}},
                                                                      {"/api/stop", {"POST"}},
                                                                      {"/api/config", {"GET", "PUT"}}};
  auto it = routes.find(req.path);
  if (it == routes.end()) {
    if (req.path == "/") return {301, {{"Location", "/static/"}}, ""};
    return {404,
            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
            "404 page not found\n"};
  }
  if (std::find(it->second.begin(), it->second.end(), req.method) == it->second.end()) return {405, {}, ""};

  if (knobOn("FAKE_FRPC_ADMIN_HANG")) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (long long d = knobInt("FAKE_FRPC_ADMIN_DELAY_MS", 0); d > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(d));
  }

  if (!g_common.webUser.empty() || !g_common.webPassword.empty()) {
    bool ok = false;
    auto h = req.headers.find("authorization");
    if (h != req.headers.end() && h->second.rfind("Basic ", 0) == 0) {
      std::string cred = base64Decode(h->second.substr(6));
      auto colon = cred.find(':');
      ok = colon != std::string::npos && cred.substr(0, colon) == g_common.webUser &&
           cred.substr(colon + 1) == g_common.webPassword;
    }
    if (!ok) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return {401,
              {{"Content-Type", "text/plain; charset=utf-8"},
               {"Www-Authenticate", "Basic realm=\"Restricted\""},
               {"X-Content-Type-Options", "nosniff"}},
              "Unauthorized\n"};
    }
  }

  g_log.Info("http/middleware.go:35", "http request: [" + req.path + "]");
  if (std::string file = knob("FAKE_FRPC_REQUEST_LOG"); !file.empty()) {
    if (int fd = openAppend(file, 0644); fd >= 0) {
      writeAll(fd, req.method + " " + req.path + "\n");  // one write: readers never see half a line
      closeFd(fd);
    }
  }
  HttpResponse resp;
  if (req.path == "/api/reload" && !knob("FAKE_FRPC_RELOAD_STATUS").empty()) {
    resp = {static_cast<int>(knobInt("FAKE_FRPC_RELOAD_STATUS", 200)), {}, ""};
  } else if (req.path == "/api/reload") {
    resp = handleReload(req);
  } else if (req.path == "/api/status" && !knob("FAKE_FRPC_STATUS_BODY").empty()) {
    resp = {200, {{"Content-Type", "application/json"}}, knob("FAKE_FRPC_STATUS_BODY")};
  } else if (req.path == "/api/status" && !knob("FAKE_FRPC_STATUS_BODY_FILE").empty()) {
    std::ifstream in(knob("FAKE_FRPC_STATUS_BODY_FILE"), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    resp = {200, {{"Content-Type", "application/json"}}, body};
  } else if (req.path == "/api/status") {
    resp = handleStatus();
  } else if (req.path == "/api/stop") {
    resp = handleStop();
  } else if (req.method == "GET") {
    std::ifstream in(g_configPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    resp = {200, {{"Content-Type", "text/plain; charset=utf-8"}}, text};
  } else {
    if (req.body.empty()) {
      resp = apiError(400, "body can't be empty");
    } else {
      std::ofstream out(g_configPath, std::ios::binary | std::ios::trunc);
      out << req.body;
      resp = out ? HttpResponse{200, {}, ""} : apiError(500, "write content to frpc config file error");
    }
  }
  g_log.Info("http/middleware.go:38",
             "http response [" + req.path + "]: code [" + std::to_string(resp.code) + "]");
  return resp;
}

// Appends what the peer sent next; false when it is gone.
bool receive(tcp::socket& sock, std::string& buf) {
  char tmp[4096];
  boost::system::error_code ec;
  std::size_t n = sock.read_some(asio::buffer(tmp), ec);
  if (ec || n == 0) return false;
  buf.append(tmp, n);
  return true;
}

// Reads one request (buf keeps what follows it). False when the peer is gone.
bool readRequest(tcp::socket& sock, std::string& buf, HttpRequest& req) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1 << 20)) return false;
    if (!receive(sock, buf)) return false;
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  std::stringstream ss(head);
  std::string line, target, version;
  std::getline(ss, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::stringstream first(line);
  first >> req.method >> target >> version;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? "" : target.substr(q + 1);
  while (std::getline(ss, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers[name] = value;
  }
  req.keepAlive = version == "HTTP/1.1";
  if (auto c = req.headers.find("connection"); c != req.headers.end()) {
    std::string v = c->second;
    for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (v == "close") req.keepAlive = false;
    if (v == "keep-alive") req.keepAlive = true;
  }
  std::size_t length = 0;
  if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
    length = std::strtoull(cl->second.c_str(), nullptr, 10);
  }
  if (length > (16u << 20)) return false;
  while (buf.size() < length) {
    if (!receive(sock, buf)) return false;
  }
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

void serveConnection(tcp::socket sock) {
  std::string buf;
  for (;;) {
    HttpRequest req;
    if (!readRequest(sock, buf, req)) break;
    HttpResponse resp = route(req);
    std::string out = "HTTP/1.1 " + std::to_string(resp.code) + " " + reason(resp.code) + "\r\n";
    for (auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (!req.keepAlive) out += "Connection: close\r\n";
    out += "\r\n" + resp.body;
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(out), ec);
    if (ec || !req.keepAlive) break;
  }
}

asio::io_context g_io;
tcp::acceptor g_acceptor(g_io);

// The system's text for a socket error as Go prints it ("address already in use").
std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Binds the admin listener; frpc's text on failure.
bool listenAdmin(std::string& error) {
  const std::string hostPort = g_common.webAddr + ":" + std::to_string(g_common.webPort);
  boost::system::error_code ec;
  tcp::resolver resolver(g_io);
  auto results =
      resolver.resolve(g_common.webAddr, std::to_string(g_common.webPort), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    error = "listen tcp " + hostPort + ": " + (ec ? errorText(ec) : std::string("no such host"));
    return false;
  }
  const tcp::endpoint ep = results.begin()->endpoint();
  g_acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
  // As Go's listener does on Unix; on Windows the option would let a second
  // listener take the port, so it is left off there, as Go does.
  if (!ec) g_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) g_acceptor.bind(ep, ec);
  if (!ec) g_acceptor.listen(128, ec);
  if (ec) {
    error = "listen tcp " + hostPort + ": bind: " + errorText(ec);
    g_acceptor.close(ec);
    return false;
  }
  return true;
}

struct Connection {
  std::atomic<bool> done{false};
  std::jthread thread;
};

void acceptLoop() {
  std::list<Connection> conns;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = g_acceptor.accept(ec);
    if (ec) {
      if (ec != asio::error::connection_aborted && ec != asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Finished connection threads are joined as new ones come.
    std::erase_if(conns, [](Connection& c) { return c.done.load(); });
    Connection& c = conns.emplace_back();
    c.thread = std::jthread([s = std::move(sock), &c]() mutable {
      serveConnection(std::move(s));
      c.done = true;
    });
  }
}

std::string randomRunId() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(gen()));
  return out;
}

// Why frps refuses a login now (the live knobs), or "" when it accepts it.
std::string loginRefusal() {
  if (knobOn("FAKE_FRPC_FRPS_UNREACHABLE")) {
    return "dial tcp " + g_common.serverAddr + ":" + std::to_string(g_common.serverPort) +
           ": connect: connection refused";
  }
  if (auto token = knobValue("FAKE_FRPC_FRPS_TOKEN"); token && *token != g_common.authToken) {
    return "token in login doesn't match token from configuration";
  }
  return "";
}

// The control connection is up: frps gets every proxy.
void logIn() {
  std::lock_guard lock(g_mu);
  g_log.Info("client/service.go:331",
             "[" + g_runId + "] login to server success, get run id [" + g_runId + "]");
  std::string names;
  for (auto& p : g_proxies) names += (names.empty() ? "" : " ") + p.cfg.name;
  g_log.Info("proxy/proxy_manager.go:180", "[" + g_runId + "] proxy added: [" + names + "]");
  g_connected = true;
  g_everLoggedIn = true;
  g_statusBody.reset();
  for (auto& p : g_proxies) startProxy(p);
}

// frps went away: frpc closes its proxies and answers {} until it is back.
void loseConnection() {
  std::lock_guard lock(g_mu);
  g_log.Warn("client/control.go:191", "[" + g_runId + "] read error: EOF");
  g_log.Info("client/control.go:209", "[" + g_runId + "] control writer is closing");
  g_connected = false;
  g_statusBody.reset();
  for (auto& p : g_proxies) {
    p.status = "new";
    p.err.clear();
  }
}

// Tries again the proxies frps refused whose time has come.
void retryRefusedProxies() {
  std::lock_guard lock(g_mu);
  const auto now = Clock::now();
  for (auto& p : g_proxies) {
    if (p.status == "start error" && now >= p.retryAt) startProxy(p);
  }
}

// Sleeps for d, reading the knob file again every 100 ms. FAKE_FRPC_EXIT_NOW
// set meanwhile ends the process with its code, as a crash would.
void sleepRefreshing(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  for (;;) {
    refreshKnobs();
    if (std::string code = knob("FAKE_FRPC_EXIT_NOW"); !code.empty()) {
      println("fake frpc: ending with exit code " + code + " (FAKE_FRPC_EXIT_NOW)");
      exitNow(std::atoi(code.c_str()));
    }
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

[[noreturn]] void runClient() {
  g_runId = randomRunId();  // before any thread that reads it starts
  g_log.Info("sub/root.go:201",
             "start frpc service for config file [" + g_configPath + "] with aggregated configuration");
  // The listener is opened before anything is dialled; it is served (and says
  // so) once the first login attempt has begun.
  std::jthread server;
  if (g_common.webPort != 0) {
    std::string err;
    if (!listenAdmin(err)) {
      println(err);
      exitNow(1);
    }
  }
  g_log.Info("client/service.go:311", "try to connect to server...");
  if (g_common.webPort != 0) {
    server = std::jthread(acceptLoop);
    g_log.Info("client/service.go:253",
               "admin server listen on " + g_common.webAddr + ":" + std::to_string(g_common.webPort));
  }
  sleepRefreshing(std::chrono::milliseconds(knobInt("FAKE_FRPC_LOGIN_DELAY_MS", 50)));
  // The first login: with loginFailExit a refusal ends frpc, otherwise it tries every second.
  for (;;) {
    const std::string why = loginRefusal();
    if (why.empty()) break;
    g_log.Warn("client/service.go:322", "connect to server error: " + why);
    if (g_common.loginFailExit) {
      g_log.Info("client/service.go:380", "frpc service for config file [" + g_configPath + "] stopped");
      println("login to the server failed: " + why +
              ". With loginFailExit enabled, no additional retries will be attempted");
      exitNow(1);
    }
    sleepRefreshing(std::chrono::milliseconds(knobInt("FAKE_FRPC_RECONNECT_MS", 1000)));
    g_log.Info("client/service.go:311", "try to connect to server...");
  }
  logIn();
  for (;;) {
    // Connected: frps going away is noticed at once; refused proxies are retried.
    while (!knobOn("FAKE_FRPC_FRPS_UNREACHABLE")) {
      retryRefusedProxies();
      sleepRefreshing(std::chrono::milliseconds(100));
    }
    loseConnection();
    // Reconnecting with the same process, one attempt per interval.
    const auto interval = std::chrono::milliseconds(knobInt("FAKE_FRPC_RECONNECT_MS", 3000));
    for (;;) {
      sleepRefreshing(interval);
      g_log.Info("client/service.go:167", "[" + g_runId + "] try to reconnect to server...");
      const std::string why = loginRefusal();
      if (why.empty()) break;
      g_log.Warn("client/service.go:174", "[" + g_runId + "] reconnect to server error: " + why + ", wait " +
                                              std::to_string(interval.count()) + "ms for another retry");
    }
    logIn();
  }
}

int usage() {
  writeAll(2,
           "Error: unknown command or flag\nUsage:\n  frpc [-c config] [flags]\n  frpc verify -c config\n");
  return 1;
}

}  // namespace
}  // namespace fake_frpc

int main(int argc, char** argv) {
  using namespace fake_frpc;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "hold") {  // the child FAKE_FRPC_SPAWN_CHILD starts
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  bool verify = false, strict = true;
  std::string config = "./frpc.ini";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "verify" && i == 0) {
      verify = true;
    } else if ((a == "-c" || a == "--config") && i + 1 < args.size()) {
      config = args[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      config = a.substr(9);
    } else if (a == "--strict_config" || a == "--strict-config") {
      strict = true;
    } else if (a.rfind("--strict_config=", 0) == 0 || a.rfind("--strict-config=", 0) == 0) {
      strict = parseBool(a.substr(16));
    } else if (a == "-v" || a == "--version") {
      println("0.70.1");
      return 0;
    } else {
      return usage();
    }
  }
  g_configPath = config;
  loadKnobFile(config);

#ifdef _WIN32
  // frpc writes LF only; the C runtime would add a CR before each one.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
#else
  // Windows has no request to ignore: the program ends it by force.
  if (knobOn("FAKE_FRPC_IGNORE_SIGTERM")) ::signal(SIGTERM, SIG_IGN);
#endif
  if (std::string pidFile = knob("FAKE_FRPC_SPAWN_CHILD"); !pidFile.empty()) {
    const long long pid = startHolder();
    std::ofstream(pidFile, std::ios::trunc) << pid << "\n";
  }
#ifndef _WIN32
  if (std::string pidFile = knob("FAKE_FRPC_SPAWN_ESCAPED_CHILD"); !pidFile.empty())
    startEscapedHolder(pidFile);
#endif
  for (long long i = 1, n = knobInt("FAKE_FRPC_PRINT_LINES", 0); i <= n; ++i) {
    println("fake frpc line " + std::to_string(i));
  }
  for (long long i = 1, n = knobInt("FAKE_FRPC_PRINT_STDERR_LINES", 0); i <= n; ++i) {
    writeAll(2, "fake frpc stderr line " + std::to_string(i) + "\n");
  }
  if (long long n = knobInt("FAKE_FRPC_PRINT_NOLF", 0); n > 0)
    writeAll(1, std::string(static_cast<std::size_t>(n), 'x'));
  if (std::string code = knob("FAKE_FRPC_EXIT_CODE"); !code.empty()) return std::atoi(code.c_str());

  std::string schemaPath = knob("FAKE_FRPC_SCHEMA", FAKE_FRPC_DEFAULT_SCHEMA);
  std::ifstream schemaIn(schemaPath);
  if (!schemaIn) {
    println("fake frpc: cannot read the schema " + schemaPath);
    return 1;
  }
  g_schema = nlohmann::json::parse(schemaIn, nullptr, false);
  if (g_schema.is_discarded()) {
    println("fake frpc: the schema " + schemaPath + " is not JSON");
    return 1;
  }

  LoadResult r = LoadConfig(config, strict, verify ? Purpose::Verify : Purpose::Start, g_schema);
  if (verify) {
    if (!r.ok) {
      println(r.error);
      return 1;
    }
    println("frpc: the configuration file " + config + " syntax is ok");
    return 0;
  }
  recordLoad("start", r.ok, r.config.proxies, r.error);
  if (!r.ok) {
    println(r.error);
    return 1;
  }
  g_common = r.config;
  for (auto& p : r.config.proxies) {
    ProxyState s;
    s.cfg = p;
    g_proxies.push_back(std::move(s));
  }
  g_log.Configure(g_common);
  runClient();
}
