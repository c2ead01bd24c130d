#include "cmd/quillet/cmd/serve.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillet::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the loop on a thread of its own; records when each run began and
// whether two ever overlapped.
struct LoopRun {
  std::vector<std::chrono::milliseconds> durations;  // of the runs, in order; the last repeats
  std::mutex mu;
  std::vector<Clock::duration> starts;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Clock::time_point began = Clock::now();
  std::jthread thread;

  void Start(std::chrono::milliseconds first, std::chrono::milliseconds period) {
    began = Clock::now();
    thread = std::jthread([this, first, period](std::stop_token stop) {
      ConfigSyncLoop(stop, first, period, [this](std::stop_token) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        size_t n;
        {
          std::lock_guard lock(mu);
          n = starts.size();
          starts.push_back(Clock::now() - began);
        }
        std::this_thread::sleep_for(durations.empty() ? 0ms : durations[std::min(n, durations.size() - 1)]);
        inside.fetch_sub(1);
      });
    });
  }
  std::vector<long> StartsMs() {
    std::lock_guard lock(mu);
    std::vector<long> ms;
    for (auto d : starts) ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return ms;
  }
};

TEST(ConfigSyncLoop, FirstDelayThenEveryPeriod) {
  LoopRun loop;
  loop.Start(100ms, 200ms);
  std::this_thread::sleep_for(590ms);
  loop.thread.request_stop();
  loop.thread.join();
  auto starts = loop.StartsMs();
  ASSERT_EQ(starts.size(), 3u);  // at 100, 300, 500
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_GE(starts[i], 100 + 200 * static_cast<long>(i));
    EXPECT_LT(starts[i], 100 + 200 * static_cast<long>(i) + 80);
  }
}

TEST(ConfigSyncLoop, LongRunIsFollowedAtOnceAndSurplusTicksAreDropped) {
  LoopRun loop;
  // The second run (at 150 ms) lasts 450 ms, over the ticks at 250, 350
  // and 450: one more run follows at once (about 600), then the tick at 650.
  loop.durations = {0ms, 450ms, 0ms};
  loop.Start(50ms, 100ms);
  std::this_thread::sleep_for(690ms);
  loop.thread.request_stop();
  loop.thread.join();
  auto starts = loop.StartsMs();
  EXPECT_FALSE(loop.overlapped);
  ASSERT_EQ(starts.size(), 4u) << "runs at about 50, 150, 600, 650";
  EXPECT_GE(starts[2], 600);
  EXPECT_LT(starts[2], 630);
  EXPECT_GE(starts[3], 650);
}

TEST(ConfigSyncLoop, StopEndsTheWaitAtOnce) {
  for (std::chrono::milliseconds first : {std::chrono::milliseconds(10ms), std::chrono::milliseconds(10min)}) {
    LoopRun loop;
    loop.Start(first, 10min);
    std::this_thread::sleep_for(50ms);
    auto asked = Clock::now();
    loop.thread.request_stop();
    loop.thread.join();
    EXPECT_LT(Clock::now() - asked, 50ms);
    EXPECT_EQ(loop.StartsMs().size(), first == 10ms ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quillet::cmd
