// The documents quillet prints for the desktop, from real runs against the
// local organisation, compared with the files beside this test. The desktop's
// record tests and the page's unit tests read the same files, so a change in
// what quillet writes fails here first and then on the other two sides.
//
// The files hold what does not change from run to run: the temporary home
// is written "<home>", the organisation's address "<org>", every RFC 3339
// time "<time>", and each value drawn afresh each run (device codes, the
// host name, ids) its key in angle brackets ("<device_code>"). Each placeholder keeps its
// value's JSON type, so the readers see the same shapes as from a real run.
//
// With ORVANE_UPDATE_CONTRACT=1 the test writes the files instead of
// comparing them; without it, a difference fails.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "cmd/quillet/internal/config/config.h"
#include "tests/harness/org.h"

namespace {

using nlohmann::json;
using Document = nlohmann::ordered_json;
using orvane::testing::Outcome;

// Keys whose values each run draws afresh.
const std::set<std::string> kDrawn = {"device_code", "user_code", "hostname", "user_id",
                                      "org_id",      "expires_at", "device_id", "code"};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

class Contract : public orvane::testing::OrgTest {
 protected:
  // The document with its drawn values, wherever they stand (a link that
  // carries a code), written as placeholders.
  Document normalise(const Document& v) const {
    std::vector<std::pair<std::string, std::string>> drawn;
    collectDrawn(v, drawn);
    return normalise(v, "", drawn);
  }

  static void collectDrawn(const Document& v, std::vector<std::pair<std::string, std::string>>& out) {
    if (!v.is_object() && !v.is_array()) return;
    for (const auto& [k, e] : v.items()) {
      if (v.is_object() && e.is_string() && kDrawn.contains(k) && !e.get<std::string>().empty())
        out.emplace_back(e.get<std::string>(), "<" + k + ">");
      collectDrawn(e, out);
    }
  }

