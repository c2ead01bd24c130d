// The whole stack as a newcomer meets it: the real orvane-desktop over the
// real page, the real quillet beside it, and the demo organisation
// (orgserver --demo) whose sign-ins approve themselves; driven through the
// window as a user would.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "apps/desktop/shell/settings/settings.h"
#include "pkg/process/process.h"
#include "tests/support/testutil.h"
#include "tests/desktop/session.h"

namespace desktop::e2e {
namespace {

using orvane::testutil::kPatience;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The demo organisation as a program of its own: its gateway URL on its
// first line, "platform: URL" on its second.
class DemoOrg {
 public:
  DemoOrg() {
    orvane::process::Options options;
    options.timeout = 20 * kPatience;
    auto child = orvane::process::Start({ORGSERVER_BIN, "--demo"}, options);
    if (!child) {
      ADD_FAILURE() << "start orgserver: " << child.error().Message();
      return;
    }
    child_ = std::move(*child);
    bool printed = child_->WaitOutput(
        [](std::string_view out, std::string_view) { return std::count(out.begin(), out.end(), '\n') >= 2; },
        kPatience);
    const std::string out = child_->Out();
    if (!printed) {
      ADD_FAILURE() << "orgserver printed no addresses: " << out << child_->Err();
      return;
    }
    gateway_ = out.substr(0, out.find('\n'));
    const std::string second = out.substr(gateway_.size() + 1, out.find('\n', gateway_.size() + 1) - gateway_.size() - 1);
    platform_ = second.substr(std::string("platform: ").size());
  }
  ~DemoOrg() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    child_->Wait();
  }
  const std::string& Gateway() const { return gateway_; }
  const std::string& Platform() const { return platform_; }

