// The proxy's faults as a tool meets them through the real `quillet serve`:
// streamed events, requests not addressed to it, the gateway away, a
// session the platform stops renewing or that is signed out on disk, a
// burst of gateway refusals, tools that leave mid-stream, a large body.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/serve/serve_fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kRefreshPath = "/api/v1/identity/token/refresh";
constexpr std::string_view kGithub = "/github/mcp";

// The events of the gateway's stream in what a tool received so far, each
// `data: {...}` line whose blank line has come.
std::vector<json> EventsIn(std::string_view received) {
  std::vector<json> out;
  for (size_t at = received.find("data: "); at != std::string_view::npos; at = received.find("data: ", at)) {
    auto end = received.find("\n\n", at);
    if (end == std::string_view::npos) break;
    out.push_back(json::parse(received.substr(at + 6, end - at - 6), nullptr, false));
    at = end;
  }
  return out;
}

// The status of the reply's head, once it is in; 0 before.
int StatusIn(std::string_view received) {
  if (received.find("\r\n\r\n") == std::string_view::npos || received.size() < 12) return 0;
  return std::atoi(std::string(received.substr(9, 3)).c_str());
}

// The sockets serve holds open: the listener, the tools' connections and
// its own to the gateway and the platform.
size_t OpenSockets(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// The connections on 127.0.0.1:port that the listener's side still holds
// open (established, or closed by the peer only), from /proc/net/tcp.
size_t HeldConnections(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == "01" || state == "08") ++n;  // ESTABLISHED, CLOSE_WAIT
  }
  return n;
}

class ProxyFaultTest : public ServeTest {
 protected:
  // The Authorization of the last request the gateway received.
  std::string LastGatewayAuthorization() const {
    auto seen = org_->RequestsTo(kGithub);
    return seen.empty() ? "" : seen.back().Header("Authorization").value_or("");
  }
};

// Each event reaches the tool before the gateway sends the next one, the
// first one with the headers: the gateway sends event i + 1 only once the
// tool holds event i, so an event held back on the way stalls the stream.
TEST_F(ProxyFaultTest, EventsReachTheToolAsTheGatewaySendsThem) {
  SignIn();
  org_->Gateway().SetStream({.events = 5, .interval = 100ms, .paced = true});
  auto serve = Serving();
  ASSERT_TRUE(serve);
  EventStream tool(port_, std::string(kGithub));
  ASSERT_TRUE(tool.WaitReceived([](std::string_view r) { return StatusIn(r) != 0; })) << tool.Received();
  EXPECT_EQ(StatusIn(tool.Received()), 200) << tool.Received();
  EXPECT_NE(tool.Received().find("Content-Type: text/event-stream"), std::string::npos) << tool.Received();
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    ASSERT_TRUE(tool.WaitReceived([i](std::string_view r) { return EventsIn(r).size() > i; }))
        << "held back: " << tool.Received();
    auto event = EventsIn(tool.Received())[i];
    ASSERT_TRUE(event.is_object()) << tool.Received();
    EXPECT_EQ(event["method"], "notifications/message") << event;
    EXPECT_EQ(event["params"]["data"].value("index", -1), static_cast<int>(i)) << event;
    org_->Gateway().ReleaseEvent(static_cast<int>(i) + 1);
  }
  // The stream's end (its last chunk) follows the last event.
  EXPECT_TRUE(tool.WaitReceived([](std::string_view r) { return r.ends_with("\r\n0\r\n\r\n"); }))
      << tool.Received();
  ExpectCleanStop(*serve);
}

// A gateway that drops a stream half-way: the tool's connection ends at once
// rather than hanging, and serve goes on.
TEST_F(ProxyFaultTest, GatewayDroppingAStreamEndsTheTools) {
  SignIn();
  org_->Gateway().SetStream({.events = 10, .interval = 200ms});
  org_->Gateway().DropStreamsAfter(2);
  auto serve = Serving();
  ASSERT_TRUE(serve);
  EventStream tool(port_, std::string(kGithub));
  EXPECT_TRUE(tool.WaitReceived([](std::string_view r) { return EventsIn(r).size() == 2; }))
      << tool.Received();
  EXPECT_TRUE(tool.WaitEnded()) << tool.Received();
  EXPECT_EQ(StatusIn(tool.Received()), 200);
  org_->Gateway().DropStreamsAfter(-1);
  EXPECT_EQ(Call("github").status, 200);
  ExpectCleanStop(*serve);
}

