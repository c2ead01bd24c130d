/*
 * Drives the tray code through a RecordingApp, which notes the calls made on it in place of a real
 * desktop. Each menu test builds the tray, chooses entries by id through the registered handler,
 * and compares the recorded snapshot with exact expected lists, so an extra or reordered call
 * fails as surely as a missing one. The text functions are checked directly.
 */
#include "apps/desktop/shell/tray/tray.h"


#include <gtest/gtest.h>

#include "apps/desktop/shell/framework/framework_testing.h"

namespace desktop::tray {
namespace {

using framework::MenuEntry;
using framework::RecordingApp;
using framework::WindowState;

TEST(Tray, BuildsTheMenuAndKeepsTheUpdateEntry) {
  RecordingApp app;
  int audits = 0;
  ASSERT_TRUE(BuildTray(app, [&audits] { ++audits; }));
  auto tray = app.Snapshot().tray;
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "Orvane - MCP Monitor");
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_TRUE(tray->icon_as_template);
  std::vector<std::string> shown;
  // Flattens each entry to one string, so a mismatch in order, wording, enabled state or shortcut
  // shows up in a single comparison.
  for (const MenuEntry& e : tray->menu)
    shown.push_back(e.separator ? "---" : e.id + "|" + e.text + "|" + (e.enabled ? "on" : "off") + "|" + e.accelerator);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "status|No scan yet|off|",
                       "---",
                       "run_audit|Run Audit Now|on|",
                       "open_dashboard|Open Web Dashboard|on|",
                       "update|Check for Updates\u2026|on|",
                       "---",
                       "toggle_window|Show / Hide Orvane|on|",
                       "quit|Quit Orvane|on|CmdOrCtrl+Q",
                   }));
  auto item = app.State().Get<UpdateItem>();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->entry_id, "update");
  // Shows that the callback moved into the handler is the one called, and that building the tray
  // had not called it already.
  app.ChooseMenuEntry("run_audit");
  EXPECT_EQ(audits, 1);
}

TEST(Tray, EntriesActOnTheFramework) {
  struct Case {
    const char* entry;
    // Also decides whether the loop below sets the window up or removes it.
    std::optional<WindowState> window;  // nullopt: no window "main"
    std::vector<std::string> window_calls;
    std::vector<std::string> events;
    std::vector<std::string> urls;
    std::vector<int> exits;
  };
  // The defaults must describe a visible, focused window: toggling it is expected to hide it.
  const WindowState shown_focused{};
  const WindowState hidden{false, false, true, false};
  const WindowState unfocused{true, false, false, false};
  // Toggling is expected to bring this window back, not hide it, because a query without an answer
  // counts as false.
  const WindowState unanswered{true, true, false, true};
  // The order is part of the expectation and matches the steps of ShowMainWindow.
  const std::vector<std::string> bring_back = {"unminimize main", "show main", "focus main"};
  // Without a window, "update" still emits its event while "toggle_window" does nothing. The last
  // two rows expect no effect at all: "status" has no action, and "Quit" differs from "quit" in
  // case.
  const Case cases[] = {
      {"quit", shown_focused, {}, {}, {}, {0}},
      {"update", hidden, bring_back, {"tray-update:null"}, {}, {}},
      {"update", std::nullopt, {}, {"tray-update:null"}, {}, {}},
      {"toggle_window", shown_focused, {"hide main"}, {}, {}, {}},
      {"toggle_window", hidden, bring_back, {}, {}, {}},
      {"toggle_window", unfocused, bring_back, {}, {}, {}},
      {"toggle_window", unanswered, bring_back, {}, {}, {}},
      {"toggle_window", std::nullopt, {}, {}, {}, {}},
      {"open_dashboard", shown_focused, {}, {}, {"https://app.orvane.dev/dashboard"}, {}},
      {"status", shown_focused, {}, {}, {}, {}},
      {"Quit", shown_focused, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A new app for each case, so that no recorded call carries over from the one before.
    RecordingApp app;
    if (c.window) {
      app.SetWindow("main", *c.window);
    } else {
      app.RemoveWindow("main");
    }
    int audits = 0;
    ASSERT_TRUE(BuildTray(app, [&audits] { ++audits; }));
    app.ChooseMenuEntry(c.entry);
    // No row chooses "run_audit", so a count above zero would mean that another entry started an
    // audit.
    EXPECT_EQ(audits, 0);
    framework::Recording rec = app.Snapshot();
    std::vector<std::string> events;
    // An event named "tray-update" with payload "null" becomes "tray-update:null", the form used
    // in the table.
    for (const auto& e : rec.events) events.push_back(e.name + ":" + e.payload);
    EXPECT_EQ(rec.window_calls, c.window_calls);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(rec.opened_urls, c.urls);
    EXPECT_EQ(rec.exit_codes, c.exits);
  }
}

TEST(Tray, TextsOfTheTooltipAndTheUpdateEntry) {
  ScanSummary summary;
  // Three different counts, so that swapped arguments in the tooltip would show.
  summary.total_servers = 12;
  summary.approved_servers = 5;
  summary.unknown_servers = 7;
  EXPECT_EQ(TrayTooltip(summary), "Orvane - 12 servers (5 approved, 7 unknown)");
  EXPECT_EQ(UpdateEntryText("1.2.3"), "Install Update v1.2.3\u2026");
  // An empty version is still a version, unlike nullopt below.
  EXPECT_EQ(UpdateEntryText(""), "Install Update v\u2026");
  EXPECT_EQ(UpdateEntryText(std::nullopt), "Check for Updates\u2026");
}

}  // namespace
}  // namespace desktop::tray
