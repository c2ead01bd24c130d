#include "cmd/quillet/internal/config/install.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/output/output.h"
#include "pkg/testutil/testutil.h"

namespace quillet::config {
namespace {

using nlohmann::json;

constexpr const char* kGateway = "https://gw.example";

std::string success(const std::string& m) { return "\033[1;32m✓ " + m + "\033[0m\n"; }
std::string info(const std::string& m) { return "\033[1;34m● " + m + "\033[0m\n"; }

// HOME at a fresh directory, and the console captured.
class Install : public orvane::testutil::TempHome {
 protected:
  Install() : TempHome("install-test") {}

  void SetUp() override {
    TempHome::SetUp();
    out_ = ::memfd_create("out", 0);
    output::RedirectForTest(out_, out_);
    claude_ = GetClientInfo(kClaudeCode);
    cursor_ = GetClientInfo(kCursor);
  }
  void TearDown() override {
    output::RedirectForTest(STDOUT_FILENO, STDERR_FILENO);
    ::close(out_);
    TempHome::TearDown();
  }

  // What was printed since the last call.
  std::string printed() {
    std::string s(static_cast<size_t>(::lseek(out_, 0, SEEK_END)), '\0');
    ::pread(out_, s.data(), s.size(), 0);
    ::ftruncate(out_, 0);
    ::lseek(out_, 0, SEEK_SET);
    return s;
  }

  void write(const std::string& relative, const std::string& content) { home_dir_.Write(relative, content); }
  std::string read(const std::string& relative) { return home_dir_.Read(relative); }
  bool exists(const std::string& relative) { return std::filesystem::exists(home_dir_.Path(relative)); }

  static std::vector<api::Server> servers(std::initializer_list<const char*> names) {
    std::vector<api::Server> list;
    for (const char* n : names) list.emplace_back().name = n;
    return list;
  }
  static std::string generated(ClientFormat key, std::initializer_list<const char*> names) {
    return Generate(key, servers(names)).value();
  }

  // Their paths lie under the test's home, set by SetUp.
  ClientInfo claude_, cursor_;

 private:
  int out_ = -1;
};

TEST_F(Install, UninstallRemovesOnlyWhatPointsAtTheProxyOrTheGateway) {
  struct Case {
    const char* name;
    json entry;
    bool removed;
  };
  const Case cases[] = {
      {"proxy", {{"type", "http"}, {"url", "http://127.0.0.1:7777/a/mcp"}}, true},
      {"other-port", {{"url", "http://localhost:3000/mcp"}}, true},
      {"below-mcp", {{"url", "http://127.0.0.1:9/a/mcp/sse"}}, true},
      {"gateway", {{"url", "https://gw.example/servers/x"}}, true},
      {"local-not-mcp", {{"url", "http://127.0.0.1:8080/api"}}, false},
      {"remote-mcp", {{"url", "https://example.com/mcp"}}, false},
      {"empty-url", {{"url", ""}}, false},
      {"number-url", {{"url", 7}}, false},
      {"stdio", {{"command", "npx"}, {"args", {"-y", "tool"}}}, false},
      {"not-an-object", "http://127.0.0.1:7777/a/mcp", false},
  };
  json servers_json = json::object();
  for (const auto& c : cases) servers_json[c.name] = c.entry;
  json file = {{"mcpServers", servers_json}, {"numStartups", 12}, {"projects", {{"/src", {{"allowedTools", json::array()}}}}}};
  write(".claude.json", file.dump());

  ASSERT_TRUE(UninstallConfig(claude_, kGateway));
  EXPECT_EQ(printed(), success("Removed 4 Orvane server(s) from " + claude_.path));
  json after = json::parse(read(".claude.json"));
  for (const auto& c : cases) EXPECT_EQ(after["mcpServers"].contains(c.name), !c.removed) << c.name;
  after.erase("mcpServers");
  file.erase("mcpServers");
  EXPECT_EQ(after, file);

  // Without a gateway address only the local rule applies.
  write(".claude.json", R"({"mcpServers": {"gateway": {"url": "https://gw.example/servers/x"}}})");
  ASSERT_TRUE(RemoveOrvaneFromSharedJSON(claude_.path, ""));
  EXPECT_EQ(printed(), success("Removed 0 Orvane server(s) from " + claude_.path));
  EXPECT_TRUE(json::parse(read(".claude.json"))["mcpServers"].contains("gateway"));
}

TEST_F(Install, UninstallWithNothingToRemove) {
  ASSERT_TRUE(UninstallConfig(claude_, kGateway));
  EXPECT_EQ(printed(), info("No " + claude_.path + " to clean — nothing to remove"));
  ASSERT_TRUE(UninstallConfig(cursor_, kGateway));
  EXPECT_EQ(printed(), success("Removed Orvane config at " + cursor_.path));

  // A file without servers is not rewritten.
  for (const char* content : {R"({"a":1})", R"({"mcpServers":{}})", R"({"mcpServers":[1]})", R"({"mcpServers":null})"}) {
    SCOPED_TRACE(content);
    write(".claude.json", content);
    ASSERT_TRUE(UninstallConfig(claude_, kGateway));
    EXPECT_EQ(printed(), info("No mcpServers entries in " + claude_.path + " — nothing to remove"));
    EXPECT_EQ(read(".claude.json"), content);
  }

  write(".cursor/mcp.json", "{}");
  ASSERT_TRUE(UninstallConfig(cursor_, kGateway));
  EXPECT_FALSE(exists(".cursor/mcp.json"));
}

TEST_F(Install, ClientsWithoutAPath) {
  const ClientInfo none{"foo", "Foo", ""};
  auto un = UninstallConfig(none, kGateway);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().Message(), "uninstall not supported for Foo — remove manually");
  auto in = InstallConfig(none, "{}");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "auto-install not supported for Foo — copy the config manually");
  auto changed = InstallConfigIfChanged(none, "{}");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "auto-install not supported for Foo");
}

