#include "panel/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::panel {
namespace {

agent::Snapshot fullSnapshot() {
  agent::Snapshot s;
  s.Configured = true;
  s.ServerURL = "https://user:***@mgmt.example/base/";
  s.ClientID = "客户端-1";
  s.State = "running";
  s.LastError = "拉取配置失败: <b>&\"quoted\"\\ \n\t\x01 \u2028\u2029";
  s.FrpcRunning = true;
  s.FrpcError = "frpc error";
  s.FrpcVersion = "0.70.1";
  s.FrpcReason = "原因";
  s.ConfigVersion = -9223372036854775807LL - 1;
  s.LastSync = "2026-12-02T21:11:31+08:00";
  s.ProxiesAsOf = "2026-12-02T21:11:30+08:00";
  agent::ProxyView a;
  a.Name = "web";
  a.Type = "tcp";
  a.Local = "127.0.0.1:8080";
  a.RemotePort = 65535;
  a.CustomDomain = "a.example,b.example";
  a.Status = "start error";
  a.Error = "port already used";
  a.Reason = "端口已被占用";
  a.RemoteAddr = "mgmt.example:6000";
  a.StatusChangedAt = "2026-12-02T21:11:29+08:00";
  a.LocalOk = false;
  a.LocalCheckedAt = "2026-12-02T21:11:28+08:00";
  agent::ProxyView b;  // every field at its zero value, LocalOk unset
  b.Name = "udp";
  s.Proxies = {a, b};
  s.Logs = std::vector<std::string>{"21:11:31 已连接", "", "<script>"};
  return s;
}

// What the panel writes reads back as the same facts, whichever optional parts
// are present.
TEST(SnapshotJSONReader, ReadsBackWhatTheWriterWrote) {
  agent::Snapshot empty;
  agent::Snapshot noLogLines = fullSnapshot();
  noLogLines.Logs = std::vector<std::string>{};
  noLogLines.ProxiesAsOf.clear();
  noLogLines.Proxies[0].LocalOk = true;
  for (const agent::Snapshot& want : {fullSnapshot(), empty, noLogLines}) {
    const std::string text = SnapshotJSON(want);
    auto got = ParseSnapshotJSON(text);
    ASSERT_TRUE(got) << got.error().Message() << "\n" << text;
    EXPECT_EQ(*got, want) << text;
  }
}

// Another version's answer: unknown keys are skipped, fields of another type
// left empty, and a proxy that is no object left out.
TEST(SnapshotJSONReader, WrongTypesAreLeftEmpty) {
  auto got = ParseSnapshotJSON(
      R"({"configured":"yes","server_url":5,"client_id":"c","state":null,"config_version":1.5,)"
      R"("future":{"a":[1,2]},"proxies":[7,{"name":"p","remote_port":"80","local_ok":1}],"logs":[1,"x"]})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Configured);
  EXPECT_EQ(got->ServerURL, "");
  EXPECT_EQ(got->ClientID, "c");
  EXPECT_EQ(got->State, "");
  EXPECT_EQ(got->ConfigVersion, 0);
  ASSERT_EQ(got->Proxies.size(), 1u);
  EXPECT_EQ(got->Proxies[0].Name, "p");
  EXPECT_EQ(got->Proxies[0].RemotePort, 0);
  EXPECT_FALSE(got->Proxies[0].LocalOk.has_value());
  EXPECT_EQ(got->Logs, std::vector<std::string>{"x"});
}

TEST(SnapshotJSONReader, RefusesWhatIsNoStatusAnswer) {
  const std::string nest =
      std::string(kMaxSnapshotJSONDepth - 1, '[') + std::string(kMaxSnapshotJSONDepth - 1, ']');
  std::string oversized = SnapshotJSON(agent::Snapshot{});
  oversized.insert(1, R"("pad":")" + std::string(kMaxSnapshotJSONBytes, 'x') + R"(",)");
  const struct {
    std::string text;
    std::string wantInError;
  } cases[] = {
      {"", "应答不是 JSON 对象"},
      {"<html>not json</html>", "应答不是 JSON 对象"},
      {R"([{"state":"running"}])", "应答不是 JSON 对象"},
      {R"({"state":"running"} trailing)", "应答不是 JSON 对象"},
      {R"({"state":"running")", "应答不是 JSON 对象"},
      // Deeper than any answer the panel writes: refused, whether the depth is
      // just past the limit or a body made of brackets.
      {R"({"x":[)" + nest + "]}", "应答嵌套过深"},
      {std::string(200000, '[') + std::string(200000, ']'), "应答嵌套过深"},
      {oversized, "应答过大"},
  };
  for (const auto& c : cases) {
    auto got = ParseSnapshotJSON(c.text);
    ASSERT_FALSE(got) << c.text.substr(0, 80);
    EXPECT_NE(got.error().Message().find(c.wantInError), std::string::npos)
        << c.text.substr(0, 80) << ": " << got.error().Message();
  }
  // Right at the limit it is still read.
  EXPECT_TRUE(ParseSnapshotJSON(R"({"x":)" + nest + "}"));
}

// The log answer reads back as its lines, under the same limits.
TEST(LinesJSONReader, ReadsBackWhatTheWriterWrote) {
  const std::vector<std::string> lines = {"21:11:31 已连接", "", "<script>\u2028", "x\"y\\z"};
  auto got = ParseLinesJSON(LinesJSON(lines));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, lines);
  got = ParseLinesJSON(LinesJSON(std::nullopt));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());

  EXPECT_FALSE(ParseLinesJSON(R"(["not","an","object"])"));
  auto deep = ParseLinesJSON(R"({"lines":)" + std::string(100, '[') + std::string(100, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Message().find("应答嵌套过深"), std::string::npos) << deep.error().Message();
}

}  // namespace
}  // namespace zarn::panel
