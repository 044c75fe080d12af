#pragma once
// Reads a metrics text with the Prometheus project's own parser (Debian's
// python3-prometheus-client), so that the tests check the format against a
// real reader rather than against our own idea of it. Linux only.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kit.hpp"

namespace zarn::testing {

struct ParsedMetrics {
  nlohmann::json families;  // [{"name","type","samples":[{"name","labels","value"}]}]
  std::string error;        // the parser's complaint when it refused the text

  // The value of the sample with this name and exactly these labels.
  std::optional<double> Value(const std::string& sample,
                              const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& f : families) {
      for (const auto& s : f["samples"]) {
        if (s["name"] != sample) continue;
        if (s["labels"].get<std::map<std::string, std::string>>() == labels) return s["value"].get<double>();
      }
    }
    return std::nullopt;
  }
  std::string TypeOf(const std::string& family) const {
    for (const auto& f : families) {
      if (f["name"] == family) return f["type"];
    }
    return "";
  }
};

inline ParsedMetrics ParseMetrics(const std::string& text) {
  ParsedMetrics out;
  const Sandbox dir("metrics");
  const auto path = dir / "metrics.txt";
  WriteFile(path, text);
  const std::string cmd =
      "/usr/bin/python3 " ZARN_SOURCE_DIR "/tests/unit/tools/prom_parse.py " + path.string() + " 2>&1";
  std::string output;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int rc = pclose(p);
    if (rc != 0) out.error = "parser (needs python3-prometheus-client): " + output;
  } else {
    out.error = "cannot run python3";
  }
  if (out.error.empty()) {
    out.families = nlohmann::json::parse(output, nullptr, false);
    if (out.families.is_discarded()) out.error = "parser output is not JSON: " + output;
  }
  return out;
}

}  // namespace zarn::testing