TEST_F(Install, MergeKeepsTheUsersServersAndMembers) {
  write(".claude.json", R"({"theme":"dark","mcpServers":{"x":{"command":"mine"},"a":{"url":"old"}},"tipsHistory":{"t":3}})");
  ASSERT_TRUE(InstallConfig(claude_, generated(kClaudeCode, {"b", "a"})));
  EXPECT_EQ(printed(), success("Merged 2 server(s) into " + claude_.path));
  EXPECT_EQ(read(".claude.json"), R"({
  "mcpServers": {
    "a": {
      "type": "http",
      "url": "http://127.0.0.1:7777/a/mcp"
    },
    "b": {
      "type": "http",
      "url": "http://127.0.0.1:7777/b/mcp"
    },
    "x": {
      "command": "mine"
    }
  },
  "theme": "dark",
  "tipsHistory": {
    "t": 3
  }
})");
}

TEST_F(Install, MergeReplacesAnMcpServersThatIsNotAnObject) {
  for (const char* existing : {"", "{}", R"({"mcpServers":null})", R"({"mcpServers":[1,2]})", R"({"mcpServers":"x"})"}) {
    SCOPED_TRACE(existing);
    write(".claude.json", existing);
    auto merged = ComputeMergedJSON(claude_.path, generated(kClaudeCode, {"s"}));
    ASSERT_TRUE(merged) << merged.error().Message();
    EXPECT_EQ(merged->servers, 1u);
    EXPECT_EQ(json::parse(merged->bytes), json::parse(generated(kClaudeCode, {"s"})));
  }
  std::filesystem::remove(claude_.path);
  auto missing = ComputeMergedJSON(claude_.path, generated(kClaudeCode, {}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->bytes, "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(missing->servers, 0u);
}

TEST_F(Install, NumbersKeepTheirText) {
  write(".claude.json",
        R"({"big":12345678901234567890,"huge":1e400,"money":1.10,"neg":-0,"list":[1.5E+3,-12,0.0],)"
        R"("s":"1.10 \"2\"","mcpServers":{"mine":{"timeout":30.0}}})");
  auto merged = MergeJSONConfig(claude_.path, generated(kClaudeCode, {}));
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(read(".claude.json"), R"({
  "big": 12345678901234567890,
  "huge": 1e400,
  "list": [
    1.5E+3,
    -12,
    0.0
  ],
  "mcpServers": {
    "mine": {
      "timeout": 30.0
    }
  },
  "money": 1.10,
  "neg": -0,
  "s": "1.10 \"2\""
})");
  ASSERT_TRUE(RemoveOrvaneFromSharedJSON(claude_.path, kGateway));
  EXPECT_NE(read(".claude.json").find("\"big\": 12345678901234567890,\n  \"huge\": 1e400,"), std::string::npos);
}

