#pragma once
// The panel serving on an ephemeral loopback port for the length of a test.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "core/error.hpp"
#include "panel/app.hpp"

namespace zarn::panel::testing {

class RunningPanel {
 public:
  // prepare, when given, sets the App up (limits, hooks) before it runs; cfg
  // is the panel's configuration (its port is replaced by 0).
  explicit RunningPanel(agent::Control& agent, const std::function<void(App&)>& prepare = {},
                        config::Config cfg = {})
      : cfg_(withPortZero(std::move(cfg))), app_(cfg_, agent) {
    if (prepare) prepare(app_);
    done_ = result_.get_future();
    thread_ = std::jthread([this](std::stop_token st) { result_.set_value(app_.Run(st)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (app_.BoundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RunningPanel() { thread_.request_stop(); }
  RunningPanel(const RunningPanel&) = delete;
  RunningPanel& operator=(const RunningPanel&) = delete;

  int Port() const { return app_.BoundPort(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  boost::asio::ip::tcp::endpoint Endpoint() const {
    return {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Port())};
  }
  // Ends the run and returns how long Run took to come back, and its result.
  std::pair<std::chrono::milliseconds, Status> Stop() {
    const auto t0 = std::chrono::steady_clock::now();
    thread_.request_stop();
    const auto got = done_.wait_for(std::chrono::seconds(10));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (got != std::future_status::ready) return {took, Fail("Run did not return")};
    return {took, done_.get()};
  }
  // Run's result if it comes back by itself within the limit.
  std::optional<Status> Ended(std::chrono::milliseconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  static config::Config withPortZero(config::Config c) {
    c.PanelPort = 0;
    return c;
  }
  const config::Config cfg_;
  App app_;
  std::promise<Status> result_;
  std::future<Status> done_;
  std::jthread thread_;
};

}  // namespace zarn::panel::testing
