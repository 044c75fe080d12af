#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/ascii.hpp"
#include "core/url.hpp"
#include "net/curl_handles.hpp"

namespace zarn::net {

namespace {

std::once_flag g_curlInit;

const char* EnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return nullptr;
}

bool ParsesAsUrl(const std::string& s) {
  const UrlHandle u(curl_url());
  return u && curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

// The URL's scheme in lower case, "" when it has none (as in "/api" or "host:80/x").
std::string SchemeOf(const std::string& url) {
  std::string scheme;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (ascii::IsAlpha(c)) {
      scheme += ascii::Lower(c);
    } else if (i > 0 && (ascii::IsDigit(c) || c == '+' || c == '-' || c == '.')) {
      scheme += c;
    } else if (c == ':' && i > 0) {
      return scheme;
    } else {
      return "";
    }
  }
  return "";
}

bool IsHttps(const std::string& url) {
  return ascii::StartsWithFold(url, "https://");
}

// Collects the body and watches its size; aborts the transfer once enough is read.
struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  bool stoppedOnPurpose = false;  // we ended the transfer ourselves: not a failure
  long blockStatus = 0;           // the status of the header block being read
  std::string refusedRedirect;    // the error text of a redirect not followed
};

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute URL, or of `ref` resolved against `base` when it
// is relative; nullopt when it does not parse.
std::optional<Origin> originOf(const std::string& base, const std::string& ref = "") {
  const UrlHandle owner(curl_url());
  if (!owner) return std::nullopt;
  CURLU* u = owner.get();
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      (ref.empty() || curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)) {
    Origin o;
    auto part = [&](CURLUPart what, std::string& into, unsigned flags) {
      char* v = nullptr;
      const bool got = curl_url_get(u, what, &v, flags) == CURLUE_OK;
      const CurlText text(v);
      if (!got || !text) return false;
      into = text.get();
      return true;
    };
    if (part(CURLUPART_SCHEME, o.scheme, 0) && part(CURLUPART_HOST, o.host, 0)) {
      if (!part(CURLUPART_PORT, o.port, CURLU_DEFAULT_PORT)) o.port.clear();
      o.scheme = ascii::Lower(o.scheme);
      o.host = ascii::Lower(o.host);
      out = std::move(o);
    }
  }
  return out;
}

// A header line "Name: value" when its name is `name` (any letter case): the value, trimmed.
std::optional<std::string> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (!ascii::EqualFold(line.substr(0, name.size()), name)) return std::nullopt;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return std::string(v);
}

// Decides on a redirect before libcurl follows it: never from https to http,
// and for a request that asks so, never to another origin. Returns the error
// text of a refusal, empty to follow.
std::string checkRedirect(const Transfer& t, const std::string& location) {
  char* current = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
  const std::string from = current && *current ? current : t.req->url;
  const auto here = originOf(from);
  const auto there = originOf(from, location);
  const std::string shown = url::MaskPasswords(location);
  if (!here || !there) return "拒绝无法解析的重定向目标 " + shown;
  if (here->scheme == "https" && there->scheme != "https") return "拒绝从 https 重定向到 http: " + shown;
  if (t.req->sameOriginRedirectsOnly) {
    const auto start = originOf(t.req->url);
    if (!start || *start != *there) return "拒绝重定向到其他来源: " + shown;
  }
  return "";
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (t->req->readBodyOnlyStatus != 0) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != t->req->readBodyOnlyStatus) {
      t->stoppedOnPurpose = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  const size_t room = t->req->maxBody - t->resp.body.size();
  if (n > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    t->stoppedOnPurpose = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp.body.append(data, n);
  return n;
}

// Each header block starts again (redirects, 100 Continue): keep only the final
// answer's body and date. A redirect is looked at here, before it is followed.
size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->resp.body.clear();
    t->resp.truncated = false;
    t->resp.serverDate.reset();
    const auto sp = line.find(' ');
    t->blockStatus =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  if (auto date = headerValue(line, "date")) {
    const time_t when = curl_getdate(date->c_str(), nullptr);
    if (when != -1) t->resp.serverDate = static_cast<std::int64_t>(when);
  } else if (t->blockStatus >= 300 && t->blockStatus < 400) {
    if (auto location = headerValue(line, "location"); location && !location->empty()) {
      t->refusedRedirect = checkRedirect(*t, *location);
      if (!t->refusedRedirect.empty()) return 0;  // ends the transfer before anything is sent there
    }
  }
  return n;
}

}  // namespace

