/*
 * Checks the inventory from scan to saved state, then the text of the fleet listing. One sample
 * scan feeds the Build and Fingerprint tests and the ChangeRule fixture, which runs
 * SendReportIfChanged against a real state file in a temporary home with a settable clock and a
 * counting registry. Its tests build on the state left by earlier sendings, so the order of steps
 * within each one matters.
 */
#include "cmd/quillet/internal/report/report.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/digest/digest.h"
#include "tests/support/testutil.h"

namespace quillet::report {
namespace {

using orvane::errors::Result;
using orvane::timeutil::Time;

// One flag sets both the status text and the managed member, so an approved server is also a
// managed one.
audit::DiscoveredServer server(std::string name, std::string endpoint, bool approved) {
  return {std::move(name), std::move(endpoint), "http", approved ? "approved" : "unknown", approved};
}

// Claude Code with two servers, Cursor unreadable, Zed absent, and three
// extensions.
audit::ScanResult sampleScan() {
  audit::ScanResult scan;
  scan.hostname = "ada-laptop";
  // The unreadable client still lists a server, "stale", so the Build test shows that the parse
  // error alone keeps it out.
  scan.clients = {
      {"claude-code", "~/.claude.json", true,
       {server("github", "http://127.0.0.1:7777/github/mcp", true), server("a<b>&c", "https://x.example/mcp", false)},
       ""},
      {"cursor", "~/.cursor/mcp.json", true, {server("stale", "https://stale.example", false)},
       "parsing config JSON: bad"},
      {"zed", "~/.config/zed/settings.json", false, {}, ""},
  };
  // The three extensions cover each source of the reported detail: the marketplace only, neither,
  // and the extension's own detail.
  scan.extensions = {
      {"claude-code", "plugin", "linter", "1.2.0", "acme", true, "", "2026-01-02T03:04:05Z"},
      {"claude-code", "plugin", "bare", "", "", false, "", ""},
      {"claude-code", "skill", "pdf", "", "", true, "Reads PDFs", ""},
  };
  return scan;
}

// The fallback text makes a failed serialisation show up as a plain mismatch in the comparison.
std::string compact(const std::vector<api::InventoryItem>& items) {
  return orvane::json::Marshal(items, orvane::json::Style::kCompact).value_or("unserialisable");
}

TEST(Build, ServersOfReadableClientsThenExtensions) {
  InventoryReport r = Build("dev-1", sampleScan());
  EXPECT_EQ(r.device_id, "dev-1");
  EXPECT_EQ(r.hostname, "ada-laptop");
  // Comparing the JSON checks the item order and the omitted members together: a false "managed"
  // is left out, while a false "enabled" is written.
  EXPECT_EQ(compact(r.items),
            R"([{"client":"claude-code","itemType":"mcp_server","name":"github",)"
            R"("endpoint":"http://127.0.0.1:7777/github/mcp","transport":"http","managed":true,"enabled":true},)"
            R"({"client":"claude-code","itemType":"mcp_server","name":"a\u003cb\u003e\u0026c",)"
            R"("endpoint":"https://x.example/mcp","transport":"http","enabled":true},)"
            R"({"client":"claude-code","itemType":"plugin","name":"linter","version":"1.2.0","detail":"acme",)"
            R"("enabled":true,"installedAt":"2026-01-02T03:04:05Z"},)"
            R"({"client":"claude-code","itemType":"plugin","name":"bare","enabled":false},)"
            R"({"client":"claude-code","itemType":"skill","name":"pdf","detail":"Reads PDFs","enabled":true}])");

  audit::ScanResult empty;
  empty.hostname = "h";
  EXPECT_TRUE(Build("d", empty).items.empty());
}

TEST(Fingerprint, TheSortedInventoryOfThisHost) {
  audit::ScanResult scan = sampleScan();
  const std::string base = Fingerprint(Build("dev-1", scan));
  EXPECT_EQ(base.size(), 64u);

  // Servers are swapped within one client and extensions across types, so the match depends on the
  // sort in Fingerprint.
  audit::ScanResult reordered = scan;
  std::swap(reordered.clients[0].servers[0], reordered.clients[0].servers[1]);
  std::swap(reordered.extensions[0], reordered.extensions[2]);
  EXPECT_EQ(Fingerprint(Build("dev-1", reordered)), base);
  EXPECT_EQ(Fingerprint(Build("another-device", scan)), base);

  audit::ScanResult renamed = scan;
  renamed.hostname = "other";
  EXPECT_NE(Fingerprint(Build("dev-1", renamed)), base);
  // The server list is untouched here; the parse error alone drops both Claude Code servers and so
  // changes the value.
  audit::ScanResult broken = scan;
  broken.clients[0].parse_error = "reading config file: permission denied";
  EXPECT_NE(Fingerprint(Build("dev-1", broken)), base);

  audit::ScanResult empty;
  empty.hostname = "h";
  // Hashing literal text pins the serialised form itself, including the empty array and, below,
  // the escaped & and <. A change of format would make saved fingerprints stop matching.
  EXPECT_EQ(Fingerprint(Build("d", empty)), orvane::digest::SHA256Hex(R"({"hostname":"h","items":[]})"));
  InventoryReport one{"d", "h&h", {{"c", "skill", "s<", "", "", false, "", "", true, ""}}};
  EXPECT_EQ(Fingerprint(one), orvane::digest::SHA256Hex(R"({"hostname":"h\u0026h","items":[)"
                                                        R"({"client":"c","itemType":"skill","name":"s\u003c",)"
                                                        R"("enabled":true}]})"));
}

// The state file in a temporary home, a clock the test sets and a registry
// that counts what reaches it.
class ChangeRule : public orvane::testutil::TempHome {
 protected:
  ChangeRule() : TempHome("report-test") {}
  void SetUp() override {
    // The base set-up runs first, because SentStatePath looks up the home directory and must find
    // the temporary one.
    TempHome::SetUp();
    path_ = SentStatePath();
    // The fraction and the offset are there to show that both survive in the saved time.
    now_ = *orvane::timeutil::ParseRFC3339("2026-03-02T10:00:00.25+01:00");
  }

