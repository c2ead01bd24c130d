/*
 * Checks what the page gets for its commands, and in which order, with a stub in place of quillet
 * that records the arguments of its runs. Most tests call DispatchCommand on the test's own thread
 * and compare the answer as one text, then look at the stub's calls, the stored state, the tray or
 * the announced events. The later ones offer calls to a Bridge and watch the replies. Those hold a
 * quillet run, wait until the stub's calls file is opened and release the run afterwards, so they
 * depend on events and not on sleeps.
 */
#include "apps/desktop/shell/bridge/bridge.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "apps/desktop/shell/framework/framework_testing.h"
#include "apps/desktop/shell/records/records.h"
#include "apps/desktop/shell/settings/settings.h"
#include "apps/desktop/shell/sidecar/sidecar.h"
#include "apps/desktop/shell/state/state.h"
#include "apps/desktop/shell/sidecar/quillet_testing.h"
#include "apps/desktop/shell/audit/audit.h"
#include "apps/desktop/shell/tray/tray.h"
#include "tests/support/testutil.h"

namespace desktop::bridge {
namespace {

using framework::Recording;
using framework::RecordingApp;
using framework::RecordingReply;
using nlohmann::json;
using testing::QuilletStub;
using testing::UseQuillet;

using Args = std::vector<std::string>;

// What follows a command's own prefix when no quillet can be found to start.
const std::string kNoQuillet = "start quillet: No such file or directory";

// A command's answer as one text, which gtest shows whole when it differs.
std::string ok(std::string value) { return "value " + value; }
std::string fails(std::string text) { return "error " + text; }
// The prefix keeps values and errors apart: the value null shows as "value null", so an error
// whose text is "null" could not pass for it.
std::string shown(const CommandResult& r) { return r ? ok(*r) : fails(r.error().Message()); }

// Gives each test a fresh stub, a recording app with default settings in its state, and a tray.
// The state is shared with the app, so a test can reach into the very cells that the commands use,
// for example to poison one. The stub does not take effect by itself: a test that needs it creates
// a UseQuillet.
class Commands : public ::testing::Test {
 protected:
  // The tray is built after the state is managed, and the tests read its "main-tray" tooltip and
  // its "update" entry. An ASSERT that fails here keeps the test body from running.
  void SetUp() override {
    state_ = std::make_shared<desktop::AppState>(desktop::NewAppState(settings::DefaultSettings()));
    app_.State().Manage(state_);
    ASSERT_TRUE(tray::BuildTray(app_, [this] { audit::StartAuditOnce(app_); }));
  }
  // set_proxy_port can leave a serve process behind, which must not outlive the test. The empty
  // callback drops what the stop has to say.
  void TearDown() override { stopServe(); }

  // Runs the command to its end before returning, so a test may check state, events and stub calls
  // on the next line. A name that is no command fails the test and gives a plain text, so the
  // empty optional is not dereferenced.
  std::string run(const std::string& name, const json& args = json::object()) {
    auto result = DispatchCommand(app_, name, args);
    EXPECT_TRUE(result) << name << " is not a command";
    return result ? shown(*result) : "not a command";
  }
  void stopServe() { desktop::StopSidecar(*state_->proxy_state, [](std::string_view) {}); }

