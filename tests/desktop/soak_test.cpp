// orvane-desktop over the real page through a long day's use, compressed:
// large scans fetched over and over, the screens changed back and forth with
// audits run on the way, and reloads while calls are still on their way.
// After each phase the program still runs and answers.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/desktop/session.h"
#include "tests/support/shared.h"

namespace desktop::e2e {
namespace {

using nlohmann::json;

std::string contract(const std::string& name) {
  std::ifstream in(std::string(ORVANE_CONTRACT_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  // The documents' placeholders, as quillet would print them.
  std::string text = s.str();
  for (size_t at; (at = text.find("<time>")) != std::string::npos;) text.replace(at, 6, "2026-12-16T10:00:00Z");
  for (size_t at; (at = text.find("<hostname>")) != std::string::npos;) text.replace(at, 10, "box");
  for (size_t at; (at = text.find("<home>")) != std::string::npos;) text.replace(at, 6, "/home/u");
  return text;
}

TEST(Soak, TheDesktopLivesThroughLargeRepliesScreensAndReloads) {
  DesktopSession s(SessionOptions{.program = ORVANE_DESKTOP_FULL_BIN,
                                  .stub = [](auto& q) { q.On("whoami", R"({"authenticated":true,"email":"a@b.c"})"); }});
  // A program that dies leaves its held `serve` behind, holding the
  // driver's output open: it goes before the session does.
  struct EndServe {
    DesktopSession& s;
    ~EndServe() {
      if (const int serve = s.Quillet().LastPid("serve"); serve > 0) ::kill(serve, SIGKILL);
    }
  } end_serve{s};
  const std::string scan = orvane::testutil::LargeScan(1000);
  ASSERT_GT(scan.size(), 1u << 20);
  ASSERT_LT(scan.size(), 2u << 20);
  s.Quillet().On("audit", scan);
  s.Quillet().On("servers", contract("servers.json"));
  s.Quillet().On("stats", contract("stats.json"));
  s.Quillet().On("usage", contract("usage.json"));
  s.Quillet().Release("audit");  // the start-up audit
  ASSERT_NE(s.Find("[data-testid=client-card-cursor]"), "") << s.Log();
  const int pid = s.DesktopPid();
  ASSERT_GT(pid, 0);
  auto answers = [&](const char* phase) {
    EXPECT_TRUE(Alive(pid)) << "after " << phase << "\n" << s.Log();
    if (!Alive(pid)) return false;
    const json version = s.Invoke("app:version");
    EXPECT_TRUE(version.contains("ok")) << "after " << phase << ": " << version.dump() << "\n" << s.Log();
    return version.contains("ok");
  };

  // 300 replies of the whole scan, four on their way at a time, each read
  // whole by the page.
  const json fetched = s.Script(R"(
    const [count, done] = arguments;
    let servers = 0, failed = "", left = count;
    async function one() {
      while (left > 0) {
        left--;
        try {
          const scan = await window.orvane.invoke("get_latest_scan");
          servers += scan.clients.reduce((n, c) => n + c.servers.length, 0);
        } catch (e) {
          failed = String(e && e.message);
        }
      }
    }
    Promise.all([one(), one(), one(), one()]).then(() => done({servers, failed}));
  )",
                                json::array({300}));
  EXPECT_EQ(fetched, json({{"servers", 300 * 9000}, {"failed", ""}})) << s.Log();
  ASSERT_TRUE(answers("300 large replies"));

  // 200 screen changes through the sidebar, each waiting for its screen;
  // on every second visit to the Audit screen an audit is run. WebKit refuses a page's 101st
  // history entry within 10 s, which a user never meets: the changes come
  // at most one each 110 ms.
  struct Screen {
    std::string label, shown;
  };
  const Screen screens[] = {{"Servers", "[data-testid=servers-list]"},
                            {"Analytics", "[data-testid=analytics-page]"},
                            {"Config", "[data-testid=config-page]"},
                            {"Settings", "[data-testid=settings-page]"},
                            {"Audit", "[data-testid=client-card-cursor]"}};
  for (int i = 0; i < 200; ++i) {
    const Screen& screen = screens[i % 5];
    const bool audit = i % 10 == 9;
    const int audits = s.Quillet().Count("audit");
    const json shown = s.Script(R"(
      const [label, shown, audit, done] = arguments;
      const find = (xpath) =>
        document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      const until = (ready, then) => (function wait() { const got = ready(); if (got) then(got); else setTimeout(wait, 10); })();
      const wait = Math.max(0, (window.lastChange || 0) + 110 - performance.now());
      setTimeout(() => {
        window.lastChange = performance.now();
        const link = find("//a[.//span[normalize-space()='" + label + "']]");
        if (!link) return done("no link " + label);
        link.click();
        until(() => document.querySelector(shown), () => {
          if (!audit) return done(true);
          until(() => find("//button[normalize-space()='Run Audit']"), (run) => { run.click(); done(true); });
        });
      }, wait);
    )",
                                json::array({screen.label, screen.shown, audit}));
    ASSERT_EQ(shown, json(true)) << i << " " << screen.label << "\n" << s.Log();
    if (audit) {
      ASSERT_TRUE(WaitUntil([&] { return s.Quillet().Count("audit") > audits; })) << s.Log();
    }
  }
  ASSERT_TRUE(answers("200 screen changes"));

  // 20 reloads, each while a held call and large replies are on their way:
  // the held call answers a page that has gone.
  for (int i = 0; i < 20; ++i) {
    s.Quillet().Hold("servers");
    const int asked = s.Quillet().Count("servers");
    const json fired = s.Script(R"(
      const done = arguments[0];
      window.orvane.invoke("get_my_servers");
      for (let k = 0; k < 3; k++) window.orvane.invoke("get_latest_scan");
      window.beforeReload = true;
      done(true);
      setTimeout(() => location.reload(), 0);
    )");
    ASSERT_EQ(fired, json(true)) << i << "\n" << s.Log();
    ASSERT_TRUE(WaitUntil([&] { return s.Quillet().Count("servers") > asked; })) << i << "\n" << s.Log();
    // The new document is up: the mark of the old one is gone.
    ASSERT_TRUE(WaitUntil([&] {
      return s.Script("arguments[0](window.beforeReload === undefined && !!window.orvane)") == json(true);
    })) << i << "\n" << s.Log();
    s.Quillet().Release("servers");
    ASSERT_TRUE(answers("a reload")) << i;
  }
  EXPECT_NE(s.Find("[data-testid=client-card-cursor]"), "") << s.Log();
  ASSERT_TRUE(answers("20 reloads"));
}

}  // namespace
}  // namespace desktop::e2e
