/*
 * Drives the audit through its public functions. Configuration texts go straight to
 * ParseConfigText, while scans, extension detection and home paths run against a temporary home
 * directory. The parser tests compare flattened server lists or error messages, so a change in
 * order, endpoint choice or wording shows up. The scanning tests write their files first and call
 * the audit afterwards; a later write to the same path replaces the file, and the next call must
 * see the new content.
 */
#include "cmd/quillet/internal/audit/audit.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace quillet::audit {
namespace {

namespace fs = std::filesystem;

// A fresh home directory for each test.
class Home : public orvane::testutil::TempHome {
 protected:
  Home() : TempHome("audit-test") {}
  void write(const std::string& relative, const std::string& content) const { home_dir_.Write(relative, content); }
};

// Flattens the servers in their given order, so that one string comparison checks count, order,
// name, endpoint and transport. Status is left out because parsing does not set it.
std::string describe(const std::vector<DiscoveredServer>& servers) {
  std::string out;
  for (const auto& s : servers) out += s.name + "|" + s.endpoint + "|" + s.transport + ";";
  return out;
}

// Top-level maps are tried in a fixed order and the first non-empty one wins, so an empty
// "mcpServers" falls through to "servers". Of a repeated key the last occurrence counts, and a map
// nested under "projects" gives no servers.
TEST(ParseConfigText, ServersEndpointsAndTransports) {
  struct Case { const char* doc; const char* want; } cases[] = {
      {R"({"mcpServers":{"gh":{"url":"http://127.0.0.1:7777/github/mcp"},
          "remote":{"command":"npx","args":["-y",7,"mcp-remote","https://other.example/mcp","http://second"]}}})",
       "gh|http://127.0.0.1:7777/github/mcp|http;remote|https://other.example/mcp|stdio;"},
      {R"({"mcpServers":{"a":{"serverUrl":"https://x","type":"sse"}}})", "a|https://x|sse;"},
      {R"({"mcpServers":{"a":{"url":"","serverUrl":"https://x"}}})", "a||unknown;"},
      {R"({"mcpServers":{"a":{"url":42}}})", "a||unknown;"},
      {R"({"mcpServers":{"a":{"command":"node","args":"x.js","type":"ignored"}}})", "a|node|stdio;"},
      {R"({"mcpServers":{"skip":"text","a":{"type":"http"},"b":[1]}})", "a||http;"},
      {R"({"mcpServers":{},"servers":{"v":{"type":"http","url":"u"}}})", "v|u|http;"},
      {R"({"mcpServers":[],"servers":"x","context_servers":{"z":{"command":"npx","args":["-y","mcp-remote","http://h/mcp"]}}})",
       "z|http://h/mcp|stdio;"},
      {R"({"mcpServers":{"a":{"url":"first"}},"mcpServers":{"b":{"url":"last"}}})", "b|last|http;"},
      {R"({"mcpServers":{"a":{"url":"x","url":"y"}}})", "a|y|http;"},
      {R"({"projects":{"/p":{"mcpServers":{"inner":{"url":"i"}}}},"n":1e999,"big":123456789012345678901234567890})",
       ""},
      {R"({"mcpServers":{"\u0061\n":{"url":"\u00e9"}}})", "a\n|é|http;"},
      {R"({"mcp\u0053ervers":{"a":{"url":"u"}},"x":"a long text with \"escapes\" \\ \/ \b\f\n\r\t \u00e9 past 16 bytes"})",
       "a|u|http;"},
  };
  for (const auto& c : cases) {
    auto servers = ParseConfigText(c.doc);
    // Must be an ASSERT: the next line dereferences the result, which holds no servers after a
    // failure.
    ASSERT_TRUE(servers) << c.doc << ": " << servers.error().Message();
    EXPECT_EQ(describe(*servers), c.want) << c.doc;
  }
}

