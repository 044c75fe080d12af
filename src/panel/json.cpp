#include "panel/json.hpp"

#include "core/escape.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace zarn::panel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII that goes out as it is.
bool plainAscii(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of plain ASCII, most of every answer, are copied in one step.
    std::size_t run = i;
    while (run < s.size() && plainAscii(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (auto e = ShortEscape(b); !e.empty()) {
        out += e;
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8::Decode(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Keys are this file's own names, plain ASCII: written without escaping.
void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out.append(key);
  out += "\":";
}

void appendString(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  appendQuoted(out, value);
}

void appendBool(std::string& out, std::string_view key, bool value) {
  appendKey(out, key);
  out += value ? "true" : "false";
}

void appendInt(std::string& out, std::string_view key, std::int64_t value) {
  appendKey(out, key);
  out += std::to_string(value);
}

void appendStringList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    appendQuoted(out, (*list)[i]);
  }
  out += ']';
}

// Invalid UTF-8 inside the setup body is read as U+FFFD, one per bad byte, as
// a lenient JSON decoder does; the parser below would refuse it otherwise.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8::Decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Reads the setup object in document order: a later key overrides an earlier
// one, null leaves a field as it is, any other non-string value for one of
// the three keys is a type error, and other keys are skipped whatever they hold.
class SetupReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  SetupRequest req;
  bool typeError = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr, true); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, true); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, true); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, true); }
  bool binary(binary_t&) override { return scalar(nullptr, true); }
  bool string(string_t& val) override { return scalar(&val); }

  bool start_object(std::size_t) override {
    if (depth_ == 1 && field_) typeError = true;
    ++depth_;
    field_ = nullptr;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) typeError = true;
    if (depth_ == 1 && field_) typeError = true;
    ++depth_;
    field_ = nullptr;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    field_ = nullptr;
    if (depth_ != 1) return true;
    if (utf8::EqualFoldAscii(k, "server_url")) field_ = &req.ServerURL;
    if (utf8::EqualFoldAscii(k, "client_id")) field_ = &req.ClientID;
    if (utf8::EqualFoldAscii(k, "client_key")) field_ = &req.ClientKey;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  // A scalar value: at the top it must be null (an object-less body that sets
  // nothing); inside the object it fills the current field.
  bool scalar(const std::string* s, bool wrongType = false) {
    if (depth_ == 0) {
      if (s || wrongType) typeError = true;
      return true;
    }
    if (depth_ == 1 && field_) {
      if (s) *field_ = *s;
      if (wrongType) typeError = true;
    }
    field_ = nullptr;
    return true;
  }

  int depth_ = 0;
  std::string* field_ = nullptr;
};

}  // namespace

std::string QuoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string SnapshotJSON(const agent::Snapshot& s) {
  std::string out;
  out.reserve(512 + s.Proxies.size() * 320);
  out += '{';
  appendBool(out, "configured", s.Configured);
  out += ',';
  appendString(out, "server_url", s.ServerURL);
  out += ',';
  appendString(out, "client_id", s.ClientID);
  out += ',';
  appendString(out, "state", s.State);
  out += ',';
  appendString(out, "last_error", s.LastError);
  out += ',';
  appendBool(out, "frpc_running", s.FrpcRunning);
  out += ',';
  appendString(out, "frpc_error", s.FrpcError);
  out += ',';
  appendString(out, "frpc_version", s.FrpcVersion);
  out += ',';
  appendString(out, "frpc_reason", s.FrpcReason);
  out += ',';
  appendInt(out, "config_version", s.ConfigVersion);
  out += ',';
  appendString(out, "last_sync", s.LastSync);
  out += ',';
  // Only while the states shown are frpc's last known ones.
  if (!s.ProxiesAsOf.empty()) {
    appendString(out, "proxies_as_of", s.ProxiesAsOf);
    out += ',';
  }
  appendKey(out, "proxies");
  out += '[';
  for (std::size_t i = 0; i < s.Proxies.size(); ++i) {
    const agent::ProxyView& p = s.Proxies[i];
    if (i) out += ',';
    out += '{';
    appendString(out, "name", p.Name);
    out += ',';
    appendString(out, "type", p.Type);
    out += ',';
    appendString(out, "local", p.Local);
    out += ',';
    appendInt(out, "remote_port", p.RemotePort);
    out += ',';
    appendString(out, "custom_domain", p.CustomDomain);
    out += ',';
    appendString(out, "status", p.Status);
    out += ',';
    appendString(out, "error", p.Error);
    out += ',';
    appendString(out, "reason", p.Reason);
    out += ',';
    appendString(out, "remote_addr", p.RemoteAddr);
    out += ',';
    appendString(out, "status_changed_at", p.StatusChangedAt);
    out += ',';
    appendKey(out, "local_ok");
    out += !p.LocalOk ? "null" : *p.LocalOk ? "true" : "false";
    out += ',';
    appendString(out, "local_checked_at", p.LocalCheckedAt);
    out += '}';
  }
  out += "],";
  appendKey(out, "logs");
  appendStringList(out, s.Logs);
  out += '}';
  return out;
}

