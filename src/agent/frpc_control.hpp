#pragma once
// What the agent does with frpc, as one small interface: the production one
// runs frpc through frpc::Manager, tests drive an in-process fake.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "frpc/manager.hpp"
#include "protocol/proxy_status.hpp"

namespace zarn::agent {

class FrpcControl {
 public:
  virtual ~FrpcControl() = default;

  // The program to run from the next start on (a path or a bare name).
  virtual void UseProgram(const std::string& bin) = 0;
  // Starts frpc unless it runs; counts once it came up (see frpc::Manager::Start).
  virtual Status Start() = 0;
  // Ends frpc, if it runs.
  virtual void Stop() = 0;
  // Stop, a short pause, Start; a stop request during the pause leaves frpc stopped.
  virtual Status Restart(std::stop_token stop) = 0;
  // frpc's hot reload of its file; *refused tells frpc's refusal of the file
  // apart from a reload that was not made. A stop request abandons it.
  virtual Status Reload(std::stop_token stop, bool* refused) = 0;
  // Every proxy's state as frpc reports it.
  virtual Result<std::vector<protocol::ProxyStatus>> ProxyStatus(std::stop_token stop) = 0;
  virtual bool Running() const = 0;
  // Why the latest start failed or the process ended by itself; "" otherwise.
  virtual std::string LastError() const = 0;
  // How many runs that had come up have ended without being asked to.
  virtual std::uint64_t Exits() const = 0;
  // Waits until Exits() differs from seen, stop is requested or `until` comes; returns Exits().
  virtual std::uint64_t WaitExit(std::uint64_t seen, std::stop_token stop,
                                 std::chrono::steady_clock::time_point until) = 0;
  // frpc's recent output lines, oldest first.
  virtual std::vector<std::string> Logs() const = 0;
  // What `frpc -v` prints for the current program.
  virtual Result<std::string> Version() = 0;
  // The program the next start runs.
  virtual std::string Program() const = 0;
};

// The production control: one frpc::Manager, and `frpc -v` of its program.
class ManagedFrpc final : public FrpcControl {
 public:
  explicit ManagedFrpc(frpc::ManagerSettings settings);

  void UseProgram(const std::string& bin) override;
  Status Start() override { return manager_.Start(); }
  void Stop() override { manager_.Stop(); }
  Status Restart(std::stop_token stop) override { return manager_.Restart(std::move(stop)); }
  Status Reload(std::stop_token stop, bool* refused) override {
    return manager_.Reload(std::move(stop), refused);
  }
  Result<std::vector<protocol::ProxyStatus>> ProxyStatus(std::stop_token stop) override {
    return manager_.ProxyStatus(std::move(stop));
  }
  bool Running() const override { return manager_.Running(); }
  std::string LastError() const override { return manager_.LastError(); }
  std::uint64_t Exits() const override { return manager_.Exits(); }
  std::uint64_t WaitExit(std::uint64_t seen, std::stop_token stop,
                         std::chrono::steady_clock::time_point until) override {
    return manager_.WaitExit(seen, std::move(stop), until);
  }
  std::vector<std::string> Logs() const override { return manager_.Logs(); }
  Result<std::string> Version() override { return frpc::ReadVersion(Program()); }
  std::string Program() const override { return manager_.Program(); }

  // The recorded process's id, 0 when none (for the process-level tests).
  std::int64_t ProcessId() const { return manager_.ProcessId(); }

 private:
  frpc::Manager manager_;
};

}  // namespace zarn::agent
