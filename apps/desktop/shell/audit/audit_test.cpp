/*
 * Drives the audit functions against a stub quillet and a recording application, then checks what
 * each run leaves behind: the stored scan, the events sent to the page, the tray's tooltip, the
 * stub's list of calls and the lines on standard error. The fixture tests share one set-up, in
 * which AppState is managed and the tray built before an audit runs. One tray test keeps its own
 * application, because its audit threads are detached. The last tests check the fingerprints and
 * the timestamp's form without running quillet.
 */
#include "apps/desktop/shell/audit/audit.h"

#include <regex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/shell/framework/framework_testing.h"
#include "apps/desktop/shell/state/state.h"
#include "apps/desktop/shell/sidecar/quillet_testing.h"
#include "apps/desktop/shell/tray/tray.h"
#include "tests/support/testutil.h"

namespace desktop::audit {
namespace {

using records::ClientScanResult;
using records::DiscoveredExtension;
using records::DiscoveredServer;

using framework::Recording;
using framework::RecordingApp;
using testing::QuilletStub;
using testing::UseQuillet;

// quillet's audit output: indented, with a final line end and a key that
// the desktop does not keep.
std::string scanJSON(const std::string& timestamp, const std::string& status_of_b = "unknown") {
  // status_of_b sets server b's status, its managed flag and the summary together, so the counts
  // agree with the list: "approved" gives 2 approved and 0 unknown, and the default gives 1 and 1.
  return "{\n  \"timestamp\": \"" + timestamp +
         "\",\n  \"hostname\": \"box\",\n  \"user_email\": \"u@example.com\",\n  \"clients\": [\n    {\n"
         "      \"client\": \"cursor\",\n      \"config_path\": \"/home/u/.cursor/mcp.json\",\n"
         "      \"exists\": true,\n      \"servers\": [\n"
         "        {\"name\": \"a\", \"endpoint\": \"http://127.0.0.1:7777/mcp\", \"transport\": \"http\", "
         "\"status\": \"approved\", \"orvane_managed\": true},\n"
         "        {\"name\": \"b\", \"endpoint\": \"npx b\", \"transport\": \"stdio\", \"status\": \"" +
         status_of_b + "\", \"orvane_managed\": " + (status_of_b == "approved" ? "true" : "false") +
         "}\n      ]\n    }\n  ],\n  \"summary\": {\"total_clients\": 1, \"configured_count\": 1, "
         "\"total_servers\": 2, \"approved_servers\": " + (status_of_b == "approved" ? "2" : "1") +
         ", \"unknown_servers\": " + (status_of_b == "approved" ? "0" : "1") + "}\n}\n";
}

// Dereferences the result unchecked, so it takes only text that the reader accepts.
ScanResult read(const std::string& json) { return *records::ReadScanResult(json); }

// Each test gets a new AppState with no scan stored, so its first refresh counts as a change.
class Audit : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<desktop::AppState>(desktop::NewAppState(settings::DefaultSettings()));
    app_.State().Manage(state_);
    ASSERT_TRUE(tray::BuildTray(app_, [this] { StartAuditOnce(app_); }));
  }

  // Copies the scan out while the temporary guard holds the lock. It needs a cell that can be
  // locked, so the poisoned-cell test looks at the events and the tooltip instead.
  std::optional<ScanResult> stored() { return **state_->latest_scan->Lock().value(); }
  std::string tooltip() { return app_.Snapshot().tooltips["main-tray"]; }

  QuilletStub quillet_;
  RecordingApp app_;
  std::shared_ptr<desktop::AppState> state_;
};

