#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zarn::protocol {
namespace {

using json = nlohmann::json;

// A configuration answer that must not be the unchanged one.
Result<ClientConfigResponse> configAnswer(std::string_view text) {
  // The result wraps an optional: failed means an error, empty means unchanged, filled means a
  // configuration.
  auto r = ParseConfigAnswer(text);
  if (!r) return Fail(r.error());
  if (!r->has_value()) return Fail("the unchanged answer");
  return std::move(**r);
}

// Comparing parsed objects ignores key order and spacing but still fails on an added or missing
// key.
TEST(Records, AuthRequestHoldsExactlyFourKeys) {
  json j = json::parse(ToJson(MakeAuthRequest("c-1", "k-1")));
  EXPECT_EQ(j, json({{"client_id", "c-1"},
                     {"client_key", "k-1"},
                     {"agent_version", "zarn-client"},
                     {"os", "windows"}}));

  // Empty ID and key are still sent; the fields left out when empty are not.
  json empty = json::parse(ToJson(ClientAuthRequest{}));
  EXPECT_EQ(empty, json({{"client_id", ""}, {"client_key", ""}}));
}

// Unknown keys are skipped at the top, in frp and in a proxy. A null inside a list keeps its place
// as a zero value: ["a.com", null] becomes two strings, the second empty, and the null proxy stays
// as the second of three entries.
TEST(Records, ConfigResponseReadsEveryField) {
  auto c = configAnswer(R"({
    "version": 7, "unknown_top": {"deep": [1, 2]},
    "frp": {"server_addr": "frp.example.com", "server_port": 7000, "token": "t", "tls_enable": true, "x": 1},
    "client": {"client_id": "c-1", "name": "客户端"},
    "proxies": [
      {"name": "web", "type": "http", "local_ip": "127.0.0.1", "local_port": 80, "remote_port": 8080,
       "custom_domains": ["a.com", null], "subdomain": "s", "locations": ["/"],
       "use_encryption": true, "use_compression": true, "extra_config": "e", "other": "ignored"},
      null,
      {"name": null, "type": "tcp", "local_port": -1}
    ]})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Version, 7);
  EXPECT_EQ(c->Frp.ServerAddr, "frp.example.com");
  EXPECT_EQ(c->Frp.ServerPort, 7000);
  EXPECT_EQ(c->Frp.Token, "t");
  EXPECT_TRUE(c->Frp.TLSEnable);
  EXPECT_EQ(c->Client.ClientID, "c-1");
  EXPECT_EQ(c->Client.Name, "客户端");
  ASSERT_EQ(c->Proxies.size(), 3u);
  // Comparing the whole struct catches values stored in the wrong field, such as local_port 80 and
  // remote_port 8080 swapped.
  ProxyConfig want{"web", "http", "127.0.0.1", 80, 8080, {"a.com", ""}, "s", {"/"}, true, true, "e"};
  EXPECT_EQ(c->Proxies[0], want);
  EXPECT_EQ(c->Proxies[1], ProxyConfig{});
  EXPECT_EQ(c->Proxies[2].Type, "tcp");
  EXPECT_EQ(c->Proxies[2].LocalPort, -1);
}

// A missing key, a null section and a null document all count as success with zero values, not as
// a wrong type.
TEST(Records, AbsentOrNullGivesZeroValues) {
  for (const char* text :
       {"{}", "null", R"({"version": null, "frp": null, "client": null, "proxies": null})"}) {
    auto c = configAnswer(text);
    ASSERT_TRUE(c) << text << ": " << c.error().Message();
    EXPECT_EQ(c->Version, 0) << text;
    EXPECT_EQ(c->Frp.ServerAddr, "") << text;
    EXPECT_FALSE(c->Frp.TLSEnable) << text;
    EXPECT_TRUE(c->Proxies.empty()) << text;
  }
}

// 1.0 and 1e2 are whole in value but refused for the way they are written. The long numbers do not
// fit a signed 64-bit field: they are INT64_MAX + 1, 2^64 and INT64_MIN - 1. One bad value deep in
// a proxy fails the whole answer.
TEST(Records, WrongTypesFail) {
  struct Case {
    const char* text;
    const char* wantInError;
  } cases[] = {
      {R"({"version": 1.5})", "version"},
      {R"({"version": 1.0})", "version"},
      {R"({"version": 1e2})", "version"},
      {R"({"version": "3"})", "string"},
      {R"({"version": 9223372036854775808})", "9223372036854775808"},
      {R"({"version": 18446744073709551616})", "version"},
      {R"({"version": -9223372036854775809})", "version"},
      {R"({"version": true})", "bool"},
      {R"({"frp": {"server_port": "7000"}})", "server_port"},
      {R"({"frp": {"tls_enable": 1}})", "tls_enable"},
      {R"({"frp": {"token": 5}})", "token"},
      {R"({"frp": []})", "frp"},
      {R"({"client": "c-1"})", "client"},
      {R"({"proxies": {}})", "proxies"},
      {R"({"proxies": [5]})", "proxies"},
      {R"({"proxies": [{"custom_domains": "a.com"}]})", "custom_domains"},
      {R"({"proxies": [{"locations": [1]}]})", "locations"},
      {R"({"proxies": [{"use_encryption": "true"}]})", "use_encryption"},
      {R"([])", "array"},
      {R"("text")", "string"},
  };
  for (const auto& c : cases) {
    auto r = configAnswer(c.text);
    ASSERT_FALSE(r) << c.text;
    // The fragment, a key, a type name or the number itself, also rules out a failure for another
    // reason, such as configAnswer's own text for the unchanged answer.
    EXPECT_NE(r.error().Message().find(c.wantInError), std::string::npos)
        << c.text << ": " << r.error().Message();
  }
}

