/*
 * Drives the install, uninstall and sync functions on real files under a temporary home, and
 * checks the resulting bytes, the printed lines and the errors. The Install fixture points the
 * console at an in-memory file; printed() hands over its text and empties it, so a check covers
 * only what came since the previous call. The usual path is to write a client file, generate a
 * document for some server names, install it, read the file back, then uninstall and expect the
 * first bytes again. The proxy port is shared state: it comes from the settings file under the
 * same home, so a test that rewrites the settings changes what later calls generate and recognise.
 */
#include "cmd/quillet/internal/config/install.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/output/output.h"
#include "pkg/filelock/filelock.h"
#include "pkg/jsonc/jsonc.h"
#include "tests/support/testutil.h"

namespace quillet::config {
namespace {

using nlohmann::json;

// Handed to the calls as the gateway address. Addresses below its /mcp/ path count as Orvane's,
// while others on the same host do not, as the rows of UninstallRemovesOnlyWhatIsOurs show.
constexpr const char* kGateway = "https://gw.example";

// These spell out the console lines byte for byte, colour codes and final newline included, so a
// change of sign, colour or wording in the output code shows up as a failed comparison here.
std::string success(const std::string& m) { return "\033[1;32m✓ " + m + "\033[0m\n"; }
std::string info(const std::string& m) { return "\033[1;34m● " + m + "\033[0m\n"; }
std::string dimmed(const std::string& m) { return "\033[90m" + m + "\033[0m\n"; }

// HOME at a fresh directory, and the console captured.
class Install : public orvane::testutil::TempHome {
 protected:
  Install() : TempHome("install-test") {}

  // The base must run first: the client paths are worked out from the home directory, and asking
  // for them earlier would not give paths under the temporary one.
  void SetUp() override {
    TempHome::SetUp();
    out_ = ::memfd_create("out", 0);
    // Both console streams share one descriptor, so that lines from either one are captured in the
    // order they were printed.
    output::RedirectForTest(out_, out_);
    claude_ = GetClientInfo(kClaudeCode);
    cursor_ = GetClientInfo(kCursor);
  }
  void TearDown() override {
    // The console is pointed back before the descriptor is closed; otherwise a later line would go
    // to a closed descriptor, or to whatever file got its number next.
    output::RedirectForTest(STDOUT_FILENO, STDERR_FILENO);
    ::close(out_);
    TempHome::TearDown();
  }

  // What was printed since the last call.
  std::string printed() {
    // Seeking to the end yields the size to read, and pread then reads from the start whatever the
    // offset is. After the truncation the offset must go back to 0: a next write at the old
    // offset, say 40, would leave 40 zero bytes in front of its text.
    std::string s(static_cast<size_t>(::lseek(out_, 0, SEEK_END)), '\0');
    ::pread(out_, s.data(), s.size(), 0);
    ::ftruncate(out_, 0);
    ::lseek(out_, 0, SEEK_SET);
    return s;
  }

  // Waits until another thread has printed something.
  void waitPrinted() {
    // Polls the size with fstat, which leaves alone the file offset that the printing thread
    // writes at. There is no time limit, so call it only where a line is sure to come.
    struct stat st;
    while (::fstat(out_, &st) == 0 && st.st_size == 0) std::this_thread::yield();
  }

  void write(const std::string& relative, const std::string& content) { home_dir_.Write(relative, content); }
  std::string read(const std::string& relative) { return home_dir_.Read(relative); }
  bool exists(const std::string& relative) { return std::filesystem::exists(home_dir_.Path(relative)); }

  // Only the name is set; the other fields keep their defaults.
  static std::vector<api::Server> servers(std::initializer_list<const char*> names) {
    std::vector<api::Server> list;
    for (const char* n : names) list.emplace_back().name = n;
    return list;
  }
  // No port is passed, so the document follows the settings as they are at the moment of the call.
  // Generate again after changing proxy_port; an earlier string still holds the old port.
  static std::string generated(ClientFormat key, std::initializer_list<const char*> names) {
    return Generate(key, servers(names)).value();
  }

  // Their paths lie under the test's home, set by SetUp.
  ClientInfo claude_, cursor_;

