// frpc's status answer read without a running frpc: the shapes frpc 0.60 to
// 0.70 sends, what Go's decoder accepts beyond them, the errors, and the limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frpc/admin_client.hpp"

namespace zarn::frpc {
namespace {

// Flattens each record to one string, so a whole answer compares with a single EXPECT_EQ and a
// failure prints readable text. Order is kept, which makes the comparison check the order of the
// records as well as their contents.
std::vector<std::string> rows(const std::vector<protocol::ProxyStatus>& list) {
  std::vector<std::string> out;
  // Both slashes are written even when a field is empty, so a record with only a name gives "a//"
  // and an empty record gives "//". Slashes inside a field are not escaped. The addresses and the
  // proxy type take no part in the comparison.
  for (const auto& p : list) out.push_back(p.Name + "/" + p.Status + "/" + p.Error);
  return out;
}

// Shared by the two tests of answers that must parse. An empty want means success with no records,
// not an error.
struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> want;  // name/status/err per record, in order
};

TEST(StatusAnswer, ShapesFrpcSends) {
  const Case cases[] = {
      {"one tcp proxy, as frpc 0.70 writes it",
       R"({"tcp":[{"name":"ssh","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:22","plugin":"","remote_addr":"1.2.3.4:6000"}]})"
       "\n",
       {"ssh/running/"}},
      {"no proxies, before login or with the control connection down", "{}\n", {}},
      {"types in order, each list sorted, a refused one without remote address",
       R"({"http":[{"name":"web","type":"http","status":"start error","err":"port already used","local_addr":"127.0.0.1:80","plugin":"","remote_addr":""}],)"
       R"("tcp":[{"name":"db","type":"tcp","status":"wait start","err":"","local_addr":"127.0.0.1:5432","plugin":"","remote_addr":"1.2.3.4"},)"
       R"({"name":"ssh","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:22","plugin":"","remote_addr":"1.2.3.4:6000"}]})"
       "\n",
       {"web/start error/port already used", "db/wait start/", "ssh/running/"}},
      {"a proxy from the store (source member, 0.68 and later)",
       R"({"stcp":[{"name":"s","type":"stcp","status":"check failed","err":"","local_addr":"","plugin":"unix_domain_socket","remote_addr":"","source":"store"}]})",
       {"s/check failed/"}},
      {"HTML-escaped error text and names outside ASCII",
       R"({"tcp":[{"name":"\u003cweb\u003e \u0026 数据库","status":"start error","err":"proxy [\u003cweb\u003e] already exists\u2028"}]})",
       {"<web> & 数据库/start error/proxy [<web>] already exists\u2028"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseStatusAnswer(c.body);
    // Must come before the dereference below, since a failed result holds no list. ASSERT_TRUE
    // leaves the whole test, so the cases after a failing one do not run; the trace above names
    // the case that stopped it.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(rows(*r), c.want);
  }
}

// Where frps put each proxy and which plugin serves it, as the rows show them.
TEST(StatusAnswer, KeepsRemoteAddressAndPlugin) {
  auto r = ParseStatusAnswer(
      R"({"http":[{"name":"web","type":"http","status":"running","err":"","local_addr":"127.0.0.1:80","plugin":"","remote_addr":"a.example,b.example:8080"}],)"
      R"("stcp":[{"name":"s","type":"stcp","status":"running","err":"","local_addr":"","plugin":"unix_domain_socket","remote_addr":""}],)"
      R"("tcp":[{"name":"ssh","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:22","plugin":"","Remote_Addr":"1.2.3.4:6000"}]})");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].RemoteAddr, "a.example,b.example:8080");
  EXPECT_EQ((*r)[0].Plugin, "");
  EXPECT_EQ((*r)[1].RemoteAddr, "");
  EXPECT_EQ((*r)[1].Plugin, "unix_domain_socket");
  EXPECT_EQ((*r)[2].RemoteAddr, "1.2.3.4:6000");

  auto wrong = ParseStatusAnswer(R"({"tcp":[{"name":"a","remote_addr":6000}]})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("remote_addr"), std::string::npos) << wrong.error().Message();
}

// What Go's decoder makes of answers frpc does not send but a JSON value allows.
TEST(StatusAnswer, ReadsAsGoDecodes) {
  const Case cases[] = {
      {"null", "null", {}},
      {"white space around, and whatever follows the first value",
       " \r\n\t{\"tcp\":[{\"name\":\"a\",\"status\":\"new\"}]}\n{\"tcp\":[{\"name\":\"z\"}]} trailing",
       {"a/new/"}},
      {"a null list", R"({"tcp":null,"udp":[{"name":"u"}]})", {"u//"}},
      {"a null element is an empty record", R"({"tcp":[null,{"name":"b"}]})", {"//", "b//"}},
      {"missing and null members leave fields empty",
       R"({"tcp":[{"name":"a","status":null},{}]})",
       {"a//", "//"}},
      {"member names in any letter case",
       R"({"tcp":[{"Name":"a","STATUS":"running","Err":"e"}]})",
       {"a/running/e"}},
      {"a long s folds to s",
       "{\"tcp\":[{\"name\":\"a\",\"\xC5\xBFtatu\xC5\xBF\":\"running\"}]}",
       {"a/running/"}},
      {"the last of a member wins; null changes nothing",
       R"({"tcp":[{"name":"a","Name":"b","status":"x","status":null}]})",
       {"b/x/"}},
      {"a member name spelled with escapes",
       R"({"tcp":[{"n\u0061me":"a","\u0073tatus":"running"}]})",
       {"a/running/"}},
      {"a proxy type that comes twice counts with its last list",
       R"({"tcp":[{"name":"a"}],"udp":[{"name":"u"}],"tcp":[{"name":"b"},{"name":"c"}]})",
       {"u//", "b//", "c//"}},
      {"a type that comes again as null drops its list", R"({"tcp":[{"name":"a"}],"tcp":null})", {}},
      {"escapes in values",
       R"({"tcp":[{"name":"a\"\\\/\b\f\n\r\tz","err":"\ud83d\ude00 \ud800 \udc00x"}]})",
       {"a\"\\/\b\f\n\r\tz//\xF0\x9F\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBDx"}},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"tcp\":[{\"name\":\"a\xFF\xC3\"}]}",
       {"a\xEF\xBF\xBD\xEF\xBF\xBD//"}},
      {"members not read may hold anything",
       R"({"tcp":[{"name":"a","x":{"y":[1,-2.5e+3,0.5E-1,true,false,null,"s\"}"],"z":{}},"w":[[],[{}]]}]})",
       {"a//"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseStatusAnswer(c.body);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(rows(*r), c.want);
  }
}

