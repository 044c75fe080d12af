#pragma once
// What the program does after start-up, given the loaded configuration and
// the subcommand.

#include <stop_token>
#include <string>

#include "config/config.hpp"
#include "core/error.hpp"
#include "platform/event_log.hpp"

namespace zarn::agent {
class Agent;
}
namespace zarn::panel {
class App;
}

namespace zarn::app {

// One record in the system's event log under the service's name (Windows);
// a record the log refuses is noted in the process log.
void ServiceEvent(platform::EventKind kind, const std::string& text);

// "http://%s:%d" of PanelAddr and PanelPort.
std::string PanelURL(const config::Config& cfg);

// The run function: the agent loop in a thread of its own and the panel in the
// caller's, both until ctx ends or the panel fails. Returns the panel's result
// once the agent loop has returned (and so frpc has been stopped).
Status RunAgentAndPanel(agent::Agent& ag, panel::App& app, std::stop_token ctx);

// "extract", or the run: the carried frpc, one agent and one panel, under the
// service manager or at a console until the first SIGINT/SIGTERM. Returns the
// process's exit code.
int RunPhase(const config::Config& cfg, const std::string& subcommand);

}  // namespace zarn::app
