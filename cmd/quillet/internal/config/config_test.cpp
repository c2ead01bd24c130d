/*
 * Compares generated documents byte for byte and pins down which entries of a client's file count
 * as quillet's own. Tests that depend on the settings file or the environment run under a
 * temporary home, so the developer's own settings cannot change the port; the expected 7777 is the
 * default without a settings file. Tests that pass folders, gateway and port themselves need no
 * such home. Many walk a table of cases and name the failing row in a trace or message.
 */
#include "cmd/quillet/internal/config/config.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/fsutil/fsutil.h"
#include "pkg/strfmt/strfmt.h"
#include "tests/support/testutil.h"
#include "pkg/url/url.h"

namespace quillet::config {
namespace {

// Runs each test with HOME at a fresh temporary directory and puts the
// environment back afterwards.
class Config : public orvane::testutil::TempHome {
 protected:
  Config() : TempHome("config-test") {}

  // The assertions leave only this helper, not the calling test. The folder must exist before the
  // file can be written, since the temporary home is fresh.
  void writeSettings(std::string_view yaml) {
    std::string dir = orvane::fsutil::Join({home_, ".quillet"});
    ASSERT_TRUE(orvane::fsutil::MkdirAll(dir, 0700));
    ASSERT_TRUE(orvane::fsutil::WriteFile(orvane::fsutil::Join({dir, "settings.yaml"}), yaml, 0600));
  }

  // Only the name is set, as generation reads nothing else of a server. Order and duplicates are
  // kept because tests rely on both.
  static std::vector<api::Server> servers(std::initializer_list<const char*> names) {
    std::vector<api::Server> list;
    for (const char* n : names) {
      api::Server s;
      s.name = n;
      list.push_back(s);
    }
    return list;
  }
};

TEST_F(Config, ZedDocument) {
  // The names are given in descending order to show that the document sorts them.
  auto doc = Generate(kZed, servers({"beta", "alpha"}));
  // Must stop the test on failure, because reading the value of a failed result below would be
  // invalid.
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, R"({
  "context_servers": {
    "alpha": {
      "args": [
        "-y",
        "mcp-remote",
        "http://127.0.0.1:7777/alpha/mcp"
      ],
      "command": "npx",
      "env": {},
      "source": "custom"
    },
    "beta": {
      "args": [
        "-y",
        "mcp-remote",
        "http://127.0.0.1:7777/beta/mcp"
      ],
      "command": "npx",
      "env": {},
      "source": "custom"
    }
  }
})");
  // With no servers the top-level member is still written, as an empty object on the same line.
  EXPECT_EQ(Generate(kZed, {}).value(), "{\n  \"context_servers\": {}\n}");
}

TEST_F(Config, EachClientsEntryAndEmptyDocument) {
  // Zed is missing from these cases because the test above covers it.
  struct Case {
    ClientFormat key;
    std::string_view top_level_key;
    std::string entry;  // the entry of server "s", as it stands in the document
  };
  // The text is what follows the member name, so its first brace has no indent. Members stand at
  // six spaces and the closing brace at four, for the third and second level of a document
  // indented by two.
  auto typedEntry = [](std::string_view type) {
    return "{\n      \"type\": \"" + std::string(type) + "\",\n      \"url\": \"http://127.0.0.1:7777/s/mcp\"\n    }";
  };
  const Case cases[] = {
      {kClaudeDesktop, "mcpServers", R"({
      "args": [
        "-y",
        "mcp-remote",
        "http://127.0.0.1:7777/s/mcp"
      ],
      "command": "npx"
    })"},
      {kClaudeCode, "mcpServers", typedEntry("http")},
      {kCursor, "mcpServers", typedEntry("streamableHttp")},
      {kWindsurf, "mcpServers", R"({
      "serverUrl": "http://127.0.0.1:7777/s/mcp"
    })"},
      {kVSCode, "servers", typedEntry("http")},
      {kCline, "mcpServers", R"({
      "alwaysAllow": [],
      "disabled": false,
      "type": "streamableHttp",
      "url": "http://127.0.0.1:7777/s/mcp"
    })"},
      {kContinue, "mcpServers", typedEntry("http")},
      {kAmazonQ, "mcpServers", typedEntry("http")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string top = "{\n  \"" + std::string(c.top_level_key) + "\": ";
    EXPECT_EQ(Generate(c.key, servers({"s"})).value(), top + "{\n    \"s\": " + c.entry + "\n  }\n}");
    EXPECT_EQ(Generate(c.key, {}).value(), top + "{}\n}");
  }
}

