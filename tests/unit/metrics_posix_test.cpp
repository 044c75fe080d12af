// The metrics text read back by the Prometheus project's parser.

#include <gtest/gtest.h>

#include "panel/metrics_text.hpp"
#include "prom_parse.hpp"

namespace zarn::panel {
namespace {

using testing::ParseMetrics;

agent::Metrics Reading() {
  agent::Metrics m;
  m.state = "error";
  m.frpcRunning = true;
  m.configVersion = 42;
  m.lastSyncUnix = 1765000000;
  m.frpcStarts = 3;
  m.frpcStartFailures = 1;
  m.frpcRestarts = 2;
  m.frpcReloads = 5;
  m.frpcReloadFailures = 4;
  m.auths = 7;
  m.authFailures = 6;
  m.configNew = 8;
  m.configUnchanged = 9;
  m.configFailed = 10;
  return m;
}

TEST(MetricsText, EveryFigureReadsBackWithItsType) {
  const auto parsed = ParseMetrics(MetricsText(Reading(), {1765000000.25, 123456789}));
  ASSERT_EQ(parsed.error, "");
  const struct {
    const char* sample;
    std::map<std::string, std::string> labels;
    double value;
  } cases[] = {
      {"zarn_agent_state", {{"state", "error"}}, 1},
      {"zarn_agent_state", {{"state", "running"}}, 0},
      {"zarn_agent_state", {{"state", "unconfigured"}}, 0},
      {"zarn_agent_state", {{"state", "connecting"}}, 0},
      {"zarn_agent_state", {{"state", "stopped"}}, 0},
      {"zarn_config_version", {}, 42},
      {"zarn_last_sync_timestamp_seconds", {}, 1765000000},
      {"zarn_frpc_running", {}, 1},
      {"zarn_frpc_starts_total", {}, 3},
      {"zarn_frpc_start_failures_total", {}, 1},
      {"zarn_frpc_restarts_total", {}, 2},
      {"zarn_frpc_reloads_total", {}, 5},
      {"zarn_frpc_reload_failures_total", {}, 4},
      {"zarn_auth_total", {}, 7},
      {"zarn_auth_failures_total", {}, 6},
      {"zarn_config_requests_total", {{"outcome", "new"}}, 8},
      {"zarn_config_requests_total", {{"outcome", "unchanged"}}, 9},
      {"zarn_config_requests_total", {{"outcome", "failed"}}, 10},
      {"process_start_time_seconds", {}, 1765000000.25},
      {"process_resident_memory_bytes", {}, 123456789},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed.Value(c.sample, c.labels), c.value) << c.sample;
  }
  // The parser names counter families without "_total".
  for (const char* family : {"zarn_frpc_starts", "zarn_auth_failures", "zarn_config_requests"}) {
    EXPECT_EQ(parsed.TypeOf(family), "counter") << family;
  }
  for (const char* family :
       {"zarn_agent_state", "zarn_config_version", "zarn_proxies", "zarn_frpc_running"}) {
    EXPECT_EQ(parsed.TypeOf(family), "gauge") << family;
  }
}

// frpc names the statuses: whatever it sends must come out of a real parser as
// sent, and must not break the text around it.
TEST(MetricsText, StatusLabelsFromFrpcAreEscaped) {
  const struct {
    std::string status;
    std::string readBack;
  } cases[] = {
      {"running", "running"},
      {"say \"hi\"", "say \"hi\""},
      {"back\\slash", "back\\slash"},
      {"two\nlines", "two\nlines"},
      {"trailing\\", "trailing\\"},
      {"} zarn_frpc_running 0\n#", "} zarn_frpc_running 0\n#"},
      {"启动失败", "启动失败"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"", ""},
  };
  agent::Metrics m = Reading();
  std::int64_t n = 1;
  for (const auto& c : cases) m.proxiesByStatus[c.status] = n++;
  const auto parsed = ParseMetrics(MetricsText(m, {}));
  ASSERT_EQ(parsed.error, "");
  n = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(parsed.Value("zarn_proxies", {{"status", c.readBack}}), static_cast<double>(n++)) << c.status;
  }
  EXPECT_EQ(parsed.Value("zarn_frpc_running"), 1) << "a label value ended the line early";
  EXPECT_FALSE(parsed.Value("process_start_time_seconds")) << "an absent figure is left out";
}

}  // namespace
}  // namespace zarn::panel