// Texts are compared in full, so any rewording in the parser has to be repeated here. Several
// cases fix which error is reported: of several type errors the first in the text wins, and a
// member is named in its lower-case form, so "Err" is reported as "err". In 01 the number already
// ends at 0, which is why the 1 is blamed as a character after the key:value pair and not as a bad
// number.
TEST(StatusAnswer, Errors) {
  const struct {
    const char* body;
    const char* want;  // the whole error text
  } cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"  \n", "json: unexpected end of JSON input"},
      {"not json", "json: invalid character 'o' in literal null (expecting 'u')"},
      {"<html>", "json: invalid character '<' looking for beginning of value"},
      {"[]", "json: cannot unmarshal array into an object of proxy lists"},
      {R"("text")", "json: cannot unmarshal string into an object of proxy lists"},
      {"-1.5", "json: cannot unmarshal number into an object of proxy lists"},
      {R"({"tcp":{"name":"a"}})", "json: cannot unmarshal object into the proxy list \"tcp\""},
      {R"({"tcp":true})", "json: cannot unmarshal boolean into the proxy list \"tcp\""},
      {R"({"tcp":[5]})", "json: cannot unmarshal number into a proxy status object"},
      {R"({"tcp":[["a"]]})", "json: cannot unmarshal array into a proxy status object"},
      {R"({"tcp":[{"name":5}]})", "json: cannot unmarshal number into member \"name\" of type string"},
      {R"({"tcp":[{"Err":{}}]})", "json: cannot unmarshal object into member \"err\" of type string"},
      {R"({"tcp":[{"status":false}]})",
       "json: cannot unmarshal boolean into member \"status\" of type string"},
      {R"({"tcp":[{"name":"a"})", "json: unexpected end of JSON input"},
      {R"({"tcp":[{"name":"a)", "json: unexpected end of JSON input"},
      {R"({"tcp":[{"name":"a\)", "json: unexpected end of JSON input"},
      {R"({"tcp":[{"name":"a"},]})", "json: invalid character ']' looking for beginning of value"},
      {R"({"tcp":[],})", "json: invalid character '}' looking for beginning of object key string"},
      {R"({'tcp':[]})", "json: invalid character '\\'' looking for beginning of object key string"},
      {R"({"tcp" []})", "json: invalid character '[' after object key"},
      {R"({"tcp":[] "udp":[]})", "json: invalid character '\"' after object key:value pair"},
      {R"({"tcp":[{"name":"a"} {"name":"b"}]})", "json: invalid character '{' after array element"},
      {"{\"tcp\":[{\"name\":\"a\x01\"}]}", "json: invalid character '\\x01' in string literal"},
      {R"({"tcp":[{"name":"\q"}]})", "json: invalid character 'q' in string escape code"},
      {R"({"tcp":[{"name":"\u12g4"}]})", "json: invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"tcp":[{"x":01}]})", "json: invalid character '1' after object key:value pair"},
      {R"({"tcp":[{"x":1.}]})", "json: invalid character '}' after decimal point in numeric literal"},
      {R"({"tcp":[{"x":-}]})", "json: invalid character '}' in numeric literal"},
      {R"({"tcp":[{"x":1e+}]})", "json: invalid character '}' in exponent of numeric literal"},
      {R"({"tcp":[{"x":tru}]})", "json: invalid character '}' in literal true (expecting 'e')"},
      // Read to its end first, as Go's decoder does: a syntax error wins over a type error before it.
      {R"({"tcp":5,"udp":[)", "json: unexpected end of JSON input"},
      {R"({"tcp":[{"name":5,"status":6}],"udp":[{"name":[]}]})",
       "json: cannot unmarshal number into member \"name\" of type string"},
  };
  for (const auto& c : cases) {
    auto r = ParseStatusAnswer(c.body);
    ASSERT_FALSE(r) << c.body;
    // The cases have no names, so the body itself identifies the one that failed.
    EXPECT_EQ(r.error().Message(), c.want) << c.body;
  }
}