TEST_F(Config, LaterServerOfTheSameNameReplacesTheEarlier) {
  // Both servers named "b" would yield the same entry, so what shows here is that the name appears
  // once and the order is ascending.
  auto doc = Generate(kWindsurf, servers({"b", "a", "b"}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, R"({
  "mcpServers": {
    "a": {
      "serverUrl": "http://127.0.0.1:7777/a/mcp"
    },
    "b": {
      "serverUrl": "http://127.0.0.1:7777/b/mcp"
    }
  }
})");
}

TEST_F(Config, NameIsEscapedInMemberNameAndURL) {
  auto doc = Generate(kWindsurf, servers({"a&b<c>"}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, R"({
  "mcpServers": {
    "a\u0026b\u003cc\u003e": {
      "serverUrl": "http://127.0.0.1:7777/a\u0026b%3Cc%3E/mcp"
    }
  }
})");
}

// A registry name is one segment of its server's URL, whatever it holds:
// the URL reaches the proxy at that name and nowhere else, and the file
// holds it as valid JSON.
TEST_F(Config, NameIsOneSegmentOfItsURL) {
  // Unencoded, "../../etc/x" would climb out of its place in the path, and "?" or "#" would end
  // the path early. The percent sign is encoded too, so that decoding "100%25" gives back "100%".
  // Three dots have no special meaning in a path and stay as they are.
  struct Case { std::string name, segment; } cases[] = {
      {"github", "github"},
      {"my-server_2.v~1", "my-server_2.v~1"},
      {"a&b", "a&b"},
      {"../../etc/x", "..%2F..%2Fetc%2Fx"},
      {"x/mcp", "x%2Fmcp"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"100%", "100%25"},
      {"q\"<x>", "q%22%3Cx%3E"},
      {"...", "..."},
  };
  std::vector<api::Server> list;
  // emplace_back returns the new element, so the name is set in place.
  for (const auto& c : cases) list.emplace_back().name = c.name;
  auto doc = Generate(kWindsurf, list);
  ASSERT_TRUE(doc);
  auto parsed = nlohmann::json::parse(*doc);
  // Equal counts show that no name was dropped and no two were merged into one member.
  ASSERT_EQ(parsed["mcpServers"].size(), std::size(cases)) << *doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The member is looked up by the raw name. A missing one would yield null, whose conversion to
    // a string throws and fails the test.
    std::string url = parsed["mcpServers"][c.name]["serverUrl"];
    EXPECT_EQ(url, "http://127.0.0.1:7777/" + c.segment + "/mcp");
    auto u = orvane::url::Parse(url);
    ASSERT_TRUE(u);
    // The parsed path is decoded, so this is a round trip: "..%2F..%2Fetc%2Fx" comes back as the
    // original name, with its dots not resolved.
    EXPECT_EQ(u->path, "/" + c.name + "/mcp");
    // The gateway is empty, so only the proxy rule can approve the URL.
    EXPECT_TRUE(IsOrvaneEndpoint(url, "", 7777));
  }
}