 private:
  int out_ = -1;
};

std::string warning(const std::string& m) { return "\033[1;33m⚠ " + m + "\033[0m\n"; }

// A file of each client as its user has it: other settings, a server of the
// user's own, and the layout the client writes.
struct Seeded {
  // Selects the path, dialect and top-level key through GetClientInfo.
  ClientFormat key;
  // Serves twice: as the file before the install, and as the exact bytes expected after the
  // uninstall.
  std::string text;
};

// The rows differ in what a parse and rewrite would lose: Cursor has a comment and trailing
// commas, VS Code has tabs and the key "servers", Cline has CRLF line ends, Windsurf has no
// whitespace, and Amazon Q has the same letter both raw and escaped. Continue starts with an empty
// map and Zed with none, so the install must also cope without a neighbouring entry to follow.
const Seeded kSeeded[] = {
    {kClaudeCode,
     "{\n  \"numStartups\": 184,\n  \"tipsHistory\": {\"memory-command\": 120},\n  \"mcpServers\": {\n"
     "    \"github\": {\n      \"type\": \"http\",\n      \"url\": \"https://api.githubcopilot.com/mcp/\"\n    }\n  },\n"
     "  \"lastCost\": 0.4187599999999999,\n  \"big\": 12345678901234567890\n}"},
    {kClaudeDesktop, "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\",\n      \"args\": [\"-y\", \"fs\"]\n"
                     "    }\n  },\n  \"globalShortcut\": \"Ctrl+Space\"\n}\n"},
    {kCursor, "{\n  // mine\n  \"mcpServers\": {\n    \"local\": { \"url\": \"http://localhost:3000/mcp\" }, // dev\n  },\n}\n"},
    {kWindsurf, "{\"mcpServers\":{\"w\":{\"serverUrl\":\"https://w.example/mcp\"}}}"},
    {kVSCode, "{\n\t\"servers\": {\n\t\t\"mine\": {\"type\": \"stdio\", \"command\": \"node\"}\n\t},\n\t\"inputs\": []\n}\n"},
    {kCline, "{\r\n  \"mcpServers\": {\r\n    \"c\": {\r\n      \"url\": \"https://c.example/mcp\",\r\n"
             "      \"disabled\": true\r\n    }\r\n  }\r\n}\r\n"},
    {kContinue, "{\n  \"mcpServers\": {}\n}"},
    {kZed, "// Zed settings\n{\n  \"theme\": \"One Dark\",\n  \"vim_mode\": true, /* yes */\n}\n"},
    {kAmazonQ, "{\n  \"mcpServers\": {\n    \"q\": {\"command\": \"q-mcp\", \"env\": {\"K\": \"é\\u00e9\"}}\n  }\n}\n"},
};

// Takes each seeded file through install, a repeated install and uninstall. The last step must
// restore the seeded bytes, which holds only if the edits touch nothing but the spliced entries.
TEST_F(Install, EveryClientsFileKeepsTheUsersBytes) {
  for (const Seeded& seeded : kSeeded) {
    SCOPED_TRACE(seeded.key);
    const ClientInfo client = GetClientInfo(seeded.key);
    // Strips the home directory and the slash after it, since the fixture's helpers take paths
    // relative to home: with home "/tmp/h" (6 characters), substr(7) of "/tmp/h/.cursor/mcp.json"
    // is ".cursor/mcp.json".
    const std::string relative = client.path.substr(home_.size() + 1);
    write(relative, seeded.text);
    const std::string doc = generated(seeded.key, {"search", "docs"});
    ASSERT_TRUE(InstallConfig(client, doc, kGateway));
    const std::string installed = read(relative);
    EXPECT_EQ(printed(), success(client.key == kClaudeCode ? "Merged 2 server(s) into " + client.path
                                                          : "Config written to " + client.path));
    // The client reads it, with its own server and ours.
    auto parsed = orvane::jsonc::Parse(installed, client.dialect);
    ASSERT_TRUE(parsed) << parsed.error().Message() << "\n" << installed;
    // nlohmann's parser takes neither comments nor trailing commas by default, so the text goes
    // through StrictForm first. The map is looked up by the client's own key, as VS Code's is not
    // "mcpServers".
    json servers = json::parse(orvane::jsonc::StrictForm(installed).value())[client.top_level_key];
    EXPECT_EQ(servers["search"], json::parse(doc)[client.top_level_key]["search"]);
    // Two for Continue and Zed, which have no server of their own; three for the others.
    EXPECT_GE(servers.size(), 2u);
    // Nothing changes on a second install or a sync, and the line says so.
    EXPECT_EQ(InstallConfigIfChanged(client, doc, kGateway).value(), false);
    ASSERT_TRUE(InstallConfig(client, doc, kGateway));
    EXPECT_EQ(read(relative), installed);
    EXPECT_EQ(printed(), dimmed(client.path + ": already up to date"));
    ASSERT_TRUE(UninstallConfig(client, kGateway));
    // Zed's file gets back to having no map, because a map emptied beside other members is
    // removed. Continue's keeps its empty map, as it is the only member there.
    EXPECT_EQ(read(relative), seeded.text);
    EXPECT_EQ(printed(), success(client.key == kClaudeCode ? "Removed 2 Orvane server(s) from " + client.path
                                                          : "Removed Orvane config at " + client.path));
  }
}

// Pins the inserted text itself: where the entries go, their indentation and their commas, in an
// indented file and in one written on a single line.
TEST_F(Install, ExactSplicesIntoAClaudeFile) {
  write(".claude.json", "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"x\": {\n      \"command\": \"mine\"\n    }\n  }\n}");
  // Given as b, a but written as a, b: the generated JSON object is walked in key order. Both go
  // after the user's "x" and take on the file's two-space indentation.
  ASSERT_TRUE(InstallConfig(claude_, generated(kClaudeCode, {"b", "a"}), kGateway));
  EXPECT_EQ(read(".claude.json"), R"({
  "theme": "dark",
  "mcpServers": {
    "x": {
      "command": "mine"
    },
    "a": {
      "type": "http",
      "url": "http://127.0.0.1:7777/a/mcp"
    },
    "b": {
      "type": "http",
      "url": "http://127.0.0.1:7777/b/mcp"
    }
  }
})");
  // A changed entry of ours is replaced in place; the others stay.
  write(".claude.json", R"({"mcpServers": {"a": {"url": "http://127.0.0.1:7777/old/mcp"}, "x": 1}, "z": 2})");
  // The entry "a" is on the proxy's port but has another path, so it is Orvane's with a differing
  // value and is set anew. Its new text is compact, like the single-line file around it, and "x",
  // though not even an object, stays.
  EXPECT_EQ(InstallConfigIfChanged(claude_, generated(kClaudeCode, {"a"}), kGateway).value(), true);
  EXPECT_EQ(read(".claude.json"),
            R"({"mcpServers": {"a": {"type":"http","url":"http://127.0.0.1:7777/a/mcp"}, "x": 1}, "z": 2})");
  // No servers: nothing to set, nothing written.
  EXPECT_EQ(InstallConfigIfChanged(claude_, generated(kClaudeCode, {}), kGateway).value(), false);
  // Only the first call printed; the two InstallConfigIfChanged calls are silent. The count is the
  // generated servers less the kept ones, here 2 - 0.
  EXPECT_EQ(printed(), success("Merged 2 server(s) into " + claude_.path));
}

// A heavy user's file, larger than what is read rather than mapped (and
// read ahead of the checker), also behind a byte-order mark: the install
// inserts our entries and leaves every other byte, and the uninstall takes
// out exactly what it inserted.
TEST_F(Install, ALargeClaudeFileKeepsEveryOtherByte) {
  // Grows to at least 3 << 20 = 3145728 bytes. Every project holds an "mcpServers" member of its
  // own, so an edit that went by the key's text instead of the top-level member would land in the
  // wrong map.
  std::string projects;
  for (int i = 0; projects.size() < (size_t{3} << 20); ++i)
    projects += (i ? ",\n    \"/home/dev/p" : "\n    \"/home/dev/p") + std::to_string(i) +
                "\": {\"history\": [{\"display\": \"fix the \\\"parser\\\" café 🚀\\n\"}], \"mcpServers\": {}}";
  // The file is cut exactly where the new entry belongs: head ends with the closing brace of
  // "mine" and tail begins with the line break after it. The expected file is then head, a comma
  // with the entry, and tail.
  const std::string head = "{\n  \"projects\": {" + projects + "\n  },\n  \"mcpServers\": {\n    \"mine\": {\n"
                           "      \"command\": \"node\"\n    }";
  const std::string tail = "\n  },\n  \"lastCost\": 0.25\n}";
  // The mark shifts the file by 3 bytes against the text the checker sees. FileFeed adds that
  // length to each offset; without it the checker would read bytes 3 places too early.
  for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(mark.empty() ? "no mark" : "a byte-order mark");
    write(".claude.json", mark + head + tail);
    ASSERT_TRUE(InstallConfig(claude_, generated(kClaudeCode, {"search"}), kGateway));
    EXPECT_EQ(read(".claude.json"), mark + head +
                                        ",\n    \"search\": {\n      \"type\": \"http\",\n"
                                        "      \"url\": \"http://127.0.0.1:7777/search/mcp\"\n    }" +
                                        tail);
    ASSERT_TRUE(UninstallConfig(claude_, kGateway));
    EXPECT_EQ(read(".claude.json"), mark + head + tail);
    // Both lines come from one capture, so their order is checked as well.
    EXPECT_EQ(printed(), success("Merged 1 server(s) into " + claude_.path) +
                             success("Removed 1 Orvane server(s) from " + claude_.path));
  }
}

TEST_F(Install, TheUsersEntryOfTheSameNameStays) {
  // "search" is on port 3000 and so is the user's, though its name is also generated. "old" is on
  // the proxy's port and is Orvane's, but is not generated.
  const std::string mine = R"({"mcpServers":{"search":{"url":"http://localhost:3000/mcp"},"old":{"url":"http://127.0.0.1:7777/old/mcp"}}})";
  const std::string without_old = R"({"mcpServers":{"search":{"url":"http://localhost:3000/mcp"}}})";
  // Claude Code's file keeps the server no longer offered; a client's own
  // file holds Orvane's entries for the servers offered now.
  write(".claude.json", mine);
  write(".cursor/mcp.json", mine);
  // "search" is kept and nothing else is to be set, so the patch is empty and the result is
  // "already up to date" even though a warning was printed.
  ASSERT_TRUE(InstallConfig(claude_, generated(kClaudeCode, {"search"}), kGateway));
  // Here merge prunes "old". That alone counts as a change, although the patch made on the pruned
  // text is empty, so the file is written.
  ASSERT_TRUE(InstallConfig(cursor_, generated(kCursor, {"search"}), kGateway));
  EXPECT_EQ(printed(), warning("\"search\" in " + claude_.path + " is not an Orvane server; left as it is") +
                           dimmed(claude_.path + ": already up to date") +
                           warning("\"search\" in " + cursor_.path + " is not an Orvane server; left as it is") +
                           success("Config written to " + cursor_.path));
  EXPECT_EQ(read(".claude.json"), mine);
  EXPECT_EQ(read(".cursor/mcp.json"), without_old);
  // A kept entry is not a change. If it were, each sync would rewrite the file for as long as the
  // user has a server of that name.
  EXPECT_EQ(InstallConfigIfChanged(claude_, generated(kClaudeCode, {"search"}), kGateway).value(), false);
  EXPECT_EQ(InstallConfigIfChanged(cursor_, generated(kCursor, {"search"}), kGateway).value(), false);
  // Uninstall takes Orvane's entries and only those.
  ASSERT_TRUE(UninstallConfig(claude_, kGateway));
  EXPECT_EQ(read(".claude.json"), without_old);
}

TEST_F(Install, UninstallRemovesOnlyWhatIsOurs) {
  struct Case {
    const char* name;
    json entry;
    bool removed;
  };
  // Ownership is decided by address, not by name or transport. The bridge row has the proxy's
  // address among its arguments and goes; the stdio row runs the same command without one and
  // stays. The last row is the proxy's address as a bare string, which is no server entry and
  // stays.
  const Case cases[] = {
      {"proxy", {{"type", "http"}, {"url", "http://127.0.0.1:7777/a/mcp"}}, true},
      {"bridge", {{"command", "npx"}, {"args", {"-y", "mcp-remote", "http://127.0.0.1:7777/b/mcp"}}}, true},
      {"gateway", {{"url", "https://gw.example/mcp/x"}}, true},
      {"other-port", {{"url", "http://localhost:3000/mcp"}}, false},
      {"gateway-elsewhere", {{"url", "https://gw.example/servers/x"}}, false},
      {"remote-mcp", {{"url", "https://example.com/mcp"}}, false},
      {"stdio", {{"command", "npx"}, {"args", {"-y", "tool"}}}, false},
      {"not-an-object", "http://127.0.0.1:7777/a/mcp", false},
  };
  json servers_json = json::object();
  for (const auto& c : cases) servers_json[c.name] = c.entry;
  json file = {{"mcpServers", servers_json}, {"numStartups", 12}};
  write(".claude.json", file.dump(2));
  ASSERT_TRUE(UninstallConfig(claude_, kGateway));
  EXPECT_EQ(printed(), success("Removed 3 Orvane server(s) from " + claude_.path));
  // The expected file is built by erasing the removed rows from the same JSON and dumping it with
  // the same indent. The uninstall, which splices text, must therefore leave exactly the layout
  // that dump gives, commas included.
  for (const auto& c : cases) servers_json.erase(c.removed ? c.name : "");
  file["mcpServers"] = servers_json;
  EXPECT_EQ(read(".claude.json"), file.dump(2));

  // Without a gateway address only the proxy counts.
  write(".claude.json", R"({"mcpServers": {"gateway": {"url": "https://gw.example/mcp/x"}}})");
  ASSERT_TRUE(UninstallConfig(claude_, ""));
  EXPECT_EQ(printed(), info("No Orvane entries in " + claude_.path + " — nothing to remove"));
  EXPECT_EQ(read(".claude.json"), R"({"mcpServers": {"gateway": {"url": "https://gw.example/mcp/x"}}})");
}

TEST_F(Install, UninstallWithNothingToRemove) {
  // With no file, the two clients get different lines: Claude Code's is its own store and there
  // was nothing to clean, while another client's absent config counts as removed.
  ASSERT_TRUE(UninstallConfig(claude_, kGateway));
  EXPECT_EQ(printed(), info("No " + claude_.path + " to clean — nothing to remove"));
  ASSERT_TRUE(UninstallConfig(cursor_, kGateway));
  EXPECT_EQ(printed(), success("Removed Orvane config at " + cursor_.path));
  // The uninstall must not create the file it reports on.
  EXPECT_FALSE(exists(".cursor/mcp.json"));

  // None of these has a member in a server map. A map that is an array or null is read as having
  // no entries, not as an error, which is why the uninstall succeeds.
  for (const char* content : {"", R"({"a":1})", R"({"mcpServers":{}})", R"({"mcpServers":[1]})", R"({"mcpServers":null})"}) {
    SCOPED_TRACE(content);
    write(".claude.json", content);
    write(".cursor/mcp.json", content);
    ASSERT_TRUE(UninstallConfig(claude_, kGateway));
    EXPECT_EQ(printed(), info("No mcpServers entries in " + claude_.path + " — nothing to remove"));
    ASSERT_TRUE(UninstallConfig(cursor_, kGateway));
    EXPECT_EQ(printed(), info("No mcpServers entries in " + cursor_.path + " — nothing to remove"));
    // An empty map that was already there is left in place: removeOurs returns before it makes any
    // edit.
    EXPECT_EQ(read(".claude.json"), content);
    EXPECT_EQ(read(".cursor/mcp.json"), content);
  }
  // The user's servers only: nothing of ours to take, and the line says so
  // in the same words for every client.
  const std::string mine = R"({"mcpServers":{"search":{"url":"http://localhost:3000/mcp"}}})";
  // Unlike the absent file above, this case does not depend on which client it is.
  for (const ClientInfo* client : {&claude_, &cursor_}) {
    SCOPED_TRACE(client->key);
    const std::string relative = client->path.substr(home_.size() + 1);
    write(relative, mine);
    ASSERT_TRUE(UninstallConfig(*client, kGateway));
    EXPECT_EQ(printed(), info("No Orvane entries in " + client->path + " — nothing to remove"));
    EXPECT_EQ(read(relative), mine);
  }
}

// The path is checked before the lock is taken or the document is looked at: "{}" has no server
// map and would fail in merge, yet the error names the client.
TEST_F(Install, ClientsWithoutAPath) {
  const ClientInfo none{"foo", "Foo", "", "", orvane::jsonc::Dialect::kStrict};
  auto un = UninstallConfig(none, kGateway);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().Message(), "uninstall not supported for Foo — remove manually");
  auto in = InstallConfig(none, "{}", kGateway);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "auto-install not supported for Foo — copy the config manually");
  auto changed = InstallConfigIfChanged(none, "{}", kGateway);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "auto-install not supported for Foo");
}

// Installing puts a proper map in place of such a value, so what it held, such as [1,2], is gone.
// The uninstall, in contrast, leaves it alone.
TEST_F(Install, AServerMapThatIsNotAnObjectIsReplaced) {
  for (const char* existing : {R"({"mcpServers":null})", R"({"mcpServers":[1,2]})", R"({"mcpServers":"x"})"}) {
    SCOPED_TRACE(existing);
    write(".claude.json", existing);
    // This asserts that the call succeeded, not that it wrote: the bool inside the result is not
    // looked at. The next line checks the write.
    ASSERT_TRUE(InstallConfigIfChanged(claude_, generated(kClaudeCode, {"s"}), kGateway));
    EXPECT_EQ(read(".claude.json"), R"({"mcpServers":{"s":{"type":"http","url":"http://127.0.0.1:7777/s/mcp"}}})");
  }
  // The two reach the same bytes by different ways: for an empty file merge has the document
  // written whole, while for {} the map is spliced into the object.
  for (const char* empty : {"", "{}"}) {
    write(".claude.json", empty);
    ASSERT_TRUE(InstallConfigIfChanged(claude_, generated(kClaudeCode, {"s"}), kGateway));
    EXPECT_EQ(read(".claude.json"), generated(kClaudeCode, {"s"}));
  }
}

TEST_F(Install, FilesTheirClientCouldNotReadStayAsTheyWere) {
  // The nesting of 30000 is far past the limit of 512 named in the expected message, so the
  // checker must give up with an error rather than follow it down.
  const std::string deep = "{\"d\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
  struct Case {
    ClientInfo client;
    std::string content;
    // The start of the text expected after the "parse existing <path>: " or "parse <path>: "
    // prefix; the rest of the message may vary.
    const char* reason;
  };
  // The same text can be fine for one client and refused for another: a comment fails for Claude
  // Code, while Cursor's seeded file has one. Three spaces are not an empty file, so they are
  // parsed and fail. The lone comma in {,} fails in Cursor's dialect too, though that allows one
  // after a member.
  const Case cases[] = {
      {claude_, "{\"a\": 1,", "unexpected end of text"},
      {claude_, "not json", "invalid literal"},
      {claude_, "[1, 2]", "not a JSON object"},
      {claude_, "{} {}", "unexpected text after the value"},
      {claude_, "   ", "unexpected end of text"},
      {claude_, "{\n  // a comment\n}", "expected a member name at line 2, column 3"},
      {claude_, deep, "nesting deeper than 512 levels"},
      {cursor_, "{\"mcpServers\": {,}}", "expected a member name"},
      {cursor_, deep, "nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 20));
    const std::string relative = c.client.path.substr(home_.size() + 1);
    write(relative, c.content);
    const std::string doc = generated(c.client.key, {"s"});
    // The file's version is still the one that was read, so editFile returns the parse error at
    // once instead of trying again.
    auto in = InstallConfig(c.client, doc, kGateway);
    auto changed = InstallConfigIfChanged(c.client, doc, kGateway);
    ASSERT_FALSE(in);
    ASSERT_FALSE(changed);
    for (const auto& error : {in.error(), changed.error()})
      EXPECT_TRUE(error.Message().starts_with("parse existing " + c.client.path + ": " + c.reason)) << error.Message();
    auto un = UninstallConfig(c.client, kGateway);
    ASSERT_FALSE(un);
    EXPECT_TRUE(un.error().Message().starts_with("parse " + c.client.path + ": " + c.reason)) << un.error().Message();
    EXPECT_EQ(read(relative), c.content);
  }
  // Failures are returned to the caller, not printed.
  EXPECT_EQ(printed(), "");
}

// No client file exists here, and merge checks the generated document before it decides to create
// one, so a bad document cannot become a new file.
TEST_F(Install, GeneratedDocumentMustHoldServers) {
  struct Case {
    const char* document;
    const char* message;
  };
  const Case cases[] = {
      {"nope", "parse generated config: "},
      {R"({"servers":{}})", "generated config missing mcpServers field"},
      {R"({"mcpServers":[]})", "generated config's mcpServers field is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto in = InstallConfigIfChanged(claude_, c.document, kGateway);
    ASSERT_FALSE(in) << c.document;
    EXPECT_TRUE(in.error().Message().starts_with(c.message)) << in.error().Message();
  }
}

TEST_F(Install, NewFilesGetTheDocumentAndTheirDirectories) {
  ASSERT_TRUE(InstallConfig(cursor_, generated(kCursor, {"s"}), kGateway));
  EXPECT_EQ(printed(), success("Config written to " + cursor_.path));
  EXPECT_EQ(read(".cursor/mcp.json"), generated(kCursor, {"s"}));
  struct stat st;
  ASSERT_EQ(::stat(cursor_.path.c_str(), &st), 0);
  // New files get 0644 less the umask, so this needs a umask that spares those bits: 0022 leaves
  // 0644, but 0077 would leave 0600. The directory's 0755 below depends on it in the same way.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(home_dir_.Path(".cursor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::filesystem::remove_all(home_dir_.Path(".cursor"));
  write(".cursor", "x");  // a file where the directory should be
  // The config is found to be absent, so merge chooses to create it, and the failure comes from
  // making the directory. The error names that directory rather than the file.
  auto blocked = InstallConfig(cursor_, generated(kCursor, {"s"}), kGateway);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("create directory " + home_dir_.Path(".cursor") + ": "))
      << blocked.error().Message();
}

TEST_F(Install, ALinkedFileStaysALink) {
  const std::string mine = R"({"theme":"light"})";
  write("dotfiles/claude.json", mine);
  // The target is relative and is resolved from the link's own directory, which is the home. A
  // write that replaced the link would leave the dotfiles copy stale, so both the link and its
  // target are checked.
  std::filesystem::create_symlink("dotfiles/claude.json", claude_.path);
  ASSERT_TRUE(InstallConfig(claude_, generated(kClaudeCode, {"s"}), kGateway));
  EXPECT_TRUE(std::filesystem::is_symlink(claude_.path));
  EXPECT_EQ(read("dotfiles/claude.json"),
            R"({"theme":"light","mcpServers":{"s":{"type":"http","url":"http://127.0.0.1:7777/s/mcp"}}})");
  ASSERT_TRUE(UninstallConfig(claude_, kGateway));
  EXPECT_TRUE(std::filesystem::is_symlink(claude_.path));
  // The map was added beside "theme", so once emptied it goes as well and the first text is back.
  EXPECT_EQ(read("dotfiles/claude.json"), mine);
}

TEST_F(Install, InstallIfChangedComparesValuesNotBytes) {
  for (const ClientInfo& client : {cursor_, claude_}) {
    SCOPED_TRACE(client.key);
    const std::string relative = client.path.substr(home_.size() + 1);
    const std::string doc = generated(client.key, {"s"});
    // There is no file yet, so the document is written whole; the second call parses it and finds
    // equal values.
    EXPECT_EQ(InstallConfigIfChanged(client, doc, kGateway).value(), true);
    EXPECT_EQ(InstallConfigIfChanged(client, doc, kGateway).value(), false);
    // The same entries in the client's own layout are not rewritten.
    const std::string compact = json::parse(read(relative)).dump();
    write(relative, compact);
    EXPECT_EQ(InstallConfigIfChanged(client, doc, kGateway).value(), false);
    EXPECT_EQ(read(relative), compact);
    // "s" has an equal value and is skipped, so only "t" is spliced into the compact text. The
    // check is on parsed values because the layout now differs from the generated one.
    EXPECT_EQ(InstallConfigIfChanged(client, generated(client.key, {"s", "t"}), kGateway).value(), true);
    EXPECT_EQ(json::parse(read(relative)), json::parse(generated(client.key, {"s", "t"})));
  }
  EXPECT_EQ(printed(), "");
}

// Entries written before the proxy port changed are still ours: the next
// sync moves them to the new port, and an uninstall removes them.
TEST_F(Install, APortChangeMovesOurEntries) {
  write(".cursor/mcp.json", R"({"mcpServers": {"mine": {"url": "http://127.0.0.1:3000/mcp"}}})");
  // Written for the default port, 7777. After the settings change, the next call generates 8765
  // and must still recognise the 7777 entry as Orvane's, or it would be kept with the old address.
  ASSERT_TRUE(InstallConfigIfChanged(cursor_, generated(kCursor, {"s"}), kGateway).value());
  write(".quillet/settings.yaml", "proxy_port: 8765\n");
  EXPECT_TRUE(InstallConfigIfChanged(cursor_, generated(kCursor, {"s"}), kGateway).value());
  json doc = json::parse(read(".cursor/mcp.json"));
  EXPECT_EQ(doc["mcpServers"]["s"]["url"], "http://127.0.0.1:8765/s/mcp") << doc.dump();
  write(".quillet/settings.yaml", "proxy_port: 9000\n");
  // The port is now 9000 and no sync ran in between, so the entry is still on 8765 and has to be
  // recognised from there. The user's server on the same host at port 3000 must not be.
  ASSERT_TRUE(UninstallConfig(cursor_, kGateway));
  EXPECT_EQ(read(".cursor/mcp.json"), R"({"mcpServers": {"mine": {"url": "http://127.0.0.1:3000/mcp"}}})");
  printed();
}

// Names that must be encoded stay Orvane's entries through a port change;
// names no URL can hold are named in a warning.
TEST_F(Install, EncodedNamesAreOursAndUnwritableOnesAreNamed) {
  // Two names can be written and two cannot. The slashes in the first must be encoded so that the
  // name stays one path segment instead of climbing out of it.
  auto list = servers({"../../etc/x", "a b", "", ".."});
  WarnUnwritableNames(list);
  EXPECT_EQ(printed(), warning(R"(MCP server "" left out of the client configuration: its name cannot be part of a URL)") +
                           warning(R"(MCP server ".." left out of the client configuration: its name cannot be part of a URL)"));
  // Generate gets the whole list, the two unwritable names included, and leaves them out itself;
  // the expected map below has just two entries.
  ASSERT_TRUE(InstallConfigIfChanged(cursor_, Generate(kCursor, list).value(), kGateway).value());
  write(".quillet/settings.yaml", "proxy_port: 8765\n");
  EXPECT_TRUE(InstallConfigIfChanged(cursor_, Generate(kCursor, list).value(), kGateway).value());
  json doc = json::parse(read(".cursor/mcp.json"));
  EXPECT_EQ(doc["mcpServers"], json::parse(R"({
    "../../etc/x": {"type": "streamableHttp", "url": "http://127.0.0.1:8765/..%2F..%2Fetc%2Fx/mcp"},
    "a b": {"type": "streamableHttp", "url": "http://127.0.0.1:8765/a%20b/mcp"}
  })")) << doc.dump();
  printed();
}

// Entries that earlier versions wrote, which the tools read as another
// transport, are ours: an install brings them up to date, and an uninstall
// removes them.
TEST_F(Install, EntriesOfEarlierVersionsAreBroughtUpToDate) {
  struct Case {
    ClientFormat key;
    // Has the current address but other fields, so recognising it must rest on the address, while
    // the comparison of values still finds it out of date.
    std::string old_entry;
  } cases[] = {
      {kCline, R"({"alwaysAllow": [], "disabled": false, "url": "http://127.0.0.1:7777/s/mcp"})"},
      {kContinue, R"({"type": "streamable-http", "url": "http://127.0.0.1:7777/s/mcp"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ClientInfo client = GetClientInfo(c.key);
    const std::string relative = client.path.substr(home_.size() + 1);
    const std::string old = R"({"mcpServers": {"mine": {"command": "x"}, "s": )" + c.old_entry + "}}";
    write(relative, old);
    const std::string doc = generated(c.key, {"s"});
    EXPECT_EQ(InstallConfigIfChanged(client, doc, kGateway).value(), true);
    json now = json::parse(read(relative));
    EXPECT_EQ(now["mcpServers"]["s"], json::parse(doc)["mcpServers"]["s"]) << now.dump();
    EXPECT_EQ(now["mcpServers"]["mine"], json::parse(R"({"command": "x"})"));
    // The old text is put back so that the uninstall meets the old entry itself, not the one the
    // install has just renewed.
    write(relative, old);
    ASSERT_TRUE(UninstallConfig(client, kGateway));
    EXPECT_EQ(json::parse(read(relative)), json::parse(R"({"mcpServers": {"mine": {"command": "x"}}})"));
  }
  printed();
}

// A file that begins with a byte-order mark is read past it, and keeps it.
TEST_F(Install, AByteOrderMarkIsReadPastAndKept) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const Seeded& seeded : kSeeded) {
    // Three clients are enough here: one with a strict file, one with comments and trailing
    // commas, and one with CRLF line ends.
    if (seeded.key != kClaudeCode && seeded.key != kCursor && seeded.key != kCline) continue;
    SCOPED_TRACE(seeded.key);
    const ClientInfo client = GetClientInfo(seeded.key);
    const std::string relative = client.path.substr(home_.size() + 1);
    write(relative, bom + seeded.text);
    const std::string doc = generated(seeded.key, {"s"});
    ASSERT_TRUE(InstallConfig(client, doc, kGateway));
    const std::string installed = read(relative);
    ASSERT_TRUE(installed.starts_with(bom)) << installed;
    // The search starts at 1 to pass over the leading mark. A second one would mean that the mark
    // was written in front of text that still had its own.
    EXPECT_EQ(installed.find(bom, 1), std::string::npos) << installed;
    // The mark's 3 bytes are cut off first, as the checker is given only the text behind them.
    json servers = json::parse(orvane::jsonc::StrictForm(installed.substr(bom.size())).value())[client.top_level_key];
    EXPECT_EQ(servers["s"], json::parse(doc)[client.top_level_key]["s"]);
    ASSERT_TRUE(UninstallConfig(client, kGateway));
    EXPECT_EQ(read(relative), bom + seeded.text);
  }
  // A file of the mark alone is as an empty one: the document follows it.
  write(".cursor/mcp.json", bom);
  // The text behind the mark is empty, so merge takes the create path although the file exists;
  // replaceFile still puts the mark in front.
  ASSERT_TRUE(InstallConfig(cursor_, generated(kCursor, {"s"}), kGateway));
  EXPECT_EQ(read(".cursor/mcp.json"), bom + generated(kCursor, {"s"}));
  printed();
}

// A quillet that finds another writing the same client's file waits for it,
// says so, and writes once the other is done.
TEST_F(Install, WritersOfOneFileTakeTurns) {
  std::filesystem::create_directories(home_dir_.Path(".quillet/locks"));
  // The lock's name is the client's key plus ".lock" and must match what lockClient opens,
  // otherwise the two would not meet and the writer would not wait.
  auto other = orvane::filelock::FileLock::Open(home_dir_.Path(".quillet/locks/cursor.lock"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Lock());
  // Set by the writer thread and read only after the join, which makes the access safe without a
  // mutex.
  orvane::errors::Result<void> installed;
  std::thread writer([&] { installed = InstallConfig(cursor_, generated(kCursor, {"s"}), kGateway); });
  waitPrinted();  // the line comes once the writer meets the lock
  EXPECT_EQ(printed(), dimmed("Waiting for another quillet that is writing " + cursor_.path + "…"));
  // The lock is taken before the client's file is read or its directory made, so nothing may have
  // appeared yet.
  EXPECT_FALSE(exists(".cursor/mcp.json"));
  { auto done = std::move(*other); }
  // The block above has released the lock by destroying its holder. The writer waits at most
  // kClientLockWait, 10 seconds, so the release must come within that time.
  writer.join();
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(read(".cursor/mcp.json"), generated(kCursor, {"s"}));
  EXPECT_EQ(printed(), success("Config written to " + cursor_.path));
}

// What serve's re-sync writes reaches the port it was given, not the
// settings' one.
TEST_F(Install, SyncWritesThePortItIsGiven) {
  write(".cursor/mcp.json", R"({"mcpServers": {"s": {"type": "streamableHttp", "url": "http://127.0.0.1:7777/s/mcp"}}})");
  const std::vector<std::string> keys = {"cursor"};
  // The settings still give 7777. The port passed in must reach both Generate and the ownership
  // check, so that "s" moves to 18445 and "t" is added there.
  auto synced = SyncClients(keys, servers({"s", "t"}), kGateway, 18445);
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_TRUE(synced[0].changed) << synced[0].error;
  json doc = json::parse(read(".cursor/mcp.json"));
  EXPECT_EQ(doc["mcpServers"]["s"]["url"], "http://127.0.0.1:18445/s/mcp") << doc.dump();
  EXPECT_EQ(doc["mcpServers"]["t"]["url"], "http://127.0.0.1:18445/t/mcp") << doc.dump();
  // The entries are compared with a document generated for the same port. Were the settings' port
  // used here, every sync would see a difference and write again.
  EXPECT_FALSE(SyncClients(keys, servers({"s", "t"}), kGateway, 18445)[0].changed);
}

TEST_F(Install, SyncGoesOnPastAClientThatFails) {
  write(".claude.json", "not json");
  // The failing clients stand between two that work, so the last result shows that the loop went
  // on. The results are in the order of the keys, which the indexes below rely on.
  const std::vector<std::string> keys = {"cursor", "../../etc", "claude-code", "zed"};
  auto first = SyncClients(keys, servers({"s"}), kGateway);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].client, "cursor");
  EXPECT_EQ(first[0].path, cursor_.path);
  EXPECT_TRUE(first[0].changed);
  EXPECT_EQ(first[0].error, "");
  EXPECT_EQ(first[1].path, "");
  // This error comes from Generate, before any file is touched; the one for Claude Code comes from
  // parsing its file.
  EXPECT_EQ(first[1].error, "unsupported client format: ../../etc");
  EXPECT_FALSE(first[2].changed);
  EXPECT_TRUE(first[2].error.starts_with("parse existing " + claude_.path + ": ")) << first[2].error;
  EXPECT_TRUE(first[3].changed);
  EXPECT_EQ(read(".claude.json"), "not json");

  // The repeated run shows that a client which failed does not make the others be written again.
  auto second = SyncClients(keys, servers({"s"}), kGateway);
  EXPECT_FALSE(second[0].changed);
  EXPECT_FALSE(second[3].changed);
  EXPECT_EQ(second[0].error, "");

  // No servers: a missing file gets the empty document; an existing one keeps its entries.
  std::filesystem::remove(cursor_.path);
  // The span covers the first key only, so just Cursor is synced. With its file gone, the create
  // path writes the document even though it lists no server.
  auto empty = SyncClients({keys.data(), 1}, {}, kGateway);
  EXPECT_TRUE(empty[0].changed);
  EXPECT_EQ(read(".cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}");
  EXPECT_FALSE(SyncClients({keys.data(), 1}, {}, kGateway)[0].changed);
  // Covers all the syncs above, the failed ones included: their outcome is in the results alone.
  EXPECT_EQ(printed(), "");

  SyncReport report{1, {first[0], first[1]}};
  // The error member is left out for the client that succeeded, while an empty path is still
  // written.
  EXPECT_EQ(orvane::json::Marshal(report).value(), R"({
  "servers": 1,
  "synced": [
    {
      "client": "cursor",
      "path": ")" + cursor_.path + R"(",
      "changed": true
    },
    {
      "client": "../../etc",
      "path": "",
      "changed": false,
      "error": "unsupported client format: ../../etc"
    }
  ]
})");
}

}  // namespace
}  // namespace quillet::config