  Result<Outcome> send(const audit::ScanResult& scan, const std::string& device = "dev-1") {
    // The clock callback reads now_ at each call, so later() takes effect on the next sending
    // without rebuilding anything.
    return SendReportIfChanged(
        Build(device, scan), path_, [this] { return now_; },
        [this](const InventoryReport& r) -> Result<api::InventoryReportResult> {
          // A failure returns before the count, so delivered_ holds successful deliveries only.
          if (fail_) return orvane::errors::Fail("report inventory: report inventory failed with status 500");
          ++delivered_;
          return api::InventoryReportResult{static_cast<int64_t>(r.items.size()), 2};
        });
  }
  // An error is recorded as a test failure and also returns false, so use send() where a failure
  // is expected.
  bool sent(const audit::ScanResult& scan, const std::string& device = "dev-1") {
    auto r = send(scan, device);
    EXPECT_TRUE(r) << r.error().Message();
    return r && r->sent;
  }
  void later(int64_t seconds) { now_.unix_nanos += seconds * 1'000'000'000; }
  std::string state() const { return home_dir_.Read(".quillet/report_state.json"); }

  std::string path_;
  Time now_;
  bool fail_ = false;
  int delivered_ = 0;
};

TEST_F(ChangeRule, SendsAChangeAtOnceAndAnUnchangedInventoryHourly) {
  audit::ScanResult scan = sampleScan();
  auto first = send(scan);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->sent);
  // Five items: two servers of the readable client and three extensions.
  EXPECT_EQ(first->result.received, 5);
  EXPECT_EQ(first->result.removed, 2);
  const std::string fp = Fingerprint(Build("dev-1", scan));
  EXPECT_EQ(state(), R"({"fingerprint":")" + fp + R"(","sent_at":"2026-03-02T10:00:00.25+01:00"})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/.quillet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One second short of the hour, and with another device id, which is not part of the fingerprint
  // and so must not cause a sending.
  later(3599);
  auto unchanged = send(scan, "a-new-device-id");
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->sent);
  EXPECT_EQ(delivered_, 1);

  // Now exactly 3600 s have passed, and the limit itself already counts as due.
  later(1);
  EXPECT_TRUE(sent(scan));
  EXPECT_EQ(state(), R"({"fingerprint":")" + fp + R"(","sent_at":"2026-03-02T11:00:00.25+01:00"})");