// Left out too: a name that any tool listing its servers would print with
// its controls raw.
TEST_F(Config, NamesNoURLCanHoldAreLeftOut) {
  // The name with a NUL needs its length of 5, or the string would end at "nul" and be a usable
  // name. The "csi" literal is split because a hex escape swallows every hex digit after it, and
  // "31" would join \x9b. The bytes C2 9B and C2 85 are the UTF-8 forms of the control characters
  // U+009B and U+0085.
  const std::string bad[] = {"",
                             ".",
                             "..",
                             "red\x1b[31m",
                             "bell\x07",
                             "cr\rforged",
                             std::string("nul\0x", 5),
                             "tab\t",
                             "del\x7f",
                             "csi\xc2\x9b" "31m",
                             "nel\xc2\x85",
                             "evil\u202egnp",
                             "\u200fRLM",
                             "\u2066isolate\u2069",
                             "\u061cmark"};
  // The name is escaped in the message so that a failure does not send its control characters to
  // the terminal.
  for (const auto& name : bad) EXPECT_FALSE(IsWritableName(name)) << orvane::strfmt::Escape(name);
  // Near misses that must pass: "..x" merely begins with dots, and C2 A0 is the no-break space,
  // the first character after the control range that ends at C2 9F.
  for (const char* good : {"ok", "a b", "C:\\x", "héllo-日本", "\xc2\xa0nbsp", "..x"})
    EXPECT_TRUE(IsWritableName(good)) << good;
  // Names are filtered before a client's own entry function runs, so the result must be the same
  // for every client.
  for (ClientFormat key : Clients()) {
    SCOPED_TRACE(key);
    auto doc = Generate(key, servers({"", ".", "..", "red\x1b[31m", "evil\u202egnp", "ok"}));
    ASSERT_TRUE(doc);
    // The document has a single top-level member, so its value can be taken without knowing what
    // this client calls it.
    auto entries = nlohmann::json::parse(*doc).front();
    ASSERT_EQ(entries.size(), 1u) << *doc;
    EXPECT_TRUE(entries.contains("ok"));
  }
}

TEST_F(Config, ProxyPortComesFromTheSettingsFile) {
  struct Case {
    std::optional<std::string_view> settings;
    std::string_view base;
  };
  // The case without a file must come first, because a file written by a later case stays for the
  // rest of the test.
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:7777"},
      {"proxy_port: 8765\n", "http://127.0.0.1:8765"},
      {"proxy_port: not-a-number\n", "http://127.0.0.1:7777"},  // unreadable: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.value_or("(no file)"));
    if (c.settings) writeSettings(*c.settings);
    EXPECT_EQ(LocalProxyURL(), c.base);
    auto doc = Generate(kClaudeCode, servers({"x", "y"}));
    ASSERT_TRUE(doc);
    // The quotes are part of the searched text, so the whole URL has to match and not just a piece
    // of a longer one.
    for (const char* name : {"x", "y"})
      EXPECT_NE(doc->find("\"" + std::string(c.base) + "/" + name + "/mcp\""), std::string::npos) << *doc;
  }
}

TEST_F(Config, UnknownKey) {
  // An unknown key is no error when asking for the client's details, but it is one when generating
  // a document.
  auto info = GetClientInfo("foo");
  EXPECT_EQ(info.key, "foo");
  EXPECT_EQ(info.display_name, "foo");
  EXPECT_EQ(info.path, "");
  EXPECT_FALSE(IsKnownClient("foo"));

  auto doc = Generate("foo", servers({"s"}));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "unsupported client format: foo");
}

TEST_F(Config, TableOrder) {
  // The order is part of what is tested, since messages and scans follow it.
  EXPECT_EQ(SupportedClientsList(),
            "claude-code, claude-desktop, cursor, windsurf, vscode, cline, continue, zed, amazon-q");
  for (ClientFormat key : Clients()) EXPECT_TRUE(IsKnownClient(key)) << key;
}