 private:
  std::unique_ptr<orvane::process::Child> child_;
  std::string gateway_, platform_;
};

// The element's text as the page holds it (drawn or cut short or not).
std::string contents(DesktopSession& s, const std::string& css) {
  auto v = s.Script("const [css, done] = arguments; const e = document.querySelector(css); done(e ? e.textContent : '');",
                    nlohmann::json::array({css}));
  return v.is_string() ? v.get<std::string>() : "";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The sidebar's entry of a screen.
std::string nav(const std::string& label) { return "//a[.//span[normalize-space()='" + label + "']]"; }
std::string button(const std::string& label) { return "//button[normalize-space()='" + label + "']"; }

TEST(FullStack, ANewcomerSignsInConfiguresClientsAndFindsEveryScreen) {
  DemoOrg org;
  ASSERT_FALSE(org.Gateway().empty());
  DesktopSession s(SessionOptions{.program = ORVANE_DESKTOP_FULL_BIN,
                                  .quillet = QUILLET_BIN,
                                  .env = {{"QUILLET_GATEWAY_URL", org.Gateway()},
                                          {"QUILLET_PLATFORM_URL", org.Platform()},
                                          {"DBUS_SESSION_BUS_ADDRESS", ""}}});
  const std::string home = s.Home();

  // Signed out: the sign-in screen; its button starts the sign-in, which
  // the organisation approves, and a fresh home has no client configured.
  ASSERT_NE(s.Find("[data-testid=sign-in-screen]"), "") << s.Log();

  // While `serve` still waits for credentials, a new port restarts it: the
  // old one ends on the supervisor's SIGTERM, within its grace.
  ASSERT_TRUE(s.WaitLog("waiting for credentials")) << s.Log();
  const int waiting = s.ServePid();
  const uint16_t early_port = orvane::testutil::FreePort();
  EXPECT_TRUE(s.Invoke("set_proxy_port", {{"port", early_port}}).contains("ok")) << s.Log();
  EXPECT_TRUE(s.WaitLog("[proxy] pid=" + std::to_string(waiting) + " exited cleanly")) << s.Log();
  EXPECT_TRUE(s.WaitLog("[proxy] started, pid=", 2)) << s.Log();
  EXPECT_EQ(Occurrences(s.Log(), "ignored SIGTERM"), 0) << s.Log();

  ASSERT_TRUE(s.Click(button("Sign In"))) << s.Log();
  ASSERT_NE(s.Find("[data-testid=onboarding-screen]"), "") << s.Log();

  // Onboarding configures a client: its file names the gateway.
  ASSERT_TRUE(s.Click("[data-testid=onboarding-configure-cursor]")) << s.Log();
  EXPECT_TRUE(WaitUntil([&] { return readFile(home + "/.cursor/mcp.json").find("mcpServers") != std::string::npos; }))
      << readFile(home + "/.cursor/mcp.json") << s.Log();
  ASSERT_TRUE(s.Click("[data-testid=onboarding-continue]")) << s.Log();
  ASSERT_NE(s.Find("[data-testid=view-main]"), "") << s.Log();

  // The audit shows the scan, with the client just configured.
  EXPECT_NE(s.Find("[data-testid=client-card-cursor]"), "") << s.Log();

  // Servers lists the organisation's servers.
  ASSERT_TRUE(s.Click(nav("Servers")));
  ASSERT_NE(s.Find("[data-testid=servers-list]"), "") << s.Log();
  EXPECT_NE(s.Find("[data-testid=server-github]"), "") << s.Text("[data-testid=servers-list]");
  EXPECT_NE(s.Find("[data-testid=server-warehouse]"), "") << s.Text("[data-testid=servers-list]");

  // Analytics: the usage the organisation reports, and the local scans.
  ASSERT_TRUE(s.Click(nav("Analytics")));
  ASSERT_NE(s.Find("[data-testid=invocations-table]"), "") << s.Log();
  EXPECT_TRUE(WaitUntil([&] { return lower(contents(s, "[data-testid=invocations-table]")).find("github") != std::string::npos; }))
      << contents(s, "[data-testid=analytics-page]");
  EXPECT_NE(s.Find("[data-testid=activity-row]"), "") << s.Text("[data-testid=analytics-page]");

  // Config: "Configure" writes another client's file.
  ASSERT_TRUE(s.Click(nav("Config")));
  ASSERT_TRUE(s.Click("[data-testid=configure-windsurf]")) << s.Log();
  const std::string windsurf = home + "/.codeium/windsurf/mcp_config.json";
  EXPECT_TRUE(WaitUntil([&] { return readFile(windsurf).find("mcpServers") != std::string::npos; }))
      << readFile(windsurf) << s.Log();

  // The theme switch flips its own label.
  const bool dark = s.Find(button("Light mode")) != "";
  ASSERT_TRUE(s.Click(button(dark ? "Light mode" : "Dark mode")));
  EXPECT_NE(s.Find(button(dark ? "Dark mode" : "Light mode")), "");

  // "Open Dashboard" reaches the URL handler (the sign-in opened one before).
  const int opened = Occurrences(s.OpenedURLs(), "\n");
  ASSERT_TRUE(s.Click(button("Open Dashboard")));
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(s.OpenedURLs(), "\n") > opened; })) << s.OpenedURLs() << s.Log();

  // Settings: the gateway URL saved into the desktop's own settings.json.
  ASSERT_TRUE(s.Click(nav("Settings")));
  const std::string settings = s.Root().Path("xdg-config") + "/" + std::string(settings::kAppIdentifier) + "/settings.json";
  ASSERT_TRUE(s.Type("[data-testid=gateway-url]", org.Gateway() + "/"));
  ASSERT_TRUE(s.Click("[data-testid=save-settings]"));
  EXPECT_TRUE(WaitUntil([&] { return readFile(settings).find(org.Gateway() + "/") != std::string::npos; }))
      << readFile(settings);

  // A new proxy port restarts `serve` on it.
  const int started = Occurrences(s.Log(), "[proxy] started, pid=");
  const int first = s.ServePid();
  const uint16_t port = orvane::testutil::FreePort();
  ASSERT_TRUE(s.Type("[data-testid=proxy-port]", std::to_string(port)));
  ASSERT_TRUE(s.Click("[data-testid=save-port]"));
  EXPECT_TRUE(s.WaitLog("[proxy] started, pid=", started + 1)) << s.Log();
  EXPECT_NE(s.ServePid(), first);
  EXPECT_TRUE(WaitEnded(first));
  EXPECT_TRUE(WaitUntil([&] {
    return s.Text("[data-testid=proxy-active]").find(":" + std::to_string(port)) != std::string::npos;
  })) << s.Text("[data-testid=settings-page]");

  // Signing out returns to the sign-in screen.
  ASSERT_TRUE(s.Click("//button[@aria-label='Sign out']"));
  EXPECT_NE(s.Find("[data-testid=sign-in-screen]"), "") << s.Log();
}

}  // namespace
}  // namespace desktop::e2e
