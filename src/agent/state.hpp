#pragma once
// The agent's states and the names the panel, its JSON and the metrics show.

#include <array>
#include <string_view>

namespace zarn::agent {

enum class AgentState { Unconfigured, Connecting, Running, Error, Stopped };

// Every state, in the order the metrics list them.
inline constexpr std::array<AgentState, 5> kAgentStates = {AgentState::Unconfigured, AgentState::Connecting,
                                                           AgentState::Running, AgentState::Error,
                                                           AgentState::Stopped};

constexpr std::string_view StateName(AgentState s) {
  switch (s) {
    case AgentState::Unconfigured:
      return "unconfigured";
    case AgentState::Connecting:
      return "connecting";
    case AgentState::Running:
      return "running";
    case AgentState::Error:
      return "error";
    case AgentState::Stopped:
      return "stopped";
  }
  return "error";
}

}  // namespace zarn::agent
