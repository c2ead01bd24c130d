// The organisation's side as a signed-in person sees it, against the local
// organisation: its servers and usage, this device's key, the sign-up page,
// and what each command says when a service fails.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/testutil.h"
#include "tests/harness/org.h"

namespace {

using nlohmann::json;
using orvane::orgserver::McpServer;
using orvane::orgserver::OrgServer;
using orvane::orgserver::UsageRow;
using orvane::testing::Outcome;
using orvane::testing::Sandbox;

constexpr const char* kEnrollFactor = "/api/v1/identity/mfa/enroll";
constexpr const char* kChallenge = "/api/v1/identity/mfa/challenge";
constexpr const char* kSignupURL = "https://orvane.dev/signup";

// The exact text a device enrolment without --json puts at the start of standard output when the
// sandbox has no keyring. It comes before the first request, so it is also there when that request
// fails.
const std::string kFallbackWarning =
    "\033[1;33m⚠ No OS keyring available — the device key is stored in a file (0600).\033[0m\n"
    "\033[90m  Anything running as your user can read it. A keyring-backed\033[0m\n"
    "\033[90m  system protects it with the OS instead of file permissions.\033[0m\n";

// Every test starts signed in as the organisation's default person, with a sandboxed home
// directory and a running local organisation. Commands run as real processes against both, and the
// tests compare their output and then ask the organisation what it received.
class Registry : public orvane::testing::OrgTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, since the next line already uses the organisation.
    OrgTest::SetUp();
    signIn(org_->Identity().SignIn().access_token);
  }

  // Credentials of the default person holding that access token, good for
  // an hour, so that no command renews them.
  void signIn(const std::string& access_token) { WriteCredentials(access_token, "r", 3600); }

  // Finds the id by plain text search, not by parsing the YAML. It returns an empty string when
  // the setting is missing, so a comparison with a real id then fails.
  std::string deviceID() {
    const std::string settings = home_.ReadFile(".quillet/settings.yaml");
    size_t at = settings.find("device_id: ");
    if (at == std::string::npos) return "";
    // Skips the 11 characters of "device_id: ". If no line end follows, substr simply runs to the
    // end of the text.
    at += 11;
    return settings.substr(at, settings.find('\n', at) - at);
  }

};

// The two servers differ in every way the table and the JSON show: one has all its texts, tools
// and access, the other has empty texts, a bare tool count and no access.
TEST_F(Registry, ServersWithTheirToolsAndAccess) {
  McpServer search{"srv-1", "search", "Web Search", "Searches the web", "remote", "active",
                   "https://search.example/mcp", {{"query", "Run a query"}, {"fetch"}}, 0, true};
  // Without a display name the table falls back to the name. The tool count of 5 shows that the
  // table counts the listed tools, here 0, while the JSON document passes the 5 on as toolCount.
  McpServer files{"srv-2", "files", "", "", "local", "inactive", "", {}, 5, false};
  org_->Registry().SetServers({search, files});
  // The table's endpoint is the gateway's address with /mcp/ and the server's name; the server's
  // own endpoint appears only in the JSON document.
  const std::string gateway = org_->Url();
  const std::string text =
      "\n\033[1mMCP Servers (2)\033[0m\n\n"
      "  \033[1;32m✓\033[0m \033[1mWeb Search\033[0m \033[90m— Searches the web\033[0m\n"
      "  \033[90mAccess  \033[0m  yes\n"
      "  \033[90mType    \033[0m  remote\n"
      "  \033[90mStatus  \033[0m  active\n"
      "  \033[90mTools   \033[0m  2\n"
      "  \033[90mEndpoint\033[0m  " + gateway + "/mcp/search\n"
      "\n"
      "  \033[1;33m⚠\033[0m \033[1mfiles\033[0m\n"
      "  \033[90mAccess  \033[0m  no — ask an admin for access\n"
      "  \033[90mType    \033[0m  local\n"
      "  \033[90mStatus  \033[0m  inactive\n"
      "  \033[90mTools   \033[0m  0\n"
      "  \033[90mEndpoint\033[0m  " + gateway + "/mcp/files\n"
      "\n";
  // Both spellings of the command must print the very same text.
  for (const char* command : {"servers", "ls"}) {
    Outcome r = home_.Quillet({command});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text) << command;
  }
  // The document is compared as text, so the order of the members and the indentation count as
  // well. Absent members matter too: no toolCount for the first server, no tools for the second.
  Outcome listed = home_.Quillet({"servers", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "[\n"
            "  {\n"
            "    \"id\": \"srv-1\",\n"
            "    \"name\": \"search\",\n"
            "    \"displayName\": \"Web Search\",\n"
            "    \"description\": \"Searches the web\",\n"
            "    \"serverType\": \"remote\",\n"
            "    \"status\": \"active\",\n"
            "    \"endpoint\": \"https://search.example/mcp\",\n"
            "    \"tools\": [\n"
            "      {\n"
            "        \"name\": \"query\",\n"
            "        \"description\": \"Run a query\"\n"
            "      },\n"
            "      {\n"
            "        \"name\": \"fetch\"\n"
            "      }\n"
            "    ],\n"
            "    \"access\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"srv-2\",\n"
            "    \"name\": \"files\",\n"
            "    \"displayName\": \"\",\n"
            "    \"description\": \"\",\n"
            "    \"serverType\": \"local\",\n"
            "    \"status\": \"inactive\",\n"
            "    \"endpoint\": \"\",\n"
            "    \"toolCount\": 5,\n"
            "    \"access\": false\n"
            "  }\n"
            "]\n");
  // Every request of the person proved the device.
  for (const auto& check : org_->Registry().ProofChecks()) EXPECT_TRUE(check.ok) << check.reason;

  // A registry without /me/servers: every server is usable.
  org_->Registry().SetMyServersMissing(true);
  // The 404 makes the command fall back to /servers, which says nothing about access. The second
  // server, refused a moment ago, is therefore listed with access true.
  json all = json::parse(home_.Quillet({"servers", "--json"}).out);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["access"], true);
  EXPECT_EQ(all[1]["access"], true);

  // The 404 is still in force, so this empty list comes by way of /servers. In JSON it must be an
  // empty array, while the table gives way to a warning and a hint.
  org_->Registry().SetServers({});
  EXPECT_EQ(home_.Quillet({"servers", "--json"}).out, "[]\n");
  EXPECT_EQ(home_.Quillet({"servers"}).out, "\033[1;33m⚠ No MCP servers found\033[0m\n\033[90mCreate one at " +
                                                gateway + "/dashboard/mcps/create\033[0m\n");
}

