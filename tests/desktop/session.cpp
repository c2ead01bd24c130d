/*
 * Launches one copy of the desktop program under WebKitWebDriver and drives its page for a test.
 * The constructor prepares a private program folder, home and environment, then starts the driver,
 * which launches the program as its child; the destructor ends the program before the driver. Eval
 * wraps Script to reach into the page, while Click, Type and Text go through OnElement, which
 * relies on Find. Process checks read /proc, and the log lookups search the driver's captured
 * output.
 */
#include "tests/desktop/session.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


namespace desktop::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testutil::kPatience;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Matches do not overlap, since the search resumes past the whole match: "aa" occurs once in
// "aaa". The needle must not be empty, or the position would not advance.
int Occurrences(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

bool Alive(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The state letter stands two places after the command name's closing parenthesis. The name may
  // hold parentheses itself, so the last one counts: "42 (a) b) S 1" gives S. A zombie keeps its
  // /proc entry until it is reaped, hence Z counts as ended.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::vector<int> WebProcesses(int desktop) {
  std::vector<int> found;
  std::ifstream in("/proc/" + std::to_string(desktop) + "/task/" + std::to_string(desktop) + "/children");
  for (int pid; in >> pid;) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename() == "WebKitWebProcess" && Alive(pid)) found.push_back(pid);
  }
  return found;
}

// Polls /proc instead of calling waitpid, because the process need not be a child of the test: the
// desktop is the driver's.
bool WaitEnded(int pid) {
  return WaitUntil([pid] { return !Alive(pid); });
}

DesktopSession::DesktopSession(SessionOptions options)
    : root_("desktop-e2e"),
      proxy_port_(orvane::testutil::FreePort()),
      driver_port_(orvane::testutil::FreePort()),
      webdriver_(driver_port_) {
  // The program in a folder of its own: the path rule finds quillet beside
  // the real executable, so it is copied, not linked.
  const bool stub = options.with_quillet && options.quillet.empty();
  program_dir_ = stub ? quillet_.BinDir() : root_.Path("program");
  fs::create_directories(program_dir_);
  fs::copy_file(options.program, program_dir_ + "/orvane-desktop", fs::copy_options::overwrite_existing);
  const std::string extension = "orvane-web-extension";
  const fs::path built_extension = fs::path(options.program).parent_path() / extension;
  if (options.web_extension && fs::exists(built_extension))
    fs::copy(built_extension, fs::path(program_dir_) / extension,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  if (!options.quillet.empty()) {
    fs::copy_file(options.quillet, program_dir_ + "/quillet", fs::copy_options::overwrite_existing);
    // The real quillet's proxy on a port of this test's own.
    fs::create_directories(root_.Path("home/.quillet"));
    std::ofstream(root_.Path("home/.quillet/settings.yaml")) << "proxy_port: " << proxy_port_ << "\n";
  }
  quillet_.On("settings", "{\"proxy_port\": " + std::to_string(proxy_port_) + "}\n");
  quillet_.Hold("serve");
  quillet_.Hold("audit");
  // Runs after the defaults above, so a test can adjust them, and before the driver starts, so its
  // answers are ready for the program's first call.
  if (options.stub) options.stub(quillet_);

  fs::create_directories(root_.Path("home"));
  // The XDG base directory specification wants the runtime directory open to its owner alone,
  // hence the mode 0700.
  fs::create_directories(root_.Path("run"));
  ::chmod(root_.Path("run").c_str(), 0700);
  auto recorder = orvane::testutil::InstallURLRecorder(root_);
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"HOME", root_.Path("home")},
      {"XDG_RUNTIME_DIR", root_.Path("run")},
      {"XDG_DATA_HOME", recorder.data_home},
      {"XDG_CONFIG_HOME", recorder.config_home},
      {"XDG_CACHE_HOME", root_.Path("home/.cache")},
      {"APPDATA", std::nullopt},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      // Only the system's programs: no other quillet is found.
      {"PATH", "/usr/bin:/bin"},
  };
  for (const auto& [name, value] : options.env) env.emplace_back(name, value);
  for (const auto& [path, content] : options.files) root_.Write(path, content);
  orvane::process::Options opts;
  // Given to the driver, this environment reaches the desktop by inheritance.
  opts.env = orvane::process::EnvWith(env);
  auto driver = orvane::process::Start({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port_)}, opts);
  if (!driver) {
    ADD_FAILURE() << "start WebKitWebDriver: " << driver.error().Message();
    return;
  }
  driver_ = std::move(*driver);
  if (auto opened = webdriver_.Open(program_dir_ + "/orvane-desktop"); !opened)
    ADD_FAILURE() << opened.error().Message() << "\n" << Log();
}

