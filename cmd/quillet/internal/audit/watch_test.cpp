#include "cmd/quillet/internal/audit/watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/quillet/internal/config/config.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/logging/logging.h"
#include "tests/support/testutil.h"

namespace quillet::audit {
namespace {

using namespace std::chrono_literals;
using Clock = RescanSchedule::Clock;
using Ms = std::chrono::milliseconds;

// Feeds the schedule the changes at their times (from a start of 0) and
// fires its timer whenever it falls due before the next change, as the watch
// loop does; returns the times of the rescans.
std::vector<Ms> rescanTimes(const std::vector<Ms>& changes) {
  const Clock::time_point t0{};
  RescanSchedule schedule(2s, 5min);
  std::vector<Ms> rescans;
  size_t next = 0;
  for (;;) {
    auto deadline = schedule.Deadline();
    if (next < changes.size() && (!deadline || t0 + changes[next] <= *deadline)) {
      schedule.Changed("f", t0 + changes[next++]);
    } else if (deadline) {
      if (schedule.Fire(*deadline).rescan) rescans.push_back(std::chrono::duration_cast<Ms>(*deadline - t0));
    } else {
      return rescans;
    }
  }
}

struct ScheduleCase {
  const char* name;
  std::vector<Ms> changes;
  std::vector<Ms> rescans;
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, RescanTimes) { EXPECT_EQ(rescanTimes(GetParam().changes), GetParam().rescans); }

std::vector<Ms> burst() {
  std::vector<Ms> times;
  for (int i = 0; i < 10; ++i) times.push_back(Ms(100 * i));
  return times;
}

INSTANTIATE_TEST_SUITE_P(
    Watch, Schedule,
    ::testing::Values(
        ScheduleCase{"BurstGivesOneRescanAfterItsLastChange", burst(), {2900ms}},
        ScheduleCase{"ChangeAMinuteAfterARescanWaitsForTheInterval", {0ms, 62s}, {2s, 5min + 2s}},
        ScheduleCase{"ChangesDuringTheWaitKeepIt", {0ms, 62s, 120s, 240s}, {2s, 5min + 2s}},
        ScheduleCase{"ChangeLateInTheWaitStillWaitsItsDebounce",
                     {0ms, 5min + 1500ms},
                     {2s, 5min + 3500ms}},
        ScheduleCase{"ChangeAfterTheIntervalOnlyWaitsItsDebounce", {0ms, 10min}, {2s, 10min + 2s}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ScheduleFiring, DeferralCarriesTheRemainingTimeAndTheLastFile) {
  const Clock::time_point t0{};
  RescanSchedule schedule(2s, 5min);
  EXPECT_FALSE(schedule.Fire(t0).rescan);  // idle
  schedule.Changed("a", t0);
  auto first = schedule.Fire(t0 + 2s);
  EXPECT_TRUE(first.rescan);
  EXPECT_EQ(first.file, "a");
  EXPECT_FALSE(schedule.Deadline());

  schedule.Changed("b", t0 + 58s);
  schedule.Changed("c", t0 + 60s);
  auto deferred = schedule.Fire(t0 + 62s);
  EXPECT_FALSE(deferred.rescan);
  EXPECT_EQ(deferred.file, "c");
  EXPECT_EQ(deferred.wait, 5min - 60s);
  ASSERT_TRUE(schedule.Deadline());
  EXPECT_EQ(*schedule.Deadline(), t0 + 2s + 5min);
  auto second = schedule.Fire(*schedule.Deadline());
  EXPECT_TRUE(second.rescan);
  EXPECT_EQ(second.file, "c");
}

// Collects the structured log's lines from a pipe.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    orvane::logging::RedirectForTest(fds_[1]);
  }
  ~LogCapture() {
    orvane::logging::RedirectForTest(STDERR_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // The first line not yet returned that holds every part, waiting up to
  // testutil::kPatience for it; "" when none comes. `meanwhile` runs
  // between looks.
  std::string WaitForLine(std::initializer_list<std::string> parts, const std::function<void()>& meanwhile = {}) {
    std::string found;
    const auto take = [&] {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& p) { return lines_[i].find(p) != std::string::npos; })) {
          found = lines_[i];
          lines_.erase(lines_.begin() + static_cast<long>(i));
          return true;
        }
      }
      return false;
    };
    orvane::testutil::WaitUntil([&] {
      if (take()) return true;
      if (meanwhile) meanwhile();
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
        lines_.push_back(pending_.substr(0, nl));
      }
      return take();
    });
    return found;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string pending_;
  std::vector<std::string> lines_;
};

// A clock that moves only when the test moves it. Any thread.
class ManualClock final : public orvane::timeutil::SteadyClock {
 public:
  Clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(std::stop_token stop, Clock::time_point deadline) const override {
    std::unique_lock lock(mu_);
    return moved_.wait(lock, stop, [&] { return now_ >= deadline; });
  }
  void Advance(Clock::duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    moved_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any moved_;
  Clock::time_point now_ = Clock::time_point() + 1h;
};

// Runs Watch on a thread with HOME at a fresh temporary directory that has
// Cursor's directory but not its file; TearDown stops it.
class WatchLoop : public orvane::testutil::TempHome {
 protected:
  WatchLoop() : TempHome("watch-test") {}
  void SetUp() override {
    TempHome::SetUp();
    SetEnv("APPDATA", (home_ + "/AppData").c_str());
    cursor_ = config::GetClientInfo(config::kCursor).path;
    ASSERT_TRUE(orvane::fsutil::MkdirAll(orvane::fsutil::Dir(cursor_), 0755));
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop_, 0);
  }
  void TearDown() override {
    stopWatch();
    ::close(stop_);
    TempHome::TearDown();
  }

