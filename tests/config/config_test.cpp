// Writing the AI tools' configuration files from the organisation's servers,
// as users, the desktop and scripts run it, against the local organisation.
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/harness/org.h"

namespace {

using nlohmann::json;
using orvane::orgserver::McpServer;
using orvane::orgserver::OrgServer;
using orvane::testing::Outcome;
using orvane::testing::Sandbox;

// The registry path that lists the signed-in person's servers. The tests use it to count requests
// and to force replies.
constexpr const char* kMyServers = "/registry/me/servers";

// Each of these helpers returns a full line with its newline, so a test can join them in the
// expected order and compare the whole of stdout.
std::string success(const std::string& m) { return "\033[1;32m✓ " + m + "\033[0m\n"; }
std::string warning(const std::string& m) { return "\033[1;33m⚠ " + m + "\033[0m\n"; }
std::string info(const std::string& m) { return "\033[1;34m● " + m + "\033[0m\n"; }
// The one helper without a mark before its text, used for hints and for clients that needed no
// change.
std::string dimmed(const std::string& m) { return "\033[90m" + m + "\033[0m\n"; }

// Adds shorthand to the shared organisation fixture, whose org_ is the local organisation server
// and home_ the sandbox in which quillet runs.
class Config : public orvane::testing::OrgTest {
 protected:
  // Signs a person in for an hour, as `quillet login` would leave it.
  void signIn() { SignIn(); }

  // Replaces the whole list, keeping the given order. Access is left at its default, under which a
  // server does get into the documents; a test that needs a server without access fills in
  // McpServer itself.
  void setServers(std::initializer_list<const char*> names) {
    std::vector<McpServer> list;
    for (const char* n : names) list.push_back(McpServer{.id = std::string("id-") + n, .name = n});
    org_->Registry().SetServers(std::move(list));
  }

  // Asks quillet instead of reading the YAML, so the tests do not depend on how the file is laid
  // out. The result is null as long as no client has been recorded.
  json configuredClients() {
    return json::parse(home_.Quillet({"settings", "get", "--json"}).out)["configured_clients"];
  }

  // The cursor document for the servers, as quillet generates it.
  static std::string cursorDocument(std::initializer_list<const char*> names) {
    // Built as text and not through the JSON library, because indentation, key order and the
    // missing final newline are part of what is compared. The port is the default 7777.
    std::string doc = "{\n  \"mcpServers\": {";
    bool first = true;
    for (const char* n : names) {
      // The comma goes before each entry but the first, so none trails the last one.
      doc += std::string(first ? "" : ",") + "\n    \"" + n + "\": {\n      \"type\": \"streamableHttp\",\n" +
             "      \"url\": \"http://127.0.0.1:7777/" + n + "/mcp\"\n    }";
      first = false;
    }
    // With no names the braces close on the same line, giving "mcpServers": {}, which is also what
    // an uninstall leaves behind.
    return doc + (first ? "}" : "\n  }") + "\n}";
  }

