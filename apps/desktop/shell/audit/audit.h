// The desktop's audit: the scan quillet reports, kept in the application
// state and announced to the page and the tray. The periodic refresh, the
// tray's one-shot audit and the page's run_audit_now all end in Publish.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/framework/framework.h"
#include "apps/desktop/shell/records/records.h"
#include "pkg/errors/errors.h"

namespace desktop::audit {

using framework::App;
using records::ScanResult;

// The event that carries each published scan to the page.
inline constexpr std::string_view kAuditUpdate = "audit-update";

// The steps of one audit. Any thread; each runs quillet and waits for it.
//
// `quillet audit --json --report` as a ScanResult; the empty scan when
// quillet cannot be run or fails; the reader's message when its output is
// not a ScanResult, or the bound's when a bound ended the run. Writes its
// lines on standard error.
orvane::errors::Result<ScanResult> RunAuditReport();
// A scan of nothing: now, this machine's name, no clients, all counts 0.
ScanResult EmptyScanResult();
// `quillet stats --record`; the start failure's text, which callers drop.
orvane::errors::Result<void> RunStatsRecord();
// What the scan says about the machine, as sorted texts: equal lists mean
// no change worth recording.
std::vector<std::string> CollectReportFingerprints(const ScanResult& scan);

// What Publish does besides storing and announcing.
enum class Record {
  kAlways,     // records statistics
  kOnChange,   // records statistics when the scan differs from the stored one
};

// Stores the scan as the latest (unless the cell is poisoned; a poisoned
// cell counts as a change), records statistics as `record` says, sends it
// to the page as kAuditUpdate and shows its counts in the tray's tooltip.
// Returns the scan's JSON text, as the page receives it. Any thread.
std::string Publish(App& app, const ScanResult& scan, Record record);

// One step of the periodic audit: publishes the scan, recording statistics
// only when it changed.
void RefreshAuditState(App& app);
// The tray's audit: publishes the scan and records statistics.
void AuditOnce(App& app);
// AuditOnce on a thread of its own, not joined: each call starts one more
// audit, also while one runs.
void StartAuditOnce(App& app);
// The body of the periodic audit thread: a refresh at once, then one 300 s
// after each ends, until stop is requested (in the program: never).
void PeriodicAudit(App& app, std::stop_token stop);

// Runs the body of a background thread; a failure that escapes it ends only
// that thread, with a line on standard error.
void EndingThreadOnFailure(std::string_view thread, const std::function<void()>& body);

// The current time in UTC as "2006-01-02T15:04:05.123+00:00", with 0, 3, 6
// or 9 fractional digits: the fewest that hold the nanoseconds.
std::string NowRFC3339UTC();

}  // namespace desktop::audit
