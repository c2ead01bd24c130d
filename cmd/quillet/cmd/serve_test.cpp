#include "cmd/quillet/cmd/serve.h"

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillet::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A clock that only the loop and its bodies move: a wait jumps to its
// deadline at once, and one past the horizon is stopped instead.
class FakeClock final : public orvane::timeutil::SteadyClock {
 public:
  explicit FakeClock(milliseconds horizon) : horizon_(began_ + horizon) {}
  Clock::time_point Now() const override { return now_; }
  bool SleepUntil(std::stop_token stop, Clock::time_point deadline) const override {
    if (stop.stop_requested() || deadline > horizon_) return false;
    now_ = std::max(now_, deadline);
    return true;
  }
  void Advance(milliseconds d) { now_ += d; }
  long Elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - began_).count(); }

 private:
  const Clock::time_point began_ = Clock::time_point() + 1h;
  const Clock::time_point horizon_;
  mutable Clock::time_point now_ = began_;
};

// Runs the loop until the clock's horizon; returns when each run began (ms
// from the start). Each run lasts durations[n], the last one repeating.
std::vector<long> RunLoop(milliseconds first, milliseconds period, milliseconds horizon,
                          std::vector<milliseconds> durations = {}) {
  FakeClock clock(horizon);
  std::vector<long> starts;
  ConfigSyncLoop(
      std::stop_token(), first, period,
      [&](std::stop_token) {
        size_t n = starts.size();
        starts.push_back(clock.Elapsed());
        if (!durations.empty()) clock.Advance(durations[std::min(n, durations.size() - 1)]);
      },
      clock);
  return starts;
}

TEST(ConfigSyncLoop, FirstDelayThenEveryPeriod) {
  EXPECT_EQ(RunLoop(100ms, 200ms, 590ms), std::vector<long>({100, 300, 500}));
  EXPECT_EQ(RunLoop(5s, 5min, 11min), std::vector<long>({5000, 305000, 605000}));
}

TEST(ConfigSyncLoop, LongRunIsFollowedAtOnceAndSurplusTicksAreDropped) {
  // The second run (at 150 ms) lasts 450 ms, over the ticks at 250, 350 and
  // 450: one more run follows at once, at 600, then the tick at 650 keeps
  // the phase.
  EXPECT_EQ(RunLoop(50ms, 100ms, 690ms, {0ms, 450ms, 0ms}), std::vector<long>({50, 150, 600, 650}));
  // A run that ends exactly on a tick is followed once, at that tick.
  EXPECT_EQ(RunLoop(0ms, 100ms, 350ms, {0ms, 100ms, 0ms}), std::vector<long>({0, 100, 200, 300}));
}

TEST(ConfigSyncLoop, StopEndsTheWaitAtOnce) {
  // Before the first run: nothing runs.
  {
    std::jthread loop([](std::stop_token stop) { ConfigSyncLoop(stop, 10min, 10min, [](std::stop_token) {}); });
    loop.request_stop();
  }
  // Waiting for the next tick, once the first run is over.
  std::latch ran(1);
  int runs = 0;
  {
    std::jthread loop([&](std::stop_token stop) {
      ConfigSyncLoop(stop, 0ms, 10min, [&](std::stop_token) {
        ++runs;
        ran.count_down();
      });
    });
    ran.wait();
    loop.request_stop();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace quillet::cmd
