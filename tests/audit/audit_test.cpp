// `quillet audit` on real homes: what a user and the desktop read.
#include <csignal>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/timeutil/timeutil.h"
#include "tests/support/testutil.h"
#include "tests/harness/harness.h"

namespace {

using orvane::testing::Outcome;
using orvane::testing::Sandbox;

// With no config files at all, every client is still listed, and the whole text is compared, so
// the order of the labels, the blank lines and the colour codes are fixed here.
TEST(Audit, EmptyMachine) {
  Sandbox home;
  Outcome text = home.Quillet({"audit"});
  std::string want = "\n\033[1mMCP Config Audit\033[0m\n\n\n";
  for (const char* label : {"Claude Code", "Claude Desktop", "Cursor", "Windsurf", "VS Code", "Cline", "Continue",
                            "Zed", "Amazon Q"})
    want += std::string("\033[90m  ") + label + " — not configured\033[0m\n";
  want += "  Summary: 0 servers found, 0 approved, 0 unknown\n";
  EXPECT_EQ(text.out, want);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.status, 0);

  Outcome json = home.Quillet({"audit", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  // ordered_json keeps the keys in the order they were written; plain json would sort them and the
  // comparison of keys below would not show the real order.
  auto doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "hostname", "clients", "summary"}));
  ASSERT_EQ(doc["clients"].size(), 9u);
  // Index 1 is the second label of the text table, so both outputs list this client in the same
  // place. A client without a file has just these three keys and no "servers".
  EXPECT_EQ(doc["clients"][1].dump(),
            R"({"client":"claude-desktop","config_path":")" + home.Home() +
                R"(/.config/Claude/claude_desktop_config.json","exists":false})");
  EXPECT_EQ(doc["summary"].dump(),
            R"({"total_clients":9,"configured_count":0,"total_servers":0,"approved_servers":0,"unknown_servers":0,"total_plugins":0,"total_skills":0})");
  EXPECT_TRUE(json.out.ends_with("}\n"));
}

// One home with a readable file, a broken one and one without servers, so that the table, the
// summary and the warnings are seen together.
TEST(Audit, TableOfAMixedMachine) {
  Sandbox home;
  const std::string long_endpoint = "https://a-very-long-host-name.example.com/with/a/long/path/x";  // 60 bytes
  // The endpoint column is 50 wide, so 60 bytes must be shortened: the table shows the first 47
  // and "...". The size is asserted because a shorter text would not test the cut.
  ASSERT_EQ(long_endpoint.size(), 60u);
  // The second server is a command, but its row shows the URL from its arguments as the endpoint.
  home.WriteFile(".claude.json", R"({"numStartups":3,"mcpServers":{
      "github":{"type":"http","url":"http://127.0.0.1:7777/github/mcp"},
      "remote":{"command":"npx","args":["-y","mcp-remote",")" + long_endpoint + R"("]}}})");
  // A comma with no member before it is an error even where trailing commas are accepted.
  home.WriteFile(".cursor/mcp.json", "{\"mcpServers\": {,}}");
  // A comment, a trailing comma and an empty object: the file is readable, so the client gets a
  // row saying that it has no servers, not "not configured".
  home.WriteFile(".config/Code/User/mcp.json", "{\n  // none yet\n  \"servers\": {},\n}");
  Outcome r = home.Quillet({"audit"});
  EXPECT_EQ(r.status, 0);
  // Names are padded to 20 columns and endpoints to 50, each followed by one blank, which puts the
  // status in the same column on both rows.
  EXPECT_NE(r.out.find("  Claude Code (~/.claude.json)\n"
                       "    ✓ github               http://127.0.0.1:7777/github/mcp                   approved\n"
                       "    ⚠ remote               https://a-very-long-host-name.example.com/with/... unknown\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  VS Code (~/.config/Code/User/mcp.json)\n\033[90m    (no servers configured)\033[0m\n"),
            std::string::npos);
  // The broken file adds nothing to the two servers found. The warnings come after the summary,
  // unreadable files first and unapproved servers second.
  EXPECT_TRUE(r.out.ends_with("  Summary: 2 servers found, 1 approved, 1 unknown\n"
                              "\033[1;33m⚠ 1 config file(s) could not be read; their servers are not counted: "
                              "Cursor (~/.cursor/mcp.json)\033[0m\n"
                              "\033[1;33m⚠ 1 unapproved MCP server(s) detected\033[0m\n"))
      << r.out;
  // Only the start is compared, since the rest is the detail of the parse error.
  EXPECT_TRUE(r.err.starts_with("\033[1;31m✗   Cursor (~/.cursor/mcp.json) — parse error: parsing config JSON: "))
      << r.err;
}

