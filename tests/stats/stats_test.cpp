// `quillet stats` on a temporary home: the document the desktop reads, the
// text outputs, the exit status, time zones and concurrent recorders.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/stats/stats.h"
#include "tests/harness/harness.h"

namespace {

using orvane::testing::Outcome;
using orvane::testing::Sandbox;

// Compared byte for byte, so it fixes the key order, the two-space indent and the final newline as
// well as the values.
const std::string kEmptyDocument =
    "{\n  \"events\": [],\n  \"history\": [],\n  \"summary\": {\n    \"scans_today\": 0,\n"
    "    \"scans_this_week\": 0,\n    \"total_scans\": 0,\n    \"config_changes\": 0\n  }\n}\n";

// The summary follows this line in the same output, so tests match it either joined to summaryText
// or as a prefix.
const std::string kRecorded = "\033[1;32m✓ Scan recorded\033[0m\n";

// Config changes is a fixed 0 because these tests only record scans. The closing hint depends on
// the total alone.
std::string summaryText(int today, int week, int total) {
  std::string text = "\n\033[1mLocal Audit Statistics\033[0m\n\n\n"
                     "  Scans today:     " + std::to_string(today) + "\n"
                     "  Scans this week: " + std::to_string(week) + "\n"
                     "  Total scans:     " + std::to_string(total) + "\n"
                     "  Config changes:  0\n";
  if (total == 0) text += "\n\033[90m  No scans recorded yet. Run: quillet stats --record\033[0m\n";
  return text;
}

// The current time as quillet stores it.
std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  // The result is fixed in width and padded with zeros, as in 2026-01-02T03:04:05Z, so comparing
  // two such strings as text also compares them in time. The zone test relies on this.
  std::strftime(buf, sizeof buf, "%FT%TZ", &tm);
  return buf;
}

