#include "agent/frpc_control.hpp"

#include <utility>

namespace zarn::agent {

ManagedFrpc::ManagedFrpc(frpc::ManagerSettings settings) : manager_(std::move(settings)) {}

void ManagedFrpc::UseProgram(const std::string& bin) {
  manager_.UseProgram(bin);
}

}  // namespace zarn::agent