namespace {

// One of the panel's answers as another program reads it back: a JSON object
// within the size and depth limits.
Result<nlohmann::json> parseAnswer(std::string_view body) {
  using json = nlohmann::json;
  if (body.size() > kMaxSnapshotJSONBytes) {
    return Fail("应答过大（超过 " + std::to_string(kMaxSnapshotJSONBytes >> 20) + " MiB）");
  }
  // A container opened below the limit is dropped unread, so a hostile text
  // builds nothing deeper than the answer itself has.
  bool tooDeep = false;
  const json::parser_callback_t keep = [&tooDeep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxSnapshotJSONDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  auto parsed = json::parse(body, keep, false);
  if (tooDeep) return Fail("应答嵌套过深（超过 " + std::to_string(kMaxSnapshotJSONDepth) + " 层）");
  if (parsed.is_discarded() || !parsed.is_object()) return Fail("应答不是 JSON 对象");
  return parsed;
}

}  // namespace

Result<agent::Snapshot> ParseSnapshotJSON(std::string_view body) {
  using json = nlohmann::json;
  auto parsed = parseAnswer(body);
  if (!parsed) return Fail(parsed.error());
  const json& s = *parsed;
  auto str = [](const json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  auto integer = [](const json& o, const char* k) {
    return o.contains(k) && o[k].is_number_integer() ? o[k].get<std::int64_t>() : std::int64_t{0};
  };
  auto boolean = [](const json& o, const char* k) {
    return o.contains(k) && o[k].is_boolean() && o[k].get<bool>();
  };
  agent::Snapshot snap;
  snap.Configured = boolean(s, "configured");
  snap.ServerURL = str(s, "server_url");
  snap.ClientID = str(s, "client_id");
  snap.State = str(s, "state");
  snap.LastError = str(s, "last_error");
  snap.FrpcRunning = boolean(s, "frpc_running");
  snap.FrpcError = str(s, "frpc_error");
  snap.FrpcVersion = str(s, "frpc_version");
  snap.FrpcReason = str(s, "frpc_reason");
  snap.ConfigVersion = integer(s, "config_version");
  snap.LastSync = str(s, "last_sync");
  snap.ProxiesAsOf = str(s, "proxies_as_of");
  if (s.contains("proxies") && s["proxies"].is_array()) {
    for (const auto& p : s["proxies"]) {
      if (!p.is_object()) continue;
      agent::ProxyView pv;
      pv.Name = str(p, "name");
      pv.Type = str(p, "type");
      pv.Local = str(p, "local");
      pv.RemotePort = integer(p, "remote_port");
      pv.CustomDomain = str(p, "custom_domain");
      pv.Status = str(p, "status");
      pv.Error = str(p, "error");
      pv.Reason = str(p, "reason");
      pv.RemoteAddr = str(p, "remote_addr");
      pv.StatusChangedAt = str(p, "status_changed_at");
      if (p.contains("local_ok") && p["local_ok"].is_boolean()) pv.LocalOk = p["local_ok"].get<bool>();
      pv.LocalCheckedAt = str(p, "local_checked_at");
      snap.Proxies.push_back(std::move(pv));
    }
  }
  if (s.contains("logs") && s["logs"].is_array()) {
    std::vector<std::string> logs;
    for (const auto& l : s["logs"]) {
      if (l.is_string()) logs.push_back(l.get<std::string>());
    }
    snap.Logs = std::move(logs);
  }
  return snap;
}

std::string LinesJSON(const std::optional<std::vector<std::string>>& lines) {
  std::string out = "{";
  appendKey(out, "lines");
  if (!lines || lines->empty()) {
    appendStringList(out, std::nullopt);
    out += '}';
    return out;
  }
  // The newest lines that fit: each line is cut where it is kept, but escaping
  // can make a line of control bytes six times its size.
  std::vector<std::string> quoted;
  std::size_t total = 0;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    std::string q;
    appendQuoted(q, *it);
    if (total + q.size() + 1 > kMaxLinesJSONBytes - 16) break;
    total += q.size() + 1;
    quoted.push_back(std::move(q));
  }
  out += '[';
  for (auto it = quoted.rbegin(); it != quoted.rend(); ++it) {
    if (it != quoted.rbegin()) out += ',';
    out += *it;
  }
  out += "]}";
  return out;
}

Result<std::vector<std::string>> ParseLinesJSON(std::string_view body) {
  auto parsed = parseAnswer(body);
  if (!parsed) return Fail(parsed.error());
  std::vector<std::string> lines;
  if (parsed->contains("lines") && (*parsed)["lines"].is_array()) {
    for (const auto& l : (*parsed)["lines"]) {
      if (l.is_string()) lines.push_back(l.get<std::string>());
    }
  }
  return lines;
}

std::string ErrorJSON(std::string_view message) {
  std::string out = "{";
  appendString(out, "error", message);
  out += '}';
  return out;
}

std::optional<SetupRequest> DecodeSetup(std::string_view body) {
  const std::string text = replaceInvalidUtf8(body);
  SetupReader reader;
  bool ok = false;
  try {
    // Not strict: only the first value is read, whatever follows it.
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || reader.typeError) return std::nullopt;
  return reader.req;
}

}  // namespace zarn::panel
