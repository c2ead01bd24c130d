// orvane-desktop end to end: the page's calls through the real window, its
// events, closing the window, the refusals of foreign pages and the ways
// the program ends.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "apps/desktop/shell/bridge/bridge.h"
#include "apps/desktop/shell/framework/framework_testing.h"
#include "apps/desktop/shell/records/records.h"
#include "apps/desktop/shell/settings/settings.h"
#include "apps/desktop/shell/state/state.h"
#include "apps/desktop/shell/tray/tray.h"
#include "pkg/process/process.h"
#include "tests/desktop/session.h"
#include "tests/desktop/x11.h"
#include "tests/support/shared.h"

namespace desktop::e2e {
namespace {

using nlohmann::json;

const std::string kScan =
    R"({"timestamp":"2026-12-16T10:00:00Z","hostname":"box","clients":[{"client":"cursor","config_path":"/c",)"
    R"("exists":true,"servers":[{"name":"a","endpoint":"npx a","transport":"stdio","status":"unknown",)"
    R"("orvane_managed":false}]}],"summary":{"total_clients":1,"configured_count":1,"total_servers":1,)"
    R"("approved_servers":0,"unknown_servers":1}})"
    "\n";

class Desktop : public ::testing::Test {
 protected:
  // The page's answer as one text, which gtest shows whole when it differs.
  static std::string shown(const json& answer) {
    if (answer.contains("ok")) return "value " + answer["ok"].dump();
    if (answer.contains("err")) return "error " + answer["err"].get<std::string>();
    return "no answer " + answer.dump();
  }
  static std::string shown(const bridge::CommandResult& r) {
    return r ? "value " + json::parse(*r).dump() : "error " + r.error().Message();
  }
};

TEST_F(Desktop, EveryCommandAnswersThePageAsTheShellAnswersIt) {
  DesktopSession s({.stub = [](auto& q) { q.On("whoami", R"({"authenticated":true,"email":"a@b.c"})"); }});
  s.Quillet().On("audit", kScan);
  s.Quillet().Release("audit");  // the start-up audit
  s.Quillet().On("logout", "Logged out\n");
  s.Quillet().On("config", "", "Error: no such client\n", 1);
  s.Quillet().On("servers", "[]\n");
  s.Quillet().On("auth", "not json");
  s.Quillet().On("stats", "", "", 1);

  // What the shell's dispatch answers with the same quillet, in this process.
  desktop::testing::UseQuillet use(s.Quillet());
  framework::RecordingApp here;
  here.State().Manage(std::make_shared<AppState>(NewAppState(settings::DefaultSettings())));
  auto shell = [&here](const std::string& name, const json& args) {
    return shown(*bridge::DispatchCommand(here, name, args));
  };

  struct Relayed {
    std::string name;
    json args;
  };
  const Relayed relayed[] = {
      {"check_auth", json::object()},
      {"start_login", json::object()},
      {"poll_login", {{"deviceCode", "dc-1"}}},
      {"poll_login", json::object()},                 // missing
      {"poll_login", {{"deviceCode", 7}}},           // mistyped
      {"get_exchange_link", json::object()},
      {"logout", json::object()},
      {"sync_configs", json::object()},
      {"configure_client", {{"client", "cursor"}}},
      {"unconfigure_client", {{"client", "cursor"}}},
      {"configure_client", {{"client", "../../etc"}}},
      {"get_my_servers", json::object()},
      {"get_cli_stats", json::object()},
      {"get_usage_breakdown", {{"groupBy", "client"}}},
      {"reveal_in_finder", {{"path", "/nonexistent/file"}}},
      {"set_proxy_port", {{"port", "x"}}},
      {"set_proxy_port", {{"port", 70000}}},
      {"save_settings", {{"newSettings", {{"gateway_url", "x"}}}}},
      {"get_settings", json::array()},  // arguments that are no object
  };
  for (const auto& c : relayed)
    EXPECT_EQ(shown(s.Invoke(c.name, c.args)), shell(c.name, c.args)) << c.name << " " << c.args.dump();

  // The commands on the program's own state.
  const std::string scan = json::parse(records::WriteScanResult(*records::ReadScanResult(kScan))).dump();
  ASSERT_TRUE(s.WaitLog("Running audit with:"));
  EXPECT_EQ(shown(s.Invoke("run_audit_now")), "value " + scan);
  EXPECT_EQ(shown(s.Invoke("get_latest_scan")), "value " + scan);
  EXPECT_EQ(shown(s.Invoke("get_settings")),
            R"(value {"gateway_url":"https://platform.orvane.dev/api","notifications_enabled":false,"start_on_login":false})");
  const json saved = {{"gateway_url", "https://gw.example"}, {"notifications_enabled", true}, {"start_on_login", false}};
  EXPECT_EQ(shown(s.Invoke("save_settings", {{"newSettings", saved}})), "value null");
  EXPECT_EQ(shown(s.Invoke("get_settings")), "value " + saved.dump());
  EXPECT_EQ(json::parse(s.Root().Read("xdg-config/dev.orvane.desktop/settings.json")), saved);
  EXPECT_EQ(shown(s.Invoke("proxy_status")), "value {\"proxy_port\":" + std::to_string(s.ProxyPort()) + "}");
  EXPECT_EQ(shown(s.Invoke("set_update_available", {{"version", "0.5.0"}})), "value null");
  EXPECT_EQ(shown(s.Invoke("set_update_available", json::object())), "value null");
  // A new port restarts serve: the held one is stopped, a new one held.
  const int first_serve = s.ServePid();
  ASSERT_GT(first_serve, 0);
  EXPECT_EQ(shown(s.Invoke("set_proxy_port", {{"port", s.ProxyPort()}})), "value null");
  EXPECT_TRUE(WaitEnded(first_serve));
  EXPECT_TRUE(s.WaitLog("[proxy] started, pid=", 2));
  EXPECT_NE(s.ServePid(), first_serve);

  // Unknown names, and the framework's own services.
  EXPECT_EQ(shown(s.Invoke("drop_tables")), "error command drop_tables not found");
  EXPECT_EQ(shown(s.Invoke("app:version")), "value \"0.4.7\"");
  EXPECT_EQ(shown(s.Invoke("window:set_title", {{"title", "x"}})), "error window:set_title not allowed on window main");
  EXPECT_EQ(shown(s.Invoke("notification:notify")), "error not supported: notification:notify");
  // Installing needs a check that found the version first.
  EXPECT_EQ(shown(s.Invoke("updater:download_and_install", {{"version", "0.5.0"}})),
            "error updater:download_and_install: no update was found: check for updates first");
  EXPECT_EQ(shown(s.Invoke("shell:open", {{"url", "file:///etc/passwd"}})),
            "error shell:open: the address is not allowed: file:///etc/passwd");
  EXPECT_EQ(shown(s.Invoke("shell:open", {{"url", "https://app.orvane.dev/docs"}})), "value null");
  // The browser has started once the call answers; it writes soon after.
  EXPECT_TRUE(s.WaitFile("opened-urls", "https://app.orvane.dev/docs\n")) << s.OpenedURLs();
  EXPECT_EQ(shown(s.Invoke("clipboard:write_text", {{"text", "code-123"}})), "value null");
  EXPECT_EQ(shown(s.Invoke("clipboard:read_text")), "value \"code-123\"");
  EXPECT_EQ(shown(s.Invoke("get_settings")), "value " + saved.dump());  // still running
}

// The program asks whoami as it starts, before the page asks anything; the
// page's first call, a check_auth, gets that answer without a second run,
// and a later check_auth asks quillet anew.
TEST_F(Desktop, TheStartsWhoamiAnswersThePagesFirstCheckAuth) {
  const std::string who =
      R"({"authenticated":true,"email":"a@b.c","expired":false,"expires_at":"","org_id":"o","org_name":"","user_id":""})";
  DesktopSession s({.stub = [&who](auto& q) { q.On("whoami", who); }});
  ASSERT_TRUE(WaitUntil([&] { return s.Quillet().Count("whoami") == 1; })) << s.Log();
  EXPECT_EQ(shown(s.Invoke("check_auth")), "value " + who);
  EXPECT_EQ(s.Quillet().Count("whoami"), 1);
  EXPECT_EQ(shown(s.Invoke("check_auth")), "value " + who);
  EXPECT_EQ(s.Quillet().Count("whoami"), 2);
}

TEST_F(Desktop, AuditUpdateReachesThePageAfterStart) {
  DesktopSession s;
  s.Quillet().On("audit", kScan);
  json listening = s.Script("const done = arguments[0]; window.listening.then(ids => done(ids));");
  ASSERT_TRUE(listening.is_array()) << listening.dump();
  s.Quillet().Release("audit");
  json heard = s.Script(
      "const done = arguments[0];"
      "(function wait() {"
      "  const got = window.heard.find(h => h.event === 'audit-update');"
      "  if (got) done(got.payload); else setTimeout(wait, 20);"
      "})();");
  EXPECT_EQ(heard, json::parse(records::WriteScanResult(*records::ReadScanResult(kScan))));
  // The page renders: the driver can take its picture (a PNG, in base64).
  EXPECT_TRUE(s.Screenshot().starts_with("iVBORw0KGgo"));
}

// The pages only this process holds (its USS), in KiB.
long privateKb(int pid) {
  long total = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      total += std::atol(line.c_str() + line.find(':') + 1);
  return total;
}

// Each scan announced to the page is let go once sent: 30 scans of 1.5 MB
// leave the program no larger than a few did.
TEST_F(Desktop, LargeScansSentToThePageAreLetGo) {
  DesktopSession s;
  s.Quillet().On("audit", orvane::testutil::LargeScan(1000));
  s.Quillet().Release("audit");
  ASSERT_EQ(s.Script("const done = arguments[0]; window.listening.then(() => done(true));"), json(true)) << s.Log();
  auto audits = [&](int n) {
    return s.Script(R"(
      const [n, done] = arguments;
      (async () => {
        for (let i = 0; i < n; i++) await window.orvane.invoke("run_audit_now");
        window.heard.length = 0;
      })().then(() => done(true), (e) => done(String(e && e.message)));
    )",
                    json::array({n}));
  };
  const int pid = s.DesktopPid();
  ASSERT_EQ(audits(5), json(true)) << s.Log();
  const long before = privateKb(pid);
  ASSERT_EQ(audits(30), json(true)) << s.Log();
  EXPECT_LT(privateKb(pid) - before, 20 * 1024) << "KiB before: " << before;
}

long statusKb(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return 0;
}

// A large answer costs the program at most three times its size while it
// is answered, and what it cost is given back once the page has it.
TEST_F(Desktop, LargeAnswersAreGivenBackOnceThePageHasThem) {
  const std::string servers = orvane::testutil::LargeServers(size_t{24} << 20);
  const long size_kb = static_cast<long>(servers.size() / 1024);
  DesktopSession s;
  s.Quillet().On("servers", servers);
  const int pid = s.DesktopPid();
  auto ask = [&] {
    return s.Script(R"(
      const done = arguments[0];
      window.orvane.invoke("get_my_servers").then(
        (v) => done([v.length, v[v.length - 1].tools.length, v[1].description]),
        (e) => done(String(e && e.message)));
    )");
  };
  const json want =
      json::array({Occurrences(servers, "\"toolCount\""), 20, "Tools of team 1 \u2014 issues, reviews and builds"});
  // The first answer sets up what every later one reuses.
  ASSERT_EQ(ask(), want) << s.Log();
  const long before = statusKb(pid, "VmRSS:");
  for (int round = 0; round < 3; ++round) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    ASSERT_EQ(ask(), want) << s.Log();
    const long peak = statusKb(pid, "VmHWM:") - before;
    EXPECT_LE(peak, 3 * size_kb) << "round " << round << ", KiB over " << before;
    long kept = 0;
    ASSERT_TRUE(WaitUntil([&] {
      kept = statusKb(pid, "VmRSS:") - before;
      return kept < size_kb / 4;
    })) << "round " << round << ": " << kept << " KiB kept of an answer of " << size_kb << "\n" << s.Log();
  }
}

// A large answer reaches the page as its JSON.parse reads the text, whichever
// way it goes there: a "__proto__" key stays an own key of its object. With
// the program's module beside it, the page's web process has loaded it and it
// hands the answer over; without, the program's own way does.
TEST_F(Desktop, LargeAnswersReachThePageAsJSONReadsThem) {
  struct Case {
    std::string name;
    bool proto;
  } cases[] = {{"plain", false}, {"with a __proto__ key", true}};
  for (const bool module : {true, false}) {
    SessionOptions options;
    options.web_extension = module;
    DesktopSession s(options);
    for (const auto& c : cases) {
      std::string servers = orvane::testutil::LargeServers(size_t{2} << 20);
      if (c.proto) servers.replace(servers.find("{"), 1, R"({"__proto__": {"admin": true},)");
      s.Quillet().On("servers", servers);
      const json got = s.Script(R"(
        const done = arguments[0];
        window.orvane.invoke("get_my_servers").then(
          (v) => done({
            count: v.length,
            own: Object.prototype.hasOwnProperty.call(v[0], "__proto__"),
            plain: Object.getPrototypeOf(v[0]) === Object.prototype && v[0].admin === undefined,
            description: v[1].description,
          }),
          (e) => done(String(e && e.message)));
      )");
      EXPECT_EQ(got, json({{"count", Occurrences(servers, "\"toolCount\"")},
                           {"own", c.proto},
                           {"plain", true},
                           {"description", "Tools of team 1 \u2014 issues, reviews and builds"}}))
          << c.name << (module ? ", by the module" : ", without the module") << "\n" << s.Log();
    }
    const auto web = WebProcesses(s.DesktopPid());
    ASSERT_EQ(web.size(), 1u);
    std::ifstream maps("/proc/" + std::to_string(web[0]) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("orvane-web-extension.so") != std::string::npos, module) << s.Log();
  }
}

// The page's update check listens for them: the window taking and losing
// the keyboard focus reaches the page as window:focus and window:blur.
TEST_F(Desktop, FocusAndBlurOfTheWindowReachThePage) {
  DesktopSession s;
  json listening = s.Script("const done = arguments[0]; window.listening.then(ids => done(ids));");
  ASSERT_TRUE(listening.is_array()) << listening.dump();
  // The index of the first event of that name heard at `from` or later,
  // once it is there; the payload must be null.
  auto heard = [&s](const std::string& event, int from) {
    json got = s.Script(
        "const [event, from, done] = arguments;"
        "(function wait() {"
        "  const i = window.heard.findIndex((h, j) => j >= from && h.event === event);"
        "  if (i >= 0) done({index: i, payload: window.heard[i].payload}); else setTimeout(wait, 20);"
        "})();",
        json::array({event, from}));
    EXPECT_TRUE(got.contains("payload") && got["payload"].is_null()) << event << " " << got.dump();
    return got.value("index", -1);
  };
  const int start = s.Script("arguments[0](window.heard.length)").get<int>();
  // Whatever the focus was at start, it ends on the window.
  ASSERT_TRUE(SetInputFocus(""));
  ASSERT_TRUE(SetInputFocus("Orvane"));
  const int focused = heard("window:focus", start);
  ASSERT_GE(focused, 0);
  ASSERT_TRUE(SetInputFocus(""));
  const int blurred = heard("window:blur", focused + 1);
  ASSERT_GE(blurred, 0);
  ASSERT_TRUE(SetInputFocus("Orvane"));
  EXPECT_GE(heard("window:focus", blurred + 1), 0);
}

TEST_F(Desktop, ClosingTheWindowHidesItAndServeRuns) {
  DesktopSession s;
  ASSERT_TRUE(s.WaitLog("[proxy] started, pid="));
  const int serve = s.ServePid();
  XWindowState shown_at_start = WindowState("Orvane");
  ASSERT_TRUE(shown_at_start.found);
  EXPECT_TRUE(shown_at_start.mapped);
  EXPECT_EQ(shown_at_start.width, 720);
  EXPECT_EQ(shown_at_start.height, 500);
  ASSERT_TRUE(RequestClose("Orvane"));
  bool hidden = WaitUntil([] { return !WindowState("Orvane").mapped; });
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(Alive(s.DesktopPid()));
  EXPECT_TRUE(Alive(serve));
  EXPECT_EQ(s.Invoke("app:version")["ok"], "0.4.7");
}

TEST_F(Desktop, ForeignPagesStayOutAndCanCallNothing) {
  DesktopSession s;
  // A script's navigation and window away from our origin are refused.
  s.Script("const done = arguments[0]; window.opened = window.open('https://example.com/'); "
           "location.href = 'http://127.0.0.1:9/elsewhere'; setTimeout(() => done(null), 200);");
  json url = s.Script("arguments[0](location.href)");
  EXPECT_EQ(url, "orvane://localhost/");
  EXPECT_EQ(s.Script("arguments[0](window.opened === null)"), true);
  EXPECT_EQ(s.Invoke("app:version")["ok"], "0.4.7");

  // A frame of another (opaque) origin reaches the message handler, but
  // neither a command nor a service answers it: its own message is refused,
  // with an id or without.
  json foreign = s.Script(R"JS(
    const done = arguments[0];
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    window.addEventListener('message', (m) => done(m.data));
    frame.srcdoc = `<script>
      const post = (c, id) => window.webkit.messageHandlers.orvane.postMessage(JSON.stringify({id, command: c, args: {}}))
        .then(t => ({answered: String(t)}), e => ({refused: String(e && e.message !== undefined ? e.message : e)}));
      Promise.all([post('get_settings'), post('app:version', 'a.1')])
        .then(r => parent.postMessage(r, '*'), e => parent.postMessage(String(e), '*'));
    </script>`;
    document.body.appendChild(frame);
  )JS");
  EXPECT_EQ(foreign, json::parse(R"([
    {"refused":"command get_settings not allowed: the page is not the program's own"},
    {"refused":"app:version not allowed: the page is not the program's own"}])"));
  // The page itself, without the bridge's token, is refused the same way.
  json raw = s.Script(
      "const done = arguments[0]; window.webkit.messageHandlers.orvane.postMessage("
      "JSON.stringify({id: 'a.1', command: 'get_settings', args: {}}))"
      ".then(t => done({answered: String(t)}), e => done({refused: String(e && e.message !== undefined ? e.message : e)}));");
  EXPECT_EQ(raw, json({{"refused", "command get_settings not allowed: the page is not the program's own"}}));
}

TEST_F(Desktop, AnOutsideLinkOpensInTheBrowser) {
  DesktopSession s;
  s.Script("const a = document.createElement('a'); a.id = 'out'; a.href = 'https://app.orvane.dev/dashboard';"
           "a.textContent = 'dashboard'; document.body.appendChild(a); arguments[0](null);");
  EXPECT_TRUE(s.ClickLink("out"));
  EXPECT_TRUE(s.WaitFile("opened-urls", "https://app.orvane.dev/dashboard\n"));
  EXPECT_EQ(s.Script("arguments[0](location.href)"), "orvane://localhost/");
}

TEST_F(Desktop, SigtermStopsServeOnce) {
  DesktopSession s;
  ASSERT_TRUE(s.WaitLog("[proxy] started, pid="));
  const int serve = s.ServePid();
  const int desktop = s.DesktopPid();
  ASSERT_GT(desktop, 0);
  ::kill(desktop, SIGTERM);
  EXPECT_TRUE(WaitEnded(desktop));
  EXPECT_TRUE(WaitEnded(serve));
  // The stop's last line is in: a second stop would have come before it.
  EXPECT_TRUE(s.WaitLog("[proxy] pid=" + std::to_string(serve) + " exited cleanly")) << s.Log();
  EXPECT_EQ(Occurrences(s.Log(), "[proxy] stopping pid="), 1) << s.Log();
  // Without a tray host nothing alarming was written.
  EXPECT_EQ(Occurrences(s.Log(), "-CRITICAL"), 0) << s.Log();
  EXPECT_EQ(Occurrences(s.Log(), "-WARNING"), 0) << s.Log();
  // The webview kept its storage and caches in the application-data folder.
  EXPECT_TRUE(std::filesystem::exists(s.Root().Path("xdg-config/dev.orvane.desktop/webview")));
  // WebKit's default folders under the data and cache homes are not made;
  // the GL driver's shader cache in the cache home is the driver's.
  for (const char* elsewhere : {"home/.cache/orvane-desktop", "xdg-data/orvane-desktop", "home/.cache/webkitgtk",
                                "xdg-data/webkitgtk"})
    EXPECT_FALSE(std::filesystem::exists(s.Root().Path(elsewhere))) << elsewhere;
}

TEST_F(Desktop, ARestartStopsServeBeforeTheNewProcessStarts) {
  DesktopSession s;
  ASSERT_TRUE(s.WaitLog("[proxy] started, pid="));
  const int serve = s.ServePid();
  EXPECT_EQ(s.Invoke("process:restart")["ok"], nullptr);
  ASSERT_TRUE(s.WaitLog("[proxy] started, pid=", 2)) << s.Log();
  EXPECT_TRUE(WaitEnded(serve));
  const std::string log = s.Log();
  const size_t stopped = log.find("[proxy] stopping pid=" + std::to_string(serve));
  const size_t respawned = log.find("[proxy] spawning", log.find("[proxy] started, pid=") + 1);
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopped, respawned) << log;
  EXPECT_EQ(Occurrences(log, "[proxy] stopping pid="), 1) << log;
}