  bool exists(const std::string& relative) const { return std::filesystem::exists(home_.Path(relative)); }

};

TEST_F(Config, CursorPrintInstallAndUninstall) {
  signIn();
  // An empty registry is not an error: text mode warns and exits 0, JSON mode prints nothing, and
  // even --install creates no directory and records no client.
  setServers({});
  Outcome none = home_.Quillet({"config", "cursor"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, warning("No MCP servers found — create one at " + org_->Url() + "/dashboard/mcps/create"));
  Outcome none_json = home_.Quillet({"config", "cursor", "--json", "--install"});
  EXPECT_EQ(none_json.status, 0);
  EXPECT_EQ(none_json.out, "");
  EXPECT_FALSE(exists(".cursor"));
  EXPECT_TRUE(configuredClients().is_null());

  // The second server is listed but not accessible to this person, so it must be left out of the
  // document and of the count of 1.
  std::vector<McpServer> list = {{.id = "1", .name = "search"}, {.id = "2", .name = "payroll", .access = false}};
  org_->Registry().SetServers(list);
  const std::string path = home_.Path(".cursor/mcp.json");
  const std::string doc = cursorDocument({"search"});
  Outcome shown = home_.Quillet({"config", "cursor"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, info("Config for Cursor (1 servers)") + "\n" + doc + "\n\n" +
                           dimmed("Use --install to write this to " + path));

  // With --json the command reports and does not write, even when --install is given; the missing
  // directory below confirms it.
  Outcome as_json = home_.Quillet({"config", "cursor", "--install", "--json"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  // json(doc) wraps the text as a JSON string, so the document is expected as one escaped string
  // and not as a nested object.
  EXPECT_EQ(as_json.out, "{\n  \"client\": \"cursor\",\n  \"config\": " + json(doc).dump() + ",\n  \"path\": \"" + path +
                             "\",\n  \"servers\": 1\n}\n");
  EXPECT_FALSE(exists(".cursor"));

  Outcome installed = home_.Quillet({"config", "cursor", "--install"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, success("Config written to " + path));
  EXPECT_EQ(home_.ReadFile(".cursor/mcp.json"), doc);
  EXPECT_EQ(configuredClients(), json({"cursor"}));

  // --uninstall wins over --install, and needs no sign-in.
  home_.Quillet({"logout"});
  Outcome removed = home_.Quillet({"config", "cursor", "--install", "--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, success("Removed Orvane config at " + path));
  EXPECT_EQ(home_.ReadFile(".cursor/mcp.json"), cursorDocument({}));  // the file stays, without ours
  // An emptied list may come back as null or as an empty array, and either means that no client is
  // recorded.
  json left = configuredClients();
  EXPECT_TRUE(left.is_null() || left.empty()) << left;
}

// The counts are of the entries a document holds: two servers of one name
// are one entry, and a name no URL can hold is none.
TEST_F(Config, CountsAreOfTheDocumentsEntries) {
  signIn();
  // Five registered servers give two entries: the two named alpha fall on one key, the empty name
  // and ".." are dropped, and beta is the second.
  org_->Registry().SetServers({{.id = "1", .name = "alpha"}, {.id = "2", .name = "alpha"}, {.id = "3", .name = ""},
                               {.id = "4", .name = ".."}, {.id = "5", .name = "beta"}});
  // The install records cursor as a configured client; without one, the sync case below would
  // report 0 servers.
  ASSERT_EQ(home_.Quillet({"config", "cursor", "--install"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"config", "claude-code"}, info("Config for Claude Code (2 servers)")},
      {{"config", "claude-code", "--json"}, "\"servers\": 2\n}\n"},
      {{"config", "sync", "--json"}, "{\n  \"servers\": 2,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome r = home_.Quillet(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Searched for and not compared whole, since the document and the warnings may surround the
    // count.
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
  // The written file is counted too, so the reported number is tied to what the client will really
  // read.
  EXPECT_EQ(json::parse(home_.ReadFile(".cursor/mcp.json"))["mcpServers"].size(), 2u);
}

// Whatever the registry calls a server, its entry's URL names it as one
// path segment, the file stays JSON, and the audit approves what was
// written; a name no URL can hold, or one with controls that the tools
// would print raw, is named (escaped) and left out.
TEST_F(Config, RegistryNamesBecomeOneSegmentOfTheirURL) {
  signIn();
  // Four of the seven are refused: the empty name, "..", the one with an escape sequence and the
  // one with a right-to-left override. "../../etc/x" is kept, because encoding its slashes turns
  // it into one segment, whereas ".." has no character to encode and would still mean the parent.
  setServers({"../../etc/x", "", "..", "q\"\x1b[2J\r", "evil\u202egnp", "a\"b c", "github"});
  Outcome installed = home_.Quillet({"config", "cursor", "--install"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string why = " left out of the client configuration: its name cannot be part of a URL";
  // The warnings come in registry order and before the success line, and refused names do not make
  // the install fail.
  EXPECT_EQ(installed.out, warning("MCP server \"\"" + why) + warning("MCP server \"..\"" + why) +
                               warning(R"(MCP server "q\"\x1b[2J\r")" + why) +
                               warning(R"(MCP server "evil\u202egnp")" + why) +
                               success("Config written to " + home_.Path(".cursor/mcp.json")));
  json entries = json::parse(home_.ReadFile(".cursor/mcp.json"))["mcpServers"];
  // The key keeps the registry's name unchanged while the URL carries the encoded form: / becomes
  // %2F, a quote %22 and a blank %20. Objects are compared by content, so the order of the keys
  // does not matter here.
  EXPECT_EQ(entries, json::parse(R"({
    "../../etc/x": {"type": "streamableHttp", "url": "http://127.0.0.1:7777/..%2F..%2Fetc%2Fx/mcp"},
    "a\"b c": {"type": "streamableHttp", "url": "http://127.0.0.1:7777/a%22b%20c/mcp"},
    "github": {"type": "streamableHttp", "url": "http://127.0.0.1:7777/github/mcp"}
  })"));

  Outcome audit = home_.Quillet({"audit", "--json"});
  ASSERT_EQ(audit.status, 0) << audit.err;
  json scan = json::parse(audit.out);
  size_t approved = 0;
  for (const auto& client : scan["clients"]) {
    // The scan reports other clients as well; cursor is the one written above.
    if (client["client"] != "cursor") continue;
    for (const auto& server : client["servers"]) {
      EXPECT_EQ(server["status"], "approved") << server;
      ++approved;
    }
  }
  // Guards the loop: had the audit listed no cursor entries, the status checks would have passed
  // without running.
  EXPECT_EQ(approved, 3u) << audit.out;
}

TEST_F(Config, OnlyATableKeyNamesAFile) {
  const std::string supported =
      " — supported: claude-code, claude-desktop, cursor, windsurf, vscode, cline, continue, zed, amazon-q";
  struct Case {
    std::vector<std::string> args;
    std::string quoted;
  };
  // The word must equal a key exactly, so "Cursor" with a capital is refused. After "--" the word
  // "--install" is no longer a flag but a client name, and it is quoted back as one.
  const Case cases[] = {
      {{"config", "foo"}, "\"foo\""},
      {{"config", "../../etc", "--uninstall"}, "\"../../etc\""},
      {{"config", "--uninstall", "--", "--install"}, "\"--install\""},
      {{"config", "Cursor", "--install"}, "\"Cursor\""},
  };
  // A file that a name like "../../etc" must not lead to; its content is checked again after the
  // refusals.
  home_.WriteFile("etc", "keep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    Outcome r = home_.Quillet(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: unsupported client " + c.quoted + supported + "\n")) << r.err;
  }
  EXPECT_EQ(home_.ReadFile("etc"), "keep");
  // The name is refused before the registry is asked, which is also why this test does not have to
  // sign in.
  EXPECT_EQ(org_->CountOf(kMyServers), 0u);
}

TEST_F(Config, SyncRewritesWhatChangedOnce) {
  signIn();
  setServers({"alpha"});
  // The user's own file, with a foreign key, a server of theirs and a number above the signed
  // 64-bit maximum of 9223372036854775807. A floating-point round trip would change its last
  // digits, and the exact comparison after the uninstall would show it.
  home_.WriteFile(".claude.json", R"({"theme":"dark","numStartups":12345678901234567890,"mcpServers":{"mine":{"command":"x"}}})");
  ASSERT_EQ(home_.Quillet({"config", "cursor", "--install"}).status, 0);
  Outcome merged = home_.Quillet({"config", "claude-code", "--install"});
  EXPECT_EQ(merged.out, success("Merged 1 server(s) into " + home_.Path(".claude.json")));
  // Cursor was installed first, yet claude-code leads, so the list does not follow the order of
  // installation. The sync reports below use the same order.
  EXPECT_EQ(configuredClients(), json({"claude-code", "cursor"}));

  setServers({"alpha", "beta"});
  // The flag makes no difference to sync: the later run without it also writes the files that
  // changed.
  Outcome first = home_.Quillet({"config", "sync", "--install"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, success("claude-code: updated (2 servers) → " + home_.Path(".claude.json")) +
                           success("cursor: updated (2 servers) → " + home_.Path(".cursor/mcp.json")));
  EXPECT_EQ(home_.ReadFile(".cursor/mcp.json"), cursorDocument({"alpha", "beta"}));

  // The registry has not changed since, so both clients are reported as current; the JSON form
  // says the same with "changed" set to false.
  Outcome second = home_.Quillet({"config", "sync"});
  EXPECT_EQ(second.out, dimmed("claude-code: already up to date") + dimmed("cursor: already up to date"));
  Outcome report = home_.Quillet({"config", "sync", "--json"});
  EXPECT_EQ(report.out, "{\n  \"servers\": 2,\n  \"synced\": [\n    {\n      \"client\": \"claude-code\",\n"
                        "      \"path\": \"" + home_.Path(".claude.json") + "\",\n      \"changed\": false\n    },\n"
                        "    {\n      \"client\": \"cursor\",\n      \"path\": \"" + home_.Path(".cursor/mcp.json") +
                        "\",\n      \"changed\": false\n    }\n  ]\n}\n");

  // A client's failure is its own line; the others are still synced.
  home_.WriteFile(".claude.json", "{broken");
  // Dropping beta gives cursor a real change to write, which shows that the broken file of the
  // client before it did not end the run.
  setServers({"alpha"});
  Outcome partial = home_.Quillet({"config", "sync"});
  EXPECT_EQ(partial.status, 0);
  EXPECT_TRUE(partial.out.starts_with("\033[1;33m⚠ claude-code: parse existing " + home_.Path(".claude.json") + ": "))
      << partial.out;
  EXPECT_TRUE(partial.out.ends_with(success("cursor: updated (1 servers) → " + home_.Path(".cursor/mcp.json"))));
  // A file that cannot be parsed is left byte for byte, not replaced by a new document.
  EXPECT_EQ(home_.ReadFile(".claude.json"), "{broken");

  // Uninstalling removes quillet's servers, keeps the user's, and forgets the client.
  home_.WriteFile(".claude.json", R"({"theme":"dark","numStartups":12345678901234567890,"mcpServers":{"mine":{"command":"x"},)"
                                  R"("alpha":{"url":"http://127.0.0.1:7777/alpha/mcp"},"gw":{"url":")" +
                                      org_->Url() + R"(/mcp/gw"},"dev":{"url":"http://localhost:3000/mcp"}}})");
  // Entries are recognised by their URL, not by their name: alpha points at the local proxy and gw
  // at the organisation's gateway, which makes two. The mine entry has no URL and dev is on
  // another local port, so both stay.
  Outcome removed = home_.Quillet({"config", "claude-code", "--uninstall"});
  EXPECT_EQ(removed.out, success("Removed 2 Orvane server(s) from " + home_.Path(".claude.json")));
  // Comparing the text and not the parsed value proves that spacing, key order and the long number
  // came through unchanged.
  EXPECT_EQ(home_.ReadFile(".claude.json"), R"({"theme":"dark","numStartups":12345678901234567890,"mcpServers":{)"
                                            R"("mine":{"command":"x"},"dev":{"url":"http://localhost:3000/mcp"}}})");
  EXPECT_EQ(configuredClients(), json({"cursor"}));
}

TEST_F(Config, SyncWithoutConfiguredClientsNeedsNoSignIn) {
  Outcome r = home_.Quillet({"config", "sync", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"servers\": 0,\n  \"synced\": []\n}\n");
  Outcome text = home_.Quillet({"config", "sync"});
  EXPECT_EQ(text.out, info("No clients configured yet — run `quillet config <client> --install` first"));
  // With no client recorded there is nothing to fetch for, so the command ends before it contacts
  // the organisation, and being signed out does not matter.
  EXPECT_EQ(org_->Requests().size(), 0u);
}

TEST_F(Config, RegistryFailuresFailTheCommand) {
  // Has to run before signIn(), as it checks the message a signed-out person gets.
  Outcome signed_out = home_.Quillet({"config", "cursor", "--json"});
  EXPECT_EQ(signed_out.status, 1);
  EXPECT_EQ(signed_out.out, "");
  EXPECT_TRUE(signed_out.err.starts_with("Error: not logged in — run 'quillet login' first: ")) << signed_out.err;

  signIn();
  // Written directly, because sync needs a recorded client to get as far as the fetch, and a real
  // install would create the .cursor directory that the last check expects to be absent.
  home_.WriteFile(".quillet/settings.yaml", "configured_clients:\n  - cursor\n");
  struct Case {
    int status;
    std::string message;
  };
  // The body is "{}" each time. With 500 and 401 the status decides the message; with 200 the body
  // is read and fails because it holds no server list.
  const Case cases[] = {
      {500, "fetch servers: list my servers failed with status 500"},
      {401, "fetch servers: unauthorized — run 'quillet login' to re-authenticate"},
      {200, "fetch servers: parse my servers: no server list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    org_->ForceReply(kMyServers, c.status, "{}");
    // One command for a single client and one for the recorded clients: both must stop with the
    // same message and the same status.
    for (const char* word : {"cursor", "sync"}) {
      Outcome r = home_.Quillet({"config", word});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // The beginning and the end are checked apart, since the usage text of each command stands
      // between them.
      EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
      EXPECT_TRUE(r.err.ends_with("\033[1;31m✗ " + c.message + "\033[0m\n")) << r.err;
    }
  }
  EXPECT_FALSE(exists(".cursor"));
}

// The file another process rewrites while syncs run is always whole.
TEST_F(Config, ConcurrentWritersLeaveAWholeFile) {
  signIn();
  setServers({"alpha", "beta"});
  home_.WriteFile(".claude.json", R"({"theme":"dark","mcpServers":{}})");
  // Done before the threads start, so that the client is recorded for the syncs and the first read
  // already finds the file in place.
  ASSERT_EQ(home_.Quillet({"config", "claude-code", "--install"}).status, 0);

  // Counts the writers still at work. It starts at 2, before either thread exists, so the reading
  // loop cannot end before they have begun.
  std::atomic<int> running = 2;
  // Each thread gets its own copy of the arguments. The counter drops after the fifth run, so
  // reads overlap with the writers until the last one is done.
  auto repeat = [&](std::vector<std::string> args) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(home_.Quillet(args).status, 0);
    --running;
  };
  std::thread syncs(repeat, std::vector<std::string>{"config", "sync"});
  std::thread installs(repeat, std::vector<std::string>{"config", "claude-code", "--install"});
  int reads = 0, broken = 0;
  while (running > 0) {
    // Parsing without exceptions turns a half-written file into a discarded value, which is not an
    // object and is counted as broken.
    json doc = json::parse(home_.ReadFile(".claude.json"), nullptr, false);
    // A complete document that has lost the user's theme counts as broken too. The type is tested
    // first, so the key is looked up on objects alone.
    if (!doc.is_object() || doc["theme"] != "dark") ++broken;
    ++reads;
  }
  syncs.join();
  installs.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  // Read after both joins, so this is the final state: whichever writer came last, the two servers
  // are there once each.
  json doc = json::parse(home_.ReadFile(".claude.json"));
  EXPECT_EQ(doc["mcpServers"].size(), 2u);
  std::vector<std::string> leftovers;
  // Looks for temporary files left beside the target. With the writers finished, one that is still
  // there was abandoned and is not merely in use.
  for (const auto& e : std::filesystem::directory_iterator(home_.Home()))
    if (e.path().filename().string().starts_with(".claude.json.tmp")) leftovers.push_back(e.path());
  EXPECT_EQ(leftovers, std::vector<std::string>{});
}

}  // namespace
