// orvane-desktop's tray as a panel sees it: a stand-in tray host on the
// session bus reads the menu and clicks its entries.
#include <gtest/gtest.h>

#include "tests/desktop/session.h"
#include "tests/desktop/tray_host.h"

namespace desktop::e2e {
namespace {

TEST(DesktopTray, AHostReadsTheMenuAndItsEntriesAct) {
  TrayHost host;
  DesktopSession s;
  ASSERT_TRUE(host.WaitItem());
  ASSERT_TRUE(s.WaitLog("[proxy] started, pid="));
  const int serve = s.ServePid();

  struct Shown {
    std::string label;
    bool separator;
    bool enabled;
    std::string shortcut;
  };
  auto menu = [&host] {
    std::vector<Shown> shown;
    for (const auto& item : host.Menu()) shown.push_back({item.label, item.separator, item.enabled, item.shortcut});
    return shown;
  };
  auto texts = [&menu] {
    std::vector<std::string> t;
    for (const auto& item : menu()) t.push_back(item.separator ? "--" : item.label);
    return t;
  };
  const std::vector<std::string> expected = {"No scan yet", "--", "Run Audit Now", "Open Web Dashboard",
                                             "Check for Updates\u2026", "--", "Show / Hide Orvane", "Quit Orvane"};
  // The item registers as soon as it exists; its menu follows.
  EXPECT_TRUE(WaitUntil([&] { return texts() == expected; }));
  auto items = menu();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_FALSE(items[0].enabled);
  EXPECT_TRUE(items[2].enabled);
  EXPECT_EQ(items[7].shortcut, "Control+q");
  EXPECT_EQ(host.Property("Title"), "Orvane - MCP Monitor");

  // The update entry's two texts; an underscore shows as itself.
  EXPECT_EQ(s.Invoke("set_update_available", {{"version", "1.2_3"}})["ok"], nullptr);
  auto update_text = [&texts] {
    auto t = texts();
    return t.size() > 4 ? t[4] : std::string();
  };
  EXPECT_TRUE(WaitUntil([&] { return update_text() == "Install Update v1.2_3\u2026"; })) << update_text();
  EXPECT_EQ(s.Invoke("set_update_available", nlohmann::json::object())["ok"], nullptr);
  EXPECT_TRUE(WaitUntil([&] { return update_text() == "Check for Updates\u2026"; })) << update_text();

  // Run Audit Now: one more audit, and the tooltip tells its counts.
  s.Quillet().On("audit",
                 R"({"timestamp":"2026-12-16T10:00:00Z","hostname":"box","clients":[],"summary":{"total_clients":0,)"
                 R"("configured_count":0,"total_servers":3,"approved_servers":2,"unknown_servers":1}})");
  s.Quillet().Release("audit");  // the start-up audit
  ASSERT_TRUE(WaitUntil([&] { return host.Property("Title") == "Orvane - 3 servers (2 approved, 1 unknown)"; }));
  const int audits = s.Quillet().Count("audit");
  ASSERT_TRUE(host.Click("Run Audit Now"));
  EXPECT_TRUE(WaitUntil([&] { return s.Quillet().Count("stats") >= 2 && s.Quillet().Count("audit") == audits + 1; }));

  // Quit: the program ends and stops serve on the way, once.
  const int desktop = s.DesktopPid();
  ASSERT_TRUE(host.Click("Quit Orvane"));
  EXPECT_TRUE(WaitEnded(desktop));
  EXPECT_TRUE(WaitEnded(serve));
  EXPECT_TRUE(s.WaitLog("[proxy] pid=" + std::to_string(serve) + " exited cleanly")) << s.Log();
  EXPECT_EQ(Occurrences(s.Log(), "[proxy] stopping pid="), 1) << s.Log();
}

}  // namespace
}  // namespace desktop::e2e
