#include "protocol/records.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/utf8.hpp"

namespace zarn::protocol {

namespace {

using json = nlohmann::json;

// Nesting deeper than this is refused, as Go's decoder does, so a hostile body
// cannot make parsing take unbounded time or memory per byte.
constexpr int kMaxDepth = 10000;

// The parser's message quotes the whole token read so far ("...; last read:
// '<token>'"), for an unterminated string the rest of the body: keep an excerpt.
std::string shortenLastRead(std::string msg) {
  constexpr std::string_view mark = "last read: '";
  auto start = msg.find(mark);
  if (start == std::string::npos) return msg;
  start += mark.size();
  auto end = msg.rfind("'; expected");
  if (end == std::string::npos || end < start) end = msg.rfind('\'');
  if (end == std::string::npos || end < start) end = msg.size();
  if (end - start <= utf8::kExcerptBytes) return msg;
  return msg.substr(0, start) +
         utf8::Truncate(std::string_view(msg).substr(start, end - start), utf8::kExcerptBytes) +
         msg.substr(end);
}

// Builds the document as nlohmann's own DOM builder does (a later duplicate key
// replaces the earlier value), with a depth limit and with the parser's message
// kept instead of thrown.
class BoundedSax final : public json::json_sax_t {
 public:
  explicit BoundedSax(json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& ex) override {
    message_ = shortenLastRead(ex.what());
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!message_.empty() && message_[0] == '[') {
      if (auto end = message_.find("] "); end != std::string::npos) message_.erase(0, end + 2);
    }
    return false;
  }

  const std::string& Message() const { return message_; }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // member whose key was just read.
  json* place(json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      message_ = "exceeded max depth";
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> open_;  // the containers being filled, outermost first
  json* member_ = nullptr;
  std::string message_;
};

// strict: the text must hold exactly one value; otherwise reading stops after the first.
Result<json> parseJson(std::string_view text, bool strict) {
  json root;
  BoundedSax sax(root);
  const bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, strict);
  if (!ok) return Fail("json: " + (sax.Message().empty() ? std::string("invalid JSON") : sax.Message()));
  return root;
}

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// Reads the fields of one object; the first type error is kept and later reads do nothing.
class Reader {
 public:
  Reader(const json& obj, std::string path, std::optional<Error>& err)
      : obj_(obj), path_(std::move(path)), err_(err) {}

  void Str(const char* key, std::string& out) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return mismatch(*v, key, "string");
    out = v->get_ref<const std::string&>();
  }