// Nesting is limited, so a body of brackets costs time and memory in proportion
// to its size, and error texts quote at most a short excerpt of the answer.
TEST(StatusAnswer, Limits) {
  // The answer's object, its list and a proxy's object are three levels.
  auto nested = [](int levels) {
    // For 10000 levels this writes 9997 bracket pairs below the three outer levels. The brackets
    // sit in "x", a member that is not read, so the limit must hold for skipped values too. levels
    // must be at least 4: 3 would leave "x" without a value, and less would turn into a huge
    // unsigned count.
    return "{\"tcp\":[{\"name\":\"a\",\"x\":" + std::string(levels - 3, '[') + std::string(levels - 3, ']') +
           "}]}";
  };
  const std::string big(1024 * 1024, 'a');
  const struct {
    const char* name;
    std::string body;
    // Only a part of the text is looked for here, unlike in the Errors test, because the message
    // may carry an excerpt of the input.
    const char* wantInError;  // nullptr: read, giving the one record "a"
  } cases[] = {
      {"10,000 levels", nested(10000), nullptr},
      {"10,001 levels", nested(10001), "exceeded max depth"},
      {"10,001 levels of lists", "{\"tcp\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
       "exceeded max depth"},
      {"5 MB of brackets", std::string(5 * 1024 * 1024, '['), "exceeded max depth"},
      {"5 MB of objects",
       [] {
         // Built in a loop because std::string's repeat constructor takes a single character, and
         // the unit here is several. None of the objects is closed, so the depth error has to come
         // before the end of input is reached.
         std::string s;
         for (int i = 0; i < 600000; ++i) s += "{\"a\":";
         return s;
       }(),
       "exceeded max depth"},
      {"an unterminated 1 MB string", "{\"tcp\":[{\"name\":\"" + big, "unexpected end of JSON input"},
      {"a 1 MB member name that is not a list", "{\"" + big + "\":5}", "into the proxy list \"aaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseStatusAnswer(c.body);
    if (!c.wantInError) {
      ASSERT_TRUE(r) << r.error().Message();
      // The deep value leaves no trace: the record has its name, and status and error stay empty.
      EXPECT_EQ(rows(*r), std::vector<std::string>{"a//"});
      // The checks below expect an error, which a case that was read does not have.
      continue;
    }
    ASSERT_FALSE(r);
    const std::string& message = r.error().Message();
    EXPECT_NE(message.find(c.wantInError), std::string::npos) << message.substr(0, 300);
    // The bound matters most for the 1 MB member name, which the message quotes: without a cut it
    // would be as long as the name. The failure output is cut as well, so that a broken limit does
    // not flood the test log.
    EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
  }
}

}  // namespace
}  // namespace zarn::frpc
