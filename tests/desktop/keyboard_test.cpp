// The real orvane-desktop over the real page, with the stand-in quillet,
// walked by the keyboard as a user without a mouse walks it: on every
// screen Tab reaches each control in reading order, each control's focus
// ring stands out at 3:1 on the window's own pictures, in both themes, and
// quillet's coloured, long errors read as text.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop/session.h"
#include "tests/desktop/x11.h"

namespace desktop::e2e {
namespace {

using nlohmann::json;

const std::string kTab = "\xEE\x80\x84";    // U+E004
const std::string kEnter = "\xEE\x80\x87";  // U+E007

// The page's keyboard checks (one expression), shared with its browser tests.
std::string keyboardChecks() {
  std::ifstream in(KEYBOARD_JS);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An error as quillet writes it for a person: colour codes, a cause, then a
// long explanation; 40 lines in all.
std::string colouredError() {
  std::string text = "\x1b[1;31m\xE2\x9C\x97 Error: mkdir /home/dev/.cursor: Not a directory\x1b[0m";
  for (int i = 1; i < 40; ++i)
    text += "\n  \x1b[2mdetail " + std::to_string(i) + ": the reason, spelt out at length for whoever reads it\x1b[0m";
  return text + "\n";
}
const std::string kCause = "\xE2\x9C\x97 Error: mkdir /home/dev/.cursor: Not a directory";

const std::string kScan =
    R"({"timestamp":"2026-12-16T10:00:00Z","hostname":"box","clients":[)"
    R"({"client":"cursor","config_path":"/home/dev/.cursor/mcp.json","exists":true,"servers":[)"
    R"({"name":"files","endpoint":"npx -y files /home/dev","transport":"stdio","status":"unknown","orvane_managed":false},)"
    R"({"name":"remote","endpoint":"http://127.0.0.1:7777/remote/mcp","transport":"http","status":"unknown","orvane_managed":false}]},)"
    R"({"client":"zed","config_path":"/home/dev/.config/zed/settings.json","exists":true,"servers":[],"parse_error":"bad JSON"}],)"
    R"("extensions":[{"client":"claude-code","type":"plugin","name":"formatter","version":"1.2.0","marketplace":"official",)"
    R"("enabled":true,"detail":"","installed_at":""},{"client":"claude-code","type":"skill","name":"review","version":"",)"
    R"("marketplace":"","enabled":false,"detail":"/home/dev/.claude/skills/review/SKILL.md","installed_at":""}],)"
    R"("summary":{"total_clients":9,"configured_count":0,"total_servers":2,"approved_servers":0,"unknown_servers":2}})"
    "\n";
const std::string kServers =
    R"([{"id":"s1","name":"github","displayName":"GitHub","description":"Code hosting","serverType":"remote","status":"active",)"
    R"("endpoint":"","tools":[{"name":"search_issues","description":"Search the issues"}],"toolCount":1,"access":true},)"
    R"({"id":"s2","name":"payroll","displayName":"Payroll","description":"Pay","serverType":"remote","status":"active",)"
    R"("endpoint":"","tools":[],"toolCount":0,"access":false}])"
    "\n";
const std::string kUsage =
    R"({"groupBy":"server","items":[{"id":"s1","name":"github","invocations":4,"successRate":75,"deniedCount":1,)"
    R"("errorCount":0,"avgLatencyMs":12.5}]})"
    "\n";
const std::string kStats =
    R"({"summary":{"scans_today":1,"scans_this_week":1,"total_scans":1,"config_changes":0},"history":[],"events":[]})"
    "\n";

class Keyboard {
 public:
  explicit Keyboard(DesktopSession& s) : s_(s), checks_(keyboardChecks()) {}

  // The checks' function `call` (an expression over K and the arguments
  // args[0..]), its value once it has settled.
  json Call(const std::string& call, const json& args = json::array()) {
    return s_.Eval("((K) => (" + call + "))(" + checks_ + ")", args);
  }

  // Tab from the page's start through every stop of the screen: each stop
  // must be the next control in reading order and show a focus ring of at
  // least 3:1 on the window's pictures with and without the focus.
  void Walk(const std::string& screen, std::vector<std::string>& faults) {
    Call("document.fonts.ready");
    Drawn();
    const json expected = Call("K.focusables().map((e) => K.describe(e))");
    ASSERT_TRUE(expected.is_array()) << expected.dump();
    Call("document.activeElement && document.activeElement.blur()");
    json stops = json::array();
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(s_.PressKey(kTab));
      Drawn();
      const json name = Call("K.describe(document.activeElement)");
      stops.push_back(name);
      const json box = Call("K.focusedBox()");
      const std::string focused = s_.Screenshot();
      Call("(window.__focused = document.activeElement).blur()");
      Drawn();
      const std::string unfocused = s_.Screenshot();
      Call("window.__focused.focus()");
      const json ring = Call("K.ringContrast(args[0], args[1], args[2])", json::array({focused, unfocused, box}));
      if (!box.value("focusVisible", false) || !ring.value("ok", false))
        faults.push_back(screen + ": " + name.dump() + ": " + ring.dump() + " " + box.dump());
    }
    // The walk starts where the focus was last, and Tab wraps round from
    // the last control to the first.
    auto first = std::find(stops.begin(), stops.end(), expected.front());
    if (first != stops.end()) std::rotate(stops.begin(), first, stops.end());
    if (stops != expected) faults.push_back(screen + ": Tab went " + stops.dump() + "; the controls are " + expected.dump());
  }

  // Waits until the page has drawn what its last change asked for.
  void Drawn() { s_.Drawn(); }

  // Each element of the selector is a button that Tab stops at.
  void Listed(const std::string& screen, const std::string& css, std::vector<std::string>& faults) {
    const json ok = Call("[...document.querySelectorAll(args[0])].map((e) => e.tagName === 'BUTTON' && e.tabIndex >= 0)",
                         json::array({css}));
    if (!ok.is_array() || ok.empty() || std::find(ok.begin(), ok.end(), json(false)) != ok.end())
      faults.push_back(screen + ": " + css + " is no button that Tab reaches: " + ok.dump());
  }

  // The error block of the test id reads as text: its cause whole, in the
  // error's colour, undimmed, the rest in a box that scrolls and takes focus.
  void ErrorReads(const std::string& screen, const std::string& test_id, std::vector<std::string>& faults) {
    ASSERT_NE(s_.Find("[data-testid='" + test_id + "']"), "") << screen;
    json shown;
    auto reads = [&] {
      Drawn();
      shown = Call("K.errorBlock(args[0])", json::array({test_id}));
      if (!shown.is_object()) return false;
      const std::string first = shown.value("first", "");
      const std::string text = shown.value("text", "");
      return first.size() >= kCause.size() && first.compare(first.size() - kCause.size(), kCause.size(), kCause) == 0 &&
             text.find('\x1b') == std::string::npos && text.find("[0m") == std::string::npos && shown.value("wholeFirst", false) &&
             shown.value("inErrorColour", false) && shown.value("opacity", 0.0) == 1.0 && shown.value("scrolls", false) &&
             shown.value("focusable", false) && shown.value("boxHeight", 1e9) <= 130;
    };
    if (!WaitUntil(reads)) faults.push_back(screen + ": the error reads " + shown.dump());
  }

  // Sets the page's theme and reloads it.
  void Theme(const std::string& theme) { Reload("localStorage.setItem('orvane-theme-mode', args[0])", theme); }
  void Reload(const std::string& before = "", const std::string& arg = "") {
    ASSERT_TRUE(s_.Reload(before, json::array({arg})));
    Mounted();
  }

  // Waits until the page has drawn its own render over the first view.
  void Mounted() { ASSERT_TRUE(s_.Mounted()); }

 private:
  DesktopSession& s_;
  std::string checks_;
};

std::string nav(const std::string& label) { return "//a[.//span[normalize-space()='" + label + "']]"; }
std::string button(const std::string& label) { return "//button[normalize-space()='" + label + "']"; }

// The faults found so far, reported when the test ends, also when a step
// it cannot go past stops it first.
struct Faults : std::vector<std::string> {
  ~Faults() {
    std::string all;
    for (const auto& f : *this) all += f + "\n";
    if (!all.empty()) ADD_FAILURE() << all;
  }
};

class KeyboardWalk : public ::testing::TestWithParam<std::string> {};

TEST_P(KeyboardWalk, TabReachesEveryControlWithAVisibleRingAndErrorsReadAsText) {
  DesktopSession s(SessionOptions{.program = ORVANE_DESKTOP_FULL_BIN,
                                  .stub = [](auto& q) { q.On("whoami", R"({"authenticated":false})" "\n"); }});
  auto& q = s.Quillet();
  q.On("audit", kScan);
  q.Release("audit");
  q.On("servers", kServers);
  q.On("usage", kUsage);
  q.On("stats", kStats);
  Keyboard k(s);
  Faults faults;

  ASSERT_NE(s.Find("[data-testid=sign-in-screen]"), "") << s.Log();
  ASSERT_TRUE(SetInputFocus("Orvane"));
  k.Theme(GetParam());
  ASSERT_NE(s.Find("[data-testid=sign-in-screen]"), "") << s.Log();
  k.Mounted();
  k.Walk("sign-in", faults);

  // Awaiting the code: the code box and the way back are controls too, and
  // Enter on "Cancel and try again" cancels.
  q.Script("auth",
           R"(if [ "$2" = poll ]; then echo '{"status":"pending","message":""}'; exit 0; fi
echo '{"device_code":"dc","user_code":"WXYZ-1234","verification_uri":"https://platform.orvane.dev/device","interval":5}'; exit 0)");
  ASSERT_TRUE(s.Click(button("Sign In")));
  ASSERT_NE(s.Find("[data-testid=user-code]"), "") << s.Log();
  k.Listed("sign-in, awaiting", "[data-testid=code-box], button.cancel-link", faults);
  k.Walk("sign-in, awaiting", faults);
  k.Call("document.querySelector('button.cancel-link').focus()");
  ASSERT_TRUE(s.PressKey(kEnter));
  ASSERT_NE(s.Find(button("Sign In")), "") << "Enter on Cancel did not cancel";

  // A failed sign-in.
  q.Script("auth", "");
  q.On("auth", "", colouredError(), 1);
  ASSERT_TRUE(s.Click(button("Sign In")));
  k.ErrorReads("sign-in", "sign-in-error", faults);
  k.Walk("sign-in, failed", faults);

  // Signed in, nothing configured: the set-up, whose Configure fails.
  q.On("whoami", R"({"authenticated":true,"email":"dev@example.com","org_id":"org-1","org_name":"Example"})" "\n");
  q.On("config", "", colouredError(), 1);
  k.Reload();
  ASSERT_NE(s.Find("[data-testid=onboarding-list]"), "") << s.Log();
  ASSERT_TRUE(s.Click("[data-testid=onboarding-configure-cursor]"));
  ASSERT_NE(s.Find("[data-testid=onboarding-row-cursor] .error-text"), "") << s.Log();
  k.ErrorReads("set-up", "onboarding-line-cursor", faults);
  k.Walk("set-up", faults);
  ASSERT_TRUE(s.Click("[data-testid=onboarding-continue]"));

  ASSERT_NE(s.Find("[data-testid=client-card-cursor]"), "") << s.Log();
  k.Listed("audit", "[data-testid=client-card-cursor] [aria-expanded], [data-testid=plugin-group] [aria-expanded], "
                    "[data-testid=skill-group] [aria-expanded]", faults);
  k.Walk("audit", faults);

  ASSERT_TRUE(s.Click(nav("Servers")));
  ASSERT_NE(s.Find("[data-testid=server-payroll]"), "") << s.Log();
  k.Listed("servers", "[data-testid=my-server-header][aria-expanded]", faults);
  k.Walk("servers", faults);

  ASSERT_TRUE(s.Click(nav("Config")));
  ASSERT_TRUE(s.Click("[data-testid=configure-windsurf]"));
  k.ErrorReads("config", "configure-error-windsurf", faults);
  k.Walk("config", faults);

  ASSERT_TRUE(s.Click(nav("Analytics")));
  ASSERT_NE(s.Find("[data-testid=invocations-table]"), "") << s.Log();
  k.Walk("analytics", faults);

  ASSERT_TRUE(s.Click(nav("Settings")));
  ASSERT_NE(s.Find("[data-testid=preference-notifications]"), "") << s.Log();
  k.Listed("settings", "[role=switch][aria-label=Notifications], [role=switch][aria-label='Start on Login']", faults);
  k.Walk("settings", faults);
}

INSTANTIATE_TEST_SUITE_P(BothThemes, KeyboardWalk, ::testing::Values("light", "dark"));

}  // namespace
}  // namespace desktop::e2e