TEST(ParseConfigText, StrictJSONOrAnError) {
  // The second top-level values and the stray "}" fail because the parser wraps the text in
  // brackets and accepts one element. The long string puts its bad escape after 27 characters,
  // past the first sixteen-byte block of the string check; "k\q" puts one in a key, which takes
  // another path than values do.
  for (const char* bad : {"", "   ", "[]", "null", "42", "{\"a\":1,}", "{// comment\n}", "{\"a\":1} x",
                          "{\"a\":1} {}", "{\"a\":1} }", "{\"a\":tru}", "{\"a\":\"\\q\"}", "{\"a\":01}",
                          "{\"a\":\"\xff\"}", "{\"a\":[1,2}", "{\"a\":\"raw\ttab\"}",
                          "{\"a\":\"twenty characters in, then \\x\"}", "{\"a\":\"\\u12g4\"}",
                          "{\"k\\q\":1}", "{\"a\":-}", "{\"a\":1.}", "{\"a\":1e}"}) {
    auto r = ParseConfigText(bad);
    ASSERT_FALSE(r) << bad;
    // Only the prefix is compared, since the rest may be simdjson's own wording.
    EXPECT_TRUE(r.error().Message().starts_with("parsing config JSON: ")) << r.error().Message();
  }
}

TEST(ParseConfigText, CommentedFilesAsTheirToolsReadThem) {
  const std::string commented = R"({
  // the user's own
  "servers": {
    "mine": {"type": "stdio", "command": "node", "args": ["srv.js",],}, /* trailing */
    "gh": {"url": "http://127.0.0.1:7777/github/mcp"},
  },
})";
  auto servers = ParseConfigText(commented, orvane::jsonc::Dialect::kCommented);
  ASSERT_TRUE(servers) << servers.error().Message();
  EXPECT_EQ(describe(*servers), "mine|node|stdio;gh|http://127.0.0.1:7777/github/mcp|http;");
  // The same text without the dialect argument is read as strict JSON, where the first comment is
  // already an error.
  auto strict = ParseConfigText(commented);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().Message().starts_with("parsing config JSON: ")) << strict.error().Message();
  // What no tool reads is still an error, and says where.
  auto broken = ParseConfigText("{\n  // fine\n  \"servers\": {,}\n}", orvane::jsonc::Dialect::kCommented);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "parsing config JSON: expected a member name at line 3, column 15");
}

// The audit reads as deep as the tools do: a server beside a value nested
// to their bound is found; past it the file is an error that says where.
TEST(ParseConfigText, NestingToTheToolsBoundAndPastIt) {
  // Gives n arrays inside one another, the innermost empty: depth(2) is "[[]]".
  auto depth = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // A bare member without outer braces, so that it can be placed before or after the deep value.
  const std::string hidden = R"("mcpServers":{"hidden":{"url":"http://e/mcp"}})";
  // The top-level object, its member and 99,999 arrays: 100,000 levels.
  const std::string deepest = "{\"d\":" + depth(99999) + ",";
  // The commented dialect is checked before parsing and the strict one during the walk, yet both
  // must give the same limit and the same messages.
  for (auto dialect : {orvane::jsonc::Dialect::kStrict, orvane::jsonc::Dialect::kCommented}) {
    SCOPED_TRACE(static_cast<int>(dialect));
    // The third text holds two deep siblings in one array: 30,000 levels, then 99,998 under the
    // object and the array, which makes 100,000. It passes only if the depth falls back after the
    // first sibling.
    for (const std::string& text : {deepest + hidden + "}", "{" + hidden + ",\"d\":" + depth(99999) + "}",
                                    "{" + hidden + ",\"d\":[" + depth(30000) + "," + depth(99998) + "]}"}) {
      auto servers = ParseConfigText(text, dialect);
      ASSERT_TRUE(servers) << servers.error().Message();
      ASSERT_EQ(servers->size(), 1u);
      EXPECT_EQ((*servers)[0].name, "hidden");
    }
    // Reaches the bound through the server reader instead of the plain skip: object, map, server
    // and args are four levels, and 99,996 more make 100,000.
    EXPECT_TRUE(ParseConfigText(R"({"mcpServers":{"a":{"args":[)" + depth(99996) + "]}}}", dialect));
    // In the first case "{\"d\":" takes five columns, so the 100,000th bracket, at level 100,001,
    // stands in column 100,005. In the second, 28 characters precede 99,997 brackets, giving
    // 100,025. The third is within the bound but below the 64 levels walked by nested calls, so
    // the scanner finds the bad number and reports column 5 + 100 + 1 = 106.
    struct Case {
      std::string text;
      std::string error;
    } cases[] = {
        {"{\"d\":" + depth(100000) + "," + hidden + "}",
         "parsing config JSON: nesting deeper than 100000 levels at line 1, column 100005"},
        {R"({"mcpServers":{"a":{"args":[)" + depth(99997) + "]}}}",
         "parsing config JSON: nesting deeper than 100000 levels at line 1, column 100025"},
        {"{\"d\":" + std::string(100, '[') + "-" + std::string(100, ']') + "}",
         "parsing config JSON: invalid number at line 1, column 106"},
        {"{\"d\":" + depth(300000) + "}", "parsing config JSON: nesting deeper than 100000 levels"},
        {R"({"mcpServers":)" + std::string(300000, '['), "parsing config JSON: "},
    };
    for (const auto& c : cases) {
      auto r = ParseConfigText(c.text, dialect);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    }
  }
}

