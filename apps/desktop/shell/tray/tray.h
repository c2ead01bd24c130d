// The tray icon's menu and what its entries do, and the texts it shows: the
// tooltip with the last scan's counts and the update entry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/shell/framework/framework.h"
#include "apps/desktop/shell/records/records.h"
#include "pkg/contract/addresses.h"

namespace desktop::tray {

using framework::App;
using records::ScanSummary;

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayUpdate = "tray-update";
// The web dashboard that the tray opens.
using orvane::contract::kDashboardURL;

// The tray's update entry, kept in the state store by BuildTray.
struct UpdateItem {
  std::string entry_id;
};

// What the "Run Audit Now" entry starts; it must not wait for the audit.
using RunAudit = std::function<void()>;

// Main thread, once. Makes the tray icon with its eight-entry menu and keeps
// UpdateItem in the state store; fails with the framework's error.
orvane::errors::Result<void> BuildTray(App& app, RunAudit run_audit);

// Main thread: what choosing the entry does.
void OnTrayMenuEvent(App& app, std::string_view entry_id, const RunAudit& run_audit);

// Brings window "main" back: un-minimised, shown, focused. Main thread.
void ShowMainWindow(App& app);

// "Orvane - N servers (A approved, U unknown)" as the tray's tooltip. Any
// thread; a failure changes nothing.
void UpdateTrayTooltip(App& app, const ScanSummary& summary);
std::string TrayTooltip(const ScanSummary& summary);

// The text of the update entry: "Install Update v{version}…" for a version,
// "Check for Updates…" without one.
std::string UpdateEntryText(const std::optional<std::string>& version);

}  // namespace desktop::tray
