// The demo organisation as a newcomer meets it: `orgserver --demo` running
// as a program of its own, and quillet in a home of its own pointed at the
// two addresses it prints, taken through sign-in, the servers, an AI tool's
// configuration, the usage figures, the audit and a call through the proxy.
#include <algorithm>
#include <csignal>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/process/process.h"
#include "tests/support/testutil.h"
#include "tests/serve/serve_fixture.h"

namespace {

using nlohmann::json;
using orvane::testing::Outcome;
using orvane::testutil::kPatience;

// The proxy's helpers of the serve tests, with the organisation the demo
// program instead of the one in this process.
class Demo : public orvane::testing::ServeTest {
 protected:
  void SetUp() override {}  // each test starts its organisation with startOrg

  // Starts orgserver with the arguments and points quillet at the gateway
  // URL of its first line and the platform URL of its second.
  void startOrg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ORGSERVER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    orvane::process::Options options;
    options.timeout = 4 * kPatience;
    auto child = orvane::process::Start(argv, options);
    ASSERT_TRUE(child) << child.error().Message();
    demo_ = std::move(*child);
    bool printed = demo_->WaitOutput(
        [](std::string_view out, std::string_view) { return std::count(out.begin(), out.end(), '\n') >= 2; },
        kPatience);
    const std::string out = demo_->Out();
    ASSERT_TRUE(printed) << out << demo_->Err();
    const std::string gateway = out.substr(0, out.find('\n'));
    const std::string second = out.substr(gateway.size() + 1, out.find('\n', gateway.size() + 1) - gateway.size() - 1);
    ASSERT_TRUE(second.starts_with("platform: ")) << out;
    EXPECT_EQ(second, "platform: " + gateway + "/api");
    home_.SetEnv("QUILLET_GATEWAY_URL", gateway);
    home_.SetEnv("QUILLET_PLATFORM_URL", second.substr(10));
  }

  void TearDown() override {
    if (!demo_) return;
    demo_->Signal(SIGTERM);
    EXPECT_EQ(demo_->Wait().exit_code, 0) << demo_->Err();
  }

  Outcome run(const std::vector<std::string>& args) {
    Outcome r = home_.Quillet(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r;
  }

  json runJson(const std::vector<std::string>& args) {
    Outcome r = run(args);
    json v = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << args[0] << ": " << r.out << r.err;
    return v;
  }

  // Polls the code as the desktop does, until a poll reports something but
  // pending; at most `polls` polls. Returns the last poll's document.
  json pollUntilSettled(const std::string& device_code, int polls) {
    json last;
    for (int i = 0; i < polls; ++i) {
      last = runJson({"auth", "poll", "--device-code", device_code, "--json"});
      if (last.value("status", "") != "pending") break;
    }
    return last;
  }

  std::unique_ptr<orvane::process::Child> demo_;
};

TEST_F(Demo, FromSignInToAudit) {
  ASSERT_NO_FATAL_FAILURE(startOrg({"--demo"}));

  // Nobody approves the sign-in: the demo does it by itself.
  json code = runJson({"auth", "start", "--json"});
  ASSERT_TRUE(code["device_code"].is_string()) << code;
  json done = pollUntilSettled(code["device_code"], 2);
  ASSERT_EQ(done["status"], "complete") << done;
  EXPECT_EQ(done["user_email"], "jordan.lee@harbor-labs.example");
  json who = runJson({"whoami", "--json"});
  EXPECT_EQ(who["email"], "jordan.lee@harbor-labs.example") << who;
  EXPECT_EQ(who["org_name"], "Harbor Labs") << who;

  // Servers the person may use and one they may not, each with tools that
  // say what they do.
  json servers = runJson({"servers", "--json"});
  ASSERT_TRUE(servers.is_array());
  std::map<std::string, bool> access;
  for (const auto& s : servers) {
    access[s["name"]] = s["access"];
    EXPECT_FALSE(s["displayName"].get<std::string>().empty()) << s;
    EXPECT_FALSE(s["description"].get<std::string>().empty()) << s;
    ASSERT_TRUE(s.contains("tools")) << s;
    EXPECT_GE(s["tools"].size(), 2u) << s;
    for (const auto& t : s["tools"]) EXPECT_TRUE(t.contains("description")) << s["name"] << ": " << t;
  }
  EXPECT_EQ(access, (std::map<std::string, bool>{{"github", true},
                                                  {"handbook", true},
                                                  {"incidents", true},
                                                  {"linear", true},
                                                  {"payroll", false},
                                                  {"warehouse", true}}));

  run({"config", "cursor", "--install"});
  json cursor = json::parse(home_.ReadFile(".cursor/mcp.json"), nullptr, false);
  std::set<std::string> configured;
  for (const auto& [name, entry] : cursor["mcpServers"].items()) configured.insert(name);
  EXPECT_EQ(configured, (std::set<std::string>{"github", "handbook", "incidents", "linear", "warehouse"}));

  // Every grouping of the usage figures has rows, and all four add up to the
  // same calls.
  std::map<std::string, int64_t> calls;
  for (const char* group : {"server", "tool", "environment", "status"}) {
    json usage = runJson({"usage", "--group-by", group, "--json"});
    EXPECT_EQ(usage["groupBy"], group);
    ASSERT_TRUE(usage["items"].is_array()) << usage;
    EXPECT_GE(usage["items"].size(), 3u) << usage;
    for (const auto& row : usage["items"]) {
      EXPECT_FALSE(row["name"].get<std::string>().empty()) << row;
      calls[group] += row["invocations"].get<int64_t>();
    }
  }
  EXPECT_GT(calls["server"], 0);
  for (const auto& [group, n] : calls) EXPECT_EQ(n, calls["server"]) << group;
  json by_server = runJson({"usage", "--json"});
  std::map<std::string, int64_t> denied;
  for (const auto& row : by_server["items"]) denied[row["name"]] = row["deniedCount"];
  EXPECT_GT(denied["Payroll"], 0) << by_server;  // the server closed to the person

  json scan = runJson({"audit", "--json"});
  std::map<std::string, json> cursor_servers;
  for (const auto& c : scan["clients"])
    if (c["client"] == "cursor")
      for (const auto& s : c.value("servers", json::array())) cursor_servers[s["name"]] = s;
  ASSERT_EQ(cursor_servers.size(), configured.size()) << scan;
  for (const auto& [name, s] : cursor_servers) {
    EXPECT_EQ(s["status"], "approved") << s;
    EXPECT_EQ(s["orvane_managed"], true) << s;
  }

  // An AI tool's call goes through the proxy to the demo's gateway.
  auto serve = Serving();
  ASSERT_TRUE(serve);
  orvane::testing::HttpReply reply = Call("github");
  EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
  json answer = json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(answer["result"]["tools"].is_array()) << reply.body;
  EXPECT_EQ(answer["result"]["tools"][0]["name"], "search_code") << reply.body;
  EXPECT_EQ(Call("payroll").status, 403) << "the server closed to the person";
  ExpectCleanStop(*serve);
}

// Without --demo the organisation is the tests' own: a sign-in waits for
// someone to approve it.
TEST_F(Demo, OnlyWhenAskedFor) {
  ASSERT_NO_FATAL_FAILURE(startOrg({}));
  json code = runJson({"auth", "start", "--json"});
  json polled = pollUntilSettled(code["device_code"], 2);
  EXPECT_EQ(polled["status"], "pending") << polled;
}

}  // namespace
