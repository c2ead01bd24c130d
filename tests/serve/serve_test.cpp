// `quillet serve` as a process: its flags, how it starts and fails to start,
// how signals end it, and the re-sync and inventory loops beside the proxy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/serve/serve_fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Looked for in stderr to know that serve has found no credentials and is waiting, before a test
// signs in or sends a signal.
constexpr const char* kWaiting = "waiting for credentials — run `quillet login`";
// Compared with the whole of stdout, so the newline at the end counts.
constexpr const char* kStatusLine = "LaunchAgent not installed. Run `quillet serve --install` to set it up.\n";

// Works on views, so that the output predicates can search what a child wrote without copying it.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

// Holds a listening socket on 127.0.0.1:port until destroyed.
class PortHolder {
 public:
  // A failed socket, bind or listen leaves Listening() false instead of throwing; a test must
  // check it, or a port that was never held would look like one that serve could take.
  explicit PortHolder(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = Loopback(port);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool Listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// Another home on this machine, pointing at the same organisation.
std::unique_ptr<Sandbox> otherHome(const orgserver::OrgServer& org) {
  auto home = std::make_unique<Sandbox>();
  // Both addresses lead to the test's own organisation, while settings, credentials and client
  // files stay separate in each home.
  home->SetEnv("QUILLET_PLATFORM_URL", org.PlatformUrl());
  home->SetEnv("QUILLET_GATEWAY_URL", org.Url());
  return home;
}

// Makes the second home signed in as the same user without a sign-in of its own. Settings are not
// copied, so the two homes do not share a device id.
void copyCredentials(const Sandbox& from, const Sandbox& to) {
  to.WriteFile(".quillet/credentials", from.ReadFile(".quillet/credentials"));
}

// Replaces the whole registry list, so servers that should stay must be named again. The id
// follows from the name: "alpha" becomes "id-alpha".
void setServers(orgserver::OrgServer& org, std::initializer_list<const char*> names) {
  std::vector<orgserver::McpServer> list;
  for (const char* n : names) list.push_back({.id = std::string("id-") + n, .name = n});
  org.Registry().SetServers(std::move(list));
}

bool waitOut(const process::Child& child, const std::string& text) {
  return child.WaitOutput([&](std::string_view out, std::string_view) { return contains(out, text); }, kPatience);
}

bool waitErr(const process::Child& child, const std::string& text) {
  return child.WaitOutput([&](std::string_view, std::string_view err) { return contains(err, text); }, kPatience);
}

// The server names in a client file's mcpServers.
std::set<std::string> serverNames(const std::string& document) {
  // Text that is not valid JSON, such as an empty or half-written file, gives an empty set, so a
  // caller that polls the file simply looks again.
  json doc = json::parse(document, nullptr, false);
  std::set<std::string> names;
  if (doc.is_object() && doc.contains("mcpServers"))
    for (const auto& [name, entry] : doc["mcpServers"].items()) names.insert(name);
  return names;
}

// Takes the value with or without an opening quote and stops at a quote or line end: both
// `device_id: dev-plain` and `device_id: "dev-plain"` give dev-plain. Empty when the key is
// absent.
std::string deviceIdIn(const std::string& settings) {
  std::smatch m;
  return std::regex_search(settings, m, std::regex(R"(device_id: "?([^"\n]+))")) ? m[1].str() : "";
}

TEST_F(ServeTest, SignedInServeForwardsAndStopsOnTerminate) {
  SignIn();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  ASSERT_TRUE(WaitListening(*serve));
  HttpReply r = Call("github");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  serve->Signal(SIGTERM);
  auto done = serve->Wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  // An exact match, so it also shows that forwarding a call prints nothing to stdout.
  EXPECT_EQ(done.out, "proxy stopped\n");
}

// The pairs fix the precedence: --install before --uninstall before --status, whatever their order
// on the command line. The second case names --uninstall first and is still answered for
// --install.
TEST_F(ServeTest, MacOnlyFlagsAnswerInOrderWithoutSettings) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string out;
    std::string err_start;
  };
  const Case cases[] = {
      {{"--install", "--status"}, 1, "", "Error: --install is only supported on macOS (Linux/Windows support coming)\n"},
      {{"--uninstall", "--install"}, 1, "", "Error: --install is only supported on macOS"},
      {{"--status", "--uninstall"}, 1, "", "Error: --uninstall is only supported on macOS\n"},
      {{"--status"}, 0, kStatusLine, ""},
      {{"--status", "--json"}, 0, "", ""},
  };
  // YAML that cannot be parsed. A serve that loaded its settings would stop with a load error, so
  // the expected answers show that these flags are handled before that.
  const std::string broken = "proxy_port: [unclosed\n";
  home_.WriteFile(".quillet/settings.yaml", broken);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = home_.Quillet(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Each string starts with the empty one, so a case that expects no error output needs an exact
    // comparison.
    if (c.err_start.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
  EXPECT_EQ(home_.ReadFile(".quillet/settings.yaml"), broken);
  // Nor did one of these runs contact the organisation.
  EXPECT_EQ(org_->Requests().size(), 0u);
}

TEST_F(ServeTest, PortFlagWinsForThisRunOnly) {
  SignIn();
  // A second port, written to the settings, beside port_, which goes in by flag. Each half of the
  // test checks that one of them answers and the other does not.
  const uint16_t configured = FreePort();
  ASSERT_EQ(home_.Quillet({"settings", "set", "proxy-port", std::to_string(configured)}).status, 0);
  const std::string settings = home_.ReadFile(".quillet/settings.yaml");
  ASSERT_TRUE(contains(settings, std::to_string(configured))) << settings;
  {
    auto serve = StartServe();
    ASSERT_TRUE(serve);
    ASSERT_TRUE(WaitListening(*serve));
    EXPECT_TRUE(contains(serve->Err(), R"("addr":"127.0.0.1:)" + std::to_string(port_) + "\"")) << serve->Err();
    // Status 0 means that no reply came: the flag replaced the configured port instead of adding a
    // listener to it.
    EXPECT_EQ(Exchange(configured, "GET", "/health", "", {}, 2s).status, 0);
    HttpReply r = Call("github");
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    serve->Signal(SIGTERM);
    EXPECT_EQ(serve->Wait().exit_code, 0);
  }
  // Compared as a whole, so the flag neither changed the stored port nor rewrote anything else in
  // the file.
  EXPECT_EQ(home_.ReadFile(".quillet/settings.yaml"), settings);

  // No port of its own (0 or less): the settings' port.
  for (const char* flag : {"--port=0", "--port=-1"}) {
    SCOPED_TRACE(flag);
    // Started directly, since StartServe would put its own --port in front. The roles are now
    // swapped: the configured port has to answer and port_ has to stay silent.
    auto serve = home_.Start({"serve", flag});
    ASSERT_TRUE(serve);
    ASSERT_TRUE(WaitListeningOn(*serve, configured));
    EXPECT_EQ(Exchange(port_, "GET", "/health", "", {}, 2s).status, 0);
    serve->Signal(SIGTERM);
    auto done = serve->Wait();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, "proxy stopped\n");
  }
}

TEST_F(ServeTest, StartUpFailuresEndWithTheirCause) {
  SignIn();
  // Held for the whole test, so the port is taken in each of the cases. The first three still
  // report their own cause, which shows that settings and gateway are checked before serve tries
  // to listen.
  PortHolder taken(port_);
  ASSERT_TRUE(taken.Listening());
  struct Case {
    const char* name;
    std::string settings;  // settings.yaml, none when empty
    std::vector<std::string> flags;
    std::string err_start;
  };
  const Case cases[] = {
      {"unreadable settings", "proxy_port: [unclosed\n", {}, "Error: load settings: parse settings"},
      {"gateway without host", "", {"--gateway", "localhost:8080"},
       "Error: init proxy: gateway URL must include scheme and host: \"localhost:8080\"\n"},
      {"gateway without scheme", "", {"--gateway", "/mcp"},
       "Error: init proxy: gateway URL must include scheme and host: \"/mcp\"\n"},
      {"port taken", "", {}, "Error: proxy server: listen tcp 127.0.0.1:" + std::to_string(port_) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a settings file; otherwise the broken one from the first case would
    // make the later ones fail for its reason. Removing a file that does not exist is no error.
    std::filesystem::remove(home_.Path(".quillet/settings.yaml"));
    if (!c.settings.empty()) home_.WriteFile(".quillet/settings.yaml", c.settings);
    std::vector<std::string> args = {"serve", "--port", std::to_string(port_)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = home_.Quillet(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The proxy's log lines come first when it got as far as listening.
    size_t error_at = r.err.find("Error: ");
    // Has to stop the test: substr with npos would throw instead of reporting what serve wrote.
    ASSERT_NE(error_at, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.substr(error_at).starts_with(c.err_start)) << r.err;
  }
}

// No sign-in here, so serve never gets past its wait. A signal at that point is a failure with
// status 1, unlike one that arrives while it is serving, which ends with 0.
TEST_F(ServeTest, SignalWhileWaitingForCredentialsFails) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto serve = StartServe();
    ASSERT_TRUE(serve);
    // The signal must not come before serve waits, or the test would see how it ends during
    // start-up instead.
    ASSERT_TRUE(waitErr(*serve, kWaiting)) << serve->Err();
    // The port stays closed during the wait; a tool is refused rather than left hanging.
    EXPECT_EQ(Exchange(port_, "GET", "/health", "", {}, 2s).status, 0);
    serve->Signal(sig);
    // Waiting for the exit also frees the port and the home for the second signal's run.
    auto done = serve->Wait();
    EXPECT_EQ(done.exit_code, 1) << "signal " << done.signal;
    EXPECT_EQ(done.out, "");
    EXPECT_TRUE(contains(done.err, "Error: waiting for credentials: context canceled\n")) << done.err;
    EXPECT_FALSE(contains(done.err, "quillet proxy listening")) << done.err;
  }
}

TEST_F(ServeTest, SignInWhileWaitingOpensTheListenerAtTheNextPoll) {
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  // Signing in only after this line ensures that serve really began without credentials and had to
  // notice them by itself, with no restart.
  ASSERT_TRUE(waitErr(*serve, kWaiting)) << serve->Err();
  SignIn();
  ASSERT_TRUE(WaitListening(*serve));
  HttpReply r = Call("github");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_GE(org_->Gateway().ValidProofs(), 1u);
  serve->Signal(SIGINT);
  auto done = serve->Wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "proxy stopped\n");
}

TEST_F(ServeTest, SignalsStopServingWithinTheGrace) {
  SignIn();
  // A re-sync whose registry request never gets an answer, and a stream that
  // goes on for hours, are both open when the signal comes. The request's own
  // time-out is longer than the test: only serve's stop ends it, and only
  // the grace running out ends the stream.
  home_.WriteFile(".quillet/settings.yaml", "configured_clients:\n  - claude-code\n");
  // One hour in milliseconds, so a request that hangs cannot end by its own time-out during the
  // test.
  home_.SetEnv("QUILLET_TEST_REQUEST_TIMEOUT_MS", "3600000");
  org_->Hang("/registry/me/servers");
  // 100000 events at 100 ms apart last 10000 s, close to three hours.
  org_->Gateway().SetStream({.events = 100000, .interval = 100ms});
  struct Run {
    int sig;
    uint16_t port;
    std::unique_ptr<process::Child> serve{};
    std::unique_ptr<EventStream> stream{};
  };
  // The three serves share one home and so one set of settings and credentials; each needs a port
  // of its own to run at the same time.
  Run runs[] = {{SIGINT, port_}, {SIGTERM, FreePort()}, {SIGHUP, FreePort()}};
  for (auto& run : runs) {
    run.serve = home_.Start({"serve", "--port", std::to_string(run.port)});
    ASSERT_TRUE(run.serve);
    ASSERT_TRUE(WaitListeningOn(*run.serve, run.port));
    run.stream = std::make_unique<EventStream>(run.port, "/github/mcp");
    // Waits for an event in the body, not just the reply's head, so that the stream is known to be
    // flowing through the proxy when the signal comes.
    ASSERT_TRUE(run.stream->WaitReceived([](std::string_view got) { return contains(got, R"("data":{"index":1,)"); }))
        << run.stream->Received();
  }
  // The hanging registry requests must have arrived before the signals, or the stop would have no
  // request to break off.
  ASSERT_TRUE(org_->WaitForRequests("/registry/me/servers", 2));

  auto signalled = Clock::now();
  // All are signalled before one is waited for, so that their graces run side by side and the test
  // takes about one grace, not three.
  for (auto& run : runs) run.serve->Signal(run.sig);
  for (auto& run : runs) {
    SCOPED_TRACE(run.sig);
    // Neither the request nor the stream would end on its own before the
    // harness gives up on serve and kills it.
    auto done = run.serve->Wait();
    EXPECT_EQ(done.exit_code, 0) << "signal " << done.signal << "\n" << done.err;
    EXPECT_EQ(done.out, "proxy stopped\n");
    // The stream had its grace, and then serve cut it.
    EXPECT_GE(Clock::now() - signalled, 5s);
    // Exactly one such line: the shutdown ran out of time once. The exit status is still 0, so
    // cutting a stream after the grace counts as a normal stop.
    auto cut = LogLines(done.err, "proxy shutdown error");
    ASSERT_EQ(cut.size(), 1u) << done.err;
    EXPECT_EQ(cut[0].value("error", ""), "context deadline exceeded") << cut[0];
    EXPECT_TRUE(run.stream->WaitEnded()) << "the stream outlived serve";
  }
}

// Three machines start serve at once: one signed in, one signed in with
// --json, one signed out; each configured Claude Code while signed in, and
// the organisation added a server afterwards.
TEST_F(ServeTest, LoopsResyncAndReportWhileSignedIn) {
  // The order of the set-up matters: the client files are written while "alpha" is the one server
  // and all three homes hold credentials. Then one home loses its credentials, and "beta" is added
  // so that the files are out of date.
  SignIn();
  setServers(*org_, {"alpha"});
  auto json_home = otherHome(*org_);
  auto signed_out = otherHome(*org_);
  copyCredentials(home_, *json_home);
  copyCredentials(home_, *signed_out);
  // A fixed id, so that the fleet entry seeded for dev-plain belongs to this home and its report
  // can be told from the others.
  home_.WriteFile(".quillet/settings.yaml", "device_id: dev-plain\n");
  // What this device reported before and no longer has is pruned.
  org_->Registry().SeedFleet({{.user_id = "user-ada", .device_id = "dev-plain", .client = "cursor",
                               .item_type = "mcp_server", .name = "retired"}});
  for (Sandbox* home : {&home_, json_home.get(), signed_out.get()}) {
    Outcome installed = home->Quillet({"config", "claude-code", "--install"});
    ASSERT_EQ(installed.status, 0) << installed.err;
  }
  // Only now, because the install above ran with these credentials. The home keeps its configured
  // client, so its loops would have something to do if they ignored the missing sign-in.
  std::filesystem::remove(signed_out->Path(".quillet/credentials"));
  // Kept to compare at the end: this file must not gain "beta".
  const std::string stale = signed_out->ReadFile(".claude.json");
  ASSERT_EQ(serverNames(stale), std::set<std::string>({"alpha"})) << stale;
  setServers(*org_, {"alpha", "beta"});
  // The signed-out serve's inventory run scans its client files.
  testutil::DirWatch signed_out_scan(signed_out->Home());

  const uint16_t json_port = FreePort(), out_port = FreePort();
  // Taken before the first start, so the time measured is never shorter than the one a serve
  // itself has waited; the lower bounds below rely on that.
  auto started = Clock::now();
  auto waiting = signed_out->Start({"serve", "--port", std::to_string(out_port)});
  auto quiet = json_home->Start({"serve", "--port", std::to_string(json_port), "--json"});
  auto serve = StartServe();
  ASSERT_TRUE(waiting && quiet && serve);
  ASSERT_TRUE(WaitListening(*serve));
  ASSERT_TRUE(WaitListeningOn(*quiet, json_port));

  const std::string updated = "config updated: claude-code (2 servers)\n";
  // The count of 2 is alpha and beta, so the line can come only from a re-sync that saw the new
  // list.
  ASSERT_TRUE(waitOut(*serve, updated)) << serve->Out() << serve->Err();
  // The first re-sync comes about 5 s after the start, not at once; the bound leaves 100 ms of
  // slack.
  EXPECT_GE(Clock::now() - started, 4900ms);
  EXPECT_EQ(serverNames(home_.ReadFile(".claude.json")), std::set<std::string>({"alpha", "beta"}));
  // With --json this serve prints no line to wait for, so its client file is polled instead.
  EXPECT_TRUE(testutil::WaitUntil([&] { return serverNames(json_home->ReadFile(".claude.json")).size() == 2; }))
      << json_home->ReadFile(".claude.json");
  // The re-sync points the tools at the port that serve listens on, not at
  // the settings' one.
  const json resynced = json::parse(json_home->ReadFile(".claude.json"));
  // The size is checked first, since a loop over an empty object would pass without testing a
  // single URL. For alpha the URL must end in "/alpha/mcp" behind json_port.
  ASSERT_EQ(resynced["mcpServers"].size(), 2u) << resynced;
  for (const auto& [name, entry] : resynced["mcpServers"].items())
    EXPECT_EQ(entry.value("url", ""), "http://127.0.0.1:" + std::to_string(json_port) + "/" + name + "/mcp") << name;

  ASSERT_TRUE(waitOut(*serve, "inventory reported: ")) << serve->Out() << serve->Err();
  // The inventory report has a longer delay of about 30 s, again with 100 ms of slack.
  EXPECT_GE(Clock::now() - started, 29900ms);
  // Two items are alpha and beta; the pruned one is the seeded "retired". Matching all of stdout
  // also shows that the re-sync line was printed once and not repeated.
  EXPECT_EQ(serve->Out(), updated + "inventory reported: 2 item(s), 1 pruned\n");
  // The --json serve's report runs at its own 30 s, which may come later.
  ASSERT_TRUE(testutil::WaitUntil([&] { return org_->Registry().InventoryReports().size() >= 2; }));
  // This home was given no device id, so the test reads the one that its settings hold by now.
  const std::string json_device = deviceIdIn(json_home->ReadFile(".quillet/settings.yaml"));
  ASSERT_FALSE(json_device.empty());
  // The signed-out loops have had their runs too.
  ASSERT_EQ(signed_out_scan.Wait({{".claude.json", testutil::FileEvent::kOpened}}), 0);

  std::map<std::string, orgserver::InventoryReport> reports;
  // Keyed by device, so a repeated report from one device counts once. Exactly two keys, both
  // known, mean that the signed-out home reported nothing.
  for (auto& r : org_->Registry().InventoryReports()) reports[r.device_id] = r;
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(reports.contains("dev-plain"));
  ASSERT_TRUE(reports.contains(json_device));
  std::set<std::string> reported;
  for (const auto& item : reports["dev-plain"].items) reported.insert(item.value("name", ""));
  EXPECT_EQ(reported, std::set<std::string>({"alpha", "beta"}));
  EXPECT_EQ(reports["dev-plain"].removed, 1);
  // The --json home reports its own two servers; the seeded entry was for another device.
  EXPECT_EQ(reports[json_device].received, 2);

  // Still the old text with alpha alone, although its loops had their turn: without credentials
  // the re-sync leaves the client file as it is.
  EXPECT_EQ(signed_out->ReadFile(".claude.json"), stale);
  EXPECT_EQ(waiting->Out(), "");
  EXPECT_EQ(quiet->Out(), "");

  // Signalled together, then waited for one by one, so that the stops overlap.
  for (auto* child : {serve.get(), quiet.get(), waiting.get()}) child->Signal(SIGTERM);
  auto done = serve->Wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  // "pruned" directly before the stop line shows that nothing was printed between the report and
  // the end.
  EXPECT_TRUE(done.out.ends_with("pruned\nproxy stopped\n")) << done.out;
  auto quiet_done = quiet->Wait();
  EXPECT_EQ(quiet_done.exit_code, 0) << quiet_done.err;
  // --json drops even "proxy stopped" from stdout. The log line checked below shows that this
  // serve did run, so the silence is not that of a failed start.
  EXPECT_EQ(quiet_done.out, "");
  EXPECT_TRUE(contains(quiet_done.err, "quillet proxy listening")) << quiet_done.err;
  auto waiting_done = waiting->Wait();
  // This one was still waiting for credentials when the signal came, so it ends with 1 where the
  // two that were serving end with 0.
  EXPECT_EQ(waiting_done.exit_code, 1);
  EXPECT_EQ(waiting_done.out, "");
  EXPECT_TRUE(contains(waiting_done.err, "Error: waiting for credentials: ")) << waiting_done.err;
}

}  // namespace
}  // namespace orvane::testing