DesktopSession::~DesktopSession() {
  // The desktop is looked up among the driver's children, so this must come before the driver is
  // stopped. Without a driver there is nothing to look up, and DesktopPid would dereference null.
  int pid = driver_ ? DesktopPid() : 0;
  if (pid > 0 && Alive(pid)) {
    ::kill(pid, SIGTERM);
    WaitEnded(pid);
  }
  if (driver_) {
    driver_->Signal(SIGTERM);
    driver_->Wait();
  }
}

std::string DesktopSession::ProgramDir() const { return program_dir_; }

std::string DesktopSession::OpenedURLs() const { return root_.Read("opened-urls"); }

json DesktopSession::Request(const std::string& method, const std::string& path, const json& body) {
  return webdriver_.Request(method, path, body);
}

json DesktopSession::Script(const std::string& body, const json& args) { return webdriver_.Script(body, args); }

// The expression may give a plain value or a promise, which is awaited. WebDriver appends its
// callback as the last argument, so the caller's values keep their places: "args[0] + 1" with [2]
// gives 3. Evaluating inside then() turns a throw into a rejection, returned as an object with
// "error".
json DesktopSession::Eval(const std::string& expr, const json& args) {
  return Script("const args = arguments; const done = arguments[arguments.length - 1];"
                "Promise.resolve().then(() => (" + expr + ")).then(done, (e) => done({error: String(e)}));",
                args);
}

// `before` must be an expression, as the comma operator joins it to the rest. The zero timeout
// lets this script answer before the page goes away. The marker dies with the old window, so its
// absence tells the new document from the old one, which is also 'complete'.
bool DesktopSession::Reload(const std::string& before, const json& args) {
  Eval((before.empty() ? "" : before + ", ") + "window.__before_reload = true, setTimeout(() => location.reload(), 0)", args);
  return WaitUntil([&] { return Eval("window.__before_reload === undefined && document.readyState === 'complete'") == true; });
}

// A frame callback runs before its frame is painted, so the second one comes after the first
// frame's turn to paint.
void DesktopSession::Drawn() { Eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"); }

bool DesktopSession::Mounted() {
  return WaitUntil([&] {
    return Eval("Object.keys(document.getElementById('root') || {}).some((k) => k.startsWith('__reactContainer'))") == true;
  });
}

json DesktopSession::Invoke(const std::string& command, const json& args) {
  return Script(
      "const [command, args, done] = arguments;"
      "window.orvane.invoke(command, args).then(v => done({ok: v}), e => done({err: String(e && e.message)}));",
      json::array({command, args}));
}


// Matches the resolved executable's name, which works because the constructor copies the program
// under that name. Gives 0 when no such child runs; driver_ must be set.
int DesktopSession::DesktopPid() const {
  const std::string children =
      readFile("/proc/" + std::to_string(driver_->Pid()) + "/task/" + std::to_string(driver_->Pid()) + "/children");
  std::istringstream in(children);
  for (int pid; in >> pid;) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename() == "orvane-desktop") return pid;
  }
  return 0;
}

std::string DesktopSession::Find(const std::string& css) {
  // The driver does the waiting: with this implicit timeout, the search below answers once the
  // element appears or the patience runs out.
  webdriver_.SessionRequest("POST", "/timeouts",
                            {{"implicit", std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count()}});
  const bool xpath = css.starts_with("/");
  json element =
      webdriver_.SessionRequest("POST", "/element", {{"using", xpath ? "xpath" : "css selector"}, {"value", css}});
  // WebDriver returns the reference as the value of a single member with a fixed key, so the first
  // value is taken without naming the key.
  if (!element.is_object() || element.empty() || element.contains("error")) return "";
  return element.begin().value().is_string() ? element.begin().value().get<std::string>() : "";
}