// Only requests addressed to the proxy itself are served: a page of another
// site that a browser was made to send here is refused before anything
// reaches the gateway.
TEST_F(ProxyFaultTest, OnlyRequestsAddressedToTheProxyAreForwarded) {
  SignIn();
  auto serve = Serving();
  ASSERT_TRUE(serve);
  auto p = std::to_string(port_);
  auto other = std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1);
  struct Case {
    std::string name;
    HeaderList headers;
    bool pass;
  } cases[] = {
      {"loopback host", {{"Host", "127.0.0.1:" + p}}, true},
      {"localhost host", {{"Host", "localhost:" + p}}, true},
      {"localhost in capitals", {{"Host", "LocalHost:" + p}}, true},
      {"own origin, loopback", {{"Origin", "http://127.0.0.1:" + p}}, true},
      {"own origin, localhost", {{"Origin", "http://localhost:" + p}}, true},
      {"other host", {{"Host", "evil.example"}}, false},
      {"other host at the port", {{"Host", "evil.example:" + p}}, false},
      {"loopback at another port", {{"Host", "127.0.0.1:" + other}}, false},
      {"localhost without port", {{"Host", "localhost"}}, false},
      {"loopback without port", {{"Host", "127.0.0.1"}}, false},
      {"empty host", {{"Host", ""}}, false},
      {"other origin", {{"Origin", "http://evil.example"}}, false},
      {"other origin, own host header", {{"Host", "localhost:" + p}, {"Origin", "http://evil.example"}}, false},
      {"localhost origin at another port", {{"Origin", "http://localhost:" + other}}, false},
      {"https origin", {{"Origin", "https://localhost:" + p}}, false},
      {"opaque origin", {{"Origin", "null"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = org_->CountOf(kGithub);
    HttpReply r = Call("github", "tools/list", c.headers);
    if (c.pass) {
      EXPECT_EQ(r.status, 200) << r.body << r.error;
      EXPECT_EQ(org_->CountOf(kGithub), before + 1);
      continue;
    }
    EXPECT_EQ(r.status, 403) << r.body << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto body = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.value("error", "") != "") << r.body;
    EXPECT_EQ(org_->CountOf(kGithub), before);
  }
  ExpectCleanStop(*serve);
}

// A path that the gateway could resolve to another of the user's endpoints,
// or a request whose Host or Origin is given twice, is refused and reaches
// nothing; a transport's own paths beside the MCP endpoint go through.
TEST_F(ProxyFaultTest, AmbiguousRequestsAreRefusedAndReachNothing) {
  SignIn();
  auto serve = Serving();
  ASSERT_TRUE(serve);
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string name, target;
    HeaderList headers;
  } cases[] = {
      {"dot segments", "/github/../../registry/me/servers", {}},
      {"escaped dot segments", "/github/%2e%2E/%2e%2e/registry/me/servers", {}},
      {"escaped slashes around dots", "/github%2F..%2F..%2Fregistry/me/servers", {}},
      {"a single dot", "/./github/mcp", {}},
      {"two hosts", "/github/mcp", {{"Host", own}, {"Host", "evil.example"}}},
      {"two origins", "/github/mcp", {{"Origin", "http://" + own}, {"Origin", "http://evil.example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Exchange(port_, "POST", c.target, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", c.headers);
    EXPECT_EQ(r.status, 400) << r.body << r.error;
  }
  // A transport's own path beside the MCP endpoint, and dots inside a
  // segment, are forwarded as they came.
  for (std::string path : {"/github/messages", "/a..b/.../mcp"}) {
    HttpReply r = Exchange(port_, "POST", path + "?sessionId=1", "{}");
    EXPECT_NE(r.status, 0) << r.error;
    EXPECT_EQ(org_->CountOf(path), 1u) << path;
  }
  for (const auto& req : org_->Requests()) {
    for (std::string_view dots : {"/../", "/./", "%2e", "%2E", "%2F.."})
      EXPECT_EQ(req.target.find(dots), std::string::npos) << req.target;
    for (const auto& [name, value] : req.headers) EXPECT_EQ(value.find("evil.example"), std::string::npos) << name;
  }
  ExpectCleanStop(*serve);
}

// With nothing at the gateway's address every forwarded request is a 502
// that says so, and serve goes on answering.
TEST_F(ProxyFaultTest, GatewayDownIsABadGatewayAndServingGoesOn) {
  SignIn();
  auto serve = Serving({"--gateway", "http://127.0.0.1:" + std::to_string(FreePort())});
  ASSERT_TRUE(serve);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HttpReply r = Call("github");
    EXPECT_EQ(r.status, 502) << r.body << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with("upstream gateway unreachable: ")) << r.body;
    EXPECT_TRUE(r.body.size() > 31 && r.body.ends_with("\n")) << r.body;
    EXPECT_EQ(Exchange(port_, "GET", "/health").status, 200);
  }
  EXPECT_EQ(WaitForLog(*serve, "upstream request failed", 3).size(), 3u) << serve->Err();
  EXPECT_EQ(org_->CountOf(kGithub), 0u);
  ExpectCleanStop(*serve);
}

