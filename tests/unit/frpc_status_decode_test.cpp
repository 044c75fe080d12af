// frpc's status answer read in one pass must give what decoding the whole
// document and walking it gives: the same records and the same error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "frpc/manager.hpp"

namespace zarn::frpc {
namespace {

// The whole-document reading: parse, then walk members and items.
Status readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    for (it = obj.begin(); it != obj.end(); ++it) {
      if (utf8::EqualFoldAscii(it.key(), key)) break;
    }
  }
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(std::string("json: cannot unmarshal ") + it->type_name() + " into member \"" + key +
                "\" of type string");
  }
  out = it->get<std::string>();
  return {};
}

Result<std::vector<protocol::ProxyStatus>> WholeDocument(const std::string& body) {
  nlohmann::json doc;
  try {
    std::istringstream in(body);
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  std::vector<protocol::ProxyStatus> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + doc.type_name() + " into an object of proxy lists");
  }
  for (const auto& [type, list] : doc.items()) {
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return Fail(std::string("json: cannot unmarshal ") + list.type_name() + " into the proxy list \"" + type +
                  "\"");
    }
    for (const auto& item : list) {
      protocol::ProxyStatus ps;
      if (!item.is_null()) {
        if (!item.is_object()) {
          return Fail(std::string("json: cannot unmarshal ") + item.type_name() + " into a proxy status object");
        }
        for (auto [key, field] : {std::pair{"name", &ps.Name}, {"status", &ps.Status}, {"err", &ps.Error}}) {
          if (auto r = readString(item, key, *field); !r) return Fail(r.error());
        }
      }
      out.push_back(std::move(ps));
    }
  }
  return out;
}

std::string Show(const Result<std::vector<protocol::ProxyStatus>>& r) {
  if (!r) return "error: " + r.error().Message();
  std::vector<std::string> rows;
  for (const auto& p : *r) rows.push_back(p.Name + "/" + p.Status + "/" + p.Error);
  std::ranges::sort(rows);  // the order is not fixed
  std::string out;
  for (const auto& row : rows) out += row + ";";
  return out;
}

TEST(StatusAnswer, OnePassReadsAsTheWholeDocument) {
  const char* bodies[] = {
      "{}",
      "null",
      "  null  trailing",
      R"({"tcp":[{"name":"a","status":"running","err":"","local_addr":"127.0.0.1:22","plugin":""}],)"
      R"("http":[{"name":"b","status":"start error","err":"port already used","x":{"deep":[1,{"name":5}]}}]})",
      R"({"tcp":null,"udp":[]})",
      R"({"tcp":[null,{"name":"a"}]})",
      // Names matched without regard to case; the exact name wins, else the first in sorted order.
      R"({"tcp":[{"Name":"a","STATUS":"running","Err":"e"}]})",
      R"({"tcp":[{"NAME":"upper","name":"exact","Name":"mixed"}]})",
      R"({"tcp":[{"nAme":"second","NAme":"first"}]})",
      "{\"tcp\":[{\"\xe2\x84\xaa" "ey\":1,\"\xc5\xbftatus\":\"long s\",\"name\":\"a\"}]}",
      // Repeated names: the last counts.
      R"({"tcp":[{"name":"a","name":"b"}]})",
      R"({"tcp":[{"name":"a"}],"tcp":[{"name":"b"}]})",
      R"({"tcp":[{"name":5}],"tcp":[{"name":"fixed"}]})",
      R"({"tcp":[{"name":5,"name":"fixed"}]})",
      // A wrong type where it is not read is no error.
      R"({"tcp":[{"Name":5,"name":"a"}]})",
      R"({"tcp":[{"name":"a","status":null,"err":null}]})",
      // Only the first value is read.
      "{\"tcp\":[{\"name\":\"a\",\"status\":\"new\"}]}\n{\"tcp\":[{\"name\":\"z\"}]} trailing",
      // Errors: wrong types at each level, in sorted order of the lists.
      "[]",
      "5",
      R"("text")",
      R"({"tcp":{"name":"a"}})",
      R"({"tcp":true})",
      R"({"tcp":[5]})",
      R"({"tcp":[[{"name":"a"}]]})",
      R"({"tcp":[{"name":5}]})",
      R"({"tcp":[{"name":"a","status":["x"]}]})",
      R"({"tcp":[{"name":"a","err":{}}]})",
      R"({"tcp":[{"status":1,"name":2}]})",
      R"({"zz":[{"name":1}],"aa":{"name":2}})",
      R"({"zz":5,"aa":[{"name":"ok"}]})",
      R"({"tcp":[{"name":1},{"name":"later"},{"status":2}]})",
      // Malformed text: the parser's own message, also when a wrong type came first.
      "not json",
      "",
      "[1,",
      R"({"tcp":[{"name":"a"})",
      R"({"tcp":[{"name":"a\u00"}]})",
  };
  for (const char* body : bodies) {
    EXPECT_EQ(Show(DecodeStatusAnswer(body)), Show(WholeDocument(body))) << body;
  }
}

}  // namespace
}  // namespace zarn::frpc