// The drawn first view is replaced by the page's own render of the same
// controls: an element that went stale between its finding and its use is
// found again, as a user's press lands on whatever is on screen.
json DesktopSession::OnElement(const std::string& css, const std::function<json(const std::string& ref)>& use) {
  // Starting from an error object makes a missing element fail the callers' is_null and is_string
  // checks.
  json result = json{{"error", "no element " + css}};
  for (int tries = 0; tries < 5; ++tries) {
    const std::string ref = Find(css);
    if (ref.empty()) break;
    result = use(ref);
    if (!result.is_object() || result.value("error", "") != "stale element reference") break;
  }
  return result;
}

bool DesktopSession::Click(const std::string& css) {
  return OnElement(css, [&](const std::string& ref) {
           return webdriver_.SessionRequest("POST", "/element/" + ref + "/click", json::object());
         }).is_null();
}

// A failed clear is returned as the result, so if the element went stale there, OnElement finds it
// again and repeats both steps. Success is null, as for a click.
bool DesktopSession::Type(const std::string& css, const std::string& text) {
  return OnElement(css, [&](const std::string& ref) {
           json cleared = webdriver_.SessionRequest("POST", "/element/" + ref + "/clear", json::object());
           if (!cleared.is_null()) return cleared;
           return webdriver_.SessionRequest("POST", "/element/" + ref + "/value", {{"text", text}});
         }).is_null();
}

std::string DesktopSession::Text(const std::string& css) {
  const json text = OnElement(
      css, [&](const std::string& ref) { return webdriver_.SessionRequest("GET", "/element/" + ref + "/text"); });
  return text.is_string() ? text.get<std::string>() : "";
}

// The key goes to whatever has the focus. Special keys are single private-use characters, such as
// U+E007 for Enter.
bool DesktopSession::PressKey(const std::string& key) {
  const json press = {{"type", "key"},
                      {"id", "keyboard"},
                      {"actions", json::array({{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}})}};
  return webdriver_.SessionRequest("POST", "/actions", {{"actions", json::array({press})}}).is_null();
}

std::string DesktopSession::Screenshot() {
  json shot = webdriver_.SessionRequest("GET", "/screenshot");
  return shot.is_string() ? shot.get<std::string>() : "";
}

// Searches once, without setting a timeout or retrying a stale element, unlike Click. The id comes
// without its '#'.
bool DesktopSession::ClickLink(const std::string& id) {
  json element = webdriver_.SessionRequest("POST", "/element", {{"using", "css selector"}, {"value", "#" + id}});
  if (!element.is_object() || element.empty() || element.contains("error")) return false;
  const std::string ref = element.begin().value().get<std::string>();
  json clicked = webdriver_.SessionRequest("POST", "/element/" + ref + "/click", json::object());
  return clicked.is_null();
}

bool DesktopSession::WaitFile(const std::string& relative, const std::string& content) const {
  return WaitUntil([&] { return root_.Read(relative) == content; });
}

// All of the error output precedes the standard output, so positions do not show the order between
// the two streams.
std::string DesktopSession::Log() const { return driver_ ? driver_->Err() + driver_->Out() : ""; }

// Counts from the start of the log, so earlier lines count too: to await a new one after two, pass
// 3.
bool DesktopSession::WaitLog(const std::string& text, int times) const {
  return WaitUntil([&] { return Occurrences(Log(), text) >= times; });
}

// The last start wins, so after a restart this is the new process. Parsing stops at the first
// non-digit, and 0 means none has started.
int DesktopSession::ServePid() const {
  const std::string log = Log();
  size_t at = log.rfind("[proxy] started, pid=");
  if (at == std::string::npos) return 0;
  return std::atoi(log.c_str() + at + std::string("[proxy] started, pid=").size());
}

}  // namespace desktop::e2e
