/*
 * Turns file events into scans on the calling thread. Watch registers the clients' files with a
 * file watcher, polls it together with the stop descriptor, and passes each write or creation of a
 * known file to a RescanSchedule. The schedule holds only times and the last file name: its
 * deadline bounds the poll, and once that has passed Fire decides between scanning and waiting on.
 * A scan reaches on_change only when its fingerprint differs from that of the last one kept.
 */
#include "cmd/quillet/internal/audit/watch.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <poll.h>
#include <set>

#include "cmd/quillet/internal/config/config.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/fswatch/fswatch.h"
#include "pkg/logging/logging.h"

namespace quillet::audit {
namespace {

namespace fsutil = orvane::fsutil;
namespace fswatch = orvane::fswatch;
namespace logging = orvane::logging;
using namespace std::chrono_literals;

// The nine clients' files, expanded and cleaned. Each file is watched itself
// when it exists and through its directory when that exists, so a file
// created later is seen; a file without a directory is not watched.
std::set<std::string> watchClientFiles(fswatch::Watcher& watcher) {
  std::set<std::string> files;
  for (auto key : config::Clients()) {
    std::string path = config::GetClientInfo(key).path;
    if (path.empty()) continue;
    // Cleaned before it enters the set, because Watch compares event paths with these entries as
    // plain strings.
    path = fsutil::Clean(ExpandHome(path));
    files.insert(path);
    // What does not exist yet is not watched, as said above.
    (void)watcher.Add(path);
    (void)watcher.Add(fsutil::Dir(path));
  }
  return files;
}

// Milliseconds until the deadline for poll, rounded up so that a wake-up is
// never early; -1 (wait for ever) without one.
int pollTimeout(std::optional<RescanSchedule::Clock::time_point> deadline, RescanSchedule::Clock::time_point now) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
  // A deadline already past must give 0, as a negative timeout would make poll wait for ever.
  if (left <= 0ms) return 0;
  constexpr int kMax = std::numeric_limits<int>::max();
  // Clamping keeps the cast in range; waking before a very distant deadline does no harm, since
  // the loop checks the deadline again.
  return left > std::chrono::milliseconds(kMax) ? kMax : static_cast<int>(left.count());
}

constexpr short kClosed = POLLERR | POLLHUP | POLLNVAL;

}  // namespace

// This also replaces a deferred deadline with a nearer one, which cannot shorten the interval:
// Fire checks it again and re-arms.
void RescanSchedule::Changed(const std::string& file, Clock::time_point now) {
  file_ = file;
  deadline_ = now + debounce_;
}

RescanSchedule::Firing RescanSchedule::Fire(Clock::time_point now) {
  if (!deadline_) return {};
  if (last_rescan_) {
    // With a 5 min interval and the last rescan at 2 s, firing at 64 s leaves 300 - 62 = 238 s, so
    // the new deadline is 302 s.
    Clock::duration remaining = min_interval_ - (now - *last_rescan_);
    if (remaining > Clock::duration::zero()) {
      deadline_ = now + remaining;
      return {false, file_, remaining};
    }
  }
  deadline_.reset();
  last_rescan_ = now;
  return {true, file_, {}};
}

orvane::errors::Result<void> Watch(int stop_fd, const WatchConfig& config) {
  return Watch(stop_fd, config, [&] { return ScanAll(config.gateway); });
}

orvane::errors::Result<void> Watch(int stop_fd, const WatchConfig& config,
                                   const std::function<ScanResult()>& scan) {
  std::unique_ptr<fswatch::Watcher> watcher = TRY_CTX(fswatch::Watcher::Create(), "creating file watcher");
  const orvane::timeutil::SteadyClock& clock = *config.clock;
  RescanSchedule schedule(config.debounce == 0ms ? 2s : config.debounce,
                          config.min_interval == 0ms ? 5min : config.min_interval);
  const std::set<std::string> files = watchClientFiles(*watcher);
  logging::Info("Watching MCP config files for changes...");

  std::string last_fingerprint;
  auto rescan = [&](const std::string& file) {
    logging::Info("Config change detected, re-scanning...", {{"file", file}});
    ScanResult result = scan();
    std::string fingerprint = Fingerprint(result);
    // Only the previous fingerprint is kept, so results A, B, A give three reports.
    if (fingerprint == last_fingerprint) {
      logging::Debug("scan result unchanged; not reporting");
      return;
    }
    last_fingerprint = std::move(fingerprint);
    if (config.on_change) config.on_change(result);
  };

  for (;;) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {watcher->Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, pollTimeout(schedule.Deadline(), clock.Now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      logging::Warn("File watcher error", {orvane::errors::FromErrno(errno, "poll", "file watcher")});
      return {};
    }
    // Any flag on the stop descriptor, errors included, ends the watch before new events are read,
    // and a pending rescan is dropped.
    if (fds[0].revents != 0) return {};
    if (fds[1].revents & POLLIN) {
      fswatch::Batch batch = watcher->Read();
      for (const auto& err : batch.errors) logging::Warn("File watcher error", {err});
      for (const auto& ev : batch.events) {
        if ((ev.Has(fswatch::kWrite) || ev.Has(fswatch::kCreate)) && files.contains(ev.path)) {
          schedule.Changed(ev.path, clock.Now());
        }
      }
    } else if (fds[1].revents & kClosed) {
      // Reached only when nothing is readable, so events queued before a hang-up are still handled
      // first.
      return {};
    }
    // Read again after the events, which may have moved the deadline since poll was given its
    // timeout.
    auto deadline = schedule.Deadline();
    auto now = clock.Now();
    if (!deadline || now < *deadline) continue;
    RescanSchedule::Firing firing = schedule.Fire(now);
    if (firing.rescan) {
      rescan(firing.file);
    } else {
      logging::Debug("config changed; deferring scan to respect the minimum interval",
                     {{"file", firing.file}, {"wait", firing.wait}});
    }
  }
}

}  // namespace quillet::audit
