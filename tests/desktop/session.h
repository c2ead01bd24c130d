// The real orvane-desktop driven through WebKit's WebDriver: a program
// folder of its own (the program, with the stand-in quillet beside it or
// none), a temporary home, and the WebDriver session that started the
// program with --automation. Runs inside a virtual display and a session
// bus of its own (the test's wrapper gives both).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/sidecar/quillet_testing.h"
#include "pkg/process/process.h"
#include "tests/support/testutil.h"
#include "tests/support/webdriver.h"

namespace desktop::e2e {

struct SessionOptions {
  bool with_quillet = true;
  // The program to run; the tests' own build over the tests' page unless
  // told.
  std::string program = ORVANE_DESKTOP_E2E_BIN;
  // A real quillet to put beside the program in place of the stub; the
  // stub is then left unused.
  std::string quillet{};
  // Whether the program's module for WebKit's web process lies beside it,
  // as it does where the program is built.
  bool web_extension = true;
  // Variables for the program (and so for its quillet) beyond the session's.
  std::vector<std::pair<std::string, std::string>> env{};
  // Files written under Root() before the program starts: path, content.
  std::vector<std::pair<std::string, std::string>> files{};
  // The stub's answers that the program's start already reads (it asks
  // whoami as it starts), set before it starts.
  std::function<void(desktop::testing::QuilletStub&)> stub{};
};

class DesktopSession {
 public:
  // Starts the driver and the session; fails the test when either fails.
  // The stub answers `settings` with the proxy port and holds `serve` and
  // `audit` until released, so the program's start-up audit waits.
  explicit DesktopSession(SessionOptions options = {});
  ~DesktopSession();

  desktop::testing::QuilletStub& Quillet() { return quillet_; }
  const orvane::testutil::TempDir& Root() const { return root_; }
  uint16_t ProxyPort() const { return proxy_port_; }
  // The folder that holds the program (and the stub's quillet).
  std::string ProgramDir() const;
  // The program's HOME.
  std::string Home() const { return root_.Path("home"); }
  // The URL recorder's log of addresses opened in the "browser".
  std::string OpenedURLs() const;

  // One WebDriver request: the reply's "value", or an "error" member.
  nlohmann::json Request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  // Runs the script as an async function body of the page: `args` as
  // arguments[0..], the last argument the callback.
  nlohmann::json Script(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // The page's expression (over args[0..]), its value once it has settled:
  // {"error": text} when it threw or was rejected.
  nlohmann::json Eval(const std::string& expr, const nlohmann::json& args = nlohmann::json::array());
  // Runs the expression `before` (over args[0..]), if any, then reloads the
  // page and waits until its new document is complete; true when it is.
  bool Reload(const std::string& before = "", const nlohmann::json& args = nlohmann::json::array());
  // Waits until the page has drawn what its last change asked for.
  void Drawn();
  // Waits until the page has rendered its own view over the first view that
  // its document carries; true when it has.
  bool Mounted();
  // orvane.invoke from the page: {"ok": value} or {"err": message}.
  nlohmann::json Invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  // Waits (the driver's implicit wait) for the element that the CSS selector
  // finds (an XPath when it begins with "/"); its reference, "" when none
  // showed.
  std::string Find(const std::string& css);
  // Finds the element and clicks it as a user would; true when it was found.
  bool Click(const std::string& css);
  // Types the text into the input element, after clearing it.
  bool Type(const std::string& css, const std::string& text);
  // Presses and releases the key (a WebDriver key value, such as "\uE004"
  // for Tab) where the keyboard focus is; true when the driver took it.
  bool PressKey(const std::string& key);
  // The element's visible text, "" when none showed.
  std::string Text(const std::string& css);

  // The driver's screenshot of the page: base64 PNG, "" when it failed.
  std::string Screenshot();
  // Clicks the element with the id as a user would; true when it was found.
  bool ClickLink(const std::string& id);
  // Waits until the file under Root() holds exactly `content`.
  bool WaitFile(const std::string& relative, const std::string& content) const;

  // The program's process id (the driver's child).
  int DesktopPid() const;
  // Everything the program and the driver wrote on standard error so far.
  std::string Log() const;
  // Waits until the log holds the text `times` times; true when it does.
  bool WaitLog(const std::string& text, int times = 1) const;
  // The process id of the running `quillet serve`, from the supervisor's
  // "[proxy] started, pid=" line; 0 when none.
  int ServePid() const;

 private:
  // The driver's answer of `use` on the element that css finds, found again
  // while it answers that the element went stale.
  nlohmann::json OnElement(const std::string& css, const std::function<nlohmann::json(const std::string& ref)>& use);

  orvane::testutil::TempDir root_;
  desktop::testing::QuilletStub quillet_;
  uint16_t proxy_port_;
  uint16_t driver_port_;
  orvane::testutil::WebDriver webdriver_;
  std::unique_ptr<orvane::process::Child> driver_;
  std::string program_dir_;
};

// The tests' one way to wait (tests/support/shared.h).
using orvane::testutil::WaitUntil;

// Whether the process runs (a zombie counts as ended).
bool Alive(int pid);
// Waits until the process has ended; true when it has.
bool WaitEnded(int pid);
// The web processes that the program started (WebKit's processes for the
// page), by their executable's name.
std::vector<int> WebProcesses(int desktop);

// How many times `needle` occurs in `hay`.
int Occurrences(const std::string& hay, const std::string& needle);

}  // namespace desktop::e2e