// The session held in memory outlives a platform that refuses to renew it,
// or a credentials file deleted under it: requests go on with it, the next
// scheduled refresh takes the fatal path, and a new sign-in written by
// another process is taken up within the 3 s poll.
struct LostSession {
  const char* name;
  bool delete_file;     // else the platform refuses every refresh
  std::string refusal;  // what the failed refreshes report
};

void PrintTo(const LostSession& c, std::ostream* os) { *os << c.name; }

class LostSessionTest : public ProxyFaultTest, public ::testing::WithParamInterface<LostSession> {};

TEST_P(LostSessionTest, HeldSessionServesUntilANewSignInIsAdopted) {
  const auto& c = GetParam();
  const std::string credentials = home_.Path(".quillet/credentials");
  // Due for renewal at once: the first request renews on demand and the
  // scheduled refresh runs after its shortest wait.
  auto first = SignIn(20);
  if (!c.delete_file)
    for (int i = 0; i < 30; ++i) org_->Identity().QueueRefreshReply({.status = 400});
  auto serve = Serving();
  ASSERT_TRUE(serve);
  auto listening = Clock::now();
  if (c.delete_file) {
    ASSERT_TRUE(std::filesystem::remove(credentials));
  }

  HttpReply r = Call("github");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(LastGatewayAuthorization(), "Bearer " + first.access_token);
  auto on_demand = WaitForLog(*serve, "token expired and an on-demand refresh failed");
  ASSERT_FALSE(on_demand.empty()) << serve->Err();
  EXPECT_NE(on_demand[0].value("error", "").find(c.refusal), std::string::npos) << on_demand[0];

  auto fatal = WaitForLog(*serve, "refresh token rejected — run `quillet login`; the proxy will pick up the new "
                                  "credentials automatically");
  ASSERT_FALSE(fatal.empty()) << serve->Err();
  EXPECT_EQ(fatal[0].value("level", ""), "error");
  EXPECT_NE(fatal[0].value("error", "").find(c.refusal), std::string::npos) << fatal[0];
  EXPECT_GE(Clock::now() - listening, 25s);  // the scheduled refresh, not one of a request
  EXPECT_TRUE(LogLines(serve->Err(), "refresh failed (transient) — will retry").empty()) << serve->Err();
  if (c.delete_file) {
    EXPECT_FALSE(std::filesystem::exists(credentials)) << "a signed-out session came back";
  }

  r = Call("github");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(LastGatewayAuthorization(), "Bearer " + first.access_token);

  auto fresh = org_->Identity().SignIn();
  WriteCredentials(fresh.access_token, fresh.refresh_token, 3600);
  // Nothing asks serve for anything meanwhile: the poll takes it up.
  auto adopted = WaitForLog(*serve, "adopted refreshed credentials from disk");
  ASSERT_FALSE(adopted.empty()) << serve->Err();
  EXPECT_EQ(adopted[0].value("user", ""), "ada@example.com");

  r = Call("github");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(LastGatewayAuthorization(), "Bearer " + fresh.access_token);
  ExpectCleanStop(*serve);
}

INSTANTIATE_TEST_SUITE_P(Faults, LostSessionTest,
                         ::testing::Values(LostSession{"RefreshRefused", false, "status 400"},
                                           LostSession{"CredentialsDeleted", true, "signed out"}),
                         [](const auto& param) { return std::string(param.param.name); });