std::string MethodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    w += i == 0 ? ascii::Upper(method[i]) : ascii::Lower(method[i]);
  }
  return w;
}

ProxyChoice ChooseProxy(const ClientOptions& options, const std::string& url) {
  ProxyChoice c;
  if (!options.proxyUrl.empty() && ParsesAsUrl(options.proxyUrl)) {
    c.proxy = options.proxyUrl;
    return c;
  }
  if (!options.useEnvProxy) return c;
  const char* p = IsHttps(url) ? EnvAny("HTTPS_PROXY", "https_proxy") : EnvAny("HTTP_PROXY", "http_proxy");
  if (p) c.proxy = p;
  if (const char* np = EnvAny("NO_PROXY", "no_proxy")) c.noProxy = np;
  return c;
}

struct HttpClient::Handle {
  MultiHandle multi;
  EasyHandle easy;
};

// Idle handles, each keeping its own open connections for the next request.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
};

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      auto h = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi.reset(curl_multi_init());
  h->easy.reset(curl_easy_init());
  return h;
}

void HttpClient::release(std::unique_ptr<Handle> h) {
  std::lock_guard lock(pool_->mu);
  if (pool_->idle.size() < 8) pool_->idle.push_back(std::move(h));
}

Result<Response> HttpClient::Do(const Request& request, std::stop_token stop) {
  // The URL as errors name it: a password in it is hidden.
  const std::string prefix = MethodWord(request.method) + " \"" + url::MaskPasswords(request.url) + "\": ";
  if (stop.stop_requested()) return Fail(prefix + "context canceled");
  // libcurl would guess "http" for a URL without a scheme; refuse it instead.
  if (const std::string scheme = SchemeOf(request.url); scheme != "http" && scheme != "https") {
    return Fail(prefix + "unsupported protocol scheme \"" + scheme + "\"");
  }

  auto h = acquire();
  if (!h->multi || !h->easy) return Fail(prefix + "cannot create an HTTP handle");
  CURL* e = h->easy.get();
  curl_easy_reset(e);

  Transfer t;
  t.req = &request;
  t.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never down from https to http, also if a header check above were passed by.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(request.url) ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.maxRedirects);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);

  auto proxy = ChooseProxy(options_, request.url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());  // "" disables any proxy
  // Always set: left unset, libcurl would read no_proxy from the environment
  // even for a proxy that must serve every request.
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.noProxy.c_str());

  if (options_.insecureSkipTLS) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  HeaderList headers;
  bool listed = true;
  for (const auto& [k, v] : request.headers) listed = listed && AppendHeader(headers, (k + ": " + v).c_str());
  listed = listed && AppendHeader(headers, "Expect:");  // no 100-continue round trip
  if (!listed) return Fail(prefix + "out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (request.basicAuth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, request.basicAuth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, request.basicAuth->second.c_str());
  }

  std::atomic<bool> cancelled{false};
  std::string multiError;
  CURLM* multi = h->multi.get();
  CURLcode result = CURLE_OK;
  {
    const MultiMember member(multi, e);
    std::stop_callback onStop(stop, [&] {
      cancelled = true;
      curl_multi_wakeup(multi);
    });
    int running = 1;
    while (running && !cancelled) {
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      if (!running || cancelled) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  if (cancelled) {
    // The connection may be mid-exchange: do not hand this handle out again.
    return Fail(prefix + "context canceled");
  }
  if (!multiError.empty()) return Fail(prefix + multiError);
  if (!t.refusedRedirect.empty()) return Fail(prefix + t.refusedRedirect);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stoppedOnPurpose)) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    release(std::move(h));
    return Fail(prefix + reason);
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.resp.status);
  if (t.stoppedOnPurpose && !t.resp.truncated) t.resp.body.clear();
  release(std::move(h));
  return std::move(t.resp);
}

}  // namespace zarn::net
