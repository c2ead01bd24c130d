// The whole road with MCP clients that nobody here wrote: signed in at the
// demo organisation, every AI tool configured by `quillet config --install`,
// the real `quillet serve` running, and each server entry of each file
// reached as its tool would reach it: the MCP TypeScript SDK's streamable
// HTTP client for a URL, mcp-remote over stdio for `npx -y mcp-remote URL`,
// with Cline's and Continue's files read by those tools' own readers
// (mcp-tools.mjs beside this file, with the packages of its own lock file).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/config/config.h"
#include "pkg/process/process.h"
#include "tests/support/testutil.h"
#include "tests/orgserver/demo.h"
#include "tests/serve/serve_fixture.h"

namespace {

using nlohmann::json;
using orvane::testutil::kPatience;

// Every client of quillet's table: a client added there is configured and
// reached here too.
const std::vector<std::string> kClients = [] {
  std::vector<std::string> keys;
  for (auto key : quillet::config::Clients()) keys.emplace_back(key);
  return keys;
}();
// The clients whose entries start mcp-remote rather than naming a URL.
const std::set<std::string> kThroughMcpRemote = {"claude-desktop", "zed"};
// The tools whose own reader reads their file: the reader, and the
// transport it must give.
const std::map<std::string, std::pair<std::string, std::string>> kOwnReader = {
    {"cline", {"@cline/core", "streamableHttp"}},
    {"continue", {"@continuedev/config-yaml", "streamable-http"}},
};

class McpClients : public orvane::testing::ServeTest {
 protected:
  void SetUp() override {
    OrgTest::SetUp();
    orvane::orgserver::SeedDemo(*org_);
    ASSERT_NO_FATAL_FAILURE(checkNode());
  }

  // Node and the clients' packages must be there: scripts/test installs
  // them; a test that cannot run them fails rather than passing unseen.
  static void checkNode() {
    ASSERT_TRUE(std::filesystem::exists(NODE_BIN)) << "node is needed for this test and was not found at build time";
    for (const char* package : {"@modelcontextprotocol/sdk", "mcp-remote", "@cline/core", "@continuedev/config-yaml"}) {
      ASSERT_TRUE(std::filesystem::exists(std::string(MCP_CLIENTS_DIR) + "/node_modules/" + package + "/package.json"))
          << package << " is missing: run `npm ci` in " << MCP_CLIENTS_DIR << " (scripts/test does)";
    }
  }

  // Signs in the way the desktop does at the demo organisation, which
  // approves by itself: auth start, then auth poll until it completes.
  void signIn() {
    auto start = home_.Quillet({"auth", "start", "--json"});
    ASSERT_EQ(start.status, 0) << start.err;
    const std::string code = json::parse(start.out)["device_code"];
    json polled = json::object();
    for (int i = 0; i < 3 && polled.value("status", "pending") == "pending"; ++i) {
      auto poll = home_.Quillet({"auth", "poll", "--device-code", code, "--json"});
      polled = json::parse(poll.out, nullptr, false);
      ASSERT_TRUE(polled.is_object()) << poll.out << poll.err;
    }
    ASSERT_EQ(polled.value("status", ""), "complete") << polled;
  }

  // Every client configured to reach the proxy on port_.
  void installAll() {
    home_.WriteFile(".quillet/settings.yaml", "proxy_port: " + std::to_string(port_) + "\n");
    for (const auto& client : kClients) {
      auto r = home_.Quillet({"config", client, "--install"});
      ASSERT_EQ(r.status, 0) << client << ": " << r.err;
    }
  }

  // Runs mcp-tools.mjs with the arguments (and --json); its JSON lines.
  std::vector<json> tools(std::vector<std::string> args) {
    std::vector<std::string> argv = {NODE_BIN, std::string(MCP_CLIENTS_DIR) + "/mcp-tools.mjs", "--json", "--call"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = orvane::process::Run(argv, nodeOptions());
    EXPECT_TRUE(run) << run.error().Message();
    if (!run) return {};
    EXPECT_FALSE(run->timed_out) << run->out << run->err;
    return lines(run->out);
  }

  orvane::process::Options nodeOptions() const {
    orvane::process::Options options;
    options.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""),
                                           "HOME=" + home_.Home(), "NO_COLOR=1"};
    options.timeout = 4 * kPatience;
    return options;
  }

