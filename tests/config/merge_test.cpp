// Installing into, syncing and uninstalling from the files the nine AI tools
// really have: the user's own servers, settings, comments and layout stay
// byte for byte; only Orvane's entries come and go.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/testutil.h"
#include "tests/harness/org.h"

namespace {

using nlohmann::json;
using orvane::orgserver::McpServer;
using orvane::testing::Outcome;

// A file as its tool left it. An empty text: no file before quillet.
struct Seed {
  // The name given to "quillet config" and the key the audit reports the file under, so one string
  // links a seed to both outputs.
  std::string client;
  std::string path;  // under the home
  // The baseline for the byte comparisons. Where it is empty, the install has to create the file,
  // and the uninstall is expected to leave an empty mcpServers object rather than no file.
  std::string text;
  // Permission bits that every rewrite has to keep. Two seeds use 0600 and 0640 instead of the
  // default, so a replacement file made with 0644 would show up.
  mode_t mode = 0644;
};

const std::vector<Seed>& seeds() {
  static const std::vector<Seed> all = {
      // Claude Code's own store, reached through a link into the user's dotfiles.
      {"claude-code", "dotfiles/claude.json", R"({
  "numStartups": 184,
  "installMethod": "native",
  "autoUpdates": false,
  "tipsHistory": {
    "memory-command": 120
  },
  "projects": {
    "/home/ada/src/app": {
      "history": [
        {
          "display": "fix the <b>login</b> & logout flow — été \ud83d\ude00 \"quoted\"\n",
          "pastedContents": {}
        }
      ],
      "mcpServers": {
        "project-db": {
          "command": "pg-mcp"
        }
      },
      "lastCost": 0.4187599999999999,
      "lastTotalInputTokens": 12345678901234567890
    }
  },
  "mcpServers": {
    "github": {
      "type": "http",
      "url": "https://api.githubcopilot.com/mcp/"
    },
    "local-dev": {
      "type": "http",
      "url": "http://localhost:3000/mcp"
    }
  },
  "userID": "4f1c2a9be0d3"
})",
       0600},
      {"claude-desktop", ".config/Claude/claude_desktop_config.json", R"({
  "mcpServers": {
    "filesystem": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-filesystem", "/home/ada/Documents"]
    }
  },
  "globalShortcut": "Ctrl+Space"
}
)",
       0640},
      {"cursor", ".cursor/mcp.json", R"({
  // Servers for every project
  "mcpServers": {
    "local": {
      "url": "http://localhost:3000/mcp", // my dev server
    },
    /* tried once */ "notes": { "command": "notes-mcp", "args": ["--root", "~/notes"] },
  },
}
)"},
      {"windsurf", ".codeium/windsurf/mcp_config.json", R"({"mcpServers":{"w":{"serverUrl":"https://w.example/mcp","disabled":false}}})"},
      {"vscode", ".config/Code/User/mcp.json",
       "{\n\t// User servers\n\t\"servers\": {\n\t\t\"mine\": {\n\t\t\t\"type\": \"stdio\",\n\t\t\t\"command\": \"node\",\n"
       "\t\t\t\"args\": [\"${userHome}/srv.js\"]\n\t\t}\n\t},\n\t\"inputs\": [\n\t\t{\"type\": \"promptString\", \"id\": "
       "\"key\", \"password\": true}\n\t]\n}\n"},
      {"cline", ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
       "{\r\n  \"mcpServers\": {\r\n    \"c\": {\r\n      \"url\": \"https://c.example/mcp\",\r\n      \"disabled\": true,\r\n"
       "      \"alwaysAllow\": [\"read\"]\r\n    }\r\n  }\r\n}"},
      {"continue", ".continue/mcpServers/quillet.json", ""},
      {"zed", ".config/zed/settings.json", R"(// Zed settings
//
// For information on how to configure Zed, see the Zed
// documentation: https://zed.dev/docs/configuring-zed
{
  "theme": "Ayu Dark — ☀",
  "vim_mode": true,
  "ui_font_size": 16.0,
  "buffer_font_size": 1.5e1,
  "tab_size": -0,
  "telemetry": { "metrics": false, }, /* no */
  "terminal": {"font_family": "Fira \u0043ode\/Mono"},
}
)"},
      {"amazon-q", ".aws/amazonq/mcp.json", "{\n    \"mcpServers\": {\n        \"q\": {\n            \"command\": \"q-mcp\",\n"
                                           "            \"env\": {\"TOKEN\": \"${Q_TOKEN}\"}\n        }\n    }\n}\n"},
  };
  return all;
}