  void Int(const char* key, std::int64_t& out) {
    const json* v = find(key);
    if (!v) return;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() &&
          v->get<json::number_unsigned_t>() >
              static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("json: cannot unmarshal number " + v->dump() + " into " + where(key) + " of type int64");
      }
      out = v->get<std::int64_t>();
      return;
    }
    if (v->is_number()) {
      return fail("json: cannot unmarshal number " + v->dump() + " into " + where(key) + " of type int64");
    }
    mismatch(*v, key, "int64");
  }

  void Bool(const char* key, bool& out) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return mismatch(*v, key, "bool");
    out = v->get<bool>();
  }

  void Strings(const char* key, std::vector<std::string>& out) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return mismatch(*v, key, "[]string");
    out.clear();
    for (const auto& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        return mismatch(e, key, "string");
      }
    }
  }

  // The value of key when it is an object; absent or null gives nullptr; other types fail.
  const json* Object(const char* key, const char* typeName) {
    const json* v = find(key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      mismatch(*v, key, typeName);
      return nullptr;
    }
    return v;
  }

  const json* Array(const char* key, const char* typeName) {
    const json* v = find(key);
    if (!v) return nullptr;
    if (!v->is_array()) {
      mismatch(*v, key, typeName);
      return nullptr;
    }
    return v;
  }

  std::string Path(const char* key) const { return where(key); }

 private:
  const json* find(const char* key) const {
    if (err_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string where(const char* key) const { return path_ + "." + key; }
  void fail(std::string msg) {
    if (!err_) err_ = Error(std::move(msg));
  }
  void mismatch(const json& v, const char* key, const char* type) {
    fail(std::string("json: cannot unmarshal ") + kindOf(v) + " into " + where(key) + " of type " + type);
  }

  const json& obj_;
  std::string path_;
  std::optional<Error>& err_;
};

// A record is read from an object; null leaves it as it is, anything else fails.
bool checkRoot(const json& v, const char* typeName, std::optional<Error>& err) {
  if (v.is_null()) return false;
  if (!v.is_object()) {
    err = Error(std::string("json: cannot unmarshal ") + kindOf(v) + " into " + typeName);
    return false;
  }
  return true;
}

void readProxy(const json& obj, const std::string& path, ProxyConfig& p, std::optional<Error>& err) {
  Reader r(obj, path, err);
  r.Str("name", p.Name);
  r.Str("type", p.Type);
  r.Str("local_ip", p.LocalIP);
  r.Int("local_port", p.LocalPort);
  r.Int("remote_port", p.RemotePort);
  r.Strings("custom_domains", p.CustomDomains);
  r.Str("subdomain", p.Subdomain);
  r.Strings("locations", p.Locations);
  r.Bool("use_encryption", p.UseEncryption);
  r.Bool("use_compression", p.UseCompression);
  r.Str("extra_config", p.ExtraConfig);
}

void readConfig(const json& root, ClientConfigResponse& c, std::optional<Error>& err) {
  const std::string top = "ClientConfigResponse";
  Reader r(root, top, err);
  r.Int("version", c.Version);
  if (const json* frp = r.Object("frp", "FrpServerInfo")) {
    Reader f(*frp, top + ".frp", err);
    f.Str("server_addr", c.Frp.ServerAddr);
    f.Int("server_port", c.Frp.ServerPort);
    f.Str("token", c.Frp.Token);
    f.Bool("tls_enable", c.Frp.TLSEnable);
  }
  if (const json* client = r.Object("client", "ClientInfo")) {
    Reader ci(*client, top + ".client", err);
    ci.Str("client_id", c.Client.ClientID);
    ci.Str("name", c.Client.Name);
  }
  if (const json* proxies = r.Array("proxies", "[]ProxyConfig")) {
    c.Proxies.clear();
    c.Proxies.reserve(proxies->size());
    for (const auto& e : *proxies) {
      if (err) return;
      ProxyConfig& p = c.Proxies.emplace_back();
      if (e.is_null()) continue;
      if (!e.is_object()) {
        err = Error(std::string("json: cannot unmarshal ") + kindOf(e) + " into " + top +
                    ".proxies of type ProxyConfig");
        return;
      }
      readProxy(e, top + ".proxies", p, err);
    }
  }
}

std::string dumpJson(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

ClientAuthRequest MakeAuthRequest(std::string clientId, std::string clientKey) {
  ClientAuthRequest r;
  r.ClientID = std::move(clientId);
  r.ClientKey = std::move(clientKey);
  r.AgentVer = "zarn-client";
  r.OS = "windows";
  return r;
}

std::string ToJson(const ClientAuthRequest& r) {
  json j = json::object();
  j["client_id"] = r.ClientID;
  j["client_key"] = r.ClientKey;
  if (!r.AgentVer.empty()) j["agent_version"] = r.AgentVer;
  if (!r.Hostname.empty()) j["hostname"] = r.Hostname;
  if (!r.OS.empty()) j["os"] = r.OS;
  return dumpJson(j);
}

Result<ClientAuthResponse> DecodeAuthResponse(std::string_view text) {
  auto parsed = parseJson(text, false);
  if (!parsed) return Fail(parsed.error());
  ClientAuthResponse r;
  std::optional<Error> err;
  if (checkRoot(*parsed, "ClientAuthResponse", err)) {
    Reader rd(*parsed, "ClientAuthResponse", err);
    rd.Str("token", r.Token);
    rd.Int("expires_at", r.ExpiresAt);
    rd.Int("config_version", r.ConfigVersion);
  }
  if (err) return Fail(*err);
  return r;
}

namespace {
bool unchangedFlag(const json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("unchanged");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

Result<std::optional<ClientConfigResponse>> ParseConfigAnswer(std::string_view text) {
  auto parsed = parseJson(text, true);
  if (!parsed) return Fail(parsed.error());
  if (unchangedFlag(*parsed)) return std::optional<ClientConfigResponse>();
  ClientConfigResponse c;
  std::optional<Error> err;
  if (checkRoot(*parsed, "ClientConfigResponse", err)) readConfig(*parsed, c, err);
  if (err) return Fail(*err);
  return std::optional<ClientConfigResponse>(std::move(c));
}

}  // namespace zarn::protocol
