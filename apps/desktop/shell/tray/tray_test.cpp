#include "apps/desktop/shell/tray/tray.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/shell/framework/recording_app.h"

namespace desktop::tray {
namespace {

using framework::MenuEntry;
using framework::RecordingApp;
using framework::WindowState;
using records::ClientScanResult;
using records::DiscoveredExtension;
using records::DiscoveredServer;

TEST(Tray, BuildsTheMenuAndKeepsTheUpdateEntry) {
  RecordingApp app;
  ASSERT_TRUE(BuildTray(app));
  auto tray = app.Snapshot().tray;
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "Orvane - MCP Monitor");
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_TRUE(tray->icon_as_template);
  std::vector<std::string> shown;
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
}

TEST(Tray, EntriesActOnTheFramework) {
  struct Case {
    const char* entry;
    std::optional<WindowState> window;  // nullopt: no window "main"
    std::vector<std::string> window_calls;
    std::vector<std::string> events;
    std::vector<std::string> urls;
    std::vector<int> exits;
  };
  const WindowState shown_focused{};
  const WindowState hidden{false, false, true, false};
  const WindowState unfocused{true, false, false, false};
  const WindowState unanswered{true, true, false, true};
  const std::vector<std::string> bring_back = {"unminimize main", "show main", "focus main"};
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
    RecordingApp app;
    if (c.window) {
      app.SetWindow("main", *c.window);
    } else {
      app.RemoveWindow("main");
    }
    ASSERT_TRUE(BuildTray(app));
    app.ChooseMenuEntry(c.entry);
    framework::Recording rec = app.Snapshot();
    std::vector<std::string> events;
    for (const auto& e : rec.events) events.push_back(e.name + ":" + e.payload);
    EXPECT_EQ(rec.window_calls, c.window_calls);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(rec.opened_urls, c.urls);
    EXPECT_EQ(rec.exit_codes, c.exits);
  }
}

TEST(Tray, TextsOfTheTooltipAndTheUpdateEntry) {
  ScanSummary summary;
  summary.total_servers = 12;
  summary.approved_servers = 5;
  summary.unknown_servers = 7;
  EXPECT_EQ(TrayTooltip(summary), "Orvane - 12 servers (5 approved, 7 unknown)");
  EXPECT_EQ(UpdateEntryText("1.2.3"), "Install Update v1.2.3\u2026");
  EXPECT_EQ(UpdateEntryText(""), "Install Update v\u2026");
  EXPECT_EQ(UpdateEntryText(std::nullopt), "Check for Updates\u2026");
}

ClientScanResult client(std::string key, std::string path, bool exists, std::vector<DiscoveredServer> servers = {}) {
  ClientScanResult c;
  c.client = std::move(key);
  c.config_path = std::move(path);
  c.exists = exists;
  c.servers = std::move(servers);
  return c;
}

DiscoveredExtension extension(std::string type, std::string name) {
  DiscoveredExtension e;
  e.client = "claude-code";
  e.type = std::move(type);
  e.name = std::move(name);
  return e;
}

ScanResult sampleScan() {
  ScanResult scan;
  scan.timestamp = "2026-12-16T10:00:00.5+00:00";
  scan.hostname = "box";
  scan.clients = {
      client("cursor", "/home/u/.cursor/mcp.json", true,
             {{"a", "http://127.0.0.1:7777/a", "http", "approved", true}, {"b", "npx b", "stdio", "unknown", false}}),
      client("zed", "/home/u/.config/zed/settings.json", false),
  };
  scan.extensions = {extension("plugin", "p")};
  scan.extensions[0].version = "1";
  scan.summary.total_clients = 2;
  scan.summary.configured_count = 1;
  scan.summary.total_servers = 2;
  scan.summary.approved_servers = 1;
  scan.summary.unknown_servers = 1;
  return scan;
}

TEST(Fingerprints, ChangeOnlyWithWhatTheScanSaysOfTheMachine) {
  const auto base = CollectReportFingerprints(sampleScan());
  EXPECT_EQ(base, (std::vector<std::string>{
                      "cursor|true|",
                      "cursor|" + records::WriteDiscoveredServer(sampleScan().clients[0].servers[0]),
                      "cursor|" + records::WriteDiscoveredServer(sampleScan().clients[0].servers[1]),
                      "zed|false|",
                      records::WriteDiscoveredExtension(sampleScan().extensions[0]),
                  }));
  struct Case {
    const char* what;
    void (*change)(ScanResult&);
    bool differs;
  };
  const Case cases[] = {
      {"timestamp", [](ScanResult& s) { s.timestamp = "2027-01-01T00:00:00+00:00"; }, false},
      {"hostname", [](ScanResult& s) { s.hostname = "other"; }, false},
      {"config path", [](ScanResult& s) { s.clients[0].config_path = "/elsewhere"; }, false},
      {"summary", [](ScanResult& s) { s.summary.total_clients = 9; }, false},
      {"client order", [](ScanResult& s) { std::swap(s.clients[0], s.clients[1]); }, false},
      {"server order", [](ScanResult& s) { std::swap(s.clients[0].servers[0], s.clients[0].servers[1]); }, false},
      {"status", [](ScanResult& s) { s.clients[0].servers[1].status = "approved"; }, true},
      {"exists", [](ScanResult& s) { s.clients[1].exists = true; }, true},
      {"parse error", [](ScanResult& s) { s.clients[1].parse_error = "bad"; }, true},
      {"extension added", [](ScanResult& s) { s.extensions.push_back(extension("skill", "k")); }, true},
      {"server moved to another client", [](ScanResult& s) { s.clients[1].servers.push_back(s.clients[0].servers[1]); s.clients[0].servers.pop_back(); }, true},
  };
  for (const Case& c : cases) {
    ScanResult changed = sampleScan();
    c.change(changed);
    EXPECT_EQ(CollectReportFingerprints(changed) != base, c.differs) << c.what;
  }
}

TEST(EmptyScan, NowInUTCWithTheFewestFractionDigits) {
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  for (int i = 0; i < 50; ++i) {
    std::string t = NowRFC3339UTC();
    ASSERT_TRUE(std::regex_match(t, form)) << t;
    auto dot = t.find('.');
    if (dot != std::string::npos) {
      std::string digits = t.substr(dot + 1, t.size() - dot - 1 - 6);
      // No group of three zeros at the end: fewer digits would have held them.
      EXPECT_FALSE(digits.ends_with("000")) << t;
    }
  }
}

}  // namespace
}  // namespace desktop::tray