  // Only a second after the last sending, so the removed server must be what causes this one.
  later(1);
  audit::ScanResult changed = scan;
  changed.clients[0].servers.pop_back();
  EXPECT_TRUE(sent(changed));
  // The first, the hourly and the changed sending; the skipped one never reached the registry.
  EXPECT_EQ(delivered_, 3);
}

TEST_F(ChangeRule, AFailedSendingLeavesTheStateForTheNextCall) {
  audit::ScanResult scan = sampleScan();
  ASSERT_TRUE(sent(scan));
  const std::string before = state();
  audit::ScanResult changed = scan;
  changed.hostname = "renamed";
  fail_ = true;
  auto failed = send(changed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "report inventory: report inventory failed with status 500");
  EXPECT_EQ(state(), before);
  fail_ = false;
  // The clock has not moved since the first sending, so this goes out only because the failed
  // attempt left the old fingerprint in place.
  EXPECT_TRUE(sent(changed));
  EXPECT_NE(state(), before);
}

TEST_F(ChangeRule, AStateThatCannotBeReadCountsAsNoEarlierReport) {
  audit::ScanResult scan = sampleScan();
  const std::string fp = Fingerprint(Build("dev-1", scan));
  // The clock stands at 10:00:00.25+01:00. 09:30 is about half an hour old and skips; 12:00Z is
  // 13:00+01:00, nearly three hours ahead, and skips; 09:00 is 3600.25 s old and sends. The
  // remaining cases yield no usable earlier report.
  struct Case { std::string text; bool sends; } cases[] = {
      {R"({"fingerprint":")" + fp + R"(","sent_at":"2026-03-02T09:30:00+01:00"})", false},
      {R"({"fingerprint":")" + fp + R"(","sent_at":"2026-03-02T12:00:00Z"})", false},  // in the future
      {R"({"fingerprint":")" + fp + R"(","sent_at":"2026-03-02T09:00:00+01:00"})", true},
      {R"({"fingerprint":")" + fp + R"(","sent_at":"yesterday"})", true},
      {R"({"fingerprint":")" + fp + R"(","sent_at":5})", true},
      {R"({"fingerprint":")" + fp + R"("})", true},
      {R"({"fingerprint":7,"sent_at":"2026-03-02T09:30:00+01:00"})", true},
      {"not json", true},
      {"", true},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each case, since a case that sends saves a fresh state that would
    // make the next one skip.
    home_dir_.Write(".quillet/report_state.json", c.text);
    EXPECT_EQ(sent(scan), c.sends) << c.text;
  }
}

TEST_F(ChangeRule, WithoutAPathEverySendingGoesOut) {
  path_ = "";
  audit::ScanResult scan = sampleScan();
  EXPECT_TRUE(sent(scan));
  EXPECT_TRUE(sent(scan));
  EXPECT_EQ(LoadSentState("").fingerprint, "");
  // Nothing was written to the usual place either.
  EXPECT_EQ(state(), "");
}

TEST(RelativeTime, ElapsedSinceTheTimestamp) {
  const Time now = *orvane::timeutil::ParseRFC3339("2026-03-02T10:00:00Z");
  // The cases sit on both sides of each unit's limit: 59 s and 60 s, 59 min 59.5 s, and 23 h 59
  // min 59 s. 10:30+02:00 is 08:30Z, 90 minutes back, so offsets are honoured and the half hour is
  // dropped.
  struct Case { const char* when; const char* want; } cases[] = {
      {"2026-03-02T09:59:01Z", "just now"},          {"2026-03-02T10:30:00Z", "just now"},
      {"2026-03-02T09:59:00Z", "1m ago"},            {"2026-03-02T09:00:00.5Z", "59m ago"},
      {"2026-03-02T10:30:00+02:00", "1h ago"},        {"2026-03-02T08:30:00Z", "1h ago"},
      {"2026-03-01T10:00:01Z", "23h ago"},            {"2026-03-01T09:00:00Z", "1d ago"},
      {"2026-02-20T09:00:00Z", "10d ago"},            {"last tuesday", "last tuesday"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeTime(c.when, now), c.want) << c.when;
}

TEST(FleetRow, CellsPaddedAndCutShort) {
  const Time now = *orvane::timeutil::ParseRFC3339("2026-03-02T10:00:00Z");
  api::FleetItem item;
  item.item_type = "mcp_server";
  item.name = "a-server-name-of-thirty-bytes!";
  item.user_id = "user-ada";
  item.hostname = "ada-laptop";
  item.client = "claude-desktop";
  // Only the exact lower-case word counts as removed, so this row reads "active".
  item.status = "Removed";
  item.last_seen_at = "2026-03-02T08:30:00Z";
  EXPECT_EQ(FleetHeaderRow(), "  TYPE        NAME                         MEMBER                   DEVICE           "
                              "CLIENT        STATUS    LAST SEEN");
  // The 14-byte client is cut to 10 bytes and "...", filling its 13 columns. Without an email the
  // user id is shown.
  EXPECT_EQ(FleetRow(item, now), "  mcp_server  a-server-name-of-thirty-b... user-ada                 ada-laptop       "
                                 "claude-des... active    1h ago");

  // Longer than its 11 columns and not clipped, so the cells after it shift right.
  item.item_type = "a-longer-item-type";
  item.name = "só";
  item.user_email = "someone.with.a.long.address@example.com";
  item.hostname = "ada-laptop-x\u00e9rest";  // the cut would split the é
  item.status = "removed";
  // The email now replaces the user id. The device cell keeps 12 bytes and "...", one short of its
  // 16, as the whole é is dropped.
  EXPECT_EQ(FleetRow(item, now), "  a-longer-item-type só                           someone.with.a.long.a... "
                                 "ada-laptop-x...  claude-des... removed   1h ago");

  // What other devices reported is escaped before it is padded and cut, so
  // the columns hold and nothing steers the terminal.
  item.item_type = "skill\r";
  item.name = "\x1b[2K\x1b[1G✓ ok";
  // The literal is split because b is a hex digit and would otherwise be read as part of the \x07
  // escape.
  item.hostname = "\x1b]0;x\x07" "box-long";
  item.client = "cursor";
  // Not a time, so RelativeTime hands it back unchanged and the escaping is left to the row.
  item.last_seen_at = "soon\x1b[2J";
  EXPECT_EQ(FleetRow(item, now), "  skill\\r     \\x1b[2K\\x1b[1G✓ ok           someone.with.a.long.a... "
                                 "\\x1b]0;x\\x07b... cursor        removed   soon\\x1b[2J");
}

}  // namespace
}  // namespace quillet::report