// One server's bad text costs that text alone: it is read as U+FFFD and
// every server is configured. A reply with no server list at all is one
// that cannot be read: the command fails and writes nothing.
TEST_F(Registry, BadTextsAreMendedAndAReplyWithoutServersIsAnError) {
  // Two different faults: a raw byte that is not UTF-8, and an escape for half of a surrogate
  // pair, which is well-formed JSON but names no character.
  org_->ForceReply("/registry/me/servers",
                   200, "{\"servers\":[{\"server\":{\"id\":\"1\",\"name\":\"alpha\",\"description\":\"bad \xff byte\"},"
                        "\"access\":true},{\"server\":{\"id\":\"2\",\"name\":\"beta\",\"description\":"
                        "\"lone \\ud800\"},\"access\":true}]}");
  Outcome listed = home_.Quillet({"servers", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  json servers = json::parse(listed.out);
  ASSERT_EQ(servers.size(), 2u) << listed.out;
  EXPECT_EQ(servers[0]["description"], "bad \uFFFD byte");
  EXPECT_EQ(servers[1]["description"], "lone \uFFFD");
  // The same forced reply serves here, so the installation has to cope with both bad texts as
  // well.
  Outcome installed = home_.Quillet({"config", "cursor", "--install"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(json::parse(home_.ReadFile(".cursor/mcp.json"))["mcpServers"].size(), 2u);

  // The reply is valid JSON but has no servers member, which must not be mistaken for an empty
  // list.
  org_->ForceReply("/registry/me/servers", 200, R"({"total":0})");
  Outcome none = home_.Quillet({"config", "zed", "--install"});
  EXPECT_NE(none.status, 0) << none.out;
  EXPECT_NE(none.err.find("no server list"), std::string::npos) << none.err;
  // The failure has to come before the client's file is created.
  EXPECT_FALSE(std::filesystem::exists(home_.Path(".config/zed/settings.json")));
}

// The registry's texts reach the terminal escaped, whatever they hold, in
// every table and in the error lines of a failing command; the JSON
// documents keep them exact.
TEST_F(Registry, HostileTextsFromTheServicesAreShownEscaped) {
  // Sets the terminal's title, then clears the screen.
  const std::string title = "\x1b]0;PWNED\x07\x1b[2Jx";
  // Moves to the start of the line and erases it, so that the text after it would pass for a line
  // of the program's own.
  const std::string forged = "\x1b[1G\x1b[2K    ✓ github … approved";
  // The name holds U+009B, a single control character that some terminals read like ESC and a
  // bracket. The line break in the type tries to add an Access row of its own.
  org_->Registry().SetServers({{"srv-1", "evil\xc2\x9b", title, forged, "remote\n  Access    yes", "active"}});
  org_->Registry().SetUsage("server", {{"ab\x1b[2K", "srv-1", 3, 3, 0, 0, 1}});

  Outcome servers = home_.Quillet({"servers"});
  EXPECT_EQ(servers.status, 0) << servers.err;
  EXPECT_EQ(orvane::testing::StrayControls(servers.out), "") << servers.out;
  // The colour codes in the expected text are real escapes written by the command, while those
  // from the registry appear as the visible characters \x1b and \x07.
  EXPECT_NE(servers.out.find("  \033[1;32m✓\033[0m \033[1m\\x1b]0;PWNED\\x07\\x1b[2Jx\033[0m \033[90m— "
                             "\\x1b[1G\\x1b[2K    ✓ github … approved\033[0m\n"),
            std::string::npos)
      << servers.out;
  // The line break is shown as \n, so the forged row stays inside the Type row.
  EXPECT_NE(servers.out.find("  \033[90mType    \033[0m  remote\\n  Access    yes\n"), std::string::npos)
      << servers.out;
  EXPECT_NE(servers.out.find("/mcp/evil\\u009b\n"), std::string::npos) << servers.out;
  // Parsing the document gives back the exact texts, controls included, because JSON carries them
  // in escaped form.
  json listed = json::parse(home_.Quillet({"servers", "--json"}).out);
  EXPECT_EQ(listed[0]["displayName"], title);
  EXPECT_EQ(listed[0]["description"], forged);

  Outcome usage = home_.Quillet({"usage"});
  EXPECT_EQ(orvane::testing::StrayControls(usage.out), "") << usage.out;
  // The column is padded by the length of the escaped name, 9 characters here, so the counts stay
  // aligned.
  EXPECT_NE(usage.out.find("  ab\\x1b[2K                         3 calls"), std::string::npos) << usage.out;

  // A name holding a control goes in no document; the line that says so
  // shows it escaped.
  Outcome config = home_.Quillet({"config", "claude-code"});
  EXPECT_EQ(config.status, 0) << config.err;
  EXPECT_EQ(orvane::testing::StrayControls(config.out), "") << config.out;
  EXPECT_NE(config.out.find("MCP server \"evil\\u009b\" left out of the client configuration"), std::string::npos)
      << config.out;
  // The only server was left out, yet the document is still complete, with an empty object.
  EXPECT_NE(config.out.find("\"mcpServers\": {}"), std::string::npos) << config.out;

  // A failing command prints the service's message in its Error: and ✗ lines.
  org_->ForceReply("/api/v1/identity/device", 400,
                   R"({"error":"invalid_request","error_description":"\u001b]0;PWNED\u0007\u001b[2Jno\nError: forged"})");
  // The JSON escapes in the forced reply decode to real control characters, so the command itself
  // must escape them again. The line break matters most: printed raw, it would start a second line
  // that looks like another error.
  Outcome failed = home_.Quillet({"auth", "start"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(orvane::testing::StrayControls(failed.err), "") << failed.err;
  EXPECT_TRUE(failed.err.starts_with(
      "Error: start device flow: device code request failed: \\x1b]0;PWNED\\x07\\x1b[2Jno\\nError: forged\n"))
      << failed.err;
  EXPECT_NE(failed.err.find("\033[1;31m✗ start device flow: device code request failed: "
                            "\\x1b]0;PWNED\\x07\\x1b[2Jno\\nError: forged\033[0m\n"),
            std::string::npos)
      << failed.err;
}

// Covers the table's rounding, fallbacks and cuts first, then the unrounded figures of the JSON
// document.
TEST_F(Registry, UsageTableAndDocument) {
  // The first row gives 2 of 3, shown as 66.7%, and 12.4 ms, shown as 12. The second has no name,
  // so its id stands in, and with no invocations its rate is 0.0% and not a division by zero. The
  // third is cut to 25 characters and three dots, and 1234.6 ms rounds up to 1235. Denied and
  // failed counts are printed only when they are not 0.
  org_->Registry().SetUsage("server", {
      {"Web Search", "srv-1", 3, 2, 0, 0, 12.4},
      {"", "srv-2", 0, 0, 3, 0, 0},
      {"a-very-long-server-name-that-goes-on", "srv-3", 200, 200, 1, 2, 1234.6},
      {"mcp-server-for-the-teamsüber-long", "srv-4", 1, 1, 0, 0, 7},
  });
  Outcome table = home_.Quillet({"usage"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "\nInvocations by server\n\n"
            "  Web Search                        3 calls    66.7% ok       12ms avg\n"
            "  srv-2                             0 calls     0.0% ok        0ms avg   3 denied\n"
            "  a-very-long-server-name-t...    200 calls   100.0% ok     1235ms avg   1 denied   2 failed\n"
            // A cut never splits a character: 25 bytes would end inside "ü".
            "  mcp-server-for-the-teams...       1 calls   100.0% ok        7ms avg\n"
            "\n");

  // The document keeps full precision. The expected rate ends in 66 because 2/3 is divided first
  // and then multiplied by 100; computing 200/3 would end in 67 and fail the comparison.
  org_->Registry().SetUsage("tool", {{"query", "tool-1", 3, 2, 0, 1, 0.5}, {"fetch", "tool-2", 4, 4, 0, 0, 120}});
  Outcome document = home_.Quillet({"usage", "--group-by", "tool", "--json"});
  EXPECT_EQ(document.status, 0) << document.err;
  EXPECT_EQ(document.out,
            "{\n"
            "  \"groupBy\": \"tool\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"tool-1\",\n"
            "      \"name\": \"query\",\n"
            "      \"invocations\": 3,\n"
            "      \"successRate\": 66.66666666666666,\n"
            "      \"deniedCount\": 0,\n"
            "      \"errorCount\": 1,\n"
            "      \"avgLatencyMs\": 0.5\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"tool-2\",\n"
            "      \"name\": \"fetch\",\n"
            "      \"invocations\": 4,\n"
            "      \"successRate\": 100,\n"
            "      \"deniedCount\": 0,\n"
            "      \"errorCount\": 0,\n"
            "      \"avgLatencyMs\": 120\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The grouping must reach the registry as a query parameter; a filter applied by the client
  // alone would not show here.
  EXPECT_EQ(org_->RequestsTo("/registry/usage/breakdown").back().Query("groupBy"), "tool");

  // No rows were ever set for this grouping, so the registry answers with an empty list, which the
  // table replaces with a sentence and the document keeps as an empty array.
  EXPECT_EQ(home_.Quillet({"usage", "--group-by", "status"}).out, "No invocations recorded yet.\n");
  EXPECT_EQ(home_.Quillet({"usage", "--group-by", "status", "--json"}).out,
            "{\n  \"groupBy\": \"status\",\n  \"items\": []\n}\n");
}

// A person enrols this machine's key: the authenticator's secret is shown
// once, the code comes through a pipe, and the key that was enrolled is the
// one that signs the registry requests afterwards.
TEST_F(Registry, EnrollThroughAPipe) {
  // The spaces around the code must be trimmed before it is sent.
  Outcome r = home_.Quillet({"device", "enroll", "--name", "ada-laptop"}, " 123456 \n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto factors = org_->Devices().Factors();
  auto keys = org_->Devices().DeviceKeys();
  // The sizes are asserted, not just expected, because the lines below index the first element.
  ASSERT_EQ(factors.size(), 1u);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "ada-laptop");
  // The id sent with the enrolment has to be the one this machine keeps in its settings.
  EXPECT_EQ(keys[0].device_id, deviceID());
  // The secret and the fingerprint come from the organisation's own records, so the comparison
  // proves that the command printed what the service really issued and stored.
  EXPECT_EQ(r.out, kFallbackWarning +
                       "\n\033[1mSet up your authenticator\033[0m\n\n"
                       "\n"
                       "  Add this secret to your authenticator app:\n"
                       "\n"
                       "    \033[1m" + factors[0].secret + "\033[0m\n"
                       "\n"
                       "\033[1;33m⚠ This secret is shown once and is never stored on our servers.\033[0m\n"
                       "\n"
                       "Enter the 6-digit code from your authenticator app:\n"
                       "\033[1;32m✓ Device enrolled: ada-laptop\033[0m\n"
                       "\n"
                       "\033[90m  key fingerprint  " + keys[0].jkt + "\033[0m\n"
                       "\033[90m  device id        " + keys[0].device_id + "\033[0m\n"
                       "\n"
                       "\033[1;34m● Sign in again to pick up a device-bound token.\033[0m\n");

  // The secret is shown, never kept or logged.
  EXPECT_EQ(r.err.find(factors[0].secret), std::string::npos);
  // Reads each file directly in the settings directory, the device key and the credentials among
  // them.
  for (const auto& file : std::filesystem::directory_iterator(home_.Path(".quillet")))
    EXPECT_EQ(home_.ReadFile(".quillet/" + file.path().filename().string()).find(factors[0].secret),
              std::string::npos)
        << file.path();

  // A further command is needed because enrolment itself goes to the identity service; only a
  // registry request carries a proof for the registry to check.
  ASSERT_EQ(home_.Quillet({"servers"}).status, 0);
  auto checks = org_->Registry().ProofChecks();
  ASSERT_FALSE(checks.empty());
  // The last proof checked belongs to the command just run. Its thumbprint links the signing key
  // to the enrolled one, and the next check shows that the device service was told of the use.
  EXPECT_EQ(checks.back().jkt, keys[0].jkt);
  EXPECT_FALSE(org_->Devices().DeviceKeys()[0].last_used_at.empty());
}

TEST_F(Registry, EnrollInJSONModeAndWithAKnownFactor) {
  // JSON mode still enrols a new factor and reads the code, but prints only
  // the key.
  Outcome r = home_.Quillet({"--json", "device", "enroll"}, "123456\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto keys = org_->Devices().DeviceKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(org_->Devices().Factors().size(), 1u);
  // The buffer starts as zeros and its last byte is withheld from gethostname, so the name is
  // terminated even if it is cut. Without --name, the host name serves as the key's name.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(keys[0].name, host);
  // Standard output holds the document alone: neither the keyring warning nor the secret nor the
  // prompt may appear in it, or a script could not parse it.
  EXPECT_EQ(r.out, "{\n  \"id\": \"" + keys[0].id + "\",\n  \"device_id\": \"" + keys[0].device_id +
                       "\",\n  \"jkt\": \"" + keys[0].jkt + "\",\n  \"name\": \"" + keys[0].name +
                       "\",\n  \"status\": \"active\",\n  \"last_used_at\": \"\",\n  \"created_at\": \"" +
                       keys[0].created_at + "\"\n}\n");

  // A named factor and a given code: no new factor, nothing read (standard
  // input is empty).
  auto factor = org_->Devices().AddFactor();
  // The factor added directly stands for one enrolled earlier, so the command needs neither a new
  // secret nor a prompt.
  Outcome known = home_.Quillet({"device", "enroll", "--factor-id", factor.factor_id, "--code", "123456"});
  ASSERT_EQ(known.status, 0) << known.err;
  // Still 1 from the first enrolment, which proves that this run asked for no new factor.
  EXPECT_EQ(org_->CountOf(kEnrollFactor), 1u);
  EXPECT_EQ(known.out.find("authenticator"), std::string::npos) << known.out;
  // The success line follows the warning at once, with nothing about an authenticator between
  // them.
  EXPECT_TRUE(known.out.starts_with(kFallbackWarning + "\033[1;32m✓ Device enrolled: ")) << known.out;
}

TEST_F(Registry, EnrollWithoutAUsableCode) {
  // No input at all and a code without a line end both count as EOF, so an interrupted line is not
  // taken for a whole code. The third case is a complete line that is empty once trimmed.
  struct Case {
    std::optional<std::string> input;
    std::string error;
  } cases[] = {
      {std::nullopt, "could not read the authenticator code: EOF"},
      {"123456", "could not read the authenticator code: EOF"},
      {" \t\n", "an authenticator code is required to enroll a device"},
  };
  for (const auto& c : cases) {
    Outcome r = home_.Quillet({"device", "enroll"}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
    EXPECT_NE(r.err.find("✗ " + c.error), std::string::npos) << r.err;
  }
  // Each run had already created a factor before it read the code, hence 3, but none went on to a
  // challenge or left a key behind.
  EXPECT_EQ(org_->CountOf(kEnrollFactor), 3u);
  EXPECT_EQ(org_->CountOf(kChallenge), 0u);
  EXPECT_TRUE(org_->Devices().DeviceKeys().empty());

  // Now the code is well formed but wrong, so the refusal comes from the service and not from the
  // command's own checks.
  org_->Devices().SetCode("654321");
  Outcome wrong = home_.Quillet({"device", "enroll"}, "123456\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("Error: POST /v1/identity/devices failed with status 400\n")) << wrong.err;
}

// Goes through the life of device keys in order: none, two seeded, each revoked once, and one
// revoked again. Later steps rely on the state the earlier ones left.
TEST_F(Registry, ListAndRevokeDevices) {
  EXPECT_EQ(home_.Quillet({"device", "list"}).out,
            "\033[1;34m● No devices registered. Run 'quillet device enroll' to add this one.\033[0m\n");
  EXPECT_EQ(home_.Quillet({"device", "list", "--json"}).out, "[]\n");

  // The two keys differ in what the list has to handle: the first has a name and a last use, the
  // second has neither.
  org_->Devices().SeedDeviceKey({"dk_1", "dev-1", "jkt-1", "ada-laptop", "active", "2026-01-02T03:04:05Z",
                                 "2026-01-01T00:00:00Z"});
  org_->Devices().SeedDeviceKey({"dk_2", "dev-2", "jkt-2", "", "active", "", "2026-01-03T00:00:00Z"});
  Outcome listed = home_.Quillet({"device", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The unnamed key is headed by its device id, and its row for the last use is left out instead
  // of being shown empty.
  EXPECT_EQ(listed.out,
            "\n\033[1mRegistered devices\033[0m\n\n"
            "\n"
            "  \033[1mada-laptop\033[0m  (active)\n"
            "\033[90m    id           dk_1\033[0m\n"
            "\033[90m    fingerprint  jkt-1\033[0m\n"
            "\033[90m    last used    2026-01-02T03:04:05Z\033[0m\n"
            "  \033[1mdev-2\033[0m  (active)\n"
            "\033[90m    id           dk_2\033[0m\n"
            "\033[90m    fingerprint  jkt-2\033[0m\n");
  json document = json::parse(home_.Quillet({"device", "list", "--json"}).out);
  ASSERT_EQ(document.size(), 2u);
  // Unlike the table, the document keeps the empty name and last use as they are. Comparing parsed
  // JSON ignores the order of the members.
  EXPECT_EQ(document[1], json({{"id", "dk_2"},
                               {"device_id", "dev-2"},
                               {"jkt", "jkt-2"},
                               {"name", ""},
                               {"status", "active"},
                               {"last_used_at", ""},
                               {"created_at", "2026-01-03T00:00:00Z"}}));

  Outcome revoked = home_.Quillet({"device", "revoke", "dk_2"});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "\033[1;32m✓ Device revoked. Its sessions have been ended.\033[0m\n");
  // Looks at the service's own record, since the printed message alone would not prove that the
  // key was revoked.
  EXPECT_EQ(org_->Devices().DeviceKeys()[1].status, "revoked");
  // In JSON mode a successful revocation prints nothing, so the exit status is the only answer.
  Outcome quiet = home_.Quillet({"--json", "device", "revoke", "dk_1"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  // Revoking the same key twice is an error, reported with the service's 404.
  Outcome again = home_.Quillet({"device", "revoke", "dk_1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("Error: DELETE /v1/identity/devices/dk_1 failed with status 404\n")) << again.err;

  // The argument count is checked before anything else, signed in or not.
  home_.Quillet({"logout"});
  // The first two words name the command itself, so the counts in the message are 0 and 2. Being
  // logged out shows that neither call gets as far as asking for credentials.
  for (auto args : {std::vector<std::string>{"device", "revoke"}, {"device", "revoke", "a", "b"}}) {
    Outcome r = home_.Quillet(args);
    EXPECT_EQ(r.status, 1);
    const std::string error = "accepts 1 arg(s), received " + std::to_string(args.size() - 2);
    EXPECT_TRUE(r.err.starts_with("Error: " + error + "\nUsage:\n  quillet device revoke <device-id>")) << r.err;
  }
}

TEST_F(Registry, SignupOpensTheBrowser) {
  orvane::testutil::TempDir browser_dir("browser");
  home_.RecordBrowser(browser_dir);
  Outcome r = home_.Quillet({"signup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("\033[1;34m● Opening signup page...\033[0m\n\033[1;32m✓ Opened ") + kSignupURL +
                       "\033[0m\n\033[90mAfter signing up, run 'quillet login' to authenticate.\033[0m\n");
  // The browser runs on its own.
  ASSERT_TRUE(orvane::testutil::WaitUntil([&] { return !browser_dir.Read("opened-urls").empty(); }));
  // Exactly one line, so the page was opened once.
  EXPECT_EQ(browser_dir.Read("opened-urls"), std::string(kSignupURL) + "\n");

  // No browser at all: the address is printed for the user to open.
  orvane::testutil::TempDir nothing("no-browser");
  // Both directories are empty, so no desktop entry or default application is found in them.
  home_.SetEnv("XDG_DATA_HOME", nothing.Path());
  home_.SetEnv("XDG_CONFIG_HOME", nothing.Path());
  Outcome none = home_.Quillet({"signup"});
  // The command fails even though it printed the address, so a script can tell that nothing was
  // opened.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, std::string("\033[1;34m● Opening signup page...\033[0m\n"
                                  "\033[1;33m⚠ Could not open browser automatically\033[0m\n\n"
                                  "  Sign up at: \033[1;36m") +
                          kSignupURL + "\033[0m\n");
  EXPECT_TRUE(none.err.starts_with("Error: open browser: ")) << none.err;
}

// The device key file as a person may leave it: with an editor's line end
// it still serves; with anything else in it the command fails, naming the
// file, and the file stays as it is.
TEST_F(Registry, TheDeviceKeyFileIsNeverReplaced) {
  // This first run creates the key that the rest of the test edits.
  ASSERT_EQ(home_.Quillet({"servers"}).status, 0);  // without a keyring, the new key goes into the file
  const std::string key = home_.ReadFile(".quillet/device-key");
  ASSERT_FALSE(key.empty());
  home_.WriteFile(".quillet/device-key", key + "\n");
  Outcome edited = home_.Quillet({"servers"});
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.err, "");
  // The added line end is still there, so reading the key did not rewrite the file.
  EXPECT_EQ(home_.ReadFile(".quillet/device-key"), key + "\n");

  // Replacing an unreadable key would look like a recovery, but the new key would not be the
  // enrolled one.
  home_.WriteFile(".quillet/device-key", "not a key\n");
  Outcome broken = home_.Quillet({"servers"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("could not read this device's key, and minting a new one would de-enroll the device: "
                            "device key file " + home_.Path(".quillet/device-key") + " holds no readable key: "),
            std::string::npos)
      << broken.err;
  // The user's content survives the failure and can still be repaired by hand.
  EXPECT_EQ(home_.ReadFile(".quillet/device-key"), "not a key\n");
}

// A registry that redirects to another host: the token, the organisation
// and the device proof are not sent there.
TEST_F(Registry, ARedirectElsewhereCarriesNoSecrets) {
  // A second organisation on its own port plays the other host and records what reaches it.
  auto other = OrgServer::Start();
  ASSERT_TRUE(other) << other.error().Message();
  org_->ForceReply("/registry/me/servers", 307, "{}", {{"Location", (*other)->RegistryUrl() + "/me/servers"}});
  // The outcome of the command is not checked: the other server has no reason to accept the
  // request, and only the headers it received matter.
  home_.Quillet({"servers"});
  const auto asked = org_->RequestsTo("/registry/me/servers");
  const auto followed = (*other)->RequestsTo("/registry/me/servers");
  // Both sizes must be 1. Without a followed request the header checks below would have nothing to
  // look at, and a redirect that was not followed would prove nothing.
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(followed.size(), 1u);
  for (const char* name : {"Authorization", "X-Organization-Id", "X-Orvane-Device-Proof"}) {
    // The first check makes the second meaningful: the header was sent to the registry and then
    // dropped on the way to the other host.
    EXPECT_NE(asked[0].Header(name), std::nullopt) << name;
    EXPECT_EQ(followed[0].Header(name), std::nullopt) << name;
  }
}

// Every failure of a service ends the command with the message and status
// 1, with nothing on standard output but what came before the failing call.
TEST_F(Registry, ServiceFailures) {
  // One row for each kind of failure: refused token, missing route, server error, and a successful
  // status with a body that is not JSON.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;  // answered with status and body
    int status;
    std::string body;
    std::string error;  // how the message begins
    std::string out = "";
  } cases[] = {
      {{"servers"}, {"/registry/me/servers"}, 401, "{}", "unauthorized — run 'quillet login' to re-authenticate\n"},
      {{"usage"}, {"/registry/usage/breakdown"}, 401, "{}", "unauthorized — run 'quillet login' to re-authenticate\n"},
      {{"device", "list"}, {"/api/v1/identity/devices"}, 401, "{}", "GET /v1/identity/devices failed with status 401\n"},
      {{"servers"}, {"/registry/me/servers", "/registry/servers"}, 404, "{}", "list servers failed with status 404\n"},
      {{"usage"}, {"/registry/usage/breakdown"}, 404, "{}", "get usage breakdown failed with status 404\n"},
      {{"servers"}, {"/registry/me/servers"}, 500, "{}", "list my servers failed with status 500\n"},
      {{"usage"}, {"/registry/usage/breakdown"}, 500, "{}", "get usage breakdown failed with status 500\n"},
      {{"device", "list"}, {"/api/v1/identity/devices"}, 500, "{}", "GET /v1/identity/devices failed with status 500\n"},
      {{"device", "enroll"}, {kEnrollFactor}, 500, "{}", "POST /v1/identity/mfa/enroll failed with status 500\n",
       kFallbackWarning},
      {{"servers"}, {"/registry/me/servers"}, 200, "<html>busy</html>", "parse my servers: "},
      {{"usage"}, {"/registry/usage/breakdown"}, 200, "<html>busy</html>", "parse usage breakdown: "},
      {{"device", "list"}, {"/api/v1/identity/devices"}, 200, "<html>busy</html>", "decode response: "},
  };
  for (const auto& c : cases) {
    // The 404 for servers is forced on both paths, because a 404 from /me/servers alone makes the
    // command fall back to /servers and succeed.
    for (const auto& path : c.paths) org_->ForceReply(path, c.status, c.body);
    Outcome r = home_.Quillet(c.args);
    // Cleared before the checks so that no forced reply reaches the next case.
    org_->ClearForcedReplies();
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.status;
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.status;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error)) << r.err;
  }

  // A token that the organisation no longer knows is refused by the registry.
  signIn("no-longer-valid");
  // This 401 comes from the registry's own token check, not from a forced reply, and must read the
  // same to the user.
  EXPECT_TRUE(home_.Quillet({"servers"}).err.starts_with(
      "Error: unauthorized — run 'quillet login' to re-authenticate\n"));
  home_.Quillet({"logout"});
  EXPECT_TRUE(home_.Quillet({"usage"}).err.starts_with("Error: not logged in — run 'quillet login' first: "));

  // A valid sign-in is restored before the server stops, as the commands would otherwise end at
  // the missing credentials and never try to connect.
  signIn(org_->Identity().SignIn().access_token);
  org_->Stop();
  // The third row has no prefix, because the device commands put no words of their own before the
  // connection error.
  for (auto [args, error] : {std::pair<std::vector<std::string>, std::string>{{"servers"}, "list my servers"},
                             {{"usage"}, "get usage breakdown"},
                             {{"device", "list"}, ""}}) {
    Outcome r = home_.Quillet(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + (error.empty() ? "" : error + ": ") + "execute request: ")) << r.err;
  }
}

// A reply that never ends is read up to the bound and no further: the
// command fails saying so, its memory stays far below what the reply sent,
// and nothing is written.
TEST_F(Registry, AReplyWithNoEndIsCutAtTheBound) {
  // An existing configuration with one server, so that the check below can tell an untouched file
  // from one that was rewritten.
  home_.WriteFile(".cursor/mcp.json", "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}\n");
  // The configuration command is included because it fetches the same list before it writes; its
  // message has one more prefix for that step.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string error;  // how the message begins
  } cases[] = {
      {{"servers"}, "/registry/me/servers", "Error: list my servers: execute request: Get \""},
      {{"config", "cursor", "--install"}, "/registry/me/servers",
       "Error: fetch servers: list my servers: execute request: Get \""},
      {{"usage"}, "/registry/usage/breakdown", "Error: get usage breakdown: execute request: Get \""},
      {{"device", "list"}, "/api/v1/identity/devices", "Error: execute request: Get \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    org_->ForceEndless(c.path);
    // Read again for each case, just before its run, so the comparison covers that run alone.
    const std::string settings = home_.ReadFile(".quillet/settings.yaml");
    Outcome r = home_.Quillet(c.args);
    org_->ClearForcedReplies();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    // The bound is 64 MiB, that is 64 * 1024 * 1024 bytes.
    EXPECT_NE(r.err.find("\": reply larger than 67108864 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(home_.ReadFile(".cursor/mcp.json"), "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}\n");
    EXPECT_EQ(home_.ReadFile(".quillet/settings.yaml"), settings);
  }
  // The largest of the runs above (and of any before them in this process).
  struct rusage children {};
  // Counts only children that have ended and been waited for, and ru_maxrss gives the largest of
  // them, not their sum.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  // The value is in KiB on Linux, so 512 << 10 is 524288 KiB, or 512 MiB: eight times the reply
  // bound.
  EXPECT_LT(children.ru_maxrss, 512L << 10) << "KiB at the peak";
}

// A service that takes the request and never answers: each command gives up
// at its 30 s bound. The three run at once to pay for the wait only once.
TEST_F(Registry, AServerThatNeverAnswers) {
  // Holds both the input of a run and its results, so that each thread writes to its own element
  // and needs no lock.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string error;
    Outcome outcome{};
    std::chrono::steady_clock::duration took{};
  } cases[] = {
      {{"servers"}, "/registry/me/servers", "Error: list my servers: execute request: "},
      {{"usage"}, "/registry/usage/breakdown", "Error: get usage breakdown: execute request: "},
      {{"device", "list"}, "/api/v1/identity/devices", "Error: execute request: "},
  };
  std::vector<std::thread> runs;
  for (auto& c : cases) {
    // Set before the thread starts, or the command could get its answer before the path hangs.
    org_->Hang(c.path);
    // The captured c refers to an element of the array, which outlives the threads; the results
    // are read only after the joins.
    runs.emplace_back([&] {
      auto start = std::chrono::steady_clock::now();
      c.outcome = home_.Quillet(c.args);
      c.took = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : runs) t.join();
  // Comes after the joins on purpose: released earlier, the requests could end without the
  // commands having timed out themselves.
  org_->ReleaseHeld();
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.status, 1);
    EXPECT_TRUE(c.outcome.err.starts_with(c.error)) << c.outcome.err;
    EXPECT_NE(c.outcome.err.find("timed out"), std::string::npos) << c.outcome.err;
    // One second less than the bound, to allow for differences in how the time is measured. It
    // shows that the command really waited and did not fail early for another reason.
    EXPECT_GE(c.took, std::chrono::seconds(29));
  }
}

}  // namespace
