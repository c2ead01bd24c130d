/*
 * Runs quillet's audit and spreads the result: RunAuditReport yields a scan or an error, and
 * Publish stores the scan, runs the statistics when due, emits the JSON and sets the tooltip.
 * RefreshAuditState and AuditOnce differ in the Record they pass and in whether an error gets a
 * further line here. Callers may be on different threads; the latest scan in AppState, which they
 * share, is reached through its lock.
 */
#include "apps/desktop/shell/audit/audit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "apps/desktop/shell/sidecar/quillet.h"
#include "apps/desktop/shell/state/state.h"
#include "apps/desktop/shell/tray/tray.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/timeutil/timeutil.h"

namespace desktop::audit {
namespace {

constexpr auto kRefreshEvery = std::chrono::seconds(300);

// One line on standard error, written whole.
void note(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// HOSTNAME wins over the system's name when it is set and valid UTF-8; "unknown" is used only when
// the system's name is empty.
std::string hostName() {
  if (const char* env = std::getenv("HOSTNAME"); env != nullptr && orvane::strfmt::ValidUTF8(env)) return env;
  std::string name = orvane::platform::Hostname();
  return name.empty() ? "unknown" : name;
}

}  // namespace

std::string NowRFC3339UTC() {
  orvane::timeutil::Time now = orvane::timeutil::NowUTC();
  int64_t nanos = now.unix_nanos % 1000000000;
  // The remainder is negative before 1970: -1 becomes 999999999, and subtracting that below gives
  // -1000000000, the whole second before.
  if (nanos < 0) nanos += 1000000000;
  std::string text = orvane::timeutil::FormatRFC3339(orvane::timeutil::Time{now.unix_nanos - nanos, 0});
  text.pop_back();  // the "Z"
  if (nanos != 0) {
    std::string digits = std::to_string(nanos);
    // Leading zeros keep the place value: 5000000 ns is padded to "005000000", whose first three
    // digits give ".005".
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

orvane::errors::Result<ScanResult> RunAuditReport() {
  auto scan = TRY(quillet::AuditReport());
  if (!scan) return EmptyScanResult();
  return std::move(*scan);
}

orvane::errors::Result<void> RunStatsRecord() { return quillet::StatsRecord(); }

std::vector<std::string> CollectReportFingerprints(const ScanResult& scan) {
  std::vector<std::string> lines;
  for (const auto& client : scan.clients) {
    lines.push_back(client.client + "|" + (client.exists ? "true" : "false") + "|" + client.parse_error);
    for (const auto& server : client.servers) lines.push_back(client.client + "|" + records::WriteDiscoveredServer(server));
  }
  for (const auto& extension : scan.extensions) lines.push_back(records::WriteDiscoveredExtension(extension));
  // Sorted, so that the same clients or servers listed in another order are no change.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Publish(App& app, const ScanResult& scan, Record record) {
  // Stays true without an AppState, with a poisoned cell, with nothing stored yet and for kAlways;
  // only the comparison below can clear it.
  bool changed = true;
  if (auto state = app.State().Get<desktop::AppState>()) {
    if (auto guard = state->latest_scan->Lock()) {
      std::optional<ScanResult>& stored = **guard;
      if (record == Record::kOnChange && stored)
        changed = CollectReportFingerprints(*stored) != CollectReportFingerprints(scan);
      // Must follow the comparison, since it overwrites the old scan. The lock ends with this
      // block, so the statistics run does not hold it.
      stored = scan;
    }
  }
  if (changed) (void)RunStatsRecord();  // the audit stands whatever the statistics do
  std::string text = records::WriteScanResult(scan);
  (void)app.Emit(kAuditUpdate, text);  // no page: nothing to tell
  tray::UpdateTrayTooltip(app, scan.summary);
  return text;
}

void RefreshAuditState(App& app) {
  auto scan = RunAuditReport();
  if (!scan) {
    note("Audit scan failed: " + scan.error().Message());
    return;
  }
  (void)Publish(app, *scan, Record::kOnChange);
}

void AuditOnce(App& app) {
  auto scan = RunAuditReport();
  if (!scan) return;  // RunAuditReport said why
  (void)Publish(app, *scan, Record::kAlways);
}

void StartAuditOnce(App& app) {
  std::thread([&app] { EndingThreadOnFailure("tray audit", [&app] { AuditOnce(app); }); }).detach();
}

void PeriodicAudit(App& app, std::stop_token stop) {
  // Wraps the whole loop, so an exception in one refresh ends the later ones too.
  EndingThreadOnFailure("periodic audit", [&] {
    do {
      RefreshAuditState(app);
    } while (orvane::timeutil::SleepFor(stop, kRefreshEvery));
  });
}

void EndingThreadOnFailure(std::string_view thread, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    note(std::string(thread) + " ended: " + e.what());
  }
}

}  // namespace desktop::audit