// Feeds three outputs in turn through RefreshAuditState. Each one must be stored and announced,
// but only the first and the third may add a statistics run.
TEST_F(Audit, RefreshStoresAnnouncesAndRecordsOnlyWhatChanged) {
  UseQuillet use(quillet_);
  struct Step {
    std::string output;
    int stats_runs;  // after the step
  };
  const Step steps[] = {
      {scanJSON("2026-12-16T10:00:00Z"), 1},            // the first scan is a change
      {scanJSON("2026-12-16T10:05:00.5Z"), 1},          // only the time differs
      {scanJSON("2026-12-16T10:10:00Z", "approved"), 2},  // a server's status changed
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n);
    quillet_.On("audit", step.output);
    RefreshAuditState(app_);
    ++n;
    // The stored scan is replaced even when only the time differs, so the next step is compared
    // with the newest scan and not with the last one recorded.
    EXPECT_EQ(stored(), read(step.output));
    EXPECT_EQ(quillet_.Count("stats"), step.stats_runs);
    auto payloads = app_.Payloads("audit-update");
    ASSERT_EQ(payloads.size(), static_cast<size_t>(n));
    EXPECT_EQ(payloads.back(), records::WriteScanResult(read(step.output)));
  }
  EXPECT_EQ(tooltip(), "Orvane - 2 servers (2 approved, 0 unknown)");
  const std::vector<std::string> audit = {"audit", "--json", "--report"};
  const std::vector<std::string> stats = {"stats", "--record"};
  // The order shows that statistics follow the audit they belong to: the second audit has no stats
  // call after it, the first and the third have one.
  EXPECT_EQ(quillet_.Calls(), (std::vector<std::vector<std::string>>{audit, stats, audit, audit, stats}));
}

TEST_F(Audit, UnreadableOutputLeavesEverythingAsItWas) {
  UseQuillet use(quillet_);
  quillet_.On("audit", scanJSON("2026-12-16T10:00:00Z"));
  RefreshAuditState(app_);
  // The 5 is the 15th character of this text, which is the column the expected message names.
  quillet_.On("audit", "{\"timestamp\": 5}");
  ::testing::internal::CaptureStderr();
  RefreshAuditState(app_);
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string message = "invalid type: integer `5`, expected a string at line 1 column 15";
  // The message comes twice: once from the reading of quillet's output and once from
  // RefreshAuditState, which then returns before Publish. That is why the checks below still find
  // the first scan, one event and one statistics run.
  EXPECT_EQ(err, "Running audit with: " + quillet_.BinDir() + "/quillet\nFailed to parse quillet audit output: " + message +
                     "\nAudit scan failed: " + message + "\n");
  EXPECT_EQ(stored(), read(scanJSON("2026-12-16T10:00:00Z")));
  EXPECT_EQ(app_.Payloads("audit-update").size(), 1u);
  EXPECT_EQ(quillet_.Count("stats"), 1);
  EXPECT_EQ(tooltip(), "Orvane - 2 servers (1 approved, 1 unknown)");
}

// An audit that cannot start is still a success with an empty scan, so it goes through Publish
// like another and there is no "Audit scan failed" line.
TEST_F(Audit, WithoutQuilletTheEmptyScanStandsIn) {
  UseQuillet nowhere;
  orvane::testutil::ScopedEnv host("HOSTNAME", "desk-7");
  ::testing::internal::CaptureStderr();
  RefreshAuditState(app_);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Nothing was stored before, so Publish tries the statistics too. That run cannot start either,
  // but Publish drops its result and no line for it appears here.
  EXPECT_EQ(err, "Running audit with: quillet\nquillet not found at quillet: start quillet: No such file or directory\n");
  auto scan = stored();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->hostname, "desk-7");
  EXPECT_TRUE(scan->clients.empty());
  EXPECT_EQ(scan->summary, records::ScanSummary{});
  EXPECT_EQ(app_.Payloads("audit-update"), std::vector<std::string>{records::WriteScanResult(*scan)});
  EXPECT_EQ(tooltip(), "Orvane - 0 servers (0 approved, 0 unknown)");
}

TEST_F(Audit, AFailingAuditOrStatisticsRunIsWrittenAndGoesOn) {
  UseQuillet use(quillet_);
  orvane::testutil::ScopedEnv host("HOSTNAME", "");
  // Exit code 1 decides here: the "{}" on standard output is not parsed, and the empty scan is
  // published instead.
  quillet_.On("audit", "{}", "Error: boom\n", 1);
  quillet_.On("stats", "", "no database\n", 1);
  ::testing::internal::CaptureStderr();
  AuditOnce(app_);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Each blank line comes from quillet's own line end, kept in the quoted text, followed by the
  // one that ends the desktop's line.
  EXPECT_EQ(err, "Running audit with: " + quillet_.BinDir() + "/quillet\nquillet audit exited with error: Error: boom\n\n"
                 "quillet stats --record failed: no database\n\n");
  auto scan = stored();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->hostname, "");
  EXPECT_EQ(app_.Payloads("audit-update").size(), 1u);
}