  static std::vector<json> lines(const std::string& out) {
    std::vector<json> got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      json v = json::parse(line, nullptr, false);
      EXPECT_TRUE(v.is_object()) << line;
      got.push_back(v);
    }
    return got;
  }

  std::string proxyUrl(const std::string& server) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + server + "/mcp";
  }
};

// Every entry of every file initializes, lists its server's tools as the
// organisation describes them, and calls one.
TEST_F(McpClients, EveryConfiguredServerWorksThroughServe) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(installAll());
  std::map<std::string, std::set<std::string>> want;  // server → its tools
  for (const auto& s : json::parse(home_.Quillet({"servers", "--json"}).out)) {
    if (!s["access"].get<bool>()) continue;
    for (const auto& t : s["tools"]) want[s["name"]].insert(t["name"].get<std::string>());
  }
  ASSERT_EQ(want.size(), 5u);
  auto serve = Serving();
  ASSERT_TRUE(serve);

  std::vector<json> reports = tools({"--home", home_.Home()});
  std::map<std::string, std::set<std::string>> reached;  // client → servers
  for (const auto& r : reports) {
    const std::string client = r.value("client", ""), server = r.value("server", "");
    SCOPED_TRACE(client + " → " + server);
    ASSERT_TRUE(r.value("ok", false)) << r.dump(2);
    EXPECT_EQ(r["transport"], kThroughMcpRemote.contains(client) ? "mcp-remote" : "http");
    if (auto reader = kOwnReader.find(client); reader != kOwnReader.end()) {
      EXPECT_EQ(r.value("reader", ""), reader->second.first);
      EXPECT_EQ(r.value("readAs", ""), reader->second.second);
    } else {
      EXPECT_FALSE(r.contains("reader")) << r;
    }
    // Cline's own client connected too.
    if (client == "cline") {
      EXPECT_EQ(r["probe"], json({{"connected", true}})) << r;
    }
    EXPECT_EQ(r["url"], proxyUrl(server));
    EXPECT_EQ(r["serverInfo"]["name"], server);
    std::set<std::string> names;
    for (const auto& t : r["tools"]) {
      names.insert(t["name"].get<std::string>());
      EXPECT_FALSE(t.value("description", "").empty()) << t;
      EXPECT_EQ(t["inputSchema"]["type"], "object") << t;
    }
    EXPECT_EQ(names, want[server]);
    EXPECT_TRUE(r.value("call", "").find(" ran " + r["tools"][0]["name"].get<std::string>() + " with ") !=
                std::string::npos)
        << r["call"];
    if (r["transport"] == "http") {
      EXPECT_TRUE(r["protocolVersion"].is_string() && r["protocolVersion"] >= "2025-03-26") << r["protocolVersion"];
    }
    reached[client].insert(server);
  }
  for (const auto& client : kClients) {
    std::set<std::string> all;
    for (const auto& [name, _] : want) all.insert(name);
    EXPECT_EQ(reached[client], all) << client;
  }
  // Each of them went through serve, signed: the gateway saw the proofs.
  EXPECT_GE(org_->Gateway().ValidProofs(), 3 * kClients.size() * want.size());
  ExpectCleanStop(*serve);
}

// A server the person may not use: either kind of client ends with the
// gateway's reason, not a sign-in page or a hang.
TEST_F(McpClients, AServerWithoutAccessGivesAClearError) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  auto serve = Serving();
  ASSERT_TRUE(serve);
  const std::string url = proxyUrl("payroll");
  for (const json& entry : {json{{"type", "http"}, {"url", url}},
                            json{{"command", "npx"}, {"args", {"-y", "mcp-remote", url}}}}) {
    std::vector<json> got = tools({"--entry", entry.dump()});
    ASSERT_EQ(got.size(), 1u) << entry;
    SCOPED_TRACE(got[0]["transport"].get<std::string>());
    EXPECT_FALSE(got[0]["ok"].get<bool>()) << got[0];
    const std::string said = got[0].value("error", "") + got[0].value("stderr", "");
    EXPECT_NE(said.find(R"(no access to the MCP server \"payroll\")"), std::string::npos) << got[0].dump(2);
    if (got[0]["transport"] == "http") {
      EXPECT_EQ(got[0].value("status", 0), 403) << got[0].dump(2);
    } else {
      EXPECT_NE(said.find("code: 403"), std::string::npos) << "mcp-remote logs the status: " << got[0].dump(2);
    }
  }
  ExpectCleanStop(*serve);
}

