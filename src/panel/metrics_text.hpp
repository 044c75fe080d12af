#pragma once
// The panel's /metrics answer: the Prometheus text exposition format (0.0.4).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/metrics.hpp"

namespace zarn::panel {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Figures of the process itself; absent ones are left out of the text.
struct ProcessFigures {
  std::optional<double> startTime;  // seconds since the epoch
  std::optional<std::uint64_t> residentBytes;
};

// The exposition text of one reading.
std::string MetricsText(const agent::Metrics& m, const ProcessFigures& process);

// A label value as the format writes it between double quotes: backslash,
// double quote and line feed escaped; bytes that are not UTF-8 become U+FFFD.
std::string EscapeLabelValue(std::string_view v);

}  // namespace zarn::panel