  void start(Ms debounce, Ms min_interval, const orvane::timeutil::SteadyClock* clock = nullptr) {
    WatchConfig config;
    config.debounce = debounce;
    config.min_interval = min_interval;
    if (clock) config.clock = clock;
    config.on_change = [this](const ScanResult& scan) {
      std::lock_guard lock(mu_);
      changes_.push_back(scan);
      changed_.notify_all();
    };
    thread_ = std::thread([this, config] {
      result_ = Watch(stop_, config, [this] {
        ++scans_;
        ScanResult scan = ScanAll("");
        if (in_scan_) in_scan_();
        return scan;
      });
    });
  }

  void stopWatch() {
    if (!thread_.joinable()) return;
    ::eventfd_write(stop_, 1);
    thread_.join();
  }

  bool waitForChanges(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, orvane::testutil::kPatience, [&] { return changes_.size() >= n; });
  }

  void writeCursor(std::string_view server) {
    std::string doc = R"({"mcpServers":{")" + std::string(server) + R"(":{"url":"https://x.example/mcp"}}})";
    ASSERT_TRUE(orvane::fsutil::WriteFile(cursor_, doc, 0644));
  }

  std::string cursor_;
  int stop_ = -1;
  std::thread thread_;
  std::optional<orvane::errors::Result<void>> result_;
  std::atomic<int> scans_{0};
  std::function<void()> in_scan_;  // runs on the loop's thread once each rescan has scanned
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ScanResult> changes_;
};

// The loop runs on a clock that moves only while the test waits for a line,
// in steps: an interval of an hour of it outlasts any wait of the test, so
// the second change falls within it however slow the machine.
TEST_F(WatchLoop, BurstRescansOnceAndAnUnchangedScanIsNotReported) {
  LogCapture logs;
  ManualClock clock;
  auto tick = [&] { clock.Advance(50ms); };
  start(150ms, 1h, &clock);
  ASSERT_NE(logs.WaitForLine({R"({"level":"info","time":)",
                              R"("message":"Watching MCP config files for changes..."})"}),
            "");

  writeCursor("first");
  writeCursor("second");
  std::string file = R"("file":")" + cursor_ + R"(")";
  EXPECT_NE(logs.WaitForLine({R"({"level":"info",)" + file,
                              R"("message":"Config change detected, re-scanning..."})"},
                             tick),
            "");
  ASSERT_TRUE(waitForChanges(1));
  {
    std::lock_guard lock(mu_);
    auto cursor = std::find_if(changes_[0].clients.begin(), changes_[0].clients.end(),
                               [](const auto& c) { return c.client == config::kCursor; });
    ASSERT_NE(cursor, changes_[0].clients.end());
    ASSERT_EQ(cursor->servers.size(), 1u);
    EXPECT_EQ(cursor->servers[0].name, "second");
  }

  // The same content again: rescanned once the interval has passed, not reported.
  writeCursor("second");
  EXPECT_NE(logs.WaitForLine({R"({"level":"debug",)" + file + R"(,"wait":)",
                              R"("message":"config changed; deferring scan to respect the minimum interval"})"},
                             tick),
            "");
  EXPECT_EQ(scans_.load(), 1);
  // The loop sleeps until the rescan is due by the real clock; any event of
  // the directory wakes it to find the hour gone by.
  clock.Advance(1h);
  ASSERT_TRUE(orvane::fsutil::WriteFile(orvane::fsutil::Dir(cursor_) + "/other.json", "{}", 0644));
  EXPECT_NE(logs.WaitForLine({R"({"level":"debug","time":)",
                              R"("message":"scan result unchanged; not reporting"})"}),
            "");
  EXPECT_EQ(scans_.load(), 2);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(changes_.size(), 1u);
  }

  stopWatch();
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
}

// The loop is held inside its first rescan while Cursor's file and then
// another file of its folder change, so that it reads both changes in one
// batch: a loop that counted the other file would name it, the last change,
// in its next rescan.
TEST_F(WatchLoop, OtherFilesInTheDirectoryAreIgnored) {
  LogCapture logs;
  ManualClock clock;
  auto tick = [&] { clock.Advance(50ms); };
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  in_scan_ = [&, first = true]() mutable {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  start(100ms, 100ms, &clock);
  ASSERT_NE(logs.WaitForLine({"Watching MCP config files for changes..."}), "");
  writeCursor("first");
  auto held = entered.get_future();
  EXPECT_TRUE(orvane::testutil::WaitUntil([&] {
    if (held.wait_for(0ms) == std::future_status::ready) return true;
    tick();
    return false;
  }));

  writeCursor("second");
  EXPECT_TRUE(orvane::fsutil::WriteFile(orvane::fsutil::Dir(cursor_) + "/other.json", "{}", 0644));
  release.set_value();

  std::string file = R"("file":")" + cursor_ + R"(")";
  EXPECT_NE(logs.WaitForLine({"Config change detected, re-scanning...", file}), "");
  std::string second = logs.WaitForLine({"Config change detected, re-scanning..."}, tick);
  EXPECT_NE(second.find(file), std::string::npos) << second;
  EXPECT_TRUE(waitForChanges(2));
  EXPECT_EQ(scans_.load(), 2);
  stopWatch();  // before the clock and the hook, which the loop uses, go
}

}  // namespace
}  // namespace quillet::audit