TEST_F(Install, RealisticClaudeFileKeepsEverythingButTheServers) {
  const std::string original = R"({
  "numStartups": 184,
  "installMethod": "native",
  "autoUpdates": false,
  "tipsHistory": {"new-user-warmup": 7, "memory-command": 120},
  "userID": "4f1c2a9be0d3",
  "firstStartTime": "2025-01-14T09:12:44.123Z",
  "oauthAccount": {"accountUuid": "a-1", "emailAddress": "ada@example.com", "organizationRole": "admin"},
  "cachedStatsigGates": {"tengu_disable_bypass_permissions_mode": false},
  "projects": {
    "/home/ada/src/app": {
      "allowedTools": [],
      "history": [
        {"display": "fix the <b>login</b> & logout flow", "pastedContents": {}},
        {"display": "explain \u00e9t\u00e9 \ud83d\ude00 and \"quotes\"\n", "pastedContents": {"1": {"id": 1, "type": "text"}}}
      ],
      "mcpServers": {"local-db": {"command": "pg-mcp", "args": ["--port", "5432"]}},
      "lastCost": 0.4187599999999999,
      "lastTotalInputTokens": 90210,
      "exampleFiles": ["src/main.ts", "src/auth.ts"],
      "hasTrustDialogAccepted": true
    }
  },
  "mcpServers": {
    "github": {"type": "http", "url": "https://api.githubcopilot.com/mcp/"},
    "old-orvane": {"type": "http", "url": "http://127.0.0.1:7777/retired/mcp"}
  }
})";
  write(".claude.json", original);
  ASSERT_TRUE(InstallConfig(claude_, generated(kClaudeCode, {"search"})));
  json before = json::parse(original), after = json::parse(read(".claude.json"));
  const json github = before["mcpServers"]["github"];
  EXPECT_EQ(after["mcpServers"].size(), 3u);
  EXPECT_EQ(after["mcpServers"]["github"], github);
  EXPECT_EQ(after["mcpServers"]["search"]["url"], "http://127.0.0.1:7777/search/mcp");
  EXPECT_NE(read(".claude.json").find("\"lastCost\": 0.4187599999999999,"), std::string::npos);
  before.erase("mcpServers");
  after.erase("mcpServers");
  EXPECT_EQ(after, before);

  ASSERT_TRUE(UninstallConfig(claude_, kGateway));
  EXPECT_EQ(printed(), success("Merged 1 server(s) into " + claude_.path) +
                           success("Removed 2 Orvane server(s) from " + claude_.path));
  after = json::parse(read(".claude.json"));
  EXPECT_EQ(after["mcpServers"], json({{"github", github}}));
  EXPECT_EQ(after["projects"], before["projects"]);
}

TEST_F(Install, FilesThatAreNotAJSONObjectStayAsTheyWere) {
  for (const char* content : {"{\"a\": 1,", "not json", "[1, 2]", "{} {}", "   "}) {
    SCOPED_TRACE(content);
    write(".claude.json", content);
    auto in = InstallConfig(claude_, generated(kClaudeCode, {"s"}));
    ASSERT_FALSE(in);
    EXPECT_TRUE(in.error().Message().starts_with("parse existing " + claude_.path + ": ")) << in.error().Message();
    auto un = UninstallConfig(claude_, kGateway);
    ASSERT_FALSE(un);
    EXPECT_TRUE(un.error().Message().starts_with("parse " + claude_.path + ": ")) << un.error().Message();
    EXPECT_EQ(read(".claude.json"), content);
  }
  EXPECT_EQ(printed(), "");
}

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
    auto merged = ComputeMergedJSON(claude_.path, c.document);
    ASSERT_FALSE(merged) << c.document;
    EXPECT_TRUE(merged.error().Message().starts_with(c.message)) << merged.error().Message();
  }
}