// Each test starts signed in, with every non-empty seed on disk and ~/.claude.json as a link.
// Tests that need other contents overwrite the files afterwards.
class Merge : public orvane::testing::OrgTest {
 protected:
  void SetUp() override {
    OrgTest::SetUp();
    SignIn();
    for (const Seed& s : seeds()) {
      // Continue's file stays absent here, so its install takes the path that creates a file.
      if (s.text.empty()) continue;
      home_.WriteFile(s.path, s.text);
      // Set after the write, since the file must exist, and set explicitly so that the mode does
      // not depend on the umask.
      std::filesystem::permissions(home_.Path(s.path), static_cast<std::filesystem::perms>(s.mode));
    }
    // A relative target is resolved from the folder holding the link, here the home, so the link
    // reaches the seed written above. Reading either path gives the same bytes.
    std::filesystem::create_symlink("dotfiles/claude.json", home_.Path(".claude.json"));
  }

  // The id is derived from the name, so "github" is "id-github" in every call and stays the same
  // server when a later list names it again.
  void setServers(std::initializer_list<const char*> names) {
    std::vector<McpServer> list;
    for (const char* n : names) list.push_back(McpServer{.id = std::string("id-") + n, .name = n});
    org_->Registry().SetServers(std::move(list));
  }

  // For commands that must succeed. The check is not fatal, so the caller still gets the output
  // and goes on; commands expected to fail call home_.Quillet directly.
  Outcome run(const std::vector<std::string>& args) {
    Outcome r = home_.Quillet(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // Each file is its original with text inserted, and only Orvane's entries
  // in what was inserted.
  void expectOnlyOursAdded(const std::string& step) {
    for (const Seed& s : seeds()) {
      SCOPED_TRACE(step + " " + s.client);
      const std::string now = home_.ReadFile(s.path);
      const std::string& was = s.text;
      // Empty when the file is not the seed with text put into it, for example when a user's byte
      // was changed or removed. For Continue the seed is empty, so the whole file counts as
      // inserted.
      const std::optional<std::string> inserted = orvane::testutil::Insertion(was, now);
      EXPECT_TRUE(inserted) << "not only inserted:\n" << now;
      if (!was.empty()) expectMode(s);
      // The failure is already recorded above; going on would dereference an empty optional.
      if (!inserted) continue;
      const std::string& added = *inserted;
      // Without this, a file that nothing was added to would pass, since the loop below would find
      // no address to check.
      EXPECT_NE(added.find("http://127.0.0.1:7777/"), std::string::npos) << added;
      for (size_t at = added.find("://"); at != std::string::npos; at = added.find("://", at + 1))
        EXPECT_EQ(added.compare(at - 4, 22, "http://127.0.0.1:7777/"), 0) << added;
    }
  }

  // The file keeps the mode it was given.
  void expectMode(const Seed& s) {
    // status() follows links and the mask drops nothing but non-permission bits, so the set-id and
    // sticky bits are compared too.
    auto perms = std::filesystem::status(home_.Path(s.path)).permissions() & std::filesystem::perms::mask;
    EXPECT_EQ(static_cast<mode_t>(perms), s.mode) << s.path;
  }

  // Each client's servers in the audit: name, then "+" approved or "-" not.
  std::map<std::string, std::string> audited() {
    // Goes through run, so a failing audit is recorded before its output is parsed.
    json scan = json::parse(run({"audit", "--json"}).out);
    std::map<std::string, std::string> out;
    for (const auto& c : scan["clients"]) {
      EXPECT_FALSE(c.contains("parse_error")) << c;
      std::vector<std::string> names;
      // A client without a servers member counts as having none and gets an empty string in the
      // map.
      for (const auto& s : c.value("servers", json::array()))
        names.push_back(s["name"].get<std::string>() + (s["orvane_managed"].get<bool>() ? "+" : "-"));
      // Sorted so that the expected strings do not depend on the order in the file. Cursor's own
      // local and notes, with github and linear added, give "github+ linear+ local- notes-".
      std::sort(names.begin(), names.end());
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
      out[c["client"]] = joined;
    }
    return out;
  }
};

TEST_F(Merge, InstallSyncTwiceAndUninstallKeepEveryByteOfTheUsers) {
  // The name github collides with a server of the user's own in the Claude Code seed, so that
  // install may add only linear, while the other eight files get both.
  setServers({"github", "linear"});
  for (const Seed& s : seeds()) {
    Outcome r = run({"config", s.client, "--install"});
    // The messages name the link, not the dotfile behind it, although the seed is stored under the
    // dotfile's path.
    const std::string path = home_.Path(s.client == "claude-code" ? ".claude.json" : s.path);
    if (s.client == "claude-code")
      EXPECT_EQ(r.out, "\033[1;33m⚠ \"github\" in " + path + " is not an Orvane server; left as it is\033[0m\n"
                       "\033[1;32m✓ Merged 1 server(s) into " + path + "\033[0m\n");  // github stays the user's
    else
      EXPECT_EQ(r.out, "\033[1;32m✓ Config written to " + path + "\033[0m\n");
  }
  expectOnlyOursAdded("install");
  // The whole map is compared, so a client too many or too few fails as well. The project-db
  // server nested under a project in Claude Code's file is not expected in the list.
  EXPECT_EQ(audited(), (std::map<std::string, std::string>{
                           {"claude-code", "github- linear+ local-dev-"},
                           {"claude-desktop", "filesystem- github+ linear+"},
                           {"cursor", "github+ linear+ local- notes-"},
                           {"windsurf", "github+ linear+ w-"},
                           {"vscode", "github+ linear+ mine-"},
                           {"cline", "c- github+ linear+"},
                           {"continue", "github+ linear+"},
                           {"zed", "github+ linear+"},
                           {"amazon-q", "github+ linear+ q-"},
                       }));
  // Renaming a new file over the link itself would leave a plain file here and cut the user's
  // dotfile off.
  EXPECT_TRUE(std::filesystem::is_symlink(home_.Path(".claude.json")));

  // The organisation drops one server and adds another: the tools' own files
  // follow it; Claude Code's keeps what it had.
  setServers({"github", "search"});
  json first = json::parse(run({"config", "sync", "--json"}).out);
  // Fatal, because the per-client loop below would pass on an empty list.
  ASSERT_EQ(first["synced"].size(), 9u);
  for (const auto& r : first["synced"]) EXPECT_EQ(r["changed"], true) << r;
  expectOnlyOursAdded("sync");
  std::map<std::string, std::string> after_sync = audited();
  // linear is gone from the organisation's list but stays in this file, whereas Cursor's and Zed's
  // lose it.
  EXPECT_EQ(after_sync["claude-code"], "github- linear+ local-dev- search+");
  EXPECT_EQ(after_sync["cursor"], "github+ local- notes- search+");
  EXPECT_EQ(after_sync["zed"], "github+ search+");

  // Contents after the first sync. With the server list unchanged, the second sync must report
  // every client as up to date and leave these same bytes.
  std::map<std::string, std::string> synced;
  for (const Seed& s : seeds()) synced[s.path] = home_.ReadFile(s.path);
  Outcome again = run({"config", "sync"});
  for (const Seed& s : seeds()) EXPECT_NE(again.out.find(s.client + ": already up to date"), std::string::npos) << again.out;
  for (const Seed& s : seeds()) EXPECT_EQ(home_.ReadFile(s.path), synced[s.path]) << s.client;

  // Claude Code's file still holds linear, which the organisation no longer lists, so the
  // uninstall has to recognise Orvane's entries without relying on the current list.
  for (const Seed& s : seeds()) run({"config", s.client, "--uninstall"});
  for (const Seed& s : seeds()) {
    SCOPED_TRACE(s.client);
    if (s.text.empty()) EXPECT_EQ(home_.ReadFile(s.path), "{\n  \"mcpServers\": {}\n}");  // made by the install
    else EXPECT_EQ(home_.ReadFile(s.path), s.text);
    if (!s.text.empty()) expectMode(s);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(home_.Path(".claude.json")));
  // Walks the whole home after all the installs, syncs and uninstalls, so a temporary left by any
  // of them is found here.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.Home()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// Files as earlier versions and editors on Windows leave them: Cline's and
// Continue's entries of a transport that the tools read as another one, and
// a byte-order mark before the document. The audit counts their servers, a
// sync and an install bring the entries up to date and keep the mark, and
// an uninstall removes Orvane's entries, old or new.
TEST_F(Merge, EarlierEntriesAndAByteOrderMarkAreRead) {
  setServers({"github"});
  const std::string bom = "\xEF\xBB\xBF";
  const std::string cline = ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json";
  // The order matters: the first two hold an entry of Orvane's in an older form, the last two only
  // the user's servers after a mark, and the uninstall checks pick those by index 2 and 3.
  struct Case {
    std::string client, path, text;
  } cases[] = {
      {"cline", cline,
       R"({"mcpServers": {"github": {"alwaysAllow": [], "disabled": false, "url": "http://127.0.0.1:7777/github/mcp"}}})"},
      {"continue", ".continue/mcpServers/quillet.json",
       R"({"mcpServers": {"github": {"type": "streamable-http", "url": "http://127.0.0.1:7777/github/mcp"}}})"},
      {"cursor", ".cursor/mcp.json", bom + "{\n  // mine\n  \"mcpServers\": {\"mine\": {\"url\": \"http://localhost:3000/mcp\"}}\n}\n"},
      {"claude-code", "dotfiles/claude.json", bom + R"({"numStartups": 3, "mcpServers": {"mine": {"command": "node"}}})"},
  };
  // Replaces the seeds of these four clients; Claude Code's is written behind the link that the
  // set-up made.
  for (const Case& c : cases) home_.WriteFile(c.path, c.text);
  std::map<std::string, std::string> audit = audited();
  EXPECT_EQ(audit["cline"], "github+");
  EXPECT_EQ(audit["continue"], "github+");
  EXPECT_EQ(audit["cursor"], "mine-");
  EXPECT_EQ(audit["claude-code"], "mine-");

  // These entries were not put there by an install in this test, so the settings are written by
  // hand to make the sync cover the two clients.
  home_.WriteFile(".quillet/settings.yaml", "configured_clients:\n  - cline\n  - continue\n");
  json sync = json::parse(run({"config", "sync", "--json"}).out);
  for (const auto& r : sync["synced"]) EXPECT_EQ(r["changed"], true) << r;
  // Compared as parsed JSON, so member order and spacing do not count. The entry gains its type
  // and keeps alwaysAllow and disabled.
  EXPECT_EQ(json::parse(home_.ReadFile(cline))["mcpServers"]["github"],
            json::parse(R"({"alwaysAllow": [], "disabled": false, "type": "streamableHttp",
                            "url": "http://127.0.0.1:7777/github/mcp"})"));
  EXPECT_EQ(json::parse(home_.ReadFile(".continue/mcpServers/quillet.json"))["mcpServers"]["github"]["type"], "http");
  // These two are not in the settings list written above, so the sync passed them by and an
  // install adds the server.
  for (const char* client : {"cursor", "claude-code"}) run({"config", client, "--install"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    // Works both ways: a mark that was there stays first in the file, and Cline's and Continue's
    // files do not gain one.
    EXPECT_EQ(home_.ReadFile(c.path).starts_with(bom), c.text.starts_with(bom));
  }
  audit = audited();
  EXPECT_EQ(audit["cursor"], "github+ mine-");
  EXPECT_EQ(audit["claude-code"], "github+ mine-");

  for (const Case& c : cases) run({"config", c.client, "--uninstall"});
  // The mark is part of the compared text, so it has to survive the install and the uninstall.
  EXPECT_EQ(home_.ReadFile(cases[2].path), cases[2].text);
  EXPECT_EQ(home_.ReadFile(cases[3].path), cases[3].text);
  audit = audited();
  EXPECT_EQ(audit["cline"], "");
  EXPECT_EQ(audit["continue"], "");
}

// A file no tool could read is left as it is by every command, which says why.
TEST_F(Merge, UnreadableFilesAreRefusedAndLeftAlone) {
  setServers({"github"});
  // Well-formed JSON, 30,000 arrays deep inside one object, far past the 512 levels named in the
  // error expected below.
  const std::string deep = "{\"d\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
  home_.WriteFile(".claude.json.deep", deep);
  // The set-up's link has to go first, since creating a link over an existing path fails. The new
  // one leads to the deep file.
  std::filesystem::remove(home_.Path(".claude.json"));
  std::filesystem::create_symlink(".claude.json.deep", home_.Path(".claude.json"));
  // Cursor's seed has comments too and is accepted, so whether a comment is an error depends on
  // the client.
  home_.WriteFile(".aws/amazonq/mcp.json", "{\n  // Amazon Q reads strict JSON\n  \"mcpServers\": {}\n}");
  for (const char* client : {"claude-code", "amazon-q"}) {
    SCOPED_TRACE(client);
    // The std::string makes this compare characters; two const char pointers would be compared by
    // address.
    const std::string path = home_.Path(client == std::string("claude-code") ? ".claude.json" : ".aws/amazonq/mcp.json");
    const std::string before = home_.ReadFile(client == std::string("claude-code") ? ".claude.json" : ".aws/amazonq/mcp.json");
    Outcome in = home_.Quillet({"config", client, "--install"});
    EXPECT_EQ(in.status, 1);
    EXPECT_NE(in.err.find("parse existing " + path + ": "), std::string::npos) << in.err;
    Outcome un = home_.Quillet({"config", client, "--uninstall"});
    EXPECT_EQ(un.status, 1);
    // The uninstall's message lacks the word "existing", so this text would not match the
    // install's message.
    EXPECT_NE(un.err.find("parse " + path + ": "), std::string::npos) << un.err;
    EXPECT_EQ(home_.ReadFile(client == std::string("claude-code") ? ".claude.json" : ".aws/amazonq/mcp.json"), before);
  }
  // The unreadable file comes first, so the results show that a sync reports it and still goes on
  // to Cursor. run also expects exit status 0 here, unlike the install and uninstall above.
  home_.WriteFile(".quillet/settings.yaml", "configured_clients:\n  - claude-code\n  - cursor\n");
  json sync = json::parse(run({"config", "sync", "--json"}).out);
  EXPECT_TRUE(sync["synced"][0]["error"].get<std::string>().starts_with(
      "parse existing " + home_.Path(".claude.json") + ": nesting deeper than 512 levels"))
      << sync;
  EXPECT_EQ(sync["synced"][1]["changed"], true);
  EXPECT_EQ(home_.ReadFile(".claude.json"), deep);
}

}  // namespace