// The audit is never blind: a server beside a value nested as deep as the
// tools read is found; a file it cannot read is named in the summary, never
// left to look like a file without servers.
TEST(Audit, DeepFilesAreReadAndUnreadableOnesNamed) {
  // n opening and n closing brackets. The enclosing object adds one level, so nested(99999) makes
  // a depth of 100000, which is read, and nested(100000) makes 100001, which is refused.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string hidden = R"("mcpServers":{"hidden":{"url":"https://hidden.example/mcp"}})";
  struct Case {
    const char* file;
    std::string text;
    // Also decides the other checks: a summary that says "could not be read" means the server must
    // be missing from the table and the error present on stderr. The last case closes its object
    // after a trailing comma and then has one brace too many.
    std::string summary;  // the lines after the table
  } cases[] = {
      {".claude.json", "{\"d\":" + nested(99999) + "," + hidden + "}",
       "  Summary: 1 servers found, 0 approved, 1 unknown\n"
       "\033[1;33m⚠ 1 unapproved MCP server(s) detected\033[0m\n"},
      {".cursor/mcp.json", "{// theirs\n\"d\":" + nested(99999) + "," + hidden + "}",
       "  Summary: 1 servers found, 0 approved, 1 unknown\n"
       "\033[1;33m⚠ 1 unapproved MCP server(s) detected\033[0m\n"},
      {".claude.json", "{\"d\":" + nested(100000) + "," + hidden + "}",
       "  Summary: 0 servers found, 0 approved, 0 unknown\n"
       "\033[1;33m⚠ 1 config file(s) could not be read; their servers are not counted: "
       "Claude Code (~/.claude.json)\033[0m\n"},
      {".cursor/mcp.json", "{" + hidden + ",}}",
       "  Summary: 0 servers found, 0 approved, 0 unknown\n"
       "\033[1;33m⚠ 1 config file(s) could not be read; their servers are not counted: "
       "Cursor (~/.cursor/mcp.json)\033[0m\n"},
  };
  for (const auto& c : cases) {
    // The deep texts are about 200,000 bytes long, so the trace shows only the first 40.
    SCOPED_TRACE(std::string(c.file) + ": " + c.text.substr(0, 40) + "...");
    Sandbox home;
    home.WriteFile(c.file, c.text);
    Outcome r = home.Quillet({"audit"});
    EXPECT_EQ(r.status, 0);
    // On failure only the last 2000 bytes of the output are printed.
    EXPECT_TRUE(r.out.ends_with(c.summary)) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    const bool readable = c.summary.find("could not be read") == std::string::npos;
    // These two checks are opposites: the server is either listed, or its file has a parse error
    // on stderr, never both and never neither.
    EXPECT_EQ(r.out.find("hidden.example") != std::string::npos, readable) << r.out;
    EXPECT_EQ(r.err.find("— parse error: parsing config JSON: ") != std::string::npos, !readable) << r.err;
  }
}

