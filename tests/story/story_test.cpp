// The whole road of one user, as they would run it: sign in the way the
// desktop does, list the organisation's servers, install two AI tools'
// configurations, audit them, report the inventory, see it in the fleet,
// uninstall one tool, and look at the usage figures.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/harness/org.h"

namespace {

using nlohmann::json;
using orvane::testing::Outcome;

class Story : public orvane::testing::OrgTest {
 protected:
  Outcome run(const std::vector<std::string>& args) {
    Outcome r = home_.Quillet(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r;
  }
};

TEST_F(Story, FromSignInToUsage) {
  org_->Registry().SetServers({{.id = "s1", .name = "github", .display_name = "GitHub"},
                               {.id = "s2", .name = "linear", .display_name = "Linear"},
                               {.id = "s3", .name = "payroll", .display_name = "Payroll", .access = false}});
  org_->Registry().SetUsage("server", {{.key = "github", .key_id = "s1", .invocations = 4, .success_count = 3,
                                        .denied_count = 1, .avg_latency_ms = 12.5}});

  // Sign in in two steps, as the desktop does.
  json code = json::parse(run({"auth", "start", "--json"}).out);
  ASSERT_TRUE(org_->Identity().Approve(code["device_code"].get<std::string>()));
  json poll = json::parse(run({"auth", "poll", "--device-code", code["device_code"], "--json"}).out);
  ASSERT_EQ(poll["status"], "complete");
  EXPECT_EQ(json::parse(run({"whoami", "--json"}).out)["email"], "ada@example.com");

  Outcome servers = run({"servers"});
  for (const char* name : {"github", "linear", "payroll"}) EXPECT_NE(servers.out.find(name), std::string::npos);

  // The user's own Claude Code file, with a server of their own.
  home_.WriteFile(".claude.json", R"({"numStartups":7,"mcpServers":{"mine":{"command":"node","args":["x.js"]}}})");
  run({"config", "cursor", "--install"});
  run({"config", "claude-code", "--install"});
  json cursor = json::parse(home_.ReadFile(".cursor/mcp.json"));
  EXPECT_EQ(cursor["mcpServers"].size(), 2u);  // the servers the user may use
  json claude = json::parse(home_.ReadFile(".claude.json"));
  EXPECT_EQ(claude["numStartups"], 7);
  EXPECT_TRUE(claude["mcpServers"].contains("mine"));

  json scan = json::parse(run({"audit", "--json"}).out);
  std::map<std::string, std::string> status;
  for (const auto& c : scan["clients"])
    for (const auto& s : c.value("servers", json::array()))
      status[c["client"].get<std::string>() + "/" + s["name"].get<std::string>()] = s["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"claude-code/github", "approved"},
                                                         {"claude-code/linear", "approved"},
                                                         {"claude-code/mine", "unknown"},
                                                         {"cursor/github", "approved"},
                                                         {"cursor/linear", "approved"}}));

  // The inventory goes out once, and not again within the hour.
  Outcome reported = run({"audit", "--report"});
  EXPECT_NE(reported.out.find("Reported 5 item(s) to Orvane (0 pruned)"), std::string::npos) << reported.out;
  Outcome again = run({"audit", "--report"});
  EXPECT_NE(again.out.find("Inventory unchanged since the last report; not re-sent"), std::string::npos);
  EXPECT_EQ(org_->Registry().InventoryReports().size(), 1u);

  json fleet = json::parse(run({"fleet", "--json"}).out);
  EXPECT_EQ(fleet["total"], 5);  // the five servers above

  run({"config", "cursor", "--uninstall"});
  EXPECT_EQ(home_.ReadFile(".cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}");  // the file stays, without ours
  EXPECT_EQ(json::parse(run({"settings", "get", "--json"}).out)["configured_clients"], json({"claude-code"}));

  Outcome usage = run({"usage"});
  EXPECT_NE(usage.out.find("github"), std::string::npos) << usage.out;
  EXPECT_NE(usage.out.find("75"), std::string::npos) << usage.out;  // 3 of 4 succeeded

  // Every registry request of this person carried a proof the organisation
  // verified, all with the same device key.
  std::set<std::string> keys;
  for (const auto& check : org_->Registry().ProofChecks()) {
    EXPECT_TRUE(check.ok) << check.path << ": " << check.reason;
    keys.insert(check.jkt);
  }
  EXPECT_EQ(keys.size(), 1u);
}

}  // namespace