TEST_F(Desktop, WithoutQuilletTheWindowStillShows) {
  DesktopSession s({.with_quillet = false});
  EXPECT_EQ(s.Invoke("app:version")["ok"], "0.4.7");
  EXPECT_TRUE(s.WaitLog("[proxy] failed to start: ")) << s.Log();
}

// The page's two calls made at once, in the order they were answered: each
// reply as "command: value" or "command: error text".
json TwoCallsAtOnce(DesktopSession& s, const std::string& first, const std::string& second) {
  return s.Script(
      "const [a, b, done] = arguments; const got = [];"
      "const call = c => window.orvane.invoke(c).then(v => got.push(c + ': ' + JSON.stringify(v)),"
      "                                                e => got.push(c + ': ' + e.message));"
      "Promise.all([call(a), call(b)]).then(() => done(got));",
      json::array({first, second}));
}

// A quillet that never ends holds up only its own command: a call of
// another lane made after it answers first, and the hung run is ended at
// the bound, its command answering so.
TEST_F(Desktop, AHungQuilletIsEndedAndHoldsUpNoOtherCommand) {
  DesktopSession s({.env = {{"ORVANE_SHORT_RUN_TIMEOUT_MS", "3000"}, {"ORVANE_SHORT_RUN_GRACE_MS", "200"}}});
  s.Quillet().Hold("servers");
  json got = TwoCallsAtOnce(s, "get_my_servers", "proxy_status");
  EXPECT_EQ(got, json::array({"proxy_status: {\"proxy_port\":" + std::to_string(s.ProxyPort()) + "}",
                              "get_my_servers: Failed to run quillet servers: quillet servers did not finish within "
                              "3 s and was ended"}));
  EXPECT_TRUE(WaitEnded(s.Quillet().LastPid("servers")));
}