TEST(ConfigPaths, WithAndWithoutTheirFolders) {
  const std::string_view cline = "Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json";
  struct Case {
    ClientFormat key;
    std::string_view display_name;
    std::string with_folders;  // home "/home/u/", app data "/roam"
    std::string without;       // neither folder known
  };
  const Case cases[] = {
      {kClaudeCode, "Claude Code", "/home/u/.claude.json", ".claude.json"},
      {kClaudeDesktop, "Claude Desktop", "/roam/Claude/claude_desktop_config.json",
       "Claude/claude_desktop_config.json"},
      {kCursor, "Cursor", "/home/u/.cursor/mcp.json", ".cursor/mcp.json"},
      {kWindsurf, "Windsurf", "/home/u/.codeium/windsurf/mcp_config.json", ".codeium/windsurf/mcp_config.json"},
      {kVSCode, "VS Code / GitHub Copilot", "/roam/Code/User/mcp.json", "Code/User/mcp.json"},
      {kCline, "Cline", "/roam/" + std::string(cline), std::string(cline)},
      {kContinue, "Continue", "/home/u/.continue/mcpServers/quillet.json", "~/.continue/mcpServers/quillet.json"},
      {kZed, "Zed", "/home/u/.config/zed/settings.json", ".config/zed/settings.json"},
      {kAmazonQ, "Amazon Q Developer", "/home/u/.aws/amazonq/mcp.json", ".aws/amazonq/mcp.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The home ends in a slash and the data folder does not; joining must give exactly one
    // separator in both cases.
    auto info = GetClientInfoFor(c.key, "/home/u/", "/roam");
    EXPECT_EQ(info.key, c.key);
    EXPECT_EQ(info.display_name, c.display_name);
    EXPECT_EQ(info.path, c.with_folders);
    // With neither folder known, continue's path begins with "~/" and the others are relative.
    EXPECT_EQ(GetClientInfoFor(c.key, "", "").path, c.without);
  }
}

TEST_F(Config, PathsFollowTheEnvironment) {
  struct Case {
    const char* appdata;
    const char* xdg_config_home;
    std::string claude_desktop;
  };
  // The rows step through the order of preference. A filled APPDATA wins, and an empty one gives
  // way to XDG_CONFIG_HOME. A relative XDG_CONFIG_HOME is passed over, which leaves .config under
  // the home directory.
  const Case cases[] = {
      {"/roam", "/xdg", "/roam/Claude/claude_desktop_config.json"},
      {"", "/xdg", "/xdg/Claude/claude_desktop_config.json"},
      {nullptr, "relative", home_ + "/.config/Claude/claude_desktop_config.json"},
      {nullptr, nullptr, home_ + "/.config/Claude/claude_desktop_config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claude_desktop);
    SetEnv("APPDATA", c.appdata);
    SetEnv("XDG_CONFIG_HOME", c.xdg_config_home);
    EXPECT_EQ(GetClientInfo(kClaudeDesktop).path, c.claude_desktop);
    // Cursor's file lies under the home directory, so neither variable may move it.
    EXPECT_EQ(GetClientInfo(kCursor).path, home_ + "/.cursor/mcp.json");
  }
}

TEST(ConfigTable, ServerMapsAndDialects) {
  using orvane::jsonc::Dialect;
  // Gathering the whole table in one string makes a change of order, member name or dialect show
  // up in a single comparison.
  std::string got;
  for (ClientFormat key : Clients()) {
    ClientInfo info = GetClientInfoFor(key, "/h", "/r");
    got += info.key + ":" + info.top_level_key + (info.dialect == Dialect::kCommented ? ":commented;" : ";");
  }
  EXPECT_EQ(got,
            "claude-code:mcpServers;claude-desktop:mcpServers;cursor:mcpServers:commented;windsurf:mcpServers;"
            "vscode:servers:commented;cline:mcpServers;continue:mcpServers;zed:context_servers:commented;"
            "amazon-q:mcpServers;");
}

TEST(Ours, TheApprovalRule) {
  const std::string gw = "https://gw.example";
  struct Case { const char* endpoint; int port; bool want; } cases[] = {
      {"http://127.0.0.1:7777/github/mcp", 7777, true},
      {"http://127.0.0.1:7777/github/mcp", 8765, false},
      {"http://127.0.0.1:8765/github/mcp", 8765, true},
      {"http://localhost:7777/a/mcp/extra", 7777, true},
      {"HTTP://localhost:7777/a/mcp", 7777, true},
      {"https://localhost:7777/a/mcp/extra", 7777, false},
      {"http://localhost/a/mcp/extra", 7777, false},
      {"http://localhost:3000/mcp", 7777, false},
      {"http://[::1]:7777/mcp", 7777, true},
      {"http://LOCALHOST:7777/a/mcp", 7777, false},
      {"http://127.0.0.1:7777/mcpx", 7777, false},
      {"http://127.0.0.2:7777/a/mcp", 7777, false},
      {"https://gw.example/api/anything", 7777, true},
      {"https://gw.example/mcp/x", 7777, true},
      {"https://gw.example/team/mcp", 7777, true},
      {"https://gw.example/team/sse", 7777, false},
      {"https://gw.example.evil/api/x", 7777, false},
      {"https://GW.example/api/x", 7777, false},
      {"", 7777, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOrvaneEndpoint(c.endpoint, gw, c.port), c.want) << c.endpoint;
  // An empty gateway must approve nothing. Used as a plain prefix it would match any text, and
  // "/api/x" would pass as a path below it.
  EXPECT_FALSE(IsOrvaneEndpoint("https://gw.example/api/x", "", 7777));
  EXPECT_FALSE(IsOrvaneEndpoint("/api/x", "", 7777));
}

TEST(Ours, AnEntryByItsEndpoint) {
  using nlohmann::json;
  const std::string gw = "https://gw.example";
  struct Case {
    const char* name;
    json entry;
    bool ours;
    // The name under which the entry stands in the file. It matters only for URLs at another port,
    // where the name in the path has to agree with it.
    const char* member = "a";
  };
  const Case cases[] = {
      {"proxy", {{"type", "http"}, {"url", "http://127.0.0.1:7777/a/mcp"}}, true},
      {"windsurf", {{"serverUrl", "http://127.0.0.1:7777/a/mcp"}}, true},
      {"mcp-remote", {{"command", "npx"}, {"args", {"-y", "mcp-remote", "http://127.0.0.1:7777/a/mcp"}}}, true},
      {"gateway", {{"url", "https://gw.example/mcp/a"}}, true},
      {"url before serverUrl", {{"url", "https://elsewhere/mcp"}, {"serverUrl", "http://127.0.0.1:7777/a/mcp"}}, false},
      {"a text url only counts", {{"url", 7}, {"serverUrl", "http://127.0.0.1:7777/a/mcp"}}, true},
      {"url before command", {{"url", ""}, {"command", "npx"}, {"args", {"http://127.0.0.1:7777/a/mcp"}}}, false},
      {"the first URL argument", {{"command", "npx"}, {"args", {"http://localhost:3000/mcp", "http://127.0.0.1:7777/a/mcp"}}},
       false},
      {"the user's own local server", {{"url", "http://localhost:3000/mcp"}}, false},
      {"generated for this name before the port changed", {{"url", "http://127.0.0.1:9/a/mcp"}}, true},
      {"generated for another name", {{"url", "http://127.0.0.1:9/a/mcp"}}, false, "b"},
      {"an encoded name at another port", {{"url", "http://127.0.0.1:9/a%20b%2Fc/mcp"}}, true, "a b/c"},
      {"that name unencoded, as written before", {{"url", "http://127.0.0.1:9/a b/c/mcp"}}, true, "a b/c"},
      {"the same shape on localhost", {{"url", "http://localhost:9/a/mcp"}}, false},
      {"the same shape with more path", {{"url", "http://127.0.0.1:9/a/mcp/x"}}, false},
      {"a gateway path that is not MCP's", {{"url", "https://gw.example/servers/x"}}, false},
      {"a local command", {{"command", "node"}, {"args", {"server.js"}}}, false},
      {"args not a list", {{"command", "npx"}, {"args", "http://127.0.0.1:7777/a/mcp"}}, false},
      {"not an object", "http://127.0.0.1:7777/a/mcp", false},
      {"null", nullptr, false},
  };
  // The current port is 7777 in every case, so the rows with port 9 stand for entries written
  // before a change of port.
  for (const auto& c : cases) EXPECT_EQ(IsOurs(c.member, c.entry, gw, 7777), c.ours) << c.name;
}

}  // namespace
}  // namespace quillet::config