TEST_F(Install, OwnFilesAreReplacedWholeWithTheirDirectories) {
  ASSERT_TRUE(InstallConfig(cursor_, generated(kCursor, {"s"})));
  EXPECT_EQ(printed(), success("Config written to " + cursor_.path));
  EXPECT_EQ(read(".cursor/mcp.json"), generated(kCursor, {"s"}));
  struct stat st;
  ASSERT_EQ(::stat(cursor_.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(home_dir_.Path(".cursor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  write(".cursor/mcp.json", R"({"mcpServers":{"mine":{}},"extra":1})");
  ASSERT_TRUE(InstallConfig(cursor_, generated(kCursor, {"t"})));
  EXPECT_EQ(read(".cursor/mcp.json"), generated(kCursor, {"t"}));

  std::filesystem::remove_all(home_dir_.Path(".cursor"));
  write(".cursor", "x");  // a file where the directory should be
  auto blocked = InstallConfig(cursor_, "{}");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("create directory " + home_dir_.Path(".cursor") + ": "))
      << blocked.error().Message();
}

TEST_F(Install, ALinkedClaudeFileStaysALink) {
  write("dotfiles/claude.json", R"({"theme":"light"})");
  std::filesystem::create_symlink("dotfiles/claude.json", claude_.path);
  ASSERT_TRUE(InstallConfig(claude_, generated(kClaudeCode, {"s"})));
  EXPECT_TRUE(std::filesystem::is_symlink(claude_.path));
  json target = json::parse(read("dotfiles/claude.json"));
  EXPECT_EQ(target["theme"], "light");
  EXPECT_TRUE(target["mcpServers"].contains("s"));
  ASSERT_TRUE(UninstallConfig(claude_, kGateway));
  EXPECT_TRUE(std::filesystem::is_symlink(claude_.path));
  EXPECT_EQ(json::parse(read("dotfiles/claude.json")), json({{"mcpServers", json::object()}, {"theme", "light"}}));
}

TEST_F(Install, InstallIfChangedComparesBytes) {
  for (const ClientInfo& client : {cursor_, claude_}) {
    SCOPED_TRACE(client.key);
    const std::string doc = generated(client.key, {"s"});
    EXPECT_EQ(InstallConfigIfChanged(client, doc).value(), true);
    const std::string written = read(client.path.substr(home_.size() + 1));
    EXPECT_EQ(InstallConfigIfChanged(client, doc).value(), false);
    // The same servers in another layout count as a change and get ours back.
    std::string compact = json::parse(written).dump();
    ASSERT_NE(compact, written);
    write(client.path.substr(home_.size() + 1), compact);
    EXPECT_EQ(InstallConfigIfChanged(client, doc).value(), true);
    EXPECT_EQ(read(client.path.substr(home_.size() + 1)), written);
  }
  EXPECT_EQ(printed(), "");
}

TEST_F(Install, SyncGoesOnPastAClientThatFails) {
  write(".claude.json", "not json");
  const std::vector<std::string> keys = {"cursor", "../../etc", "claude-code", "zed"};
  auto first = SyncClients(keys, servers({"s"}));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].client, "cursor");
  EXPECT_EQ(first[0].path, cursor_.path);
  EXPECT_TRUE(first[0].changed);
  EXPECT_EQ(first[0].error, "");
  EXPECT_EQ(first[1].path, "");
  EXPECT_EQ(first[1].error, "unsupported client format: ../../etc");
  EXPECT_FALSE(first[2].changed);
  EXPECT_TRUE(first[2].error.starts_with("parse existing " + claude_.path + ": ")) << first[2].error;
  EXPECT_TRUE(first[3].changed);
  EXPECT_EQ(read(".claude.json"), "not json");

  auto second = SyncClients(keys, servers({"s"}));
  EXPECT_FALSE(second[0].changed);
  EXPECT_FALSE(second[3].changed);
  EXPECT_EQ(second[0].error, "");

  // No servers: empty documents, written like any other.
  auto empty = SyncClients({keys.data(), 1}, {});
  EXPECT_TRUE(empty[0].changed);
  EXPECT_EQ(read(".cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(printed(), "");

  SyncReport report{1, {first[0], first[1]}};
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
