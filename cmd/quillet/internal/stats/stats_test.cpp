#include "cmd/quillet/internal/stats/stats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace quillet::stats {
namespace {

namespace fs = std::filesystem;
using orvane::errors::Result;
using orvane::timeutil::Time;

template <class T>
std::string failure(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// The instant that reads h:min on the day in a zone offset_hours east of UTC.
Time at(int y, unsigned m, unsigned d, int h, int min, int offset_hours = 0) {
  using namespace std::chrono;
  auto local = sys_days(year(y) / m / d) + hours(h) + minutes(min);
  auto utc = local - hours(offset_hours);
  return Time{duration_cast<nanoseconds>(utc.time_since_epoch()).count(), offset_hours * 3600};
}

audit::ScanResult makeScan(uint32_t total, uint32_t approved) {
  audit::ScanResult s;
  s.timestamp = Time{at(2026, 3, 2, 11, 15, 2).unix_nanos + 250'000'000, 7200};
  s.hostname = "dev-box";
  audit::ClientScanResult c;
  c.client = "cursor";
  c.config_path = "~/.cursor/mcp.json";
  c.exists = true;
  c.servers.push_back({"say \"hi\"", "http://127.0.0.1:7777/mcp/x", "http", "approved", true});
  s.clients.push_back(c);
  s.summary.total_clients = 9;
  s.summary.configured_count = 1;
  s.summary.total_servers = total;
  s.summary.approved_servers = approved;
  s.summary.unknown_servers = total - approved;
  return s;
}

// A fresh database in a temporary directory, and a second handle of the
// engine's own for what another writer would do.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenDB(path());
    ASSERT_TRUE(db) << failure(db);
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    db_.reset();
    if (other_ != nullptr) sqlite3_close(other_);
  }

  std::string path() const { return dir_ + "/stats.db"; }
  DB& db() { return *db_; }