  QuilletStub quillet_;
  RecordingApp app_;
  std::shared_ptr<desktop::AppState> state_;
};

// What quillet was asked and what it answered, and what the page gets.
struct Relayed {
  const char* what;
  const char* command;
  json args;
  // The stub picks its answer by this word alone: "auth" covers start, poll and exchange-link, and
  // "config" covers sync, install and uninstall.
  const char* stub;  // the first quillet argument the stub answers
  std::string out;
  std::string err;
  int code;
  std::string result;
  // The full argument lists of the runs this one case adds, in order. Blanks, quotes and empty
  // strings must arrive as single arguments, as in the device code `a b "c"`.
  std::vector<Args> calls;
};

// The page does not get quillet's text as printed: the output is read into a record and written
// again. Fields that quillet left out come back as empty strings, zeros or false, unknown ones
// such as agent_id are dropped, and the keys take the record's order. The install and uninstall
// commands differ, since they hand on the output as one JSON string with its line break.
TEST_F(Commands, RelayQuilletsAnswers) {
  const Args whoami = {"whoami", "--json"};
  const Args auth_start = {"auth", "start", "--json"};
  const Args link = {"auth", "exchange-link", "--json"};
  const Args sync = {"config", "sync", "--json"};
  const Args servers = {"servers", "--json"};
  const Args stats = {"stats", "--json"};
  // The keys come as events, history, summary, while the answer has summary first. The same text
  // serves the "stats fail" case, where exit status 1 outweighs output that could be read.
  const std::string stats_out =
      "{\n  \"events\": [{\"id\": 2, \"timestamp\": \"t2\", \"event_type\": \"scan\"}],\n  \"history\": [],\n"
      "  \"summary\": {\"scans_today\": 1, \"scans_this_week\": 2, \"total_scans\": 3, \"config_changes\": 0}\n}\n";
  // Exit status 1 does not mean the same for each command. check_auth still answers the record
  // that was printed, and poll_login reports the empty output it could not parse instead of the
  // error stream; the other cases with status 1 answer with the error stream's text. Columns in
  // the parse errors count from 1 and point at the character where reading stopped: in `[] []` the
  // second bracket is column 4, and empty output gives column 0. A groupBy that is missing, null
  // or empty asks for "server", while " tool " is passed on untrimmed.
  const Relayed cases[] = {
      {"signed out", "check_auth", json::object(), "whoami", "{\n  \"authenticated\": false\n}\n", "", 0,
       ok(R"({"authenticated":false,"email":"","user_id":"","org_id":"","org_name":"","expires_at":"","expired":false})"),
       {whoami}},
      {"status 1 with a record", "check_auth", json::object(), "whoami",
       R"({"authenticated":true,"email":"a@b.example","agent_id":"ag"})", "warn\n", 1,
       ok(R"({"authenticated":true,"email":"a@b.example","user_id":"","org_id":"","org_name":"","expires_at":"","expired":false})"),
       {whoami}},
      {"nothing printed", "check_auth", json::object(), "whoami", "", "", 0,
       fails("Failed to parse whoami output: EOF while parsing a value at line 1 column 0"), {whoami}},
      {"device flow", "start_login", json::object(), "auth",
       R"({"device_code":"D","user_code":"U-1","verification_uri":"https://v.example/d"})", "", 0,
       ok(R"({"device_code":"D","user_code":"U-1","verification_uri":"https://v.example/d","expires_in":0,"interval":0})"),
       {auth_start}},
      {"start refused", "start_login", json::object(), "auth", "{}", "Error: offline\n", 1,
       fails("auth start failed: Error: offline\n"), {auth_start}},
      {"start unreadable", "start_login", json::object(), "auth", "{\"device_code\":\"D\"}\n", "", 0,
       fails("Failed to parse auth start output: missing field `user_code` at line 1 column 19 (raw: {\"device_code\":\"D\"}\n)"),
       {auth_start}},
      {"poll with blanks and quotes", "poll_login", json{{"deviceCode", "a b \"c\""}}, "auth",
       R"({"status":"pending"})", "", 0,
       ok(R"({"status":"pending","message":"","user_email":"","user_id":"","org_id":"","org_name":""})"),
       {{"auth", "poll", "--device-code", "a b \"c\"", "--json"}}},
      {"poll of an empty code", "poll_login", json{{"deviceCode", ""}}, "auth", "", "Error: required\n", 1,
       fails("Failed to parse auth poll output: EOF while parsing a value at line 1 column 0 (raw: )"),
       {{"auth", "poll", "--device-code", "", "--json"}}},
      {"link", "get_exchange_link", json::object(), "auth",
       R"({"code":"c","redeem_url":"","expires_at":"2026-12-16T10:00:00Z"})", "", 0,
       ok(R"({"code":"c","redeem_url":"","expires_at":"2026-12-16T10:00:00Z"})"), {link}},
      {"link refused", "get_exchange_link", json::object(), "auth", "", "Error: not logged in\n", 1,
       fails("exchange-link failed: Error: not logged in\n"), {link}},
      {"logout", "logout", json::object(), "logout", "Logged out\n", "", 0, ok("null"), {{"logout"}}},
      {"logout fails", "logout", json::object(), "logout", "", "Error: locked\n", 1,
       fails("Logout failed: Error: locked\n"), {{"logout"}}},
      {"sync", "sync_configs", json::object(), "config",
       "{\n  \"servers\": 2,\n  \"synced\": [{\"client\": \"cursor\", \"path\": \"/c\", \"changed\": true}]\n}\n", "", 0,
       ok(R"({"servers":2,"synced":[{"client":"cursor","path":"/c","changed":true,"error":""}]})"), {sync}},
      {"sync of no client", "sync_configs", json::object(), "config", "{\"servers\": 0}\n", "", 0,
       ok(R"({"servers":0,"synced":[]})"), {sync}},
      {"sync that prints no report", "sync_configs", json::object(), "config", "Synced\n", "", 0,
       fails("Failed to parse config sync output: expected value at line 1 column 1"), {sync}},
      {"sync fails", "sync_configs", json::object(), "config", "", "Error: not logged in\n", 1,
       fails("quillet config sync failed: Error: not logged in\n"), {sync}},
      {"install", "configure_client", json{{"client", "cursor"}}, "config", "✓ cursor configured\n", "", 0,
       ok("\"✓ cursor configured\\n\""), {{"config", "cursor", "--install"}}},
      {"install fails", "configure_client", json{{"client", "zed"}}, "config", "", "Error: x\n", 1,
       fails("quillet config failed: Error: x\n"), {{"config", "zed", "--install"}}},
      {"uninstall", "unconfigure_client", json{{"client", "amazon-q"}}, "config", "removed\n", "", 0,
       ok(R"("removed\n")"), {{"config", "amazon-q", "--uninstall"}}},
      {"uninstall fails", "unconfigure_client", json{{"client", "claude-code"}}, "config", "", "Error: y\n", 1,
       fails("quillet config --uninstall failed: Error: y\n"), {{"config", "claude-code", "--uninstall"}}},
      {"servers", "get_my_servers", json::object(), "servers",
       "[\n  {\"id\": \"1\", \"name\": \"x\", \"tools\": [{\"name\": \"t\"}]}\n]\n", "", 0,
       ok(R"([{"id":"1","name":"x","tools":[{"name":"t"}]}])"), {servers}},
      {"servers fail", "get_my_servers", json::object(), "servers", "", "Error: 401\n", 1,
       fails("quillet servers failed: Error: 401\n"), {servers}},
      {"servers unreadable", "get_my_servers", json::object(), "servers", "[{\"id\": \"1\"} x]", "", 0,
       fails("Failed to parse servers output: expected `,` or `]` at line 1 column 14"), {servers}},
      {"servers with more after them", "get_my_servers", json::object(), "servers", "[] []\n", "", 0,
       fails("Failed to parse servers output: trailing characters at line 1 column 4"), {servers}},
      {"stats in quillet's key order", "get_cli_stats", json::object(), "stats", stats_out, "", 0,
       ok(R"({"summary":{"scans_today":1,"scans_this_week":2,"total_scans":3,"config_changes":0},"history":[],)"
          R"("events":[{"id":2,"timestamp":"t2","event_type":"scan","client":"","server_name":"","status":"","detail":""}]})"),
       {stats}},
      {"stats fail", "get_cli_stats", json::object(), "stats", stats_out, "Error: no database\n", 1,
       fails("quillet stats failed: Error: no database\n"), {stats}},
      {"stats unreadable", "get_cli_stats", json::object(), "stats", R"({"summary":null})", "", 0,
       fails("Failed to parse stats output: invalid type: null, expected struct StatsSummary at line 1 column 15"),
       {stats}},
      {"usage by default", "get_usage_breakdown", json::object(), "usage",
       R"({"groupBy":"server","items":[{"id":"s","successRate":97,"extra":1}]})", "", 0,
       ok(R"({"groupBy":"server","items":[{"id":"s","name":"","invocations":0,"successRate":97,"deniedCount":0,"errorCount":0,"avgLatencyMs":0}]})"),
       {{"usage", "--json", "--group-by", "server"}}},
      {"usage of null", "get_usage_breakdown", json{{"groupBy", nullptr}}, "usage", "{}", "", 0,
       ok(R"({"groupBy":"","items":[]})"), {{"usage", "--json", "--group-by", "server"}}},
      {"usage of empty", "get_usage_breakdown", json{{"groupBy", ""}}, "usage", "[]", "", 0,
       ok(R"({"groupBy":"","items":[]})"), {{"usage", "--json", "--group-by", "server"}}},
      {"usage by tool", "get_usage_breakdown", json{{"groupBy", " tool "}}, "usage", "{}", "", 0,
       ok(R"({"groupBy":"","items":[]})"), {{"usage", "--json", "--group-by", " tool "}}},
      {"usage fails", "get_usage_breakdown", json{{"groupBy", "tool"}}, "usage", "", "Error: 500\n", 1,
       fails("quillet usage failed: Error: 500\n"), {{"usage", "--json", "--group-by", "tool"}}},
      {"usage unreadable", "get_usage_breakdown", json::object(), "usage", R"({"items":[{"successRate":null}]})", "", 0,
       fails("Failed to parse usage output: invalid type: null, expected f64 at line 1 column 29"),
       {{"usage", "--json", "--group-by", "server"}}},
  };
  UseQuillet use(quillet_);
  // The stub's list of calls grows through the whole table, so each case compares just the part
  // after the calls already seen. When the first case has made one run, the second compares from
  // index 1.
  size_t seen = 0;
  for (const Relayed& c : cases) {
    SCOPED_TRACE(c.what);
    quillet_.On(c.stub, c.out, c.err, c.code);
    EXPECT_EQ(run(c.command, c.args), c.result);
    auto calls = quillet_.Calls();
    // Without this stop, a list shorter than before would make the range below start past its end.
    ASSERT_GE(calls.size(), seen);
    EXPECT_EQ(std::vector<Args>(calls.begin() + static_cast<long>(seen), calls.end()), c.calls);
    seen = calls.size();
  }
}

// A command with its arguments and the error text it answers.
struct Failing {
  const char* command;
  json args;
  // The whole error text in the table of refused arguments, but just the prefix in the table of
  // failed starts, where the test appends the common ending.
  std::string text;
};

// Each command names the quillet run that failed, so the prefix differs even between two commands
// that both run quillet config. The set_proxy_port prefix has no "Failed to", unlike the others in
// the table.
TEST_F(Commands, EachRunsFailureToStartHasItsText) {
  const Failing cases[] = {
      {"check_auth", json::object(), "Failed to run quillet whoami: "},
      {"start_login", json::object(), "Failed to run quillet auth start: "},
      {"poll_login", json{{"deviceCode", "d"}}, "Failed to run quillet auth poll: "},
      {"get_exchange_link", json::object(), "Failed to run quillet auth exchange-link: "},
      {"logout", json::object(), "Failed to run quillet logout: "},
      {"sync_configs", json::object(), "Failed to run quillet config sync: "},
      {"configure_client", json{{"client", "cursor"}}, "Failed to run quillet config: "},
      {"unconfigure_client", json{{"client", "cursor"}}, "Failed to run quillet config --uninstall: "},
      {"get_my_servers", json::object(), "Failed to run quillet servers: "},
      {"get_cli_stats", json::object(), "Failed to run quillet stats: "},
      {"get_usage_breakdown", json::object(), "Failed to run quillet usage: "},
      {"set_proxy_port", json{{"port", 8080}}, "run quillet settings set: "},
  };
  // Without a stub given, the commands find no quillet at all, so each start fails with the same
  // system message.
  UseQuillet nowhere;
  for (const Failing& c : cases) EXPECT_EQ(run(c.command, c.args), fails(c.text + kNoQuillet)) << c.command;
  // The rest answer without quillet.
  EXPECT_EQ(run("proxy_status"), ok(R"({"proxy_port":7777})"));
  // Null stands for no scan yet: this test has run no audit.
  EXPECT_EQ(run("get_latest_scan"), ok("null"));
}

// Arguments are checked before anything is run or written. The order of the checks shows in the
// texts: a list or a string in place of the object is refused first, even for get_settings, which
// takes no arguments; then a missing key or a wrong type; then the value itself, such as a client
// name.
TEST_F(Commands, ArgumentsThatCannotBeHadRunNothing) {
  // For the port, 65536 and -1 are integers out of range and give "invalid value", while 80.5 and
  // "80" are of the wrong type and give "invalid type". A null is refused where a string is
  // required, as for deviceCode. Client names are compared exactly, so "Cursor" is unknown, and
  // "--help" is stopped before it could reach quillet as a flag.
  const Failing cases[] = {
      {"poll_login", json::object(), "invalid args `deviceCode` for command `poll_login`: command poll_login missing required key deviceCode"},
      {"poll_login", json{{"deviceCode", 5}}, "invalid args `deviceCode` for command `poll_login`: invalid type: integer `5`, expected a string"},
      {"poll_login", json{{"deviceCode", nullptr}}, "invalid args `deviceCode` for command `poll_login`: invalid type: null, expected a string"},
      {"configure_client", json::object(), "invalid args `client` for command `configure_client`: command configure_client missing required key client"},
      {"set_proxy_port", json{{"port", 65536}}, "invalid args `port` for command `set_proxy_port`: invalid value: integer `65536`, expected u16"},
      {"set_proxy_port", json{{"port", -1}}, "invalid args `port` for command `set_proxy_port`: invalid value: integer `-1`, expected u16"},
      {"set_proxy_port", json{{"port", 80.5}}, "invalid args `port` for command `set_proxy_port`: invalid type: floating point `80.5`, expected u16"},
      {"set_proxy_port", json{{"port", "80"}}, "invalid args `port` for command `set_proxy_port`: invalid type: string \"80\", expected u16"},
      {"get_usage_breakdown", json{{"groupBy", true}}, "invalid args `groupBy` for command `get_usage_breakdown`: invalid type: boolean `true`, expected a string"},
      {"set_update_available", json{{"version", json::array()}}, "invalid args `version` for command `set_update_available`: invalid type: sequence, expected a string"},
      {"reveal_in_finder", json::object(), "invalid args `path` for command `reveal_in_finder`: command reveal_in_finder missing required key path"},
      {"save_settings", json{{"newSettings", {{"gateway_url", "g"}, {"notifications_enabled", true}}}},
       "invalid args `newSettings` for command `save_settings`: missing field `start_on_login`"},
      {"save_settings", json::object(), "invalid args `newSettings` for command `save_settings`: command save_settings missing required key newSettings"},
      // Not one of the nine clients: a word that would be a flag, none at all.
      {"configure_client", json{{"client", "--help"}}, "unknown client \"--help\": expected one of claude-code, claude-desktop, cursor, windsurf, vscode, cline, continue, zed, amazon-q"},
      {"unconfigure_client", json{{"client", ""}}, "unknown client \"\": expected one of claude-code, claude-desktop, cursor, windsurf, vscode, cline, continue, zed, amazon-q"},
      {"configure_client", json{{"client", "Cursor"}}, "unknown client \"Cursor\": expected one of claude-code, claude-desktop, cursor, windsurf, vscode, cline, continue, zed, amazon-q"},
      // Arguments that are not one object, for commands with and without arguments of their own.
      {"get_settings", json{1, 2}, "invalid args for command `get_settings`: invalid type: sequence, expected a map"},
      {"check_auth", "notanobject", "invalid args for command `check_auth`: invalid type: string \"notanobject\", expected a map"},
      {"poll_login", nullptr, "invalid args for command `poll_login`: invalid type: null, expected a map"},
      {"save_settings", json::array({json{{"newSettings", json::object()}}}), "invalid args for command `save_settings`: invalid type: sequence, expected a map"},
  };
  UseQuillet use(quillet_);
  for (const Failing& c : cases) EXPECT_EQ(run(c.command, c.args), fails(c.text)) << c.command << " " << c.args.dump();
  EXPECT_TRUE(quillet_.Calls().empty());
  // The refused save_settings calls must not even have created the application-data folder.
  EXPECT_FALSE(std::filesystem::exists(app_.AppDataDir().value()));
}

// The wrong names differ from real ones by case, a trailing blank or one more letter, which a
// comparison that trims, folds case or matches prefixes would let through.
TEST_F(Commands, OnlyTheNineteenNamesAreCommands) {
  for (const char* name : {"check_auth", "set_update_available", "run_audit_now"}) EXPECT_TRUE(IsCommand(name));
  for (const char* name : {"Check_Auth", "check_auth ", "", "quit", "get_latest_scans"}) {
    EXPECT_FALSE(IsCommand(name)) << name;
    // This tests the outer optional: a command that ran and failed would still hold a result and
    // count as true here.
    EXPECT_FALSE(DispatchCommand(app_, name, json::object())) << name;
  }
}

// A plain test without the fixture, so the app manages no state. The commands that need it must
// answer with an error naming themselves instead of failing on a missing object.
TEST(CommandsWithoutState, NeedTheApplicationState) {
  RecordingApp app;
  for (const char* name : {"run_audit_now", "get_latest_scan", "get_settings", "proxy_status"})
    EXPECT_EQ(shown(*DispatchCommand(app, name, json::object())),
              fails(std::string("the application state is not ready for command `") + name + "`"));
  // The others do not take it.
  EXPECT_EQ(shown(*DispatchCommand(app, "set_update_available", json::object())), ok("null"));
}

// quillet's audit output with one server whose status is given.
std::string scanJSON(const std::string& status) {
  // The summary is fixed at 0 approved and 1 unknown and does not follow the status argument, so
  // it agrees with the server list only for "unknown". Another status needs a summary to match.
  return R"({"timestamp":"2026-12-16T10:00:00Z","hostname":"box","clients":[{"client":"cursor","config_path":"/c",)"
         R"("exists":true,"servers":[{"name":"a","endpoint":"npx a","transport":"stdio","status":")" +
         status + R"(","orvane_managed":false}]}],"summary":{"total_clients":1,"configured_count":1,)"
                  R"("total_servers":1,"approved_servers":0,"unknown_servers":1}})" "\n";
}

