// The panel on raw bytes from a connection: any input gets well-formed
// answers (or none) in bounded time, never a crash; every partial answer
// carries exactly the bytes of the page file its Content-Range names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control.hpp"
#include "check.hpp"
#include "config/config.hpp"
#include "core/ascii.hpp"
#include "panel/app.hpp"
#include "panel/page_files.hpp"

namespace {

using zarn::fuzz::Show;

// An agent that answers at once and always the same, with texts that need escaping.
class StillAgent : public zarn::agent::Control {
 public:
  zarn::Status Setup(const std::string& url, const std::string& id, const std::string& key) override {
    if (url.empty() || id.empty() || key.empty())
      return zarn::Fail("服务端地址、客户端 ID、客户端密钥均不能为空");
    return {};
  }
  void StartTunnel() override {}
  void StopTunnel() override {}
  void Reconnect() override {}
  void CheckLocal() override {}
  zarn::agent::Snapshot Snapshot() override {
    zarn::agent::Snapshot s;
    s.Configured = true;
    s.ServerURL = "http://mgmt.example:8080";
    s.ClientID = "c-1</script>";
    s.State = "running";
    s.ConfigVersion = 3;
    zarn::agent::ProxyView p;
    p.Name = "web\u2028\"x\"";
    p.Type = "http";
    p.Local = "127.0.0.1:80";
    p.Status = "running";
    s.Proxies.push_back(p);
    s.Logs = {"12:00:00 已保存连接配置", "bad \xff byte"};
    return s;
  }
  std::optional<std::vector<std::string>> Logs() override { return std::vector<std::string>{"a", "b <c>"}; }
  zarn::agent::Metrics Metrics() override {
    zarn::agent::Metrics m;
    m.state = "running";
    m.proxiesByStatus["run\"ning\n\\ \xff"] = 1;
    return m;
  }
};

struct World {
  zarn::config::Config cfg;
  StillAgent agent;
  zarn::panel::App app{cfg, agent};
};

std::string_view g_out;  // the whole answer, for messages
#define OUT_CHECK(cond, what) FUZZ_CHECK(cond, std::string(what) + "\nanswer:\n" + Show(g_out))

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::size_t> number(std::string_view s) {
  if (!digits(s) || s.size() > 15) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::size_t>(c - '0');
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = zarn::ascii::Lower(c);
  return out;
}

// A partial answer's body must be that range of the page file of that size.
void checkPartial(std::string_view contentRange, std::optional<std::string_view> body) {
  OUT_CHECK(contentRange.starts_with("bytes "), "Content-Range " + Show(contentRange));
  contentRange.remove_prefix(6);
  const auto dash = contentRange.find('-'), slash = contentRange.find('/');
  OUT_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash,
            "Content-Range " + Show(contentRange));
  const auto first = number(contentRange.substr(0, dash));
  const auto last = number(contentRange.substr(dash + 1, slash - dash - 1));
  const auto size = number(contentRange.substr(slash + 1));
  OUT_CHECK(first && last && size && *first <= *last && *last < *size, "Content-Range " + Show(contentRange));
  if (!body) return;  // an answer to HEAD
  for (const zarn::panel::PageFile& f : zarn::panel::EmbeddedPage()) {
    if (f.content.size() != *size) continue;
    OUT_CHECK(*body == std::string_view(f.content).substr(*first, *last - *first + 1),
              "partial body is not bytes " + std::to_string(*first) + "-" + std::to_string(*last) + " of " +
                  std::string(f.name));
    return;
  }
  OUT_CHECK(false, "no page file has " + std::to_string(*size) + " bytes");
}

// The answers one after another: a status line, header lines without stray
// CR or LF, and a body of Content-Length bytes (none when it answers HEAD:
// then the next answer or the end follows the header at once).
void checkAnswers(std::string_view out) {
  g_out = out;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto headEnd = out.find("\r\n\r\n", pos);
    OUT_CHECK(headEnd != std::string_view::npos, "answer without end of header at " + std::to_string(pos));
    const std::string_view head = out.substr(pos, headEnd + 2 - pos);
    OUT_CHECK(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "),
              "status line at " + std::to_string(pos));
    const auto lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(9, 3);
    OUT_CHECK(
        digits(status) && status[0] >= '1' && status[0] <= '5' && (head.size() == 12 || head[12] == ' '),
        "status " + Show(head.substr(0, lineEnd)));
    std::optional<std::size_t> length;
    std::string_view contentRange;
    for (std::size_t p = lineEnd + 2; p < head.size();) {
      const auto e = head.find("\r\n", p);
      const std::string_view line = head.substr(p, e - p);
      p = e + 2;
      OUT_CHECK(line.find_first_of("\r\n") == std::string_view::npos, "stray CR/LF in " + Show(line));
      const auto colon = line.find(':');
      OUT_CHECK(colon != std::string_view::npos && colon > 0, "header line " + Show(line));
      const std::string name = lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") {
        OUT_CHECK(!length, "two Content-Length headers");
        length = number(value);
        OUT_CHECK(length.has_value(), "Content-Length " + Show(value));
      } else if (name == "content-range") {
        contentRange = value;
      } else if (name == "transfer-encoding") {
        OUT_CHECK(false, "chunked answer");
      }
    }
    const std::size_t bodyStart = headEnd + 4;
    const bool informational = status[0] == '1';
    const bool bodiless = informational || status == "204" || status == "304";
    std::optional<std::string_view> body;
    if (bodiless) {
      body = std::string_view();
      pos = bodyStart;
    } else {
      OUT_CHECK(length.has_value(), "answer without Content-Length");
      const std::size_t withBody = bodyStart + *length;
      if (withBody <= out.size() && (withBody == out.size() || out.substr(withBody).starts_with("HTTP/1."))) {
        body = out.substr(bodyStart, *length);
        pos = withBody;
      } else {
        // An answer to HEAD: the header alone.
        OUT_CHECK(bodyStart == out.size() || out.substr(bodyStart).starts_with("HTTP/1."),
                  "body shorter than its Content-Length at " + std::to_string(bodyStart));
        pos = bodyStart;
      }
    }
    if (status == "206") checkPartial(contentRange, body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* w = new World();  // lives as long as the process
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string out = w->app.HandleRaw(raw);
  checkAnswers(out);
  return 0;
}