// A file names its servers as it likes: no name, endpoint or parse error
// reaches the terminal raw, so none can clear the screen, retitle the window
// or forge an approved line; the JSON keeps every text exact.
TEST(Audit, HostileTextsInFilesAreShownEscaped) {
  Sandbox home;
  home.WriteFile(".cursor/mcp.json", R"({"mcpServers":{"\u001b]0;PWNED\u0007\u001b[2Jx":{"url":"http://e"}}})");
  // The first name would return to column 1, erase the line and print something like an approved
  // row. Its endpoint is a gateway address apart from the line break at its end.
  home.WriteFile(".claude.json", R"({"mcpServers":{
      "\u001b[1G\u001b[2K    ✓ github … approved":{"url":"http://127.0.0.1:7777/github/mcp\r\n"},
      "a\tb":{"url":"http://x.example/\u009b2J/mcp"}}})");
  // Here the control bytes stand raw in the file, along with a byte that is not UTF-8, so the
  // parse fails and the error message is put to the same test.
  home.WriteFile(".codeium/windsurf/mcp_config.json", "{\"mcpServers\": \x1b[2J\x07\xff}");
  Outcome r = home.Quillet({"audit"});
  EXPECT_EQ(r.status, 0);
  // Both outputs contain the audit's own colour codes, which this check must not count.
  EXPECT_EQ(orvane::testing::StrayControls(r.out), "") << r.out;
  EXPECT_EQ(orvane::testing::StrayControls(r.err), "") << r.err;
  // The escaped name has 24 characters, more than the 20 of its column, so it is printed whole and
  // followed by a single blank.
  EXPECT_NE(r.out.find("    ⚠ \\x1b]0;PWNED\\x07\\x1b[2Jx http://e"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    ⚠ \\x1b[1G\\x1b[2K    ✓ github … approved http://127.0.0.1:7777/github/mcp\\r\\n"),
            std::string::npos)
      << r.out;
  // Widths count the escaped text.
  EXPECT_NE(r.out.find("    ⚠ a\\tb                 http://x.example/\\u009b2J/mcp                      unknown\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.err.starts_with("\033[1;31m✗   Windsurf (~/.codeium/windsurf/mcp_config.json) — parse error: "))
      << r.err;

  auto doc = nlohmann::json::parse(home.Quillet({"audit", "--json"}).out);
  // Parsing the JSON output undoes its escapes, so the name must equal the decoded one byte for
  // byte.
  EXPECT_EQ(doc["clients"][2]["servers"][0]["name"], "\x1b]0;PWNED\x07\x1b[2Jx");
  // A set, because the order of the servers within a file is not what is tested here.
  std::set<std::string> endpoints;
  for (const auto& s : doc["clients"][0]["servers"]) endpoints.insert(s["endpoint"]);
  EXPECT_EQ(endpoints,
            (std::set<std::string>{"http://127.0.0.1:7777/github/mcp\r\n", "http://x.example/\u009b2J/mcp"}));
}

// A broken, empty, huge or odd file never costs the other clients their scan.
TEST(Audit, EveryClientIsScannedWhateverTheFiles) {
  Sandbox home;
  // About 20 MB of project history around the servers.
  std::string history = R"({"projects":{)";
  // 20,000 projects with eight entries each, mixing escaped quotes, raw and escaped non-ASCII
  // letters, numbers, booleans and nulls. The servers come after all of them, so the reader has to
  // get through the whole history to find the one server.
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) history += ",";
    history += R"("/home/u/p)" + std::to_string(i) + R"(":{"history":[)";
    for (int j = 0; j < 8; ++j) history += std::string(j ? "," : "") + R"({"display":"fix \"bug\" é \u00e9 )" + std::to_string(j) + R"(","pastedContents":{}})";
    history += R"(],"lastCost":0.25,"ok":true,"none":null})";
  }
  history += R"(},"mcpServers":{"gh":{"url":"http://127.0.0.1:7777/gh/mcp"}}})";
  home.WriteFile(".claude.json", history);
  // An empty file exists but is not JSON, so it is a parse error and not an absent client.
  home.WriteFile(".cursor/mcp.json", "");
  // A directory where a file is expected: the path exists, yet reading it fails, which gives the
  // other kind of error, "reading config file".
  std::filesystem::create_directories(home.Path(".codeium/windsurf/mcp_config.json"));
  std::filesystem::create_directories(home.Path(".continue/mcpServers"));
  // A link to a file that does not exist counts as absent.
  std::filesystem::create_symlink(home.Path("gone.json"), home.Path(".continue/mcpServers/quillet.json"));
  home.WriteFile(".config/zed/settings.json", R"({"context_servers":{"z":{"command":"npx","args":["-y","mcp-remote","http://127.0.0.1:7777/z/mcp"],"env":{},"source":"custom"}}})");
  // Valid JSON, but an array at the top where an object is needed, which is reported as a parse
  // error.
  home.WriteFile(".aws/amazonq/mcp.json", "[1,2,3]");
  // The flag stands before the command here and must work the same as after it.
  Outcome r = home.Quillet({"--json", "audit"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  std::map<std::string, std::string> seen;
  for (const auto& c : doc["clients"]) {
    // Sums up each client as one string: whether its file exists, how many servers it lists, and
    // the first 19 characters of its error. That is exactly the length of both "parsing config
    // JSON" and "reading config file", so the varying detail is left out.
    std::string state = c["exists"].get<bool>() ? "exists" : "absent";
    if (c.contains("servers")) state += " " + std::to_string(c["servers"].size());
    if (c.contains("parse_error")) state += " " + c["parse_error"].get<std::string>().substr(0, 19);
    seen[c["client"]] = state;
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"claude-code", "exists 1"},
                                                       {"claude-desktop", "absent"},
                                                       {"cursor", "exists parsing config JSON"},
                                                       {"windsurf", "exists reading config file"},
                                                       {"vscode", "absent"},
                                                       {"cline", "absent"},
                                                       {"continue", "absent"},
                                                       {"zed", "exists 1"},
                                                       {"amazon-q", "exists parsing config JSON"}}));
  // The server behind the long history and the one whose gateway URL is an argument of its
  // command.
  EXPECT_EQ(doc["summary"]["approved_servers"], 2);
}

// Cursor, VS Code and Zed accept comments and trailing commas; the audit
// reads their files as they do, and every other file strictly.
TEST(Audit, CommentedFilesAreReadAsTheirToolsReadThem) {
  Sandbox home;
  // Both comment styles, and trailing commas after the last server and after the "mcpServers"
  // object.
  home.WriteFile(".cursor/mcp.json", R"({
  // ours, and one of the user's
  "mcpServers": {
    "github": {"type": "streamableHttp", "url": "http://127.0.0.1:7777/github/mcp"},
    /* left from a trial */ "trial": {"url": "https://trial.example/mcp"},
  },
})");
  // The trailing comma sits inside an array here, and the comment inside the servers object.
  home.WriteFile(".config/Code/User/mcp.json", "{\n  \"servers\": {\n    // mine\n    \"local\": {\"command\": \"node\", \"args\": [\"s.js\",]},\n  }\n}\n");
  // Apart from the comment this is a valid file without servers, so the error expected below can
  // come only from the strict reading.
  home.WriteFile(".aws/amazonq/mcp.json", "{\n  // Amazon Q reads strict JSON\n  \"mcpServers\": {}\n}");
  // 300,000 brackets that are never closed: the audit must answer with a parse error and status 0
  // rather than run out of stack.
  home.WriteFile(".codeium/windsurf/mcp_config.json", "{\"mcpServers\":" + std::string(300000, '['));
  Outcome r = home.Quillet({"audit", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::ordered_json::parse(r.out);
  // Finds a client by its key, so the checks do not depend on positions. It returns a copy, or
  // null when no client matches, which makes the comparison fail.
  auto client = [&](const char* key) {
    for (const auto& c : doc["clients"])
      if (c["client"] == key) return c;
    return nlohmann::ordered_json();
  };
  // A "type" in the file is passed on as written; the second server has none and is given "http"
  // because it has a URL.
  EXPECT_EQ(client("cursor")["servers"].dump(),
            R"([{"name":"github","endpoint":"http://127.0.0.1:7777/github/mcp","transport":"streamableHttp","status":"approved","orvane_managed":true},)"
            R"({"name":"trial","endpoint":"https://trial.example/mcp","transport":"http","status":"unknown","orvane_managed":false}])");
  // A server started by a command has the command alone as its endpoint, without the arguments.
  EXPECT_EQ(client("vscode")["servers"].dump(),
            R"([{"name":"local","endpoint":"node","transport":"stdio","status":"unknown","orvane_managed":false}])");
  EXPECT_TRUE(client("amazon-q")["parse_error"].get<std::string>().starts_with("parsing config JSON: "));
  EXPECT_TRUE(client("windsurf")["parse_error"].get<std::string>().starts_with("parsing config JSON: "));
  // Two from .cursor/mcp.json and one from the Code file; the two files that fail add nothing.
  EXPECT_EQ(doc["summary"]["total_servers"], 3);
}

// A watch would run until interrupted. The run has to end by itself, and since parse refuses text
// after the first value, the output is a single document.
TEST(Audit, JSONModeIgnoresWatch) {
  Sandbox home;
  Outcome r = home.Quillet({"audit", "--json", "--watch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["summary"]["total_clients"], 9);
}

// A user's watch: a change is picked up, rescanned once and printed; Ctrl+C
// ends the watch with status 0.
TEST(Audit, WatchRescansOnChangeAndEndsOnInterrupt) {
  Sandbox home;
  // The script writes into this directory with a plain redirection, which would fail if it did not
  // exist.
  std::filesystem::create_directories(home.Path(".cursor"));
  // Each step waits for the output that proves the one before: the file is written only once the
  // watch says it is watching, and the interrupt is sent only after the rescan is printed. wait
  // hands back the status of the watch, and the final cat adds its stderr to what the test
  // captures.
  const std::string script = R"(
    wait_for() { until grep -q "$1" "$2"; do sleep 0.05; done; }
    "$Q" audit --watch >out 2>err & pid=$!
    wait_for 'Watching MCP config files' err
    printf '{"mcpServers":{"a":{"url":"http://127.0.0.1:7777/a/mcp"}}}' > .cursor/mcp.json
    wait_for 'All MCP servers are approved' out
    kill -INT $pid; wait $pid; echo "status=$?"
    cat err)";
  orvane::process::Options opts;
  opts.env = orvane::process::EnvWith({{"Q", Sandbox::QuilletPath()}, {"HOME", home.Home()}, {"TZ", "UTC"}});
  opts.dir = home.Home();
  // The script waits as long as the run may: the watch and the script end
  // together once the patience has passed.
  opts.timeout = orvane::testutil::kPatience;
  opts.own_group = true;
  auto r = orvane::process::Run({"sh", "-c", script}, opts);
  ASSERT_TRUE(r);
  // Checked before the exit code, so that a run that took too long shows what the watch had
  // written up to then.
  ASSERT_FALSE(r->timed_out) << "the watch never said what the script waits for; it wrote:\n"
                             << home.ReadFile("err") << home.ReadFile("out");
  // This is the status of the script, whose last command is cat; the status of the watch is in the
  // line it echoes.
  ASSERT_EQ(r->exit_code, 0) << r->out;
  EXPECT_TRUE(r->out.starts_with("status=0\n")) << r->out;
  // The value of "time" differs from run to run, so the match stops at its key.
  EXPECT_NE(r->out.find(R"("level":"info","time":)"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find(R"({"level":"info","file":")" + home.Path(".cursor/mcp.json") +
                        R"(","time":)"),
            std::string::npos)
      << r->out;
  std::string out = home.ReadFile("out");
  EXPECT_NE(out.find("\033[1;34m● Watching for config changes... (Ctrl+C to stop)\033[0m\n"), std::string::npos);
  size_t tables = 0;
  // Each table ends in one "Summary:" line, so counting them counts the scans. The shell creates
  // the file before printf fills it, so a single write may be noticed more than once and must
  // still lead to one rescan.
  for (size_t at = out.find("Summary:"); at != std::string::npos; at = out.find("Summary:", at + 1)) ++tables;
  EXPECT_EQ(tables, 2u) << out;  // the first scan and exactly one rescan
  EXPECT_NE(out.find("  Cursor (~/.cursor/mcp.json)\n"), std::string::npos) << out;
}

// Zones that keep one offset all year, so each has exactly one right ending;
// the instant must be the scan's, so the local digits agree with the offset.
// Ctrl+C while the inventory report waits on a registry that never
// answers ends the watch at once, not when the request gives up after 30 s.
TEST(Audit, InterruptEndsAReportThatIsWaiting) {
  Sandbox home;
  orvane::testutil::SilentServer registry;
  home.SetEnv("QUILLET_REGISTRY_URL", registry.Url());
  // The report's request would not end on its own before the harness gives
  // up on the process: only the interrupt ends it.
  home.SetEnv("QUILLET_TEST_REQUEST_TIMEOUT_MS", "3600000");
  // The expiry lies far in the future, so the report has a token that is still valid and gets as
  // far as its request.
  home.WriteFile(".quillet/credentials",
                 "access_token: \"t\"\nrefresh_token: \"r\"\nexpires_at: 2200-01-01T00:00:00Z\nuser_email: \"\"\n"
                 "user_id: \"\"\norg_id: \"o\"\n");
  auto audit = home.Start({"audit", "--watch", "--report"});
  ASSERT_TRUE(audit);
  // The signal must arrive while the request is pending; sent earlier, it would end the watch
  // before there was a report to interrupt.
  ASSERT_TRUE(registry.WaitForRequests(1)) << audit->Err();
  audit->Signal(SIGINT);
  orvane::process::Outcome r = audit->Wait();
  // The signal is printed too, to tell a process killed by SIGINT from one that ended itself with
  // another status.
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << "\n" << r.err;
  // A report that the user cuts short is not announced as a failure.
  EXPECT_EQ(r.err.find("Inventory report failed"), std::string::npos) << r.err;
}

TEST(Audit, TimestampIsLocalTimeWithItsOffset) {
  struct Case {
    const char* zone;
    const char* offset;
    int seconds_east;
  } cases[] = {{"Asia/Tokyo", "+09:00", 9 * 3600},
               {"Asia/Kolkata", "+05:30", 5 * 3600 + 1800},
               {"Pacific/Honolulu", "-10:00", -10 * 3600},
               {"UTC", "Z", 0}};
  for (const auto& c : cases) {
    Sandbox home;
    // Set for the audit's process; the times taken below are UTC, so the zone of the test itself
    // does not matter.
    home.SetEnv("TZ", c.zone);
    // The two readings enclose the scan. Local digits with the wrong offset would fall outside
    // them by hours, and a timestamp cut to whole seconds would normally lie before the first.
    const int64_t before = orvane::timeutil::NowUTC().unix_nanos;
    auto doc = nlohmann::json::parse(home.Quillet({"audit", "--json"}).out);
    const int64_t after = orvane::timeutil::NowUTC().unix_nanos;
    std::string ts = doc["timestamp"];
    EXPECT_TRUE(ts.ends_with(c.offset)) << c.zone << " " << ts;
    EXPECT_EQ(ts[10], 'T') << ts;
    auto at = orvane::timeutil::ParseRFC3339(ts);
    ASSERT_TRUE(at) << ts;
    EXPECT_EQ(at->offset_seconds, c.seconds_east) << c.zone << " " << ts;
    EXPECT_GE(at->unix_nanos, before) << ts;
    EXPECT_LE(at->unix_nanos, after) << ts;
  }
}

}  // namespace
