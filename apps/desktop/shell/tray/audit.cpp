/*
 * Runs quillet as a child program, parses its JSON report into a scan, and hands that scan to the
 * shared state, the page and the tray tooltip. AuditOnce stores its scan and records stats every
 * time; RefreshAuditState, which PeriodicAudit repeats, first compares the scan with the stored
 * one and records stats only on a difference. In both, the cell's lock covers just the comparison
 * or the store and is released before another child program runs.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

#include "apps/desktop/shell/sidecar/sidecar.h"
#include "apps/desktop/shell/state/state.h"
#include "apps/desktop/shell/tray/tray.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/timeutil/timeutil.h"

namespace desktop::tray {
namespace {

// Counted from the end of one audit to the start of the next, so a slow audit pushes the later
// ones back.
constexpr auto kRefreshEvery = std::chrono::seconds(300);

// One line on standard error, written whole.
void note(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    size_t n = orvane::strfmt::DecodeUTF8(s, i, &cp);
    // A length of zero would also leave i where it is and the loop would not end.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string hostName() {
  if (const char* env = std::getenv("HOSTNAME"); env != nullptr && validUTF8(env)) return env;
  std::string name = orvane::platform::Hostname();
  return name.empty() ? "unknown" : name;
}

// Stores a copy of the scan unless the cell is poisoned.
void store(App& app, const ScanResult& scan) {
  auto state = app.State().Get<desktop::AppState>();
  if (!state) return;
  if (auto guard = state->latest_scan->Lock()) **guard = scan;
}

// The steps after a scan that every audit path shares.
void announce(App& app, const ScanResult& scan) {
  (void)app.Emit(kAuditUpdate, records::WriteScanResult(scan));  // no page: nothing to tell
  UpdateTrayTooltip(app, scan.summary);
}

}  // namespace

// The fraction has 0, 3, 6 or 9 digits, the fewest of these that lose nothing: 5000000 ns is
// padded to "005000000" and gives ".005", 120500000 ns gives ".120500", and a whole second gives
// no fraction.
std::string NowRFC3339UTC() {
  orvane::timeutil::Time now = orvane::timeutil::NowUTC();
  int64_t nanos = now.unix_nanos % 1000000000;
  // Before 1970 the remainder is negative: -1 becomes 999999999, and the subtraction below then
  // still lands on a whole second.
  if (nanos < 0) nanos += 1000000000;
  std::string text = orvane::timeutil::FormatRFC3339(orvane::timeutil::Time{now.unix_nanos - nanos, 0});
  text.pop_back();  // the "Z"
  if (nanos != 0) {
    std::string digits = std::to_string(nanos);
    digits.insert(0, 9 - digits.size(), '0');
    size_t keep = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    text += "." + digits.substr(0, keep);
  }
  return text + "+00:00";
}

ScanResult EmptyScanResult() {
  ScanResult scan;
  scan.timestamp = NowRFC3339UTC();
  scan.hostname = hostName();
  return scan;
}

// An error means the run ended badly or its output did not parse. Any other failure to run, and a
// non-zero exit, yield a scan with just the time and host name filled in, which callers store and
// announce like a real one.
std::expected<ScanResult, std::string> RunAuditReport() {
  std::string path = desktop::ResolveSidecarPath();
  note("Running audit with: " + path);
  auto run = desktop::RunCaptured({path, "audit", "--json", "--report"});
  // Must come before the general check below, which would turn this failure into an empty scan.
  if (!run && run.error().Is(desktop::kRunEnded)) {
    note("quillet audit failed: " + run.error().Message());
    return std::unexpected(run.error().Message());
  }
  if (!run) {
    note(orvane::strfmt::Sprintf("quillet not found at %s: %s", path, run.error()));
    return EmptyScanResult();
  }
  if (run->exit_code != 0) {
    note("quillet audit exited with error: " + run->err);
    return EmptyScanResult();
  }
  auto scan = records::ReadScanResult(run->out);
  if (!scan) {
    note("Failed to parse quillet audit output: " + scan.error().Message());
    return std::unexpected(scan.error().Message());
  }
  return std::move(*scan);
}

std::expected<void, std::string> RunStatsRecord() {
  auto run = desktop::RunQuillet({"stats", "--record"});
  if (!run) return std::unexpected("Failed to run quillet stats --record: " + run.error().Message());
  if (run->exit_code != 0) note("quillet stats --record failed: " + run->err);
  return {};
}

// Sorted, so the order in which clients and servers were found makes no difference, while
// duplicates still count. The scan's timestamp and host name are left out; otherwise two scans of
// an unchanged machine would differ.
std::vector<std::string> CollectReportFingerprints(const ScanResult& scan) {
  std::vector<std::string> lines;
  for (const auto& client : scan.clients) {
    lines.push_back(client.client + "|" + (client.exists ? "true" : "false") + "|" + client.parse_error);
    for (const auto& server : client.servers) lines.push_back(client.client + "|" + records::WriteDiscoveredServer(server));
  }
  for (const auto& extension : scan.extensions) lines.push_back(records::WriteDiscoveredExtension(extension));
  std::sort(lines.begin(), lines.end());
  return lines;
}

void RefreshAuditState(App& app) {
  auto scan = RunAuditReport();
  if (!scan) {
    note("Audit scan failed: " + scan.error());
    return;
  }
  // Stays true when there is no state, the cell is poisoned or no scan was stored yet, so stats
  // are recorded in those cases too.
  bool changed = true;
  if (auto state = app.State().Get<desktop::AppState>()) {
    if (auto guard = state->latest_scan->Lock()) {
      // Comparing and replacing under one guard keeps another audit from storing its scan in
      // between.
      std::optional<ScanResult>& stored = **guard;
      if (stored) changed = CollectReportFingerprints(*stored) != CollectReportFingerprints(*scan);
      stored = *scan;
    }
  }
  if (changed) (void)RunStatsRecord();  // its failure is no reason to stop
  announce(app, *scan);
}

void AuditOnce(App& app) {
  auto scan = RunAuditReport();
  if (!scan) return;  // RunAuditReport said why
  store(app, *scan);
  (void)RunStatsRecord();  // its failure is no reason to stop
  announce(app, *scan);
}

// The first audit runs at once, and the stop token is looked at only in the sleep, so an audit
// under way is finished first. An exception leaves the loop, and no further audit follows.
void PeriodicAudit(App& app, std::stop_token stop) {
  EndingThreadOnFailure("periodic audit", [&] {
    do {
      RefreshAuditState(app);
    } while (orvane::timeutil::SleepFor(stop, kRefreshEvery));
  });
}

// An exception that leaves a thread's function terminates the whole process; caught here, it costs
// only this thread's work.
void EndingThreadOnFailure(std::string_view thread, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    note(std::string(thread) + " ended: " + e.what());
  }
}

}  // namespace desktop::tray