TEST(FrontMatter, Description) {
  std::string long_value(250, 'd');
  // The limit of 200 counts characters, not bytes: 199 letters and one two-byte "é" are kept, 201
  // bytes in all. Quotes stay in the value, surrounding blanks go, and a key that is indented or
  // follows the closing line is not taken.
  struct Case { std::string text; std::string want; } cases[] = {
      {"---\nname: x\ndescription: Does things  \n---\nbody", "Does things"},
      {"  ---  \r\ndescription: \"quoted\"\r\n---\r\n", "\"quoted\""},
      {"---\ndescription: " + long_value + "\n---", std::string(200, 'd')},
      {"---\ndescription: " + std::string(199, 'a') + "éé\n---", std::string(199, 'a') + "é"},
      {"---\n  description: indented\n---", ""},
      {"---\nname: x\n---\ndescription: after\n", ""},
      {"description: no front matter", ""},
      {"", ""},
      {"---\ndescription:\n---", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FrontMatterDescription(c.text), c.want) << c.text;
}

TEST_F(Home, Extensions) {
  // The name splits at its last "@", so "a@b@c" is plugin "a@b" of marketplace "c". The first
  // entry of a list supplies the version, an empty list gives no plugin, and a plugin missing from
  // the settings is off.
  write(".claude/plugins/installed_plugins.json", R"({"version":2,"plugins":{
      "tool@market":[{"version":"1.0.0","installedAt":"2026-01-02T03:04:05Z"},{"version":"0.9"}],
      "a@b@c":[{"version":"2"}],
      "none@m":[],
      "plain":[{}]}})");
  write(".claude/settings.json", R"({"enabledPlugins":{"tool@market":true,"a@b@c":false}})");
  // A skill is a directory holding a SKILL.md. One without front matter is still listed, with an
  // empty detail; the directory lacking that file and the plain file are passed over.
  write(".claude/skills/writer/SKILL.md", "---\ndescription: Writes\n---\n");
  write(".claude/skills/reader/SKILL.md", "no front matter");
  write(".claude/skills/empty-dir/.keep", "");
  write(".claude/skills/not-a-dir", "x");
  auto ext = DetectExtensions(home_ + "/.claude");
  std::string got;
  for (const auto& e : ext)
    got += e.type + ":" + e.name + ":" + e.marketplace + ":" + e.version + ":" + (e.enabled ? "on" : "off") + ":" +
           e.detail + ":" + e.installed_at + ";";
  EXPECT_EQ(got,
            "plugin:a@b:c:2:off::;plugin:plain:::off::;plugin:tool:market:1.0.0:on::2026-01-02T03:04:05Z;"
            "skill:reader:::on::;skill:writer:::on:Writes:;");
  // A settings file that cannot be read turns every plugin off; a plugins
  // file of the wrong shape gives none.
  write(".claude/settings.json", R"({"enabledPlugins":{"tool@market":"yes"}})");
  // The text "yes" does not count as true. Skills are exempt because the settings do not switch
  // them.
  for (const auto& e : DetectExtensions(home_ + "/.claude")) EXPECT_TRUE(e.type == "skill" || !e.enabled);
  write(".claude/plugins/installed_plugins.json", R"({"plugins":{"x@y":{"version":"1"}}})");
  // The two left are the skills; "x@y" holds an object where a list is expected.
  EXPECT_EQ(DetectExtensions(home_ + "/.claude").size(), 2u);
  // Files nested beyond the bound are unreadable, like any other broken file.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  write(".claude/plugins/installed_plugins.json", R"({"plugins":{"t@m":[{"version":"1","x":)" + deep + "}]}}");
  EXPECT_EQ(DetectExtensions(home_ + "/.claude").size(), 2u);
  write(".claude/plugins/installed_plugins.json", R"({"plugins":{"t@m":[{"version":"1"}]}})");
  // The setting itself says true, so the plugin can only be off because the whole file was refused
  // for its depth.
  write(".claude/settings.json", R"({"enabledPlugins":{"t@m":true},"x":)" + deep + "}");
  auto after = DetectExtensions(home_ + "/.claude");
  // Plugins sort before skills, which puts "t@m" at index 0 for the check below.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_FALSE(after[0].enabled);
}