// One audit has four effects that must agree: the answer, the stored scan and the announced event
// carry the same text, and the tray tooltip shows the same counts. The runs have an order too,
// with the audit first and the recording of stats after it.
TEST_F(Commands, RunAuditNowStoresRecordsAndAnnounces) {
  UseQuillet use(quillet_);
  EXPECT_EQ(run("get_latest_scan"), ok("null"));
  quillet_.On("audit", scanJSON("unknown"));
  // The expected text goes through the reader and the writer, because the command answers the
  // rewritten record and not the raw output with its final line break.
  const std::string written = records::WriteScanResult(*records::ReadScanResult(scanJSON("unknown")));
  EXPECT_EQ(run("run_audit_now"), ok(written));
  EXPECT_EQ(quillet_.Calls(), (std::vector<Args>{{"audit", "--json", "--report"}, {"stats", "--record"}}));
  EXPECT_EQ(app_.Payloads("audit-update"), std::vector<std::string>{written});
  EXPECT_EQ(app_.Snapshot().tooltips["main-tray"], "Orvane - 1 servers (0 approved, 1 unknown)");
  EXPECT_EQ(run("get_latest_scan"), ok(written));

  // Output that is not a scan: the reader's message, and the stored scan stays.
  quillet_.On("audit", "[\"2026\",\"box\"]");
  // A list is read as the record's fields by position, and this one ends too early; column 14 is
  // its closing bracket. The failed audit neither replaces the stored scan nor announces anything,
  // so the count of events stays at 1.
  EXPECT_EQ(run("run_audit_now"), fails("invalid length 4, expected struct ScanResult with 5 elements at line 1 column 14"));
  EXPECT_EQ(run("get_latest_scan"), ok(written));
  EXPECT_EQ(app_.Payloads("audit-update").size(), 1u);
}