// With a healthy cell the second refresh would find an equal scan and record nothing, leaving one
// statistics run. Here there is no stored scan to compare with, so both refreshes record, and the
// page and the tooltip are still served.
TEST_F(Audit, APoisonedScanCellCountsEveryRefreshAsAChange) {
  UseQuillet use(quillet_);
  quillet_.On("audit", scanJSON("2026-12-16T10:00:00Z"));
  try {
    auto guard = state_->latest_scan->Lock();
    // The exception must leave the block while guard is alive: a holder that fails is what poisons
    // the cell.
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  RefreshAuditState(app_);
  RefreshAuditState(app_);
  EXPECT_EQ(quillet_.Count("stats"), 2);
  EXPECT_EQ(app_.Payloads("audit-update").size(), 2u);
  EXPECT_EQ(tooltip(), "Orvane - 2 servers (1 approved, 1 unknown)");
}

// The same output twice tells the two modes apart: RefreshAuditState would run the statistics
// once, AuditOnce runs them both times.
TEST_F(Audit, AuditOnceRecordsWithoutComparing) {
  UseQuillet use(quillet_);
  quillet_.On("audit", scanJSON("2026-12-16T10:00:00Z"));
  AuditOnce(app_);
  AuditOnce(app_);
  EXPECT_EQ(quillet_.Count("stats"), 2);
  EXPECT_EQ(app_.Payloads("audit-update").size(), 2u);
}

TEST_F(Audit, ThePeriodicAuditRunsAtOnce) {
  UseQuillet use(quillet_);
  quillet_.On("audit", scanJSON("2026-12-16T10:00:00Z"));
  {
    // The jthread's destructor requests the stop and joins, so the block ends early only because
    // the stop cuts the 300 s wait short.
    std::jthread periodic([this](std::stop_token stop) { PeriodicAudit(app_, stop); });
    ASSERT_TRUE(app_.WaitUntil([](const Recording& r) { return !r.events.empty(); }));
  }  // asks the thread to stop, which it does in its wait
  // Checked after the join, since Publish sets the tooltip after sending the event: on the event
  // alone the tooltip could still be the old one. One payload shows that no second refresh began.
  EXPECT_EQ(app_.Payloads("audit-update"), std::vector<std::string>{records::WriteScanResult(read(scanJSON("2026-12-16T10:00:00Z")))});
  EXPECT_EQ(tooltip(), "Orvane - 2 servers (1 approved, 1 unknown)");
}

TEST(TrayAudit, RunAuditNowTwiceRunsTwoAuditsSideBySide) {
  QuilletStub quillet;
  UseQuillet use(quillet);
  quillet.On("audit", scanJSON("2026-12-16T10:00:00Z"));
  // Held audits cannot finish, so the second menu choice is sure to come while the first audit
  // runs.
  quillet.Hold("audit");
  // The audit threads are not joined: the application outlives them.
  static RecordingApp app;
  app.State().Manage(std::make_shared<desktop::AppState>(desktop::NewAppState(settings::DefaultSettings())));
  ASSERT_TRUE(tray::BuildTray(app, [] { StartAuditOnce(app); }));
  app.ChooseMenuEntry("run_audit");
  app.ChooseMenuEntry("run_audit");
  // Both audits have written their call, and are held, before either may
  // end.
  EXPECT_TRUE(orvane::testutil::WaitUntil([&] { return quillet.Count("audit") >= 2; }));
  // The wait above accepts two or more calls; this pins the number to one for each menu choice.
  EXPECT_EQ(quillet.Count("audit"), 2);
  quillet.Release("audit");
  // Both events can be in before a tooltip has changed, so the wait also asks for a tooltip other
  // than the starting one.
  ASSERT_TRUE(app.WaitUntil([](const Recording& r) {
    return r.events.size() == 2 && r.tooltips.at("main-tray") != "Orvane - MCP Monitor";
  }));
}

// parse_error is left at its default, which ends the client's fingerprint line at the second bar,
// as in "zed|false|".
ClientScanResult client(std::string key, std::string path, bool exists, std::vector<DiscoveredServer> servers = {}) {
  ClientScanResult c;
  c.client = std::move(key);
  c.config_path = std::move(path);
  c.exists = exists;
  c.servers = std::move(servers);
  return c;
}

DiscoveredExtension extension(std::string type, std::string name) {
  DiscoveredExtension e;
  e.client = "claude-code";
  e.type = std::move(type);
  e.name = std::move(name);
  return e;
}

// Returns a new scan on each call, so a case can change its copy without touching the base or the
// other cases. One client has servers and the other has none, which covers both shapes of client.
ScanResult sampleScan() {
  ScanResult scan;
  scan.timestamp = "2026-12-16T10:00:00.5+00:00";
  scan.hostname = "box";
  scan.clients = {
      client("cursor", "/home/u/.cursor/mcp.json", true,
             {{"a", "http://127.0.0.1:7777/a", "http", "approved", true}, {"b", "npx b", "stdio", "unknown", false}}),
      client("zed", "/home/u/.config/zed/settings.json", false),
  };
  scan.extensions = {extension("plugin", "p")};
  scan.extensions[0].version = "1";
  scan.summary.total_clients = 2;
  scan.summary.configured_count = 1;
  scan.summary.total_servers = 2;
  scan.summary.approved_servers = 1;
  scan.summary.unknown_servers = 1;
  return scan;
}

TEST(Fingerprints, ChangeOnlyWithWhatTheScanSaysOfTheMachine) {
  const auto base = CollectReportFingerprints(sampleScan());
  // The expected lines have to be written in sorted order, because the function sorts its result.
  // A client without servers still has its own line, so zed's appearing or vanishing would count
  // as a change.
  EXPECT_EQ(base, (std::vector<std::string>{
                      "cursor|true|",
                      "cursor|" + records::WriteDiscoveredServer(sampleScan().clients[0].servers[0]),
                      "cursor|" + records::WriteDiscoveredServer(sampleScan().clients[0].servers[1]),
                      "zed|false|",
                      records::WriteDiscoveredExtension(sampleScan().extensions[0]),
                  }));
  struct Case {
    const char* what;
    void (*change)(ScanResult&);
    bool differs;
  };
  // The rows marked false change a field that the fingerprints leave out, or only the order, which
  // sorting removes. In the last row the server's own text stays the same and there are still five
  // lines, but its prefix goes from "cursor|" to "zed|", and that alone makes the lists differ.
  const Case cases[] = {
      {"timestamp", [](ScanResult& s) { s.timestamp = "2027-01-01T00:00:00+00:00"; }, false},
      {"hostname", [](ScanResult& s) { s.hostname = "other"; }, false},
      {"config path", [](ScanResult& s) { s.clients[0].config_path = "/elsewhere"; }, false},
      {"summary", [](ScanResult& s) { s.summary.total_clients = 9; }, false},
      {"client order", [](ScanResult& s) { std::swap(s.clients[0], s.clients[1]); }, false},
      {"server order", [](ScanResult& s) { std::swap(s.clients[0].servers[0], s.clients[0].servers[1]); }, false},
      {"status", [](ScanResult& s) { s.clients[0].servers[1].status = "approved"; }, true},
      {"exists", [](ScanResult& s) { s.clients[1].exists = true; }, true},
      {"parse error", [](ScanResult& s) { s.clients[1].parse_error = "bad"; }, true},
      {"extension added", [](ScanResult& s) { s.extensions.push_back(extension("skill", "k")); }, true},
      {"server moved to another client", [](ScanResult& s) { s.clients[1].servers.push_back(s.clients[0].servers[1]); s.clients[0].servers.pop_back(); }, true},
  };
  for (const Case& c : cases) {
    ScanResult changed = sampleScan();
    c.change(changed);
    EXPECT_EQ(CollectReportFingerprints(changed) != base, c.differs) << c.what;
  }
}

// The time is the real clock's, so the test checks the form and not a value; fifty calls give it
// different fractions to look at.
TEST(EmptyScan, NowInUTCWithTheFewestFractionDigits) {
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  for (int i = 0; i < 50; ++i) {
    std::string t = NowRFC3339UTC();
    ASSERT_TRUE(std::regex_match(t, form)) << t;
    auto dot = t.find('.');
    if (dot != std::string::npos) {
      // The last 6 characters are "+00:00". For a 29-character text with its dot at index 19 the
      // length is 29 - 19 - 1 - 6 = 3, the digits alone.
      std::string digits = t.substr(dot + 1, t.size() - dot - 1 - 6);
      // No group of three zeros at the end: fewer digits would have held them.
      EXPECT_FALSE(digits.ends_with("000")) << t;
    }
  }
}

}  // namespace
}  // namespace desktop::audit
