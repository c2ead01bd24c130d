// Watching the nine clients' configuration files and rescanning when they
// change: a burst of changes gives one rescan after the debounce, rescans are
// at least the minimum interval apart, and an unchanged scan is not reported.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cmd/quillet/internal/audit/audit.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace quillet::audit {

struct WatchConfig {
  std::string gateway;
  std::function<void(const ScanResult&)> on_change;
  std::chrono::milliseconds debounce{0};      // 0 means 2 s
  std::chrono::milliseconds min_interval{0};  // 0 means 5 min
  // The debounce and the interval are measured on it; the loop looks at it
  // when an event comes or the next rescan is due by it.
  const orvane::timeutil::SteadyClock* clock = &orvane::timeutil::RealSteadyClock();
};

// Blocks until `stop_fd` becomes readable (an eventfd, a signalfd, a pipe)
// or the file watcher stops delivering events; fails only when the file
// watcher cannot be created ("creating file watcher: ..."). Rescans with
// ScanAll(config.gateway) and calls on_change on the calling thread, one
// rescan at a time. Logs through the structured logger.
orvane::errors::Result<void> Watch(int stop_fd, const WatchConfig& config);

// As Watch, rescanning with `scan` in place of ScanAll.
orvane::errors::Result<void> Watch(int stop_fd, const WatchConfig& config,
                                   const std::function<ScanResult()>& scan);

// When Watch rescans, apart from the clock and the files: times are passed
// in, so a test can drive it with a clock of its own.
class RescanSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  RescanSchedule(Clock::duration debounce, Clock::duration min_interval)
      : debounce_(debounce), min_interval_(min_interval) {}

  // A counted change of the file at `now`: whatever was pending is replaced
  // by a timer that fires one debounce later and remembers the file.
  void Changed(const std::string& file, Clock::time_point now);

  // When the pending timer fires; none while idle.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  struct Firing {
    bool rescan = false;       // rescan now; the schedule is idle again
    std::string file;          // the file of the last counted change
    Clock::duration wait{};    // otherwise: re-armed for the rest of the interval
  };
  // The pending timer fired at `now`. A rescan is due when none has started
  // yet or the minimum interval since the last one's start has passed; its
  // start is then taken as `now`. Otherwise the timer is re-armed for the
  // remaining time. While idle it does nothing and asks for no rescan.
  Firing Fire(Clock::time_point now);

 private:
  Clock::duration debounce_;
  Clock::duration min_interval_;
  std::optional<Clock::time_point> deadline_;
  std::string file_;
  std::optional<Clock::time_point> last_rescan_;
};

}  // namespace quillet::audit
