#include "net/probe.hpp"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "net/curl_handles.hpp"

namespace zarn::net {

namespace {

std::once_flag g_init;

double infoMs(CURL* e, CURLINFO what) {
  curl_off_t us = 0;
  if (curl_easy_getinfo(e, what, &us) != CURLE_OK) return -1;
  return us > 0 ? static_cast<double>(us) / 1000.0 : -1;
}

bool isTlsError(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The value of "Name:value" among a certificate's fields.
std::string certField(const curl_slist* fields, std::string_view name) {
  for (const curl_slist* f = fields; f; f = f->next) {
    std::string_view line(f->data);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      return std::string(line.substr(name.size() + 1));
    }
  }
  return {};
}

}  // namespace

ProbeResult Probe(const std::string& url, const ClientOptions& options, std::chrono::milliseconds timeout,
                  std::stop_token stop) {
  std::call_once(g_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ProbeResult out;
  out.https = url.size() >= 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
  const MultiHandle multiOwner(curl_multi_init());
  const EasyHandle easyOwner(curl_easy_init());
  if (!multiOwner || !easyOwner) {
    out.failedAt = ProbeResult::Step::Other;
    out.error = "cannot create an HTTP handle";
    return out;
  }
  CURLM* multi = multiOwner.get();
  CURL* e = easyOwner.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  const ProxyChoice proxy = ChooseProxy(options, url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  if (!proxy.proxy.empty()) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (options.insecureSkipTLS) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  std::atomic<bool> cancelled{false};
  CURLcode rc = CURLE_OK;
  const MultiMember member(multi, e);
  {
    std::stop_callback onStop(stop, [&] {
      cancelled = true;
      curl_multi_wakeup(multi);
    });
    int running = 1;
    while (running && !cancelled && !stop.stop_requested()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      }
      if (!running) break;
      curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
  }

  out.resolvedMs = infoMs(e, CURLINFO_NAMELOOKUP_TIME_T);
  out.connectedMs = infoMs(e, CURLINFO_CONNECT_TIME_T);
  out.tlsMs = infoMs(e, CURLINFO_APPCONNECT_TIME_T);
  out.totalMs = infoMs(e, CURLINFO_TOTAL_TIME_T);
  if (char* ip = nullptr; curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
    long port = 0;
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
    const std::string a(ip);
    out.address = (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(port);
  }
  out.proxy = proxy.proxy;
  if (curl_certinfo* ci = nullptr;
      curl_easy_getinfo(e, CURLINFO_CERTINFO, &ci) == CURLE_OK && ci && ci->num_of_certs > 0) {
    out.certSubject = certField(ci->certinfo[0], "Subject");
    out.certIssuer = certField(ci->certinfo[0], "Issuer");
    out.certExpiry = certField(ci->certinfo[0], "Expire date");
  }

  if (cancelled || stop.stop_requested()) {
    out.failedAt = ProbeResult::Step::Other;
    out.error = "canceled";
  } else if (rc != CURLE_OK) {
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
      out.failedAt = ProbeResult::Step::Resolve;
    } else if (rc == CURLE_COULDNT_CONNECT) {
      out.failedAt = ProbeResult::Step::Connect;
    } else if (isTlsError(rc)) {
      out.failedAt = ProbeResult::Step::Tls;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      // The step that was under way when time ran out.
      out.failedAt = out.resolvedMs < 0    ? ProbeResult::Step::Resolve
                     : out.connectedMs < 0 ? ProbeResult::Step::Connect
                     : out.https           ? ProbeResult::Step::Tls
                                           : ProbeResult::Step::Other;
    } else {
      out.failedAt = ProbeResult::Step::Other;
    }
  }
  return out;
}

}  // namespace zarn::net