  sqlite3* other() {
    if (other_ == nullptr) {
      EXPECT_EQ(sqlite3_open(path().c_str(), &other_), SQLITE_OK);
    }
    return other_;
  }
  // Runs SQL through the second handle.
  void otherWriter(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(other(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other_);
  }
  // The first column of the first row, as text.
  std::string otherRead(const std::string& sql) {
    std::string out;
    sqlite3_exec(
        other(), sql.c_str(),
        [](void* p, int, char** values, char**) {
          *static_cast<std::string*>(p) = values[0] != nullptr ? values[0] : "<NULL>";
          return 0;
        },
        &out, nullptr);
    return out;
  }

  void record(int n, Time first = at(2026, 3, 2, 9, 0)) {
    for (int i = 0; i < n; ++i) {
      Time t{first.unix_nanos + int64_t{i} * 1'000'000'000, 0};
      ASSERT_TRUE(db().RecordScan(makeScan(static_cast<uint32_t>(i), 0), t));
    }
  }

  const orvane::testutil::TempDir tmp_{"stats-test"};
  const std::string dir_ = tmp_.Path();
  std::optional<DB> db_;
  sqlite3* other_ = nullptr;
};

TEST_F(StatsTest, NewDatabaseGivesAnEmptyDocument) {
  Document doc;
  doc.summary = *db().GetSummary();
  doc.history = *db().GetRecentScans(20);
  doc.events = *db().GetEventsSince("");
  EXPECT_EQ(*orvane::json::Marshal(doc),
            "{\n  \"events\": [],\n  \"history\": [],\n  \"summary\": {\n    \"scans_today\": 0,\n"
            "    \"scans_this_week\": 0,\n    \"total_scans\": 0,\n    \"config_changes\": 0\n  }\n}");
}

TEST_F(StatsTest, RecordedScanReadsBack) {
  audit::ScanResult scan = makeScan(3, 1);
  // Stamped in UTC to the second, whatever the zone and fraction of the clock.
  ASSERT_TRUE(db().RecordScan(scan, Time{at(2026, 3, 2, 11, 15, 2).unix_nanos + 999'000'000, 7200}));
  std::string doc = *orvane::json::Marshal(scan, orvane::json::Style::kCompact);

  auto rows = db().GetRecentScans(20);
  ASSERT_TRUE(rows) << failure(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*orvane::json::Marshal((*rows)[0], orvane::json::Style::kCompact),
            R"({"id":1,"timestamp":"2026-03-02T09:15:00Z","total_servers":3,"approved_servers":1,"unknown_servers":2})");

  auto events = db().GetEventsSince("");
  ASSERT_TRUE(events) << failure(events);
  ASSERT_EQ(events->size(), 1u);
  // The scan's document is in its row only; its event names the scan.
  EXPECT_EQ(*orvane::json::Marshal((*events)[0], orvane::json::Style::kCompact),
            R"({"id":1,"timestamp":"2026-03-02T09:15:00Z","event_type":"scan"})");
  EXPECT_EQ(*db().GetScanDocument(1), doc);
  EXPECT_EQ(otherRead("SELECT count(*) FROM audit_events WHERE detail IS NOT NULL"), "0");
  EXPECT_EQ(otherRead("SELECT scan_id || '/' || total_clients || '/' || configured_count FROM audit_scans "
                      "JOIN audit_events ON scan_id = audit_scans.id"),
            "1/9/1");

  // The real clock stamps the same form.
  ASSERT_TRUE(db().RecordScan(scan));
  EXPECT_TRUE(std::regex_match((*db().GetRecentScans(1))[0].timestamp,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST_F(StatsTest, ListsAreNewestFirstAndCapped) {
  record(150);
  auto history = db().GetRecentScans(20);
  ASSERT_TRUE(history) << failure(history);
  ASSERT_EQ(history->size(), 20u);
  EXPECT_EQ(history->front().id, 150);
  EXPECT_EQ(history->back().id, 131);
  EXPECT_EQ(history->front().total_servers, 149);
  EXPECT_EQ(db().GetRecentScans(3)->size(), 3u);

  auto events = db().GetEventsSince("");
  ASSERT_TRUE(events) << failure(events);
  ASSERT_EQ(events->size(), 100u);
  EXPECT_EQ(events->front().id, 150);
  EXPECT_EQ(events->back().id, 51);

  // Scans are one second apart from 09:00:00.
  auto recent = db().GetEventsSince("2026-03-02T09:02:20Z");
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 10u);
  EXPECT_EQ(recent->back().timestamp, "2026-03-02T09:02:20Z");
}

// Days start at 00:00 UTC and weeks on Monday 00:00 UTC, whatever the zone
// of the clock. 2026-03-08 is a Sunday.
TEST_F(StatsTest, DaysAndWeeksAreUTC) {
  struct Step {
    const char* name;
    std::optional<Time> record;
    Time now;
    int64_t today, week, total;
  };
  const Step steps[] = {
      {"Sunday of the week before", at(2026, 3, 1, 23, 59), at(2026, 3, 1, 23, 59), 1, 1, 1},
      {"Monday opens a week", at(2026, 3, 2, 0, 0), at(2026, 3, 2, 0, 0), 1, 1, 2},
      {"Sunday 23:59 is in that week", at(2026, 3, 8, 23, 59), at(2026, 3, 8, 23, 59), 1, 2, 3},
      {"the next Monday 00:00 starts a new one", at(2026, 3, 9, 0, 0), at(2026, 3, 9, 0, 0), 1, 1, 4},
      {"Tuesday", std::nullopt, at(2026, 3, 10, 12, 0), 0, 1, 4},
      {"01:00 at UTC+2 is the previous UTC day", at(2026, 3, 11, 1, 0, 2), at(2026, 3, 11, 1, 59, 2), 1, 2, 5},
      {"02:00 at UTC+2 is a new UTC day", std::nullopt, at(2026, 3, 11, 2, 0, 2), 0, 2, 5},
      {"a zone west of UTC", std::nullopt, at(2026, 3, 10, 20, 0, -5), 0, 2, 5},
  };
  for (const Step& s : steps) {
    if (s.record) {
      ASSERT_TRUE(db().RecordScan(makeScan(1, 1), *s.record)) << s.name;
    }
    auto sum = db().GetSummary(s.now);
    ASSERT_TRUE(sum) << s.name << ": " << failure(sum);
    EXPECT_EQ(sum->scans_today, s.today) << s.name;
    EXPECT_EQ(sum->scans_this_week, s.week) << s.name;
    EXPECT_EQ(sum->total_scans, s.total) << s.name;
    EXPECT_EQ(sum->config_changes, 0) << s.name;
  }
}

TEST_F(StatsTest, RowsOfAnotherWriterAreRead) {
  record(1);
  otherWriter(
      "INSERT INTO audit_events (timestamp, event_type, client, server_name) "
      "VALUES ('2026-03-02T10:00:00Z', 'config_change', 'cursor', 'github')");
  EXPECT_EQ(db().GetSummary()->config_changes, 1);
  auto events = db().GetEventsSince("");
  ASSERT_TRUE(events) << failure(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(*orvane::json::Marshal(events->front(), orvane::json::Style::kCompact),
            R"({"id":2,"timestamp":"2026-03-02T10:00:00Z","event_type":"config_change","client":"cursor","server_name":"github"})");
}

// A heavy user's home, audited all day: the file grows by a row per scan
// while the home stays as it was, and by one packed document when it
// changes; every scan's document reads back as it was recorded.
TEST_F(StatsTest, ScansOfAnUnchangedHomeShareTheirDocument) {
  audit::ScanResult scan = makeScan(9000, 0);
  scan.clients.clear();
  for (int c = 0; c < 9; ++c) {
    audit::ClientScanResult client;
    client.client = "client-" + std::to_string(c);
    client.config_path = "/home/someone/.config/client-" + std::to_string(c) + "/mcp.json";
    client.exists = true;
    for (int n = 0; n < 1000; ++n) {
      const std::string name = "server-" + std::to_string(c) + "-" + std::to_string(n * 7919 % 1000);
      client.servers.push_back({name, "https://" + name + ".example.com/mcp", "http", "unknown", false});
    }
    scan.clients.push_back(client);
  }
  const size_t docSize = orvane::json::Marshal(scan, orvane::json::Style::kCompact)->size();
  ASSERT_GT(docSize, size_t{1 << 20});

  constexpr int kScans = 60;
  const std::vector<int> checked = {0, kScans / 2 - 1, kScans / 2, kScans - 1};
  std::map<int, std::string> recorded;
  for (int i = 0; i < kScans; ++i) {
    scan.timestamp.unix_nanos += 60'000'000'123;
    if (i == kScans / 2) scan.clients[4].servers[500].status = "approved";
    ASSERT_TRUE(db().RecordScan(scan, at(2026, 3, 2, 9, i)));
    if (std::find(checked.begin(), checked.end(), i) != checked.end())
      recorded[i] = *orvane::json::Marshal(scan, orvane::json::Style::kCompact);
  }
  EXPECT_EQ(otherRead("SELECT count(*) FROM scan_documents"), "2");
  EXPECT_LT(fs::file_size(path()), docSize / 2) << "of " << kScans << " documents of " << docSize << " bytes";
  for (int i : checked) EXPECT_TRUE(*db().GetScanDocument(i + 1) == recorded[i]) << "scan " << i + 1;
  EXPECT_EQ(failure(db().GetScanDocument(kScans + 1)), "read scan document: no scan " + std::to_string(kScans + 1));
}

// A database that an earlier version wrote, where each scan's event held a
// copy of the scan's document and each scan's row its own: opening it clears
// the copies and keeps one document for the eight, once, and gives their
// space back, keeps every row, document and other event's detail, and the
// events read small even when an earlier version writes such a copy again.
TEST(EarlierDatabase, LosesItsScanCopiesAndReadsSmall) {
  const orvane::testutil::TempDir tmp("stats-earlier");
  const std::string path = tmp.Path("stats.db");
  const std::string doc = "{\"servers\":\"" + std::string(256 * 1024, 's') + "\"}";
  constexpr int kScans = 8;
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &old), SQLITE_OK);
  auto run = [&](const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(old, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
  };
  run(R"(CREATE TABLE audit_scans (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,
           total_clients INTEGER NOT NULL DEFAULT 0, configured_count INTEGER NOT NULL DEFAULT 0,
           total_servers INTEGER NOT NULL DEFAULT 0, approved_servers INTEGER NOT NULL DEFAULT 0,
           unknown_servers INTEGER NOT NULL DEFAULT 0, raw_json TEXT NOT NULL);
         CREATE TABLE audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT,
           scan_id INTEGER REFERENCES audit_scans(id), timestamp TEXT NOT NULL, event_type TEXT NOT NULL,
           client TEXT, server_name TEXT, status TEXT, detail TEXT);)");
  for (int i = 1; i <= kScans; ++i) {
    const std::string ts = "'2026-03-02T09:0" + std::to_string(i) + ":00Z'";
    run("INSERT INTO audit_scans (timestamp, total_servers, raw_json) VALUES (" + ts + ", " + std::to_string(i) +
        ", '" + doc + "')");
    run("INSERT INTO audit_events (scan_id, timestamp, event_type, detail) VALUES (last_insert_rowid(), " + ts +
        ", 'scan', '" + doc + "')");
  }
  run("INSERT INTO audit_events (timestamp, event_type, client, server_name, status, detail) VALUES "
      "('2026-03-02T10:00:00Z', 'config_change', 'cursor', 'github', 'approved', 'moved to the gateway')");
  sqlite3_close(old);
  const auto before = fs::file_size(path);

  auto db = OpenDB(path);
  ASSERT_TRUE(db) << failure(db);
  EXPECT_LT(fs::file_size(path), before * 6 / 10) << "the copies' space stays taken";
  auto history = db->GetRecentScans(20);
  ASSERT_TRUE(history) << failure(history);
  EXPECT_EQ(history->size(), size_t{kScans});
  EXPECT_EQ(db->GetSummary()->total_scans, kScans);
  // Eight scans of one document keep it once.
  EXPECT_LT(fs::file_size(path), size_t{64 * 1024});

  // An earlier version that still runs beside this one writes a copy, and
  // a scan with its document in its own row.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         ("INSERT INTO audit_events (scan_id, timestamp, event_type, detail) VALUES "
                          "(1, '2026-03-02T11:00:00Z', 'scan', '" + doc + "');"
                          "INSERT INTO audit_scans (timestamp, raw_json) VALUES ('2026-03-02T11:00:00Z', '{\"late\":1}')")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  for (int i = 1; i <= kScans; ++i) EXPECT_EQ(*db->GetScanDocument(i), doc) << "scan " << i;
  EXPECT_EQ(*db->GetScanDocument(kScans + 1), "{\"late\":1}");

  Document d;
  d.summary = *db->GetSummary();
  d.history = *db->GetRecentScans(20);
  d.events = *db->GetEventsSince("");
  ASSERT_EQ(d.events.size(), size_t{kScans + 2});
  ASSERT_EQ(d.history.size(), size_t{kScans + 1});
  EXPECT_EQ(d.events[0].detail, "");
  EXPECT_EQ(d.events[1].detail, "moved to the gateway");
  EXPECT_LT(orvane::json::Marshal(d)->size(), size_t{16 * 1024});
  auto again = OpenDB(path);
  ASSERT_TRUE(again) << failure(again);
}

TEST_F(StatsTest, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    const char* sql;  // what another writer did first
    std::function<std::string(DB&)> run;
    const char* message;
  };
  const Case cases[] = {
      {"events table gone", "DROP TABLE audit_events",
       [](DB& d) { return failure(d.GetEventsSince("")); }, "query events: no such table: audit_events"},
      {"config changes need the events", "",
       [](DB& d) { return failure(d.GetSummary()); }, "count config changes: no such table: audit_events"},
      {"the scan row stays when its event fails", "",
       [](DB& d) {
         std::string message = failure(d.RecordScan(makeScan(1, 1)));
         return message + " / " + std::to_string(d.GetRecentScans(9).value_or(std::vector<ScanRow>{}).size());
       },
       "insert scan event: no such table: audit_events / 1"},
      {"unreadable count", "INSERT INTO audit_scans (timestamp, total_servers, raw_json) VALUES ('x', 'many', '{}')",
       [](DB& d) { return failure(d.GetRecentScans(5)); }, "scan row: column total_servers holds no integer"},
      {"scans table gone", "DROP TABLE audit_scans",
       [](DB& d) { return failure(d.GetSummary()); }, "count scans today: no such table: audit_scans"},
      {"no history without it", "",
       [](DB& d) { return failure(d.GetRecentScans(1)); }, "query recent scans: no such table: audit_scans"},
      {"no recording without it", "",
       [](DB& d) { return failure(d.RecordScan(makeScan(1, 1))); }, "insert scan: no such table: audit_scans"},
  };
  for (const Case& c : cases) {
    if (*c.sql != '\0') otherWriter(c.sql);
    EXPECT_EQ(c.run(db()), c.message) << c.name;
  }
}