// Fifty tool requests at once meet a gateway that rejects the token: each is
// answered, the session is renewed one refresh at a time (a refresh that
// overlapped another would spend a refresh token already used), and calls
// go through afterwards.
TEST_F(ProxyFaultTest, BurstOfGatewayRefusalsRenewsOneAtATime) {
  constexpr int kTools = 50;
  SignIn();
  auto serve = Serving();
  ASSERT_TRUE(serve);
  ASSERT_EQ(Call("github").status, 200);
  org_->ClearRequests();
  org_->Gateway().RefuseNext(kTools, "token revoked");
  // Each renewal is answered a little late, so that two at once would meet.
  for (int i = 0; i < kTools; ++i) org_->Identity().QueueRefreshReply({.delay = 20ms});

  std::vector<HttpReply> replies(kTools);
  {
    std::vector<std::jthread> tools;
    for (int i = 0; i < kTools; ++i) tools.emplace_back([&, i] { replies[i] = Call("github"); });
  }
  const std::string retry =
      "Orvane could not authorize this request (token revoked). Orvane has refreshed the session; retry.";
  for (int i = 0; i < kTools; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, 503) << replies[i].body << replies[i].error;
    auto body = json::parse(replies[i].body, nullptr, false);
    EXPECT_EQ(body.is_object() ? body.value(json::json_pointer("/error/message"), "") : "", retry)
        << replies[i].body;
  }
  EXPECT_EQ(org_->CountOf(kGithub), static_cast<size_t>(kTools));

  auto refreshes = org_->RequestsTo(kRefreshPath);
  EXPECT_GE(refreshes.size(), 1u);
  EXPECT_LE(refreshes.size(), static_cast<size_t>(kTools));
  std::set<std::string> spent;
  for (const auto& r : refreshes) {
    auto body = json::parse(r.body, nullptr, false);
    auto token = body.is_object() ? body.value("refresh_token", "") : "";
    EXPECT_TRUE(spent.insert(token).second) << "refresh token sent twice: " << token;
  }
  EXPECT_TRUE(LogLines(serve->Err(), "gateway rejected the token and refreshing failed — sign in again").empty())
      << serve->Err();

  HttpReply after = Call("github");
  EXPECT_EQ(after.status, 200) << after.body << after.error;
  auto token = LastGatewayAuthorization();
  ASSERT_TRUE(token.starts_with("Bearer "));
  EXPECT_EQ(org_->Identity().AccessTokenState(token.substr(7)), orgserver::TokenState::kCurrent);
  ExpectCleanStop(*serve);
}

// A tool that leaves mid-stream, closing or resetting its connection, ends
// the proxy's exchange with the gateway soon after, whether the gateway is
// sending or quiet; serve keeps no socket open for it and goes on serving.
TEST_F(ProxyFaultTest, ToolLeavingMidStreamEndsTheGatewayExchange) {
  SignIn();
  auto serve = Serving();
  ASSERT_TRUE(serve);
  // The probes of /health closed.
  ASSERT_TRUE(testutil::WaitUntil([&] { return HeldConnections(port_) == 0; }));
  const size_t idle = OpenSockets(serve->Pid());
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    bool reset;
  } cases[] = {
      {"closes during a busy stream", 250ms, false},
      {"resets during a busy stream", 250ms, true},
      {"closes during a quiet stream", 60s, false},
      {"resets during a quiet stream", 60s, true},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(round));
      org_->Gateway().SetStream({.events = 1000, .interval = c.interval});
      int streams = org_->Gateway().OpenStreams();
      {
        EventStream tool(port_, std::string(kGithub));
        ASSERT_TRUE(tool.WaitReceived([](std::string_view r) { return EventsIn(r).size() == 1; }))
            << tool.Received();
        EXPECT_EQ(org_->Gateway().OpenStreams(), streams + 1);
        if (c.reset) {
          tool.Reset();
        } else {
          tool.Close();
        }
      }
      EXPECT_TRUE(testutil::WaitUntil([&] { return OpenSockets(serve->Pid()) <= idle; }))
          << OpenSockets(serve->Pid()) << " sockets open, " << idle << " when idle";
      // A gateway that goes on sending finds the exchange gone.
      if (c.interval < 1s) {
        EXPECT_TRUE(testutil::WaitUntil([&] { return org_->Gateway().OpenStreams() == streams; }))
            << org_->Gateway().OpenStreams() << " streams open";
      }
      EXPECT_EQ(Exchange(port_, "GET", "/health").status, 200);
    }
  }
  EXPECT_EQ(Call("github").status, 200);
  ExpectCleanStop(*serve);
}

// A 10 MB request reaches the gateway byte for byte, and its device proof,
// which covers the body, verifies.
TEST_F(ProxyFaultTest, TenMegabyteBodyIsForwardedWholeAndSigned) {
  SignIn();
  auto serve = Serving();
  ASSERT_TRUE(serve);
  std::string blob(10 * 1024 * 1024, 'a');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>('a' + (i * 7919 % 26));
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"blob":")" + blob + R"("}})";
  HttpReply r = Exchange(port_, "POST", std::string(kGithub), body,
                         {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, kPatience);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 500) << r.error;
  auto seen = org_->RequestsTo(kGithub);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), body.size());
  EXPECT_TRUE(seen[0].body == body) << "the body changed on the way";
  auto checks = org_->Gateway().ProofChecks();
  ASSERT_FALSE(checks.empty());
  EXPECT_TRUE(checks.back().ok) << checks.back().reason;
  ExpectCleanStop(*serve);
}

}  // namespace
}  // namespace orvane::testing