// One that floods its output is ended at 64 MiB, as its command says.
TEST_F(Desktop, AFloodingQuilletIsEndedAtTheOutputBound) {
  DesktopSession s({.stub = [](auto& q) { q.Script("whoami", "head -c 70000000 /dev/zero"); }});
  EXPECT_EQ(shown(s.Invoke("check_auth")),
            "error Failed to run quillet whoami: quillet whoami wrote more than 64 MiB on one output and was ended");
  EXPECT_EQ(shown(s.Invoke("get_settings")).substr(0, 6), "value ");
}

TEST_F(Desktop, AQuilletUnderWayEndsWithTheProgram) {
  DesktopSession s;
  ASSERT_TRUE(s.WaitLog("[proxy] started, pid="));
  s.Quillet().Hold("servers");
  s.Script("window.orvane.invoke('get_my_servers').catch(() => {}); arguments[0](null);");
  ASSERT_TRUE(WaitUntil([&] { return s.Quillet().LastPid("servers") != 0; }));
  const int run = s.Quillet().LastPid("servers");
  const int desktop = s.DesktopPid();
  ::kill(desktop, SIGTERM);
  EXPECT_TRUE(WaitEnded(desktop));
  EXPECT_TRUE(WaitEnded(run));
}

// However the program ends, quillet serve and the run under way end with
// it, and a command queued behind that run never starts.
TEST_F(Desktop, EveryRunEndsWithTheProgramAndNoQueuedOneStarts) {
  struct Case {
    const char* name;
    std::function<void(DesktopSession&)> end;
  } cases[] = {
      {"SIGTERM", [](DesktopSession& s) { ::kill(s.DesktopPid(), SIGTERM); }},
      {"process:exit",
       [](DesktopSession& s) { s.Script("window.orvane.invoke('process:exit', {code: 0}); arguments[0](null);"); }},
      {"SIGKILL", [](DesktopSession& s) { ::kill(s.DesktopPid(), SIGKILL); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSession s;
    ASSERT_TRUE(s.WaitLog("[proxy] started, pid="));
    const int serve = s.ServePid();
    s.Quillet().Hold("servers");
    // The second get_my_servers waits behind the first; app:version, which
    // the shell answers itself, comes back once both have reached it.
    s.Script(
        "const done = arguments[0];"
        "window.orvane.invoke('get_my_servers').catch(() => {});"
        "window.orvane.invoke('get_my_servers').catch(() => {});"
        "window.orvane.invoke('app:version').then(() => done(null));");
    ASSERT_TRUE(WaitUntil([&] { return s.Quillet().LastPid("servers") != 0; }));
    const int run = s.Quillet().LastPid("servers");
    const int desktop = s.DesktopPid();
    c.end(s);
    EXPECT_TRUE(WaitEnded(desktop));
    EXPECT_TRUE(WaitEnded(serve)) << s.Log();
    EXPECT_TRUE(WaitEnded(run));
    EXPECT_EQ(s.Quillet().Count("servers"), 1) << "the queued call started";
  }
}

TEST_F(Desktop, ProcessExitTakesOnlyA32BitCode) {
  DesktopSession s;
  const std::string why = "error invalid args `code` for command `process:exit`: ";
  EXPECT_EQ(shown(s.Invoke("process:exit", {{"code", int64_t{1} << 40}})),
            why + "invalid value: integer `1099511627776`, expected i32");
  EXPECT_EQ(shown(s.Invoke("process:exit", {{"code", -(int64_t{1} << 40)}})),
            why + "invalid value: integer `-1099511627776`, expected i32");
  EXPECT_EQ(shown(s.Invoke("process:exit", {{"code", int64_t{1} << 31}})),
            why + "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(shown(s.Invoke("app:version")), "value \"0.4.7\"") << "still running";
  const int desktop = s.DesktopPid();
  // The lowest code is taken: the program ends, maybe before its reply is in.
  s.Script("window.orvane.invoke('process:exit', {code: -(2 ** 31)}); arguments[0](null);");
  EXPECT_TRUE(WaitEnded(desktop));
}

// A settings file that an editor saved with a byte-order mark keeps the
// user's values, and the next save does not lose them.
TEST_F(Desktop, ASettingsFileWithAByteOrderMarkIsRead) {
  const json user = {{"gateway_url", "https://gw.user.example"}, {"notifications_enabled", true}, {"start_on_login", true}};
  DesktopSession s({.files = {{"xdg-config/dev.orvane.desktop/settings.json", "\xEF\xBB\xBF" + user.dump(2)}}});
  EXPECT_EQ(shown(s.Invoke("get_settings")), "value " + user.dump());
}

TEST(DesktopWithoutDisplay, ExitsWithAClearMessage) {
  orvane::process::Options opts;
  opts.env = orvane::process::EnvWith({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  auto run = orvane::process::Run({ORVANE_DESKTOP_E2E_BIN}, opts);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 2);
  EXPECT_NE(run->err.find("cannot open a display"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace desktop::e2e