TEST_F(StatsTest, UnopenableFiles) {
  fs::create_directories(dir_ + "/a-directory");
  std::ofstream(dir_ + "/garbage", std::ios::binary) << std::string(4096, 'x');
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir_ + "/missing/stats.db", "open stats database: unable to open database file"},
      {dir_ + "/a-directory", "open stats database: unable to open database file"},
      {dir_ + "/garbage", "migrate stats database: create tables: file is not a database"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(OpenDB(c.path)), c.message) << c.path;
}

// A writer that meets another process's lock waits for it instead of losing
// its scan to "database is locked".
// Whether the thread is asleep in the kernel's timed sleep, where SQLite's
// busy handler waits between its tries of a lock.
bool asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_clock_nanosleep;
}

// The other writer lets its lock go only once our writer has met it and is
// waiting: a writer that gives up at once fails here, whatever the load.
TEST_F(StatsTest, WritersWaitForTheLock) {
  otherWriter("BEGIN IMMEDIATE; INSERT INTO audit_events (timestamp, event_type) VALUES ('t', 'other')");
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  Result<void> recorded;
  std::thread writer([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    recorded = db().RecordScan(makeScan(1, 1));
    done = true;
  });
  const bool met = orvane::testutil::WaitUntil([&] { return done || (tid != 0 && asleep(tid)); });
  sqlite3_exec(other_, "COMMIT", nullptr, nullptr, nullptr);
  writer.join();
  EXPECT_TRUE(met);
  EXPECT_TRUE(recorded) << failure(recorded);
  EXPECT_EQ(db().GetEventsSince("")->size(), 2u);
}

