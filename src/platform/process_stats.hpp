#pragma once
// Figures about this process and the system it runs on, for the metrics page
// and the diagnostics report.

#include <cstdint>
#include <optional>
#include <string>

namespace zarn::platform {

// When this process started, in seconds since the Unix epoch (with fraction);
// nullopt when the system does not tell.
std::optional<double> ProcessStartTime();

// The process's resident memory (Windows: working set) in bytes; nullopt when unknown.
std::optional<std::uint64_t> ResidentMemoryBytes();

// The operating system and machine, as in "Linux 6.1.0-18-amd64 x86_64".
std::string SystemDescription();

}  // namespace zarn::platform
