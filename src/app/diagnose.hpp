#pragma once
// "zarn-client diagnose": the diagnostics report on standard output.

#include <string>
#include <string_view>

#include "diag/diag.hpp"

namespace zarn::app {

struct DiagnoseOutcome {
  int code = 0;  // 0: every live check passed; 1: one failed, or the configuration did not load
  std::string text;
};

// Loads the configuration at configPath (writing and creating nothing), reads
// the state of a client running with it through its panel, runs the live
// checks and returns the report.
DiagnoseOutcome Diagnose(const std::string& configPath, const diag::Limits& limits = {});
// The same, with carried standing in for the frpc this build carries.
DiagnoseOutcome Diagnose(const std::string& configPath, const diag::Limits& limits, std::string_view carried);

// Diagnose, printed to standard output; returns the exit code.
int RunDiagnose(const std::string& configPath);

}  // namespace zarn::app
