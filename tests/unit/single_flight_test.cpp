#include "agent/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit.hpp"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using zarn::testing::WaitUntil;
using Flight = SingleFlight<int>;

// A call that answers with the next number, or fails, each held until released.
class Script {
 public:
  Flight::Call Call() {
    return [this](std::stop_token stop) -> std::shared_ptr<const int> {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return !hold_; });
      if (stop.stop_requested() || fail_) return nullptr;
      return std::make_shared<const int>(++answers_);
    };
  }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  void Fail(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ = false, fail_ = false;
  int entered_ = 0, answers_ = 0;
};

TEST(SingleFlight, ConcurrentAskersShareOneCall) {
  Script script;
  Flight flight(script.Call(), 0ms, 60s, "flight");
  script.Hold(true);
  std::vector<Flight::Got> got(5);
  {
    std::vector<std::jthread> askers;
    for (auto& g : got) askers.emplace_back([&] { g = flight.Get(); });
    ASSERT_TRUE(WaitUntil([&] { return script.Entered() == 1; }));
    std::this_thread::sleep_for(50ms);  // room for a wrong second call
    script.Hold(false);
  }
  EXPECT_EQ(script.Entered(), 1);
  for (const auto& g : got) {
    ASSERT_TRUE(g.value);
    EXPECT_EQ(*g.value, 1);
    EXPECT_EQ(g.asOf, Flight::Clock::time_point{}) << "a current answer is not marked";
  }
}

TEST(SingleFlight, AnAnswerIsReusedUntilDroppedOrOld) {
  Script script;
  Flight flight(script.Call(), 60s, 60s, "flight");
  EXPECT_EQ(flight.Fresh(), nullptr) << "nothing asked yet";
  EXPECT_EQ(*flight.Get().value, 1);
  EXPECT_EQ(*flight.Get().value, 1);
  ASSERT_TRUE(flight.Fresh());
  EXPECT_EQ(*flight.Fresh(), 1);
  EXPECT_EQ(script.Entered(), 1);

  flight.Drop();
  EXPECT_EQ(flight.Fresh(), nullptr);
  EXPECT_EQ(*flight.Get().value, 2);

  Flight noReuse(script.Call(), 0ms, 60s, "flight");
  EXPECT_EQ(*noReuse.Get().value, 3);
  EXPECT_EQ(noReuse.Fresh(), nullptr);
  EXPECT_EQ(*noReuse.Get().value, 4);
}

// An asker waits only so long after the call began; it then gets the last
// answer marked with its time, or nothing. A failure is never reused, and the
// last answer stands in for it, marked.
TEST(SingleFlight, SlowOrFailedCallsGiveTheLastAnswerMarked) {
  const struct {
    const char* name;
    bool hang, fail, answeredBefore;
    bool wantValue;
  } cases[] = {
      {"slow, nothing known", true, false, false, false},
      {"slow, an answer known", true, false, true, true},
      {"failed, nothing known", false, true, false, false},
      {"failed, an answer known", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    Flight flight(script.Call(), 0ms, 200ms, "flight");
    if (c.answeredBefore) {
      ASSERT_EQ(*flight.Get().value, 1);
    }
    const auto known = Flight::Clock::now();
    script.Hold(c.hang);
    script.Fail(c.fail);
    const auto got = flight.Get();
    EXPECT_EQ(static_cast<bool>(got.value), c.wantValue);
    if (c.wantValue) {
      EXPECT_EQ(*got.value, 1);
      EXPECT_NE(got.asOf, Flight::Clock::time_point{});
      EXPECT_LE(got.asOf, known);
    }
    if (c.fail) {
      flight.Get();
      EXPECT_EQ(script.Entered(), c.answeredBefore ? 3 : 2) << "a failure was reused";
    }
    script.Hold(false);
  }
}

// What a call brings after a Drop is not kept: it may describe what was before.
TEST(SingleFlight, ADropForgetsTheCallUnderWay) {
  Script script;
  Flight flight(script.Call(), 60s, 60s, "flight");
  script.Hold(true);
  std::jthread asker([&] { flight.Get(); });
  ASSERT_TRUE(WaitUntil([&] { return script.Entered() == 1; }));
  flight.Drop();
  script.Hold(false);
  asker.join();
  EXPECT_EQ(flight.Fresh(), nullptr);
  EXPECT_EQ(*flight.Get().value, 2);
}

// The flight goes with a call still hanging: the call is stopped and joined.
TEST(SingleFlight, GoingStopsAHangingCall) {
  Script script;
  {
    Flight flight(script.Call(), 0ms, 50ms, "flight");
    script.Hold(true);
    EXPECT_FALSE(flight.Get().value);
  }
  EXPECT_EQ(script.Entered(), 1);
}

}  // namespace
}  // namespace zarn::agent