// gtest builds a new fixture for each test, so each one starts with its own sandbox and no scans
// from another.
class Stats : public ::testing::Test {
 protected:
  // Runs quillet with the arguments and reads its standard output as JSON.
  nlohmann::json document(const std::vector<std::string>& args) {
    Outcome r = sandbox_.Quillet(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // With exceptions off, bad JSON gives a discarded value instead of a throw, and the failure
    // message can show the raw output.
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
  }
  // The document of the newest scan as the database holds it.
  std::string newestStoredScan() {
    // Reads the file through the library, not the command, because the scan's full document is not
    // in the output of `stats --json`.
    auto db = quillet::stats::OpenDB(sandbox_.Path(".quillet/stats.db"));
    EXPECT_TRUE(db) << db.error().Message();
    auto rows = db->GetRecentScans(1);
    EXPECT_TRUE(rows && rows->size() == 1);
    auto doc = db->GetScanDocument(rows->front().id);
    EXPECT_TRUE(doc) << doc.error().Message();
    return doc.value_or("");
  }
  Sandbox sandbox_;
};

// Showing figures is enough to create the database and its directory; nothing has been recorded
// when they are checked.
TEST_F(Stats, NewMachine) {
  Outcome r = sandbox_.Quillet({"stats", "--json"});
  EXPECT_EQ(r.out, kEmptyDocument);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(sandbox_.Path(".quillet/stats.db")));
  struct stat st {};
  ASSERT_EQ(::stat(sandbox_.Path(".quillet").c_str(), &st), 0);
  // The mask drops the file type bits. The comparison is exact, so a single group or other
  // permission fails it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // From here the database already exists, so these outputs cover one that is present but empty.
  r = sandbox_.Quillet({"stats"});
  EXPECT_EQ(r.out, summaryText(0, 0, 0));
  EXPECT_EQ(r.status, 0);
  r = sandbox_.Quillet({"stats", "--history", "3"});
  EXPECT_EQ(r.out, "\033[90mNo scans recorded. Run: quillet stats --record\033[0m\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Stats, RecordThenShow) {
  // n is both the expected row count and the expected id of the newest row, as ids start at 1 and
  // rise by one. Each pass records and shows in one command, so the document must already include
  // the scan just made.
  for (int64_t n = 1; n <= 2; ++n) {
    nlohmann::json doc = document({"stats", "--record", "--json"});
    ASSERT_EQ(doc["history"].size(), static_cast<size_t>(n));
    ASSERT_EQ(doc["events"].size(), static_cast<size_t>(n));
    // Newest first: on the second pass index 0 must hold id 2, not 1.
    const auto& row = doc["history"][0];
    const auto& event = doc["events"][0];
    EXPECT_EQ(row["id"], n);
    EXPECT_EQ(event["id"], n);
    EXPECT_EQ(event["event_type"], "scan");
    EXPECT_EQ(event["timestamp"], row["timestamp"]);
    // The scan's document stays in its own row: the event carries no copy.
    EXPECT_FALSE(event.contains("detail")) << event.dump();
    auto scan = nlohmann::json::parse(newestStoredScan());
    // All nine clients are listed even though no servers are found on this home.
    EXPECT_EQ(scan["clients"].size(), 9u);
    EXPECT_EQ(scan["summary"]["total_servers"], row["total_servers"]);
    EXPECT_EQ(doc["summary"]["total_scans"], n);
    EXPECT_EQ(doc["summary"]["config_changes"], 0);
  }

  Outcome r = sandbox_.Quillet({"stats", "--record"});
  EXPECT_EQ(r.out, kRecorded + summaryText(3, 3, 3));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  r = sandbox_.Quillet({"stats", "--history", "2"});
  // Times vary between runs, so rows are matched by shape. The match covers the whole output, and
  // with three scans stored exactly two rows prove that the limit holds.
  const std::string line = R"(  \d{4}-\d\d-\d\d \d\d:\d\d  servers: 0  approved: 0  unknown: 0\n)";
  EXPECT_TRUE(std::regex_match(r.out, std::regex("\n\033\\[1mRecent Audit Scans\033\\[0m\n\n\n" + line + line)))
      << r.out;
  // A count of zero or below is no error: the command falls back to the summary.
  for (const char* n : {"0", "-1"}) EXPECT_EQ(sandbox_.Quillet({"stats", "--history", n}).out, summaryText(3, 3, 3));
  // --json wins over --history.
  EXPECT_EQ(document({"stats", "--history", "1", "--json"})["history"].size(), 3u);
}

TEST_F(Stats, UnopenableDatabaseEndsWithStatusOne) {
  // A directory in the file's place makes the open fail for any user, root included, which
  // removing permissions would not.
  std::filesystem::create_directories(sandbox_.Path(".quillet/stats.db"));
  const std::string message = "Failed to open stats database: open stats database: unable to open database file";
  for (auto args : {std::vector<std::string>{"stats"}, std::vector<std::string>{"stats", "--record"}}) {
    Outcome r = sandbox_.Quillet(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\033[1;31m✗ " + message + "\033[0m\n");
    EXPECT_EQ(r.status, 1);
  }
  // With --json the message loses its colour codes, and standard output stays empty rather than
  // holding half a document.
  Outcome r = sandbox_.Quillet({"stats", "--json"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ " + message + "\n");
  EXPECT_EQ(r.status, 1);
}

// The recording time and the day counts are UTC whatever the user's zone; the
// scan inside keeps its local time.
TEST_F(Stats, ZonesEastAndWestCountTheSame) {
  // Serves twice: as the lower bound for the stored times and as the day the counts belong to.
  std::string before = utcNow();
  // Tokyo keeps one offset all year. Los Angeles moves between -08:00 and -07:00, so only the part
  // common to both is given.
  const std::pair<const char*, const char*> zones[] = {{"Asia/Tokyo", "+09:00"},
                                                       {"America/Los_Angeles", "-0"}};
  for (const auto& [zone, offset] : zones) {
    sandbox_.SetEnv("TZ", zone);
    nlohmann::json doc = document({"stats", "--record", "--json"});
    std::string stored = doc["history"][0]["timestamp"];
    // Local time stored by mistake would fall outside these bounds: Tokyo's is nine hours ahead of
    // UTC, Los Angeles' seven or eight behind.
    EXPECT_TRUE(stored >= before && stored <= utcNow() && stored.ends_with("Z")) << zone << ": " << stored;
    std::string local = nlohmann::json::parse(newestStoredScan())["timestamp"];
    // The first 19 characters are the date and time. Searching after them keeps a month such as
    // "-01" from passing for the offset "-0".
    EXPECT_NE(local.find(offset, 19), std::string::npos) << zone << ": " << local;
  }
  // Across midnight the two scans could belong to different days, and the count of 2 below would
  // not hold.
  if (utcNow().substr(0, 10) != before.substr(0, 10)) GTEST_SKIP() << "the UTC day changed during the test";
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    sandbox_.SetEnv("TZ", zone);
    EXPECT_EQ(document({"stats", "--json"})["summary"]["scans_today"], 2) << zone;
  }
}

// Recorders started side by side wait for each other's lock: none loses its
// scan.
TEST_F(Stats, ConcurrentRecordersAllSucceed) {
  constexpr int kRounds = 3, kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock. They are read only after the joins.
    std::vector<Outcome> results(kProcesses);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = sandbox_.Quillet({"stats", "--record"}); });
    for (auto& t : threads) t.join();
    // Only the prefix is checked, since the totals each process prints depend on how many others
    // finished before it.
    for (const Outcome& r : results) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with(kRecorded)) << r.out;
      EXPECT_EQ(r.err.find("database is locked"), std::string::npos) << r.err;
    }
  }
  // 3 rounds of 8 make 24. The total catches a recorder that reported success while its scan was
  // lost.
  EXPECT_EQ(document({"stats", "--json"})["summary"]["total_scans"], kRounds * kProcesses);
}

}  // namespace