  Document normalise(const Document& v, const std::string& key,
                     const std::vector<std::pair<std::string, std::string>>& drawn) const {
    static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
    // A scan kept as text (a statistics event's detail) names its host.
    static const std::regex kHost(R"re("hostname":"[^"]*")re");
    if (v.is_object()) {
      Document out = Document::object();
      for (const auto& [k, e] : v.items()) out[k] = normalise(e, k, drawn);
      return out;
    }
    if (v.is_array()) {
      Document out = Document::array();
      for (const auto& e : v) out.push_back(normalise(e, key, drawn));
      return out;
    }
    if (v.is_string()) {
      if (kDrawn.contains(key)) return "<" + key + ">";
      std::string s = v.get<std::string>();
      s = std::regex_replace(s, kTime, "<time>");
      s = std::regex_replace(s, kHost, R"("hostname":"<hostname>")");
      for (const auto& [value, placeholder] : drawn) s = replaceAll(std::move(s), value, placeholder);
      s = replaceAll(std::move(s), org_->Url(), "<org>");
      return replaceAll(std::move(s), home_.Home(), "<home>");
    }
    return v;
  }

  // The document quillet printed for the arguments, normalised.
  Document run(const std::vector<std::string>& args) {
    Outcome r = home_.Quillet(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    Document doc = Document::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << args[0] << " printed no JSON: " << r.out;
    return normalise(doc);
  }

  static Document tableKeys() {
    Document keys = Document::array();
    const std::string list = quillet::config::SupportedClientsList();
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(", ", at);
      if (comma == std::string::npos) comma = list.size();
      keys.push_back(list.substr(at, comma - at));
      at = comma + 2;
    }
    return keys;
  }

  // Adds a row to the statistics database's events: timestamp, type,
  // client, server name and status.
  static void addEvent(const std::string& db_path, const std::array<std::string, 6>& row) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << db_path;
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "INSERT INTO audit_events (timestamp, event_type, client, server_name, status, detail) "
        "VALUES (?, ?, ?, ?, ?, ?)";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (int i = 0; i < 6; ++i) sqlite3_bind_text(st, i + 1, row[i].c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  static void check(const std::string& name, const Document& doc) {
    const std::filesystem::path file = std::filesystem::path(CONTRACT_DIR) / (name + ".json");
    const std::string text = doc.dump(2) + "\n";
    const char* update = std::getenv("ORVANE_UPDATE_CONTRACT");
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream out(file, std::ios::binary);
      out << text;
      ASSERT_TRUE(out.flush()) << "cannot write " << file;
      return;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file << " is missing; write it with ORVANE_UPDATE_CONTRACT=1";
    std::stringstream stored;
    stored << in.rdbuf();
    EXPECT_EQ(stored.str(), text) << name << ".json no longer matches what quillet prints; if the change is meant, "
                                  << "rewrite it with ORVANE_UPDATE_CONTRACT=1 and update the desktop and the page";
  }
};

TEST_F(Contract, DocumentsForTheDesktop) {
  org_->Registry().SetServers(
      {{.id = "s1", .name = "github", .display_name = "GitHub", .description = "Code hosting",
        .tools = {{.name = "search_issues", .description = "Search the issues"}}, .tool_count = 1},
       {.id = "s2", .name = "payroll", .display_name = "Payroll", .access = false}});
  org_->Registry().SetUsage("server", {{.key = "github", .key_id = "s1", .invocations = 4, .success_count = 3,
                                        .denied_count = 1, .avg_latency_ms = 12.5}});

  // Signing in in two steps, as the desktop does.
  Outcome started = home_.Quillet({"auth", "start", "--json"});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string device_code = json::parse(started.out)["device_code"];
  check("auth-start", normalise(Document::parse(started.out)));
  check("auth-poll-pending", run({"auth", "poll", "--device-code", device_code, "--json"}));
  ASSERT_TRUE(org_->Identity().Approve(device_code));
  check("auth-poll-complete", run({"auth", "poll", "--device-code", device_code, "--json"}));
  check("whoami", run({"whoami", "--json"}));
  check("exchange-link", run({"auth", "exchange-link", "--json"}));
  check("servers", run({"servers", "--json"}));

  // A sign-in refused at the verification page, and its poll's message.
  Outcome second = home_.Quillet({"auth", "start", "--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string denied_code = json::parse(second.out)["device_code"];
  ASSERT_TRUE(org_->Identity().Deny(denied_code));
  check("auth-poll-denied", run({"auth", "poll", "--device-code", denied_code, "--json"}));

  // A tool of the user's own beside one quillet installs, and a file that
  // does not parse.
  home_.WriteFile(".claude.json", R"({"mcpServers":{"mine":{"command":"node","args":["x.js"]}}})");
  home_.WriteFile(".codeium/windsurf/mcp_config.json", "{broken");
  // Claude Code's plugins and skills: every field of an extension is
  // written by one of the two kinds.
  home_.WriteFile(".claude/plugins/installed_plugins.json",
                  R"({"version":2,"plugins":{"review@tools-market":[{"scope":"user","version":"1.4.0",)"
                  R"("installedAt":"2026-11-02T09:30:00.000Z"}]}})");
  home_.WriteFile(".claude/settings.json", R"({"enabledPlugins":{"review@tools-market":true}})");
  home_.WriteFile(".claude/skills/release-notes/SKILL.md",
                  "---\nname: release-notes\ndescription: Drafts release notes from the merged changes\n---\n# Notes\n");
  ASSERT_EQ(home_.Quillet({"config", "cursor", "--install"}).status, 0);
  // The sync rewrites the file once the organisation has one more server.
  org_->Registry().SetServers({{.id = "s1", .name = "github"}, {.id = "s3", .name = "linear"}});
  check("config-sync", run({"config", "sync", "--json"}));
  check("settings-get", run({"settings", "get", "--json"}));
  Document scan = run({"audit", "--json"});
  check("audit", scan);
  ASSERT_EQ(home_.Quillet({"stats", "--record"}).status, 0);
  // An event that names a client, a server, a status and a detail, as the
  // database's table holds them beside the scans quillet records (whose
  // own events carry no detail).
  addEvent(home_.Home() + "/.quillet/stats.db",
           {"2026-11-02T09:31:00Z", "config_change", "cursor", "linear", "approved", "moved to the gateway"});
  check("stats", run({"stats", "--json"}));
  check("usage", run({"usage", "--json", "--group-by", "server"}));

  // A session whose access token has run out: whoami says so without
  // refreshing it.
  SignIn(-3600);
  check("whoami-expired", run({"whoami", "--json"}));

  // The audit reports every client of the table, in its order.
  Document audited = Document::array();
  for (const auto& c : scan["clients"]) audited.push_back(c["client"]);
  EXPECT_EQ(audited.dump(), tableKeys().dump());
}

// The nine clients of quillet's table, in its order: the list the desktop
// and the page check their own against.
TEST_F(Contract, ClientTable) { check("clients", tableKeys()); }

}  // namespace