// The end values themselves must pass; their neighbours one step outside fail in WrongTypesFail.
TEST(Records, Int64Limits) {
  auto hi = configAnswer(R"({"version": 9223372036854775807})");
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->Version, INT64_MAX);
  auto lo = configAnswer(R"({"version": -9223372036854775808})");
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->Version, INT64_MIN);
}

// The text must be one complete JSON value: a second object or a stray x after it fails, and so
// does the byte 0xff, which cannot occur in UTF-8.
TEST(Records, MalformedTextFails) {
  for (const char* text : {"", "   ", "{", "{\"version\": 1,}", "{} {}", "{}x", "garbage", "\xff"}) {
    EXPECT_FALSE(configAnswer(text)) << text;
  }
  // Nesting is bounded, so a body of brackets fails instead of exhausting memory.
  EXPECT_FALSE(configAnswer(std::string(100000, '[') + std::string(100000, ']')));
  // Surrounding white space is fine.
  EXPECT_TRUE(configAnswer(" \n{}\n "));
}

// Nesting is read up to 10,000 levels, as Go's decoder does; one level more is
// refused by the parser before any of the document is built.
TEST(Records, NestingLimit) {
  auto nested = [](std::size_t depth) {
    return R"({"unknown": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(configAnswer(nested(10000)));
  for (std::size_t depth : {std::size_t{10001}, std::size_t{200000}}) {
    auto r = configAnswer(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_NE(r.error().Message().find("exceeded max depth"), std::string::npos) << r.error().Message();
  }
}

// The flag outranks the other fields: with it set to true, even a version of the wrong type still
// gives the unchanged answer. The JSON as a whole must parse all the same, so the trailing x is an
// error, and the key is matched by exact case.
TEST(Records, UnchangedAnswer) {
  enum Outcome { unchanged, configuration, error };
  struct Case {
    const char* text;
    Outcome want;
  } cases[] = {
      {R"({"unchanged": true})", unchanged},
      {R"({"unchanged": true, "version": 9, "proxies": [{"name": "x"}]})", unchanged},
      {R"({"unchanged": true, "version": "not a number"})", unchanged},
      // "unchanged" of another value or type is not the unchanged answer: the body is read as a
      // configuration.
      {R"({"unchanged": false, "version": 3})", configuration},
      {R"({"unchanged": "true"})", configuration},
      {R"({"unchanged": 1})", configuration},
      {R"({"Unchanged": true})", configuration},
      {R"({})", configuration},
      {R"([true])", error},
      {R"({"unchanged": true} x)", error},
  };
  for (const auto& c : cases) {
    auto r = ParseConfigAnswer(c.text);
    // The failed result is sorted out first, because it holds no optional to ask.
    const Outcome got = !r ? error : r->has_value() ? configuration : unchanged;
    EXPECT_EQ(got, c.want) << c.text;
  }

  auto full = ParseConfigAnswer(R"({"unchanged": false, "version": 3})");
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ((*full)->Version, 3);
  auto other = ParseConfigAnswer(R"({"unchanged": "yes", "version": 2})");
  ASSERT_TRUE(other && other->has_value());
  EXPECT_EQ((*other)->Version, 2);
}

// Text after the first value is ignored, even when it is another object, but that value must be
// complete: the object without its closing brace and the empty text both fail.
TEST(Records, AuthResponseDecodesFirstValueOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* token;
    std::int64_t expires;
  } cases[] = {
      {R"({"token": "abc", "expires_at": 1700000000, "config_version": 3, "extra": [1]})", true, "abc",
       1700000000},
      {R"({"token": "abc"} trailing garbage {)", true, "abc", 0},
      {R"({"token": ""}{"token": "second"})", true, "", 0},
      {R"({"token": null, "expires_at": null})", true, "", 0},
      {R"(null)", true, "", 0},
      {R"({"token": 5})", false, "", 0},
      {R"({"expires_at": 1.5})", false, "", 0},
      {R"({"expires_at": "1700000000"})", false, "", 0},
      {R"([])", false, "", 0},
      {R"({"token": "abc")", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = DecodeAuthResponse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(r.error().Message().empty());
      continue;
    }
    EXPECT_EQ(r->Token, c.token) << c.text;
    EXPECT_EQ(r->ExpiresAt, c.expires) << c.text;
  }
}

// Error texts quote at most a short excerpt of the input they complain about,
// however long the offending token is.
TEST(ErrorTexts, QuoteOnlyAnExcerptOfTheInput) {
  // At 1 MiB, a token quoted in full would exceed the 300-byte limit by far. In two cases the
  // fault comes after the last a, yet the message must quote the start of the token.
  const std::string big(1024 * 1024, 'a');
  const struct {
    const char* name;
    std::string text;
    const char* mentions;
  } cases[] = {
      {"unterminated string", "{\"version\":\"" + big, "last read: '\"aaaa"},
      {"bad escape at the end of a long string", "{\"version\":\"" + big + "\\q\"}", "last read: '\"aaaa"},
      {"control character at the end of a long string", "{\"x\":\"" + big + "\x01\"}", "last read: '\"aaaa"},
      {"long key, unterminated", "{\"" + big, "last read: '\"aaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfigAnswer(c.text);
    ASSERT_FALSE(r);
    const std::string& message = r.error().Message();
    EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message.substr(0, 300);
  }
}

}  // namespace
}  // namespace zarn::protocol