// Tool calls answered as event streams, one after the other on one client:
// a stream that ended leaves its gateway connection for the next call on
// the same tool connection, so that serve opens no more gateway connections
// than the client opened to it (the SDK's fetch opens a few: its stream of
// notifications holds one, and a call may leave before the last one's
// stream has quite ended).
TEST_F(McpClients, StreamedCallsInARowShareTheirGatewayConnection) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  auto serve = Serving();
  ASSERT_TRUE(serve);
  // The stream of notifications: one event, the next an hour later.
  org_->Gateway().SetStream({2, std::chrono::hours(1)});
  const uint64_t before = org_->AcceptedConnections();
  std::vector<json> got = tools({"--entry", json{{"url", proxyUrl("github")}}.dump(), "--calls", "40"});
  const uint64_t opened = org_->AcceptedConnections() - before;
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].value("ok", false)) << got[0].dump(2);
  EXPECT_EQ(got[0].value("calls", 0), 40) << got[0].dump(2);
  EXPECT_GE(org_->Gateway().ValidProofs(), 40u);
  // The client kept its connections (else the count below says nothing).
  const uint64_t tool_connections = got[0].value("connections", uint64_t{0});
  EXPECT_GE(tool_connections, 1u) << got[0].dump(2);
  EXPECT_LT(tool_connections, 10u) << got[0].dump(2);
  EXPECT_LE(opened, tool_connections) << "gateway connections for 40 streamed calls";
  ExpectCleanStop(*serve);
}

// The person's sign-in revoked while a client is connected: its next call
// gets serve's JSON-RPC error, which says to sign in again.
TEST_F(McpClients, ARevokedSignInEndsTheSessionWithTheProxysError) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  auto serve = Serving();
  ASSERT_TRUE(serve);
  const std::string pause = home_.Path("revoked");
  std::vector<std::string> argv = {NODE_BIN, std::string(MCP_CLIENTS_DIR) + "/mcp-tools.mjs", "--json",
                                   "--call", "--entry", json{{"url", proxyUrl("github")}}.dump(), "--pause-file", pause};
  auto child = orvane::process::Start(argv, nodeOptions());
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE((*child)->WaitOutput([](std::string_view out, std::string_view) { return out.find("\n") != out.npos; },
                                   4 * kPatience))
      << (*child)->Out() << (*child)->Err();
  EXPECT_EQ(json::parse((*child)->Out().substr(0, (*child)->Out().find('\n'))), json({{"listed", true}}));

  ASSERT_EQ(org_->Identity().RevokeSignIns(orvane::orgserver::DemoPerson().user_id), 1);
  std::ofstream(pause).put('\n');
  auto done = (*child)->Wait();
  std::vector<json> got = lines(done.out.substr(done.out.find('\n') + 1));
  ASSERT_EQ(got.size(), 1u) << done.out << done.err;
  EXPECT_FALSE(got[0]["ok"].get<bool>()) << got[0];
  EXPECT_EQ(got[0].value("status", 0), 503) << got[0];
  const std::string error = got[0].value("error", "");
  const std::string rpc = error.substr(std::min(error.size(), error.find('{')));
  json body = json::parse(rpc, nullptr, false);
  ASSERT_TRUE(body.is_object()) << error;
  EXPECT_EQ(body["jsonrpc"], "2.0");
  EXPECT_EQ(body["id"], nullptr);
  EXPECT_EQ(body["error"]["code"], -32001);
  EXPECT_EQ(body["error"]["message"],
            "Orvane could not authorize this request (a current access token is required). "
            "Sign out of Orvane and sign in again.");
  EXPECT_EQ(done.exit_code, 1);
  ExpectCleanStop(*serve);
}

}  // namespace