// Unlike the commands that report a failed start as an error, the audit answers an empty scan when
// there is no quillet, and that scan is stored, announced and shown in the tray like a real one.
TEST_F(Commands, RunAuditNowWithoutQuilletAnswersTheEmptyScan) {
  UseQuillet nowhere;
  // Gives the empty scan a host name the test can know; the old value comes back when the scope
  // ends.
  orvane::testutil::ScopedEnv host("HOSTNAME", "desk-7");
  // The reply is read back and checked field by field, and its own text then serves as the
  // expected one for the stored scan and the event.
  auto reply = DispatchCommand(app_, "run_audit_now", json::object()).value();
  ASSERT_TRUE(reply);
  auto scan = records::ReadScanResult(*reply);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->hostname, "desk-7");
  EXPECT_TRUE(scan->clients.empty() && scan->extensions.empty());
  EXPECT_EQ(scan->summary, records::ScanSummary{});
  EXPECT_EQ(run("get_latest_scan"), ok(*reply));
  EXPECT_EQ(app_.Payloads("audit-update"), std::vector<std::string>{*reply});
  EXPECT_EQ(app_.Snapshot().tooltips["main-tray"], "Orvane - 0 servers (0 approved, 0 unknown)");
}

TEST_F(Commands, SettingsAreSavedToTheFileAndTheCell) {
  orvane::testutil::TempDir dir("bridge-settings");
  // Nothing in the test creates this folder, so the save has to make it before it can write.
  app_.SetAppDataDir(dir.Path("app/dev.orvane.desktop"));
  const std::string defaults = settings::WriteAppSettings(settings::DefaultSettings());
  EXPECT_EQ(run("get_settings"), ok(defaults));
  // The key "extra" is no setting. It must not make the save fail, and it must not show up in what
  // get_settings answers afterwards.
  const json wanted = {{"gateway_url", "https://gw.example"}, {"notifications_enabled", true}, {"start_on_login", false}, {"extra", 1}};
  EXPECT_EQ(run("save_settings", json{{"newSettings", wanted}}), ok("null"));
  const std::string saved = R"({"gateway_url":"https://gw.example","notifications_enabled":true,"start_on_login":false})";
  EXPECT_EQ(run("get_settings"), ok(saved));
  EXPECT_EQ(settings::LoadSettings(dir.Path("app/dev.orvane.desktop")),
            (settings::AppSettings{"https://gw.example", true, false}));

  // No application-data folder: the path service's message, and nothing changes.
  app_.SetAppDataDir(orvane::errors::Fail("no home folder"));
  // The settings may also come as a list, by position: gateway_url, notifications_enabled,
  // start_on_login. The values differ from the saved ones, so the next read would show it if the
  // cell had changed in spite of the failure.
  EXPECT_EQ(run("save_settings", json{{"newSettings", json::array({"x", false, false})}}), fails("no home folder"));
  EXPECT_EQ(run("get_settings"), ok(saved));
}