TEST_F(Home, ScanAllNeverLosesAClient) {
  write(".claude.json", R"({"mcpServers":{"gh":{"url":"http://127.0.0.1:7777/github/mcp"},
      "remote":{"command":"npx","args":["-y","mcp-remote","https://other.example/mcp"]}}})");
  write(".cursor/mcp.json", "{not json");
  fs::create_directories(home_ + "/.codeium/windsurf/mcp_config.json");  // a directory
  // Comment and trailing comma are deliberate: this client's file must be read in the commented
  // dialect.
  write(".config/Code/User/mcp.json", "{\n  // comment\n  \"servers\": {\"v\": {\"url\": \"https://gw.example/mcp/v\"},},\n}");
  fs::create_directories(home_ + "/.continue/mcpServers");
  fs::create_symlink(home_ + "/nowhere.json", home_ + "/.continue/mcpServers/quillet.json");  // broken link
  // An empty file exists but holds no top-level value, so it counts as a parse error, not as
  // absent.
  write(".config/zed/settings.json", "");
  write(".aws/amazonq/mcp.json", R"({"mcpServers":{"gw":{"url":"https://gw.example/api/q"}}})");

  ScanResult scan = ScanAll("https://gw.example");
  ASSERT_EQ(scan.clients.size(), 9u);
  std::string got;
  for (const auto& c : scan.clients) {
    got += c.client + ":" + (c.exists ? "exists" : "absent") + ":" + std::to_string(c.servers.size());
    // Keeps the error only up to its first colon, which tells reading from parsing without fixing
    // the system's or parser's wording.
    if (!c.parse_error.empty()) got += ":" + c.parse_error.substr(0, c.parse_error.find(':'));
    got += ";";
  }
  EXPECT_EQ(got,
            "claude-code:exists:2;claude-desktop:absent:0;cursor:exists:0:parsing config JSON;"
            "windsurf:exists:0:reading config file;vscode:exists:1;cline:absent:0;"
            "continue:absent:0;zed:exists:0:parsing config JSON;amazon-q:exists:1;");
  EXPECT_EQ(scan.clients[0].servers[0].status, "approved");
  EXPECT_TRUE(scan.clients[0].servers[0].orvane_managed);
  EXPECT_EQ(scan.clients[0].servers[1].status, "unknown");
  EXPECT_EQ(scan.clients[4].servers[0].status, "approved");
  EXPECT_EQ(scan.clients[8].servers[0].status, "approved");
  const ScanSummary& s = scan.summary;
  // The configured count of 6 includes the three clients whose files failed to read or parse.
  // Servers are 2 + 1 + 1 = 4, of which only "remote" is unknown.
  EXPECT_EQ(std::vector<uint32_t>({s.total_clients, s.configured_count, s.total_servers, s.approved_servers,
                                   s.unknown_servers, s.total_plugins, s.total_skills}),
            std::vector<uint32_t>({9, 6, 4, 3, 1, 0, 0}));
}

