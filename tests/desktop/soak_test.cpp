// orvane-desktop over the real page through a long day's use, compressed:
// thousands of replies, small, large and late, beside threads that keep
// half the processors busy, and answers after idle spells; large scans fetched over and over, the screens
// changed back and forth with audits run on the way, and reloads while calls
// are still on their way. After each phase the program still runs and
// answers. For a longer run by hand, ORVANE_SOAK_ROUNDS (default 1) repeats
// the replies' phase and ORVANE_SOAK_PROGRAM names another build of the
// program to run.
//
// Also: the page comes back when its web process ends.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Threads that keep the processors busy until they go.
class Hogs {
 public:
  explicit Hogs(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
  }
  ~Hogs() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A program that dies leaves its held `serve` behind, holding the driver's
// output open: it goes before the session does.
struct EndServe {
  DesktopSession& s;
  ~EndServe() {
    if (const int serve = s.Quillet().LastPid("serve"); serve > 0) ::kill(serve, SIGKILL);
  }
};

std::string soakProgram() {
  const char* v = std::getenv("ORVANE_SOAK_PROGRAM");
  return v != nullptr && *v != '\0' ? v : ORVANE_DESKTOP_FULL_BIN;
}

int soakRounds() {
  const char* v = std::getenv("ORVANE_SOAK_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 1;
  return n > 0 ? n : 1;
}

TEST(Soak, TheDesktopLivesThroughLargeRepliesScreensAndReloads) {
  DesktopSession s(SessionOptions{.program = soakProgram(),
                                  .stub = [](auto& q) { q.On("whoami", R"({"authenticated":true,"email":"a@b.c"})"); }});
  EndServe end_serve{s};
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

  // Answers that come once the page has been still for longer than WebKit
  // keeps the script context its messages arrive in: the call waits for a
  // quillet that takes 12 s, and nothing else is asked meanwhile.
  s.Quillet().On("servers", contract("servers.json"));
  s.Quillet().Script("servers", "sleep 12");
  for (int i = 0; i < 2; ++i) {
    const json servers = s.Invoke("get_my_servers");
    ASSERT_TRUE(servers.contains("ok") && servers["ok"].is_array()) << i << ": " << servers.dump() << "\n" << s.Log();
    ASSERT_TRUE(answers("a late answer")) << i;
  }

  // Each round: 2,016 small replies, answered at once; 96 late ones, from
  // quillet runs of three lanes that each take up to 0.9 s; 48 whole scans.
  // All at once, with half the processors kept busy beside them.
  s.Quillet().On("stats", contract("stats.json"));
  s.Quillet().On("servers", contract("servers.json"));
  const std::string late = "n=$(od -An -N1 -tu1 /dev/urandom | tr -d ' '); sleep 0.$((n % 10))";
  for (const char* command : {"servers", "stats", "settings"}) s.Quillet().Script(command, late);
  const int rounds = soakRounds();
  for (int round = 0; round < rounds; ++round) {
    Hogs hogs(std::max(2u, std::thread::hardware_concurrency() / 2));
    const auto began = std::chrono::steady_clock::now();
    // In eight parts, each well within the driver's bound on one script.
    for (int part = 0; part < 8; ++part) {
      const json replied = s.Script(R"(
        const done = arguments[0];
        const got = {small: 0, late: 0, large: 0, failed: ""};
        const note = (e) => { if (!got.failed) got.failed = String(e && e.message); };
        async function calls(n, command, check, counter) {
          for (let i = 0; i < n; i++) {
            try {
              if (check(await window.orvane.invoke(command[i % command.length]))) got[counter]++;
            } catch (e) {
              note(e);
            }
          }
        }
        const small = (v) => v !== null && v !== undefined;
        const late = (v) => v !== null && typeof v === "object";
        const scan = (v) => v.clients.reduce((n, c) => n + c.servers.length, 0) === 9000;
        const all = [];
        for (let k = 0; k < 4; k++) all.push(calls(63, ["app:version", "get_settings"], small, "small"));
        for (const command of ["get_my_servers", "get_cli_stats", "proxy_status"])
          all.push(calls(4, [command], late, "late"));
        for (let k = 0; k < 2; k++) all.push(calls(3, ["get_latest_scan"], scan, "large"));
        Promise.all(all).then(() => done(got));
      )");
      ASSERT_EQ(replied, json({{"small", 252}, {"late", 12}, {"large", 6}, {"failed", ""}}))
          << "round " << round << " part " << part << "\n" << s.Log();
    }
    std::printf("round %d of 2,160 replies: %.1f s\n", round,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    ASSERT_TRUE(answers("2,160 replies")) << "round " << round;
  }
  for (const char* command : {"servers", "stats", "settings"}) s.Quillet().Script(command, ":");

  // 300 replies of the whole scan, four on their way at a time, each read
  // whole by the page; in three parts, each well within the driver's bound
  // on one script on a loaded machine.
  for (int part = 0; part < 3; ++part) {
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
                                  json::array({100}));
    ASSERT_EQ(fetched, json({{"servers", 100 * 9000}, {"failed", ""}})) << part << "\n" << s.Log();
  }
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

// A web process that ends (here a SIGKILL) takes the page with it: the page
// is loaded again in a new one, and answers. One that keeps ending is not
// restarted without end: the window then says what happened.
TEST(PageProcess, ThePageComesBackWhenItsWebProcessEnds) {
  DesktopSession s(SessionOptions{.program = soakProgram(),
                                  .stub = [](auto& q) { q.On("whoami", R"({"authenticated":true,"email":"a@b.c"})"); }});
  EndServe end_serve{s};
  ASSERT_TRUE(s.Mounted()) << s.Log();
  const int pid = s.DesktopPid();
  ASSERT_GT(pid, 0);
  std::vector<int> killed;
  const auto kill = [&] {
    std::vector<int> web;
    EXPECT_TRUE(WaitUntil([&] {
      web = WebProcesses(pid);
      return web.size() == 1 && std::find(killed.begin(), killed.end(), web[0]) == killed.end();
    })) << s.Log();
    if (web.size() != 1) return false;
    killed.push_back(web[0]);
    ::kill(web[0], SIGKILL);
    return true;
  };
  // The page, as it starts, asks whether someone is signed in.
  for (int i = 1; i <= 3; ++i) {
    const int asked = s.Quillet().Count("whoami");
    ASSERT_TRUE(kill()) << i;
    ASSERT_TRUE(s.WaitLog("loading the page again", i)) << s.Log();
    ASSERT_TRUE(WaitUntil([&] { return s.Quillet().Count("whoami") > asked; })) << i << "\n" << s.Log();
  }
  // The fourth end within minutes is the last.
  ASSERT_TRUE(kill());
  ASSERT_TRUE(s.WaitLog("the page is not loaded again")) << s.Log();
  EXPECT_EQ(Occurrences(s.Log(), "loading the page again"), 3);
  EXPECT_TRUE(Alive(pid));
}

}  // namespace
}  // namespace desktop::e2e
