#include "panel/metrics_text.hpp"

#include <array>
#include <cstdio>

#include "agent/state.hpp"
#include "core/utf8.hpp"
#include "version.hpp"

namespace zarn::panel {

namespace {

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

void counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t v) {
  family(out, name, "counter", help);
  sample(out, name, "", std::to_string(v));
}

void gauge(std::string& out, std::string_view name, std::string_view help, const std::string& v) {
  family(out, name, "gauge", help);
  sample(out, name, "", v);
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    char32_t r = 0;
    const std::size_t n = utf8::Decode(v, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (v[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.append(v.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string MetricsText(const agent::Metrics& m, const ProcessFigures& process) {
  std::string out;
  family(out, "zarn_build_info", "gauge", "The program's version; always 1.");
  sample(out, "zarn_build_info", label("version", version::kVersion), "1");

  family(out, "zarn_agent_state", "gauge", "1 for the agent's current state, 0 for the others.");
  for (agent::AgentState st : agent::kAgentStates) {
    const std::string_view name = agent::StateName(st);
    sample(out, "zarn_agent_state", label("state", name), name == m.state ? "1" : "0");
  }

  gauge(out, "zarn_config_version", "Version of the configuration applied last; 0 when none.",
        std::to_string(m.configVersion));
  gauge(out, "zarn_last_sync_timestamp_seconds",
        "When the configuration was last applied, in seconds since the epoch; 0 when never.",
        std::to_string(m.lastSyncUnix));

  family(out, "zarn_proxies", "gauge",
         "Proxies of the applied configuration by their status as frpc reports it.");
  for (const auto& [status, count] : m.proxiesByStatus) {
    sample(out, "zarn_proxies", label("status", status), std::to_string(count));
  }
  family(out, "zarn_proxies_local_check", "gauge",
         "Proxies of the applied configuration by their last local service check: ok, down or unchecked.");
  for (std::string_view result : {"ok", "down", "unchecked"}) {
    const auto it = m.proxiesByLocalCheck.find(std::string(result));
    sample(out, "zarn_proxies_local_check", label("result", result),
           std::to_string(it == m.proxiesByLocalCheck.end() ? 0 : it->second));
  }
  gauge(out, "zarn_frpc_running", "1 while frpc runs.", m.frpcRunning ? "1" : "0");
  if (!m.frpcVersion.empty()) {
    family(out, "zarn_frpc_info", "gauge", "The frpc program's version (`frpc -v`), as a label.");
    sample(out, "zarn_frpc_info", label("version", m.frpcVersion), "1");
  }

  counter(out, "zarn_frpc_starts_total", "frpc starts asked for (restarts not included).", m.frpcStarts);
  counter(out, "zarn_frpc_restarts_total", "frpc restarts asked for.", m.frpcRestarts);
  counter(out, "zarn_frpc_start_failures_total", "frpc starts and restarts that failed.",
          m.frpcStartFailures);
  counter(out, "zarn_frpc_reloads_total", "Configuration reloads asked of frpc's admin API.", m.frpcReloads);
  counter(out, "zarn_frpc_reload_failures_total", "Reloads that failed (frpc is then restarted).",
          m.frpcReloadFailures);
  counter(out, "zarn_auth_total", "Authentications sent to the management server.", m.auths);
  counter(out, "zarn_auth_failures_total", "Authentications that failed.", m.authFailures);

  family(out, "zarn_config_requests_total", "counter", "Configuration requests by outcome.");
  sample(out, "zarn_config_requests_total", label("outcome", "new"), std::to_string(m.configNew));
  sample(out, "zarn_config_requests_total", label("outcome", "unchanged"), std::to_string(m.configUnchanged));
  sample(out, "zarn_config_requests_total", label("outcome", "failed"), std::to_string(m.configFailed));

  if (process.startTime) {
    gauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          number(*process.startTime));
  }
  if (process.residentBytes) {
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          std::to_string(*process.residentBytes));
  }
  return out;
}

}  // namespace zarn::panel