// The database holds the user's history like the program's other files:
// others may not read it. A disk that fills while it is being made (here a
// file size limit of 0, in a child process) leaves no empty database that
// later opens would take for a real one.
TEST(DatabaseFile, IsPrivateAndNotLeftBehindWhenItsCreationFails) {
  const orvane::testutil::TempDir tmp("stats-file");
  const mode_t before = ::umask(022);
  {
    auto db = OpenDB(tmp.Path("stats.db"));
    ::umask(before);
    ASSERT_TRUE(db) << failure(db);
    ASSERT_TRUE(db->RecordScan(makeScan(2, 1)));
  }
  struct stat st;
  ASSERT_EQ(::stat(tmp.Path("stats.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::create_directory(tmp.Path("full"));
  const std::string full = tmp.Path("full/stats.db");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto db = OpenDB(full);
    if (!db) std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    ::_exit(db ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the database was made on a full disk";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.Path("full"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(ShortTime, ReadsRFC3339AndWritesUTCMinutes) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-02T09:15:00Z", "2026-03-02 09:15"},
      {"2026-03-02T09:15:59.999+02:00", "2026-03-02 07:15"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01 00:30"},
      {"", "0001-01-01 00:00"},
      {"yesterday", "0001-01-01 00:00"},
      {"2026-02-30T09:15:00Z", "0001-01-01 00:00"},
      {"2026-03-02 09:15:00Z", "0001-01-01 00:00"},
      {"2026-03-02T09:15:00", "0001-01-01 00:00"},
      {"2026-03-02T24:00:00Z", "0001-01-01 00:00"},
      {"2026-03-02T09:15:00Zjunk", "0001-01-01 00:00"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortTime(in), want) << in;
}

}  // namespace
}  // namespace quillet::stats
