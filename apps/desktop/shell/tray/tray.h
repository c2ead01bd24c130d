// The tray icon's menu and what its entries do, the tooltip with the last
// scan's counts, and the audit that keeps the scan fresh: the periodic
// refresh, the tray's one-shot audit and the steps the page's
// run_audit_now shares with them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/framework/framework.h"
#include "apps/desktop/shell/records/records.h"

namespace desktop::tray {

using framework::App;
using records::ScanResult;
using records::ScanSummary;

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kAuditUpdate = "audit-update";
inline constexpr std::string_view kTrayUpdate = "tray-update";
// The web dashboard that the tray opens.
inline constexpr std::string_view kDashboardURL = "https://app.orvane.dev/dashboard";

// The tray's update entry, kept in the state store by BuildTray.
struct UpdateItem {
  std::string entry_id;
};

// Main thread, once. Makes the tray icon with its eight-entry menu and keeps
// UpdateItem in the state store; fails with the framework's error.
orvane::errors::Result<void> BuildTray(App& app);

// Main thread: what choosing the entry does.
void OnTrayMenuEvent(App& app, std::string_view entry_id);

// Brings window "main" back: un-minimised, shown, focused. Main thread.
void ShowMainWindow(App& app);

// "Orvane - N servers (A approved, U unknown)" as the tray's tooltip. Any
// thread; a failure changes nothing.
void UpdateTrayTooltip(App& app, const ScanSummary& summary);
std::string TrayTooltip(const ScanSummary& summary);

// The text of the update entry: "Install Update v{version}…" for a version,
// "Check for Updates…" without one.
std::string UpdateEntryText(const std::optional<std::string>& version);

// The steps of one audit. Any thread; each runs quillet and waits for it.
//
// `quillet audit --json --report` as a ScanResult; the empty scan when
// quillet cannot be run or fails; the reader's message when its output is
// not a ScanResult. Writes its lines on standard error.
std::expected<ScanResult, std::string> RunAuditReport();
// A scan of nothing: now, this machine's name, no clients, all counts 0.
ScanResult EmptyScanResult();
// `quillet stats --record`; the start failure's text, which callers drop.
std::expected<void, std::string> RunStatsRecord();
// What the scan says about the machine, as sorted texts: equal lists mean
// no change worth recording.
std::vector<std::string> CollectReportFingerprints(const ScanResult& scan);

// One step of the periodic audit: stores and announces the scan and records
// statistics when it differs from the stored one.
void RefreshAuditState(App& app);
// The tray's audit: stores, records and announces without comparing.
void AuditOnce(App& app);
// The body of the periodic audit thread: a refresh at once, then one 300 s
// after each ends, until stop is requested (in the program: never).
void PeriodicAudit(App& app, std::stop_token stop);

// Runs the body of a background thread; a failure that escapes it ends only
// that thread, with a line on standard error.
void EndingThreadOnFailure(std::string_view thread, const std::function<void()>& body);

// The current time in UTC as "2006-01-02T15:04:05.123+00:00", with 0, 3, 6
// or 9 fractional digits: the fewest that hold the nanoseconds.
std::string NowRFC3339UTC();

}  // namespace desktop::tray