TEST_F(Commands, SaveSettingsThatCannotWriteKeepsTheCell) {
  orvane::testutil::TempDir dir("bridge-settings");
  // A regular file stands where a folder would be needed, so "file/below" can be neither created
  // nor written. The message comes from the system, which is why the test asks just for some text.
  dir.Write("file", "");
  app_.SetAppDataDir(dir.Path("file/below"));
  auto reply = DispatchCommand(app_, "save_settings", json{{"newSettings", json::array({"x", true, true})}}).value();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().Message(), "");
  // The cell may change only after the file is written; otherwise the page would see settings that
  // are gone at the next start.
  EXPECT_EQ(run("get_settings"), ok(settings::WriteAppSettings(settings::DefaultSettings())));
}

// Marks the cell poisoned the way a holder that fails does.
template <class T>
void poison(desktop::Cell<T>& cell) {
  try {
    // The guard must still be held when the exception leaves the block: it is destroyed during
    // unwinding, and that is what marks the cell as poisoned.
    auto guard = cell.Lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  // An ASSERT in a helper returns from the helper alone. The test is marked as failed but its body
  // goes on.
  ASSERT_TRUE(cell.Poisoned());
}

// A poisoned cell must not break the commands that use it. Each one still does the part that needs
// no cell, such as the audit run or the settings file, and answers a substitute for what it cannot
// read: null for the scan, the defaults for the settings.
TEST_F(Commands, PoisonedCellsHaveTheirOwnAnswers) {
  UseQuillet use(quillet_);
  orvane::testutil::TempDir dir("bridge-poisoned");
  app_.SetAppDataDir(dir.Path("app"));
  quillet_.On("audit", scanJSON("unknown"));
  const std::string written = records::WriteScanResult(*records::ReadScanResult(scanJSON("unknown")));
  poison(*state_->latest_scan);
  poison(*state_->app_settings);

  EXPECT_EQ(run("get_latest_scan"), ok("null"));
  // The audit is answered, recorded and announced, and stored nowhere.
  EXPECT_EQ(run("run_audit_now"), ok(written));
  EXPECT_EQ(quillet_.Count("stats"), 1);
  EXPECT_EQ(app_.Payloads("audit-update"), std::vector<std::string>{written});
  EXPECT_EQ(run("get_latest_scan"), ok("null"));

  const std::string defaults = settings::WriteAppSettings(settings::DefaultSettings());
  EXPECT_EQ(run("get_settings"), ok(defaults));
  EXPECT_EQ(run("save_settings", json{{"newSettings", json::array({"https://gw.example", true, true})}}), ok("null"));
  EXPECT_EQ(settings::LoadSettings(dir.Path("app")), (settings::AppSettings{"https://gw.example", true, true}));
  // The save reached the file but not the cell, so the running desktop keeps answering the
  // defaults.
  EXPECT_EQ(run("get_settings"), ok(defaults));
}

// proxy_status never shows an error in these cases. A failed run, a port above 65535 such as
// 70000, and a null all give 7777, and the exit status counts even when the output holds a usable
// port. The first case shows that a null in another field does no harm.
TEST_F(Commands, ProxyStatusFallsBackTo7777) {
  UseQuillet use(quillet_);
  struct Case {
    std::string out;
    int code;
    std::string reply;
  };
  const Case cases[] = {
      {"{\n  \"proxy_port\": 8123,\n  \"configured_clients\": null,\n  \"device_id\": \"d\"\n}\n", 0, R"({"proxy_port":8123})"},
      {"{\"proxy_port\": 8123}", 1, R"({"proxy_port":7777})"},
      {"{\"proxy_port\": 70000}", 0, R"({"proxy_port":7777})"},
      {"{\"proxy_port\": null}", 0, R"({"proxy_port":7777})"},
  };
  for (const Case& c : cases) {
    quillet_.On("settings", c.out, "", c.code);
    EXPECT_EQ(run("proxy_status"), ok(c.reply)) << c.out;
  }
  auto calls = quillet_.Calls();
  // Four cases make four runs: the port is asked for each time and not remembered.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back(), (Args{"settings", "get", "--json"}));
}

TEST_F(Commands, SetProxyPortStoresThePortAndRestartsServe) {
  UseQuillet use(quillet_);
  // Port 0 passes the argument reader, whose range is 0 to 65535, and is refused by the command
  // itself, still before quillet is run.
  EXPECT_EQ(run("set_proxy_port", json{{"port", 0}}), fails("port must be 1..65535, got 0"));
  EXPECT_TRUE(quillet_.Calls().empty());

  quillet_.On("settings", "", "Error: invalid port\n", 1);
  EXPECT_EQ(run("set_proxy_port", json{{"port", 8080}}), fails("quillet settings set failed: Error: invalid port\n"));
  // When quillet refuses the port, the command stops there: no settings are read back and no serve
  // is started.
  EXPECT_EQ(quillet_.Calls(), (std::vector<Args>{{"settings", "set", "proxy-port", "8080"}}));

  // settings get names a port nobody holds, so no earlier serve is met.
  const uint16_t port = orvane::testutil::FreePort();
  // The stub answers by the first word, so this output serves both "settings set" and "settings
  // get".
  quillet_.On("settings", "{\"proxy_port\": " + std::to_string(port) + "}\n");
  quillet_.On("serve", "");
  EXPECT_EQ(run("set_proxy_port", json{{"port", port}}), ok("null"));
  auto calls = quillet_.Calls();
  // Index 0 is the refused attempt from above, so the new run begins at 1. The count is a lower
  // bound because serve may add calls of its own. The port must be stored before it is read back,
  // or serve would be started with the old one.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], (Args{"settings", "set", "proxy-port", std::to_string(port)}));
  EXPECT_EQ(calls[2], (Args{"settings", "get", "--json"}));
}

// Both paths are refused before anything is shown, so the test opens no window. A relative path
// and an absolute path to nothing share one message.
TEST_F(Commands, RevealShowsOnlyAFileThatIsThere) {
  orvane::testutil::TempDir dir("bridge-reveal");
  EXPECT_EQ(run("reveal_in_finder", json{{"path", "relative/file.json"}}),
            fails("Failed to reveal in Explorer: not an absolute path to a file: relative/file.json"));
  EXPECT_EQ(run("reveal_in_finder", json{{"path", dir.Path("missing.json")}}),
            fails("Failed to reveal in Explorer: not an absolute path to a file: " + dir.Path("missing.json")));
}

TEST_F(Commands, SetUpdateAvailableChangesTheUpdateEntry) {
  struct Case {
    json args;
    std::string text;
  };
  // The cases share one tray, so the second and the last also show that the entry returns to its
  // first text after an update was announced. An empty string counts as a version and leaves a
  // bare "v", whereas null and a missing key both mean no update.
  const Case cases[] = {
      {json{{"version", "1.2.3"}}, "Install Update v1.2.3\u2026"},
      {json{{"version", nullptr}}, "Check for Updates\u2026"},
      {json{{"version", ""}}, "Install Update v\u2026"},
      {json::object(), "Check for Updates\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run("set_update_available", c.args), ok("null"));
    EXPECT_EQ(app_.Snapshot().entry_texts["update"], c.text) << c.args.dump();
  }
}

// Without the fixture no tray is built. The command must answer as usual and must not create the
// entry it failed to find.
TEST(CommandsWithoutTray, SetUpdateAvailableWithoutTheEntryDoesNothing) {
  RecordingApp app;
  EXPECT_EQ(shown(*DispatchCommand(app, "set_update_available", json{{"version", "2.0.0"}})), ok("null"));
  EXPECT_TRUE(app.Snapshot().entry_texts.empty());
}

// A reply that notes, in one list shared by the replies of a test, the order
// in which the replies came.
class OrderedReply : public RecordingReply {
 public:
  OrderedReply(std::string label, std::mutex& mu, std::vector<std::string>& order)
      : label_(std::move(label)), mu_(mu), order_(order) {}
  void Resolve(std::string text) override {
    // Noted before the reply is passed on, so a test woken by Wait finds the label already in the
    // list.
    note();
    RecordingReply::Resolve(std::move(text));
  }
  void Reject(std::string text) override {
    note();
    RecordingReply::Reject(std::move(text));
  }

 private:
  void note() {
    // Replies of different lanes come from different threads, so the shared list needs the lock.
    std::lock_guard lock(mu_);
    order_.push_back(label_);
  }
  std::string label_;
  // The mutex and the list belong to the test and must outlive the replies, so the test declares
  // them first.
  std::mutex& mu_;
  std::vector<std::string>& order_;
};

// A hung quillet holds up only the calls of its own lane: the commands that
// need no quillet answer at once on the caller's thread, another lane's run
// answers, and the next sign-in call waits, in its order, for the held one.
TEST_F(Commands, AHeldRunHoldsUpOnlyTheCallsOfItsLane) {
  UseQuillet use(quillet_);
  quillet_.On("whoami", R"({"authenticated":true})");
  quillet_.On("servers", R"([{"name":"a"}])");
  quillet_.Hold("whoami");
  orvane::testutil::TempDir dir("bridge-lanes");
  app_.SetAppDataDir(dir.Path("app/dev.orvane.desktop"));
  std::mutex mu;
  std::vector<std::string> order;
  auto held = std::make_shared<OrderedReply>("check_auth", mu, order);
  auto after = std::make_shared<OrderedReply>("logout", mu, order);
  // Starts watching before the bridge exists, so the first opening of the calls file cannot be
  // missed.
  orvane::testutil::DirWatch runs(quillet_.Dir());
  {
    Bridge bridge(app_);
    EXPECT_TRUE(bridge.Offer("check_auth", json::object(), held));
    // From here on check_auth's quillet is known to be running, and logout is certain to find its
    // lane busy.
    ASSERT_EQ(runs.Wait({{"calls", orvane::testutil::FileEvent::kOpened}}), 0);
    EXPECT_TRUE(bridge.Offer("logout", json::object(), after));
    struct Quick {
      const char* name;
      json args;
      std::string answer;
    } quick[] = {
        {"get_latest_scan", json::object(), "null"},
        {"get_settings", json::object(), settings::WriteAppSettings(settings::DefaultSettings())},
        {"set_update_available", json{{"version", "2.0.0"}}, "null"},
    };
    // These come before the save below, because get_settings is expected to answer the defaults.
    for (const auto& q : quick) {
      auto reply = std::make_shared<RecordingReply>();
      EXPECT_TRUE(bridge.Offer(q.name, q.args, reply));
      // Looked at right after Offer returns and before any Wait, which would hide an answer that
      // came late from another thread.
      EXPECT_EQ(reply->Answers(), 1) << q.name << " waited";
      EXPECT_EQ(reply->Wait(), RecordingReply::Answer(q.answer)) << q.name;
    }
    // These two are not quick and go to the threads of their own lanes, one running quillet and
    // one writing a file. Both must end while whoami is still held.
    for (const char* other : {"get_my_servers", "save_settings"}) {
      auto reply = std::make_shared<RecordingReply>();
      const json args = std::string_view(other) == "save_settings"
                            ? json{{"newSettings", json::array({"https://gw.example", true, false})}}
                            : json::object();
      EXPECT_TRUE(bridge.Offer(other, args, reply));
      // No answer in time is turned into an error, so a timeout and a rejected call fail the same
      // check.
      EXPECT_TRUE(reply->Wait().value_or(std::unexpected("no answer")).has_value()) << other;
    }
    // The other lanes have answered by now, and logout has still been neither answered nor
    // started.
    EXPECT_EQ(after->Answers(), 0);
    EXPECT_EQ(quillet_.Count("logout"), 0);

    quillet_.Release("whoami");
    ASSERT_TRUE(after->Wait());
  }
  // The bridge has ended and its threads with it, so the list can be read without the lock.
  EXPECT_EQ(order, (std::vector<std::string>{"check_auth", "logout"}));
  EXPECT_EQ(held->Wait(), RecordingReply::Answer(R"({"authenticated":true,"email":"","user_id":"","org_id":"","org_name":"","expires_at":"","expired":false})"));
  for (const auto& r : {held, after}) EXPECT_EQ(r->Answers(), 1);
}

// A quick command that comes while an earlier call of its lane is on its
// way waits for it: the settings read after a save are the saved ones.
TEST_F(Commands, AQuickCommandKeepsItsLanesOrder) {
  orvane::testutil::TempDir dir("bridge-settings-order");
  app_.SetAppDataDir(dir.Path("app/dev.orvane.desktop"));
  Bridge bridge(app_);
  // Each round saves a different address, so a read that overtook its save would return the
  // address of the round before. Repeating it gives such a race more chances to show.
  for (int i = 0; i < 20; ++i) {
    const std::string url = "https://gw" + std::to_string(i) + ".example";
    auto save = std::make_shared<RecordingReply>();
    auto read = std::make_shared<RecordingReply>();
    bridge.Offer("save_settings", json{{"newSettings", json::array({url, true, false})}}, save);
    bridge.Offer("get_settings", json::object(), read);
    const auto got = read->Wait();
    // Two layers are checked: that an answer came at all, and that it is a value and not an error.
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(json::parse(**got)["gateway_url"], url) << i;
  }
}

TEST_F(Commands, AnIdleBridgeAnswersAQuickCommandAtOnce) {
  Bridge bridge(app_);
  auto reply = std::make_shared<RecordingReply>();
  EXPECT_TRUE(bridge.Offer("get_settings", json::object(), reply));
  // The count is taken before Wait, since the point is that the answer was there when Offer
  // returned.
  EXPECT_EQ(reply->Answers(), 1);
  EXPECT_EQ(reply->Wait(), RecordingReply::Answer(settings::WriteAppSettings(settings::DefaultSettings())));
}

TEST_F(Commands, ABridgeThatEndsAnswersWhatIsLeft) {
  UseQuillet use(quillet_);
  quillet_.Hold("whoami");
  auto held = std::make_shared<RecordingReply>();
  auto pending = std::make_shared<RecordingReply>();
  orvane::testutil::DirWatch runs(quillet_.Dir());
  // Declared outside the block because the bridge's destructor waits for the held run. The release
  // has to come from another thread while the test's own thread is stuck at the closing brace, and
  // the join must come after it.
  std::thread release;
  {
    Bridge bridge(app_);
    bridge.Offer("check_auth", json::object(), held);
    // get_latest_scan belongs to no worker's lane and does not queue behind check_auth. What the
    // test asks is that it gets exactly one answer, whether before the end or because of it.
    bridge.Offer("get_latest_scan", json::object(), pending);
    // check_auth's quillet has started; the end waits for it.
    ASSERT_EQ(runs.Wait({{"calls", orvane::testutil::FileEvent::kOpened}}), 0);
    release = std::thread([this] { quillet_.Release("whoami"); });
  }
  release.join();
  // The stub was given no output for whoami, so the test checks that an answer came and not which
  // one.
  ASSERT_TRUE(held->Wait());
  EXPECT_EQ(held->Answers(), 1);
  EXPECT_EQ(pending->Answers(), 1);
}

// At the program's end the calls still queued, and any that come after,
// are answered without being run; the one under way goes on.
TEST_F(Commands, AClosedBridgeRunsNoQueuedCall) {
  UseQuillet use(quillet_);
  quillet_.Hold("whoami");
  auto held = std::make_shared<RecordingReply>();
  auto queued = std::make_shared<RecordingReply>();
  auto later = std::make_shared<RecordingReply>();
  orvane::testutil::DirWatch runs(quillet_.Dir());
  Bridge bridge(app_);
  bridge.Offer("check_auth", json::object(), held);
  // Shares the sign-in lane with check_auth, so it stays queued for as long as whoami is held.
  bridge.Offer("logout", json::object(), queued);
  ASSERT_EQ(runs.Wait({{"calls", orvane::testutil::FileEvent::kOpened}}), 0);
  bridge.Close();
  // This answer comes while whoami is still held: Close does not wait for the call under way
  // before it turns away the queued ones.
  EXPECT_EQ(queued->Wait(), RecordingReply::Answer(std::unexpected("the desktop is closing")));
  // Offer still returns true after Close, since the name is a command and the bridge sends the
  // reply. An open, idle bridge would have answered this quick command with the settings.
  EXPECT_TRUE(bridge.Offer("get_settings", json::object(), later));
  EXPECT_EQ(later->Wait(), RecordingReply::Answer(std::unexpected("the desktop is closing")));
  // Must come before the test ends, as the bridge's destructor waits for this run.
  quillet_.Release("whoami");
  ASSERT_TRUE(held->Wait());
  EXPECT_EQ(quillet_.Count("whoami"), 1);
  // Checked after the held call has been answered, when the lane would have gone on to logout had
  // it still been queued.
  EXPECT_EQ(quillet_.Count("logout"), 0);
}

}  // namespace
}  // namespace desktop::bridge
