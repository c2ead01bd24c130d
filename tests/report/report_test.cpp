// The inventory report of `audit --report` and the `fleet` listing, against
// the local organisation with a signed-in person.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/harness/org.h"

namespace {

using nlohmann::json;
using orvane::orgserver::OrgServer;
using orvane::testing::Outcome;
using orvane::testing::Sandbox;

// One forced reply on this path makes both the report and the fleet listing fail in the last test,
// so the two commands must go on sharing it.
constexpr const char* kInventory = "/registry/audit/inventory";
// A printf format filled in by reported(): first the items received, then those pruned.
constexpr const char* kReported = "\033[1;32m✓ Reported %d item(s) to Orvane (%d pruned)\033[0m\n";
constexpr const char* kUnchanged = "Inventory unchanged since the last report; not re-sent\n";

// An RFC 3339 time `seconds` from now, in UTC.
std::string utcIn(long seconds) {
  // The sum relies on time_t counting whole seconds; a negative offset gives a past time, so
  // utcIn(-5400) is 90 minutes ago.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + seconds;
  char buf[32];
  // The Z is a literal in the format, so the broken-down time has to come from gmtime and not from
  // localtime.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

std::string reported(int received, int pruned) {
  char buf[128];
  std::snprintf(buf, sizeof buf, kReported, received, pruned);
  return buf;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The starting inventory has three items, the github and remote servers and the linter plugin, and
// the counts in the tests rest on that.
class Report : public orvane::testing::OrgTest {
 protected:
  // Nobody is signed in here, because the failure test has to begin signed out; the other tests
  // call signIn() first.
  void SetUp() override {
    OrgTest::SetUp();
    // The key is split at the @ in the report: linter becomes the name and acme the detail.
    // Nothing here enables the plugin, so it is expected with enabled false.
    home_.WriteFile(".claude/plugins/installed_plugins.json",
                    R"({"plugins":{"linter@acme":[{"version":"1.0.0","installedAt":"2026-01-01T00:00:00Z"}]}})");
    writeServers(true);
  }

  // Ada signed in, her access token good for an hour.
  void signIn() { SignIn(); }

  // Claude Code's file with the approved github server and, when asked,
  // an unknown remote one.
  void writeServers(bool with_remote) {
    // The fragment carries its own leading comma, so the joined text stays valid JSON with or
    // without it. The server runs as a local command, which is why it is reported as stdio, while
    // its endpoint is taken from the URL in its arguments.
    std::string remote = with_remote
        ? R"(,"remote":{"command":"npx","args":["-y","mcp-remote","https://tools.example/mcp"]})"
        : "";
    home_.WriteFile(".claude.json",
                    R"({"mcpServers":{"github":{"url":"http://127.0.0.1:7777/github/mcp"})" + remote + "}}");
  }

  std::string state() const { return home_.ReadFile(".quillet/report_state.json"); }
  // Counts what reached the server, so a send is proved apart from what the command prints.
  size_t reports() const { return org_->Registry().InventoryReports().size(); }

  // With exceptions off, bad JSON yields a discarded value, and the failure message can then show
  // both output streams.
  static json parse(const Outcome& r) {
    json v = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << r.out << r.err;
    return v;
  }

};

TEST_F(Report, AuditReportSendsOncePerChangeOrHour) {
  signIn();
  Outcome first = home_.Quillet({"audit", "--report"});
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  // The report line comes before the audit itself, with a blank line between them.
  EXPECT_TRUE(first.out.starts_with(reported(3, 0) + "\n\033[1mMCP Config Audit")) << first.out;

  auto sent = org_->Registry().InventoryReports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(contains(home_.ReadFile(".quillet/settings.yaml"), "device_id: " + sent[0].device_id));
  EXPECT_EQ(sent[0].user_id, "user-ada");
  EXPECT_FALSE(sent[0].hostname.empty());
  // Works on a copy, since the original endpoint is still needed below.
  json items = sent[0].items;
  for (auto& item : items) item.erase("endpoint");  // the remote one's is checked below
  // Array order counts in this comparison but key order does not. An extra key fails it too, so
  // the remote server must be sent without a managed key.
  EXPECT_EQ(items, json::parse(R"([
    {"client":"claude-code","itemType":"mcp_server","name":"github","transport":"http","managed":true,"enabled":true},
    {"client":"claude-code","itemType":"mcp_server","name":"remote","transport":"stdio","enabled":true},
    {"client":"claude-code","itemType":"plugin","name":"linter","version":"1.0.0","detail":"acme","enabled":false,
     "installedAt":"2026-01-01T00:00:00Z"}])")) << sent[0].items.dump();
  EXPECT_EQ(sent[0].items[1]["endpoint"], "https://tools.example/mcp");

  const std::string saved = state();
  std::smatch m;
  // regex_match has to cover the whole text, so another key or a trailing newline would fail. The
  // match points into saved, which must therefore outlive it.
  ASSERT_TRUE(std::regex_match(saved, m, std::regex(R"re(\{"fingerprint":"([0-9a-f]{64})","sent_at":"[^"]+"\})re")))
      << saved;
  const std::string fingerprint = m[1];
  struct stat st {};
  ASSERT_EQ(::stat(home_.Path(".quillet/report_state.json").c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the state.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unchanged within the hour, the desktop's run included: nothing goes out.
  Outcome again = home_.Quillet({"audit", "--report"});
  EXPECT_TRUE(again.out.starts_with(kUnchanged)) << again.out;
  Outcome desktop = home_.Quillet({"audit", "--json", "--report"});
  EXPECT_EQ(desktop.status, 0);
  EXPECT_EQ(desktop.err, "");
  EXPECT_EQ(parse(desktop)["summary"]["total_servers"], 2);
  EXPECT_EQ(reports(), 1u);
  // A skipped run must leave sent_at alone, or frequent audits would keep pushing the next hourly
  // send away.
  EXPECT_EQ(state(), saved);

  // The same inventory, last sent two hours ago, goes out again.
  home_.WriteFile(".quillet/report_state.json",
                  R"({"fingerprint":")" + fingerprint + R"(","sent_at":")" + utcIn(-7200) + R"("})");
  EXPECT_EQ(home_.Quillet({"audit", "--json", "--report"}).err, "");
  EXPECT_EQ(reports(), 2u);
  // The inventory is the same, so the fingerprint stays and only the time moves.
  EXPECT_TRUE(state().starts_with(R"({"fingerprint":")" + fingerprint + "\""));
  EXPECT_NE(state(), saved);
}

TEST_F(Report, FleetListsWhatDevicesReported) {
  signIn();
  Outcome none = home_.Quillet({"fleet"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out,
            "\033[1;33m⚠ No fleet inventory reported yet\033[0m\n"
            "\033[90mDevices report on scan — run 'quillet audit --report' or install the desktop app.\033[0m\n");
  EXPECT_EQ(home_.Quillet({"fleet", "--json"}).out, "{\n  \"items\": [],\n  \"total\": 0\n}\n");

  ASSERT_EQ(home_.Quillet({"audit", "--report"}).status, 0);
  orvane::orgserver::FleetItem other;
  other.user_id = "user-grace";
  other.device_id = "dev-grace";
  // Longer than the 16-column DEVICE field, so the table shows 13 characters and three dots. The
  // name below is cut likewise, from 30 bytes to 25 and the dots.
  other.hostname = "build-server-in-the-basement";
  other.client = "cursor";
  other.item_type = "mcp_server";
  other.name = "a-server-name-of-thirty-bytes!";
  other.endpoint = "https://a.example/mcp";
  other.transport = "http";
  other.first_seen_at = utcIn(-86400);
  // 5400 seconds is one and a half hours, which the table rounds down to 1h ago.
  other.last_seen_at = utcIn(-5400);
  org_->Registry().SeedFleet({other});

  Outcome text = home_.Quillet({"fleet"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with(
      "\n\033[1mFleet Inventory (4)\033[0m\n\n\n"
      "  TYPE        NAME                         MEMBER                   DEVICE           CLIENT        STATUS    "
      "LAST SEEN\n"))
      << text.out;
  // The member column shows the user id here, while Ada's rows show her email address.
  EXPECT_TRUE(contains(text.out, "  mcp_server  a-server-name-of-thirty-b... user-grace               "
                                 "build-server-... cursor        active    1h ago\n"))
      << text.out;
  EXPECT_TRUE(contains(text.out, "  plugin      linter                       ada@example.com          ")) << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex("claude-code   active    (just now|[0-9]+m ago)\n"))) << text.out;

  json listed = json::parse(home_.Quillet({"fleet", "--json"}).out);
  EXPECT_EQ(listed["total"], 4);
  ASSERT_EQ(listed["items"].size(), 4u);
  // Newest first: Grace's entry, seen 90 minutes ago, comes last.
  auto ordered = nlohmann::ordered_json::parse(home_.Quillet({"fleet", "--json"}).out)["items"][3];
  // ordered_json keeps the keys as they were printed; plain json would sort them and hide a change
  // of order.
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "userId", "deviceId", "hostname", "client", "itemType", "name",
                                            "endpoint", "transport", "managed", "enabled", "status", "firstSeenAt",
                                            "lastSeenAt"}));

  json servers = json::parse(home_.Quillet({"fleet", "--json", "--type", "mcp_server"}).out);
  // Github, remote and Grace's server. The total is checked first because the loop below would
  // pass on an empty list.
  EXPECT_EQ(servers["total"], 3);
  for (const auto& item : servers["items"]) EXPECT_EQ(item["itemType"], "mcp_server");

  // The remote server leaves Claude Code's file: the next report prunes it.
  writeServers(false);
  // A changed inventory is sent at once, though the last report is less than an hour old. Github
  // and linter are received, remote is pruned.
  EXPECT_TRUE(home_.Quillet({"audit", "--report"}).out.starts_with(reported(2, 1)));
  Outcome removed = home_.Quillet({"fleet", "--status", "removed"});
  EXPECT_TRUE(contains(removed.out, "Fleet Inventory (1)")) << removed.out;
  EXPECT_TRUE(contains(removed.out, "  mcp_server  remote                       ada@example.com ")) << removed.out;
  // Seen at the report, which a busy machine may have made minutes ago.
  EXPECT_TRUE(std::regex_search(removed.out, std::regex("claude-code   removed   (just now|[0-9]+m ago)\n")))
      << removed.out;
  json gone = json::parse(home_.Quillet({"fleet", "--json", "--status", "removed"}).out);
  ASSERT_EQ(gone["items"].size(), 1u);
  EXPECT_EQ(gone["items"][0]["name"], "remote");
  EXPECT_EQ(gone["items"][0]["status"], "removed");
  // Pruned entries are kept and marked: three active ones and the removed one make four.
  EXPECT_EQ(json::parse(home_.Quillet({"fleet", "--json", "--status", "all"}).out)["total"], 4);
}

TEST_F(Report, FailuresAreShownAndTheAuditGoesOn) {
  Outcome signed_out = home_.Quillet({"audit", "--report"});
  // A failed report leaves the audit's exit status at 0, whereas fleet, which has nothing else to
  // show, exits with 1.
  EXPECT_EQ(signed_out.status, 0);
  EXPECT_TRUE(signed_out.err.starts_with(
      "\033[1;31m✗ Inventory report failed: load credentials: not logged in — run 'quillet login' first: "))
      << signed_out.err;
  EXPECT_TRUE(contains(signed_out.out, "MCP Config Audit")) << signed_out.out;
  Outcome fleet_signed_out = home_.Quillet({"fleet"});
  EXPECT_EQ(fleet_signed_out.status, 1);
  EXPECT_TRUE(fleet_signed_out.err.starts_with("Error: not logged in — run 'quillet login' first: "))
      << fleet_signed_out.err;

  signIn();
  org_->ForceReply(kInventory, 500, R"({"error":"internal"})");
  Outcome refused = home_.Quillet({"audit", "--json", "--report"});
  EXPECT_EQ(refused.status, 0);
  // With --json the message carries no colour codes, unlike the text form above.
  EXPECT_EQ(refused.err, "✗ Inventory report failed: report inventory: report inventory failed with status 500\n");
  EXPECT_EQ(parse(refused)["summary"]["total_servers"], 2);
  // State is saved only after a successful send; a fingerprint kept from a refused one would hold
  // back the retry.
  EXPECT_EQ(state(), "");
  Outcome fleet_refused = home_.Quillet({"fleet", "--json"});
  EXPECT_EQ(fleet_refused.status, 1);
  // Even with --json, a failure leaves standard output empty and goes to standard error.
  EXPECT_EQ(fleet_refused.out, "");
  EXPECT_TRUE(fleet_refused.err.starts_with("Error: list fleet failed with status 500\n")) << fleet_refused.err;

  // Nothing was remembered, so the next audit sends.
  org_->ClearForcedReplies();
  EXPECT_TRUE(home_.Quillet({"audit", "--report"}).out.starts_with(reported(3, 0)));
  EXPECT_EQ(reports(), 1u);
}

}  // namespace
