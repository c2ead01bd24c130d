/*
 * Builds the tray menu and turns each chosen entry into calls on the framework. BuildTray
 * registers a handler that passes the entry's id to OnTrayMenuEvent, which acts on the window,
 * emits an event, opens the dashboard, exits, or calls the audit starter given to BuildTray. The
 * ids are plain strings, so those in the menu and those compared in the handler must be changed
 * together.
 */
#include <memory>

#include "apps/desktop/shell/tray/tray.h"
#include "pkg/strfmt/strfmt.h"

namespace desktop::tray {
namespace {

using framework::MenuEntry;
using framework::TraySpec;

// Used for the menu entry, the handler's comparison and the stored UpdateItem, so the three cannot
// drift apart.
constexpr std::string_view kUpdateEntry = "update";

MenuEntry entry(std::string id, std::string text, bool enabled = true, std::string accelerator = "") {
  return MenuEntry{.separator = false,
                   .id = std::move(id),
                   .text = std::move(text),
                   .enabled = enabled,
                   .accelerator = std::move(accelerator)};
}

MenuEntry separator() {
  MenuEntry e;
  e.separator = true;
  return e;
}

}  // namespace

std::string TrayTooltip(const ScanSummary& summary) {
  return orvane::strfmt::Sprintf("Orvane - %d servers (%d approved, %d unknown)", summary.total_servers,
                         summary.approved_servers, summary.unknown_servers);
}

// Only nullopt means that there is no version; an empty string still gives the install text, with
// nothing after the "v".
std::string UpdateEntryText(const std::optional<std::string>& version) {
  if (version) return "Install Update v" + *version + "\u2026";
  return "Check for Updates\u2026";
}

// The menu handler keeps a reference to app, so app must outlive the tray; run_audit is moved into
// the handler and lives as long as it does.
orvane::errors::Result<void> BuildTray(App& app, RunAudit run_audit) {
  TraySpec spec{
      .id = std::string(kTrayId),
      .menu =
          {
              entry("status", "No scan yet", false),
              separator(),
              entry("run_audit", "Run Audit Now"),
              entry("open_dashboard", "Open Web Dashboard"),
              entry(std::string(kUpdateEntry), UpdateEntryText(std::nullopt)),
              separator(),
              entry("toggle_window", "Show / Hide Orvane"),
              entry("quit", "Quit Orvane", true, "CmdOrCtrl+Q"),
          },
      .tooltip = "Orvane - MCP Monitor",
      .menu_on_left_click = true,
      .icon_as_template = true,
      .on_menu = [&app, run_audit = std::move(run_audit)](std::string_view id) { OnTrayMenuEvent(app, id, run_audit); },
  };
  TRY(app.CreateTray(std::move(spec)));
  // Reached only once the tray exists, so a stored UpdateItem implies that its menu entry was
  // created.
  app.State().Manage(std::make_shared<UpdateItem>(UpdateItem{std::string(kUpdateEntry)}));
  return {};
}

void ShowMainWindow(App& app) {
  if (!app.HasWindow(kMainWindow)) return;
  // Each step is tried whatever the one before did.
  (void)app.UnminimizeWindow(kMainWindow);
  (void)app.ShowWindow(kMainWindow);
  (void)app.FocusWindow(kMainWindow);
}

void UpdateTrayTooltip(App& app, const ScanSummary& summary) {
  // No tray, or one that refuses: the tooltip keeps its text.
  (void)app.SetTrayTooltip(kTrayId, TrayTooltip(summary));
}

// An id that matches no branch, such as the disabled "status", does nothing.
void OnTrayMenuEvent(App& app, std::string_view id, const RunAudit& run_audit) {
  if (id == "quit") {
    app.Exit(0);
  } else if (id == kUpdateEntry) {
    // Does nothing without a window, yet the event below is sent either way.
    ShowMainWindow(app);
    (void)app.Emit(kTrayUpdate, "null");  // no page to tell: nothing to do
  } else if (id == "run_audit") {
    // Calling an empty std::function would throw std::bad_function_call.
    if (run_audit) run_audit();
  } else if (id == "toggle_window") {
    if (!app.HasWindow(kMainWindow)) return;
    // A query that fails counts as false, so in doubt the window is brought forward, not hidden. A
    // window that is visible but not focused is brought forward as well.
    bool visible = app.IsWindowVisible(kMainWindow).value_or(false);
    bool focused = app.IsWindowFocused(kMainWindow).value_or(false);
    if (visible && focused) {
      (void)app.HideWindow(kMainWindow);  // a window that stays is no harm
    } else {
      ShowMainWindow(app);
    }
  } else if (id == "open_dashboard") {
    (void)app.OpenURL(std::string(kDashboardURL));  // no browser: nothing to do
  }
}

}  // namespace desktop::tray