TEST_F(Home, ProxyPortFromTheSettingsFile) {
  // With the port set to 8765, the address on 7777 that other tests see approved is no longer the
  // proxy's.
  write(".claude.json", R"({"mcpServers":{"a":{"url":"http://127.0.0.1:7777/a/mcp"},"b":{"url":"http://127.0.0.1:8765/b/mcp"}}})");
  write(".quillet/settings.yaml", "proxy_port: 8765\n");
  ScanResult scan = ScanAll("");
  EXPECT_EQ(scan.clients[0].servers[0].status, "unknown");
  EXPECT_EQ(scan.clients[0].servers[1].status, "approved");
}

TEST_F(Home, JSONFormOmitsEmptyFields) {
  ScanResult scan;
  // Nanoseconds since the epoch, then the zone's offset in seconds: 05:50:17 UTC on 8 October less
  // seven hours prints as 22:50:17 on the 7th, and 5,000,000 ns as ".005".
  scan.timestamp = {1759902617LL * 1'000'000'000 + 5'000'000, -7 * 3600};
  scan.hostname = "box";
  ClientScanResult c;
  c.client = "cursor";
  c.config_path = "/h/.cursor/mcp.json";
  // Stores a copy, so the changes to c below leave this absent client without servers.
  scan.clients.push_back(c);
  c.exists = true;
  c.servers.push_back({"a&b", "http://x/?q=1&r=2", "http", "unknown", false});
  scan.clients.push_back(c);
  scan.summary.total_clients = 2;
  // Empty lists and an empty parse_error are left out, but false flags and zero counts are
  // printed. The summary is written as set, not recounted from the clients.
  EXPECT_EQ(*orvane::json::Marshal(scan, orvane::json::Style::kCompact),
            R"({"timestamp":"2025-10-07T22:50:17.005-07:00","hostname":"box","clients":[)"
            R"({"client":"cursor","config_path":"/h/.cursor/mcp.json","exists":false},)"
            R"({"client":"cursor","config_path":"/h/.cursor/mcp.json","exists":true,"servers":[)"
            R"({"name":"a\u0026b","endpoint":"http://x/?q=1\u0026r=2","transport":"http","status":"unknown","orvane_managed":false}]}],)"
            R"("summary":{"total_clients":2,"configured_count":0,"total_servers":0,"approved_servers":0,"unknown_servers":0,"total_plugins":0,"total_skills":0}})");
}

TEST_F(Home, FingerprintFollowsServersNotErrorsOrTimes) {
  write(".cursor/mcp.json", R"({"mcpServers":{"b":{"url":"u2"},"a":{"url":"u1"}}})");
  ScanResult first = ScanAll("");
  write(".cursor/mcp.json", R"({"mcpServers":{"a":{"url":"u1"},"b":{"url":"u2"}}})");
  ScanResult reordered = ScanAll("");
  // The scans differ in time and in file order, neither of which may change the fingerprint.
  EXPECT_EQ(Fingerprint(first), Fingerprint(reordered));
  EXPECT_EQ(Fingerprint(first).size(), 64u);
  // Names and counts stay the same and only one endpoint changes, so the endpoint must be part of
  // the hash.
  write(".cursor/mcp.json", R"({"mcpServers":{"a":{"url":"u1"},"b":{"url":"u3"}}})");
  EXPECT_NE(Fingerprint(first), Fingerprint(ScanAll("")));
}

TEST_F(Home, PathsAroundTheHome) {
  EXPECT_EQ(ExpandHome("~/.continue/x.json"), home_ + "/.continue/x.json");
  // A "~" that is not the first character stays as it is.
  EXPECT_EQ(ExpandHome("/abs/~x"), "/abs/~x");
  EXPECT_EQ(ShortenPath(home_ + "/.cursor/mcp.json"), "~/.cursor/mcp.json");
  EXPECT_EQ(ShortenPath("/elsewhere/x"), "/elsewhere/x");
}

}  // namespace
}  // namespace quillet::audit
