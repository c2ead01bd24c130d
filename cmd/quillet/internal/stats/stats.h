// The local statistics database (~/.quillet/stats.db): one row per recorded
// audit scan and one event per scan, and the counts and lists read back. A
// scan's document is kept once however many scans found the same, so that
// the file grows by little more than a row per scan of an unchanged home.
// Several processes may use the file at once; each waits up to 10 s for
// another's lock instead of failing. A DB is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quillet/internal/audit/audit.h"
#include "pkg/contract/records.h"
#include "pkg/errors/errors.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/timeutil/timeutil.h"

struct sqlite3;

namespace quillet::stats {

struct Summary {
  int64_t scans_today = 0;      // since 00:00 UTC today
  int64_t scans_this_week = 0;  // since Monday 00:00 UTC
  int64_t total_scans = 0;
  int64_t config_changes = 0;  // events of type "config_change"
  orvane::contract::StatsSummary Record() const;
  void WriteJSON(orvane::json::Writer& w) const { Record().WriteJSON(w); }
};

struct ScanRow {
  int64_t id = 0;
  std::string timestamp;  // "2026-03-02T09:15:00Z"
  int64_t total_servers = 0;
  int64_t approved_servers = 0;
  int64_t unknown_servers = 0;
  orvane::contract::StatsScanRow Record() const;
  void WriteJSON(orvane::json::Writer& w) const { Record().WriteJSON(w); }
};

// One recorded event; its detail is never read for a "scan" event, whose
// scan's row holds the scan.
using EventRow = orvane::contract::StatsEvent;

// The document of `stats --json`.
struct Document {
  std::vector<EventRow> events;  // newest first
  std::vector<ScanRow> history;  // newest first
  Summary summary;
  void WriteJSON(orvane::json::Writer& w) const;
};

class DB {
 public:
  DB(DB&& other) noexcept;
  DB& operator=(DB&& other) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Closes the handle; later calls do nothing.
  orvane::errors::Result<void> Close();

  // Records the scan and its "scan" event, stamped with the current time
  // (or `now`) in UTC to the second. When the event cannot be written the
  // scan row stays.
  orvane::errors::Result<void> RecordScan(const audit::ScanResult& scan);
  orvane::errors::Result<void> RecordScan(const audit::ScanResult& scan, const orvane::timeutil::Time& now);

  // The document of the scan with this id, byte for byte as it was
  // recorded, also one that an earlier version recorded.
  orvane::errors::Result<std::string> GetScanDocument(int64_t scan_id);

  // The counts, with days and weeks in UTC as of the current time (or `now`).
  orvane::errors::Result<Summary> GetSummary();
  orvane::errors::Result<Summary> GetSummary(const orvane::timeutil::Time& now);

  // The n newest scans, newest first.
  orvane::errors::Result<std::vector<ScanRow>> GetRecentScans(int64_t n);

  // The 100 newest events stamped at or after `since` (all when empty),
  // newest first. A "scan" event's detail is read as empty, also one that
  // an earlier version wrote.
  orvane::errors::Result<std::vector<EventRow>> GetEventsSince(std::string_view since);

 private:
  friend orvane::errors::Result<DB> OpenDB(const std::string& path);
  explicit DB(sqlite3* conn) : conn_(conn) {}

  sqlite3* conn_ = nullptr;
};

// Opens (creating when missing, mode 0600) the database file and its tables,
// and brings a database of an earlier version up to this one's (once, for
// every process that uses the file);
// fails with "open stats database: ..." or "migrate stats database: ...". A
// file that this call created is removed when it fails. A file or folder of
// another user is refused (fsutil::CheckOwnFile) and left untouched.
orvane::errors::Result<DB> OpenDB(const std::string& path);

// A stored timestamp as "2026-03-02 09:15" in UTC; "0001-01-01 00:00" when
// the text is not an RFC 3339 time.
std::string ShortTime(std::string_view rfc3339);

}  // namespace quillet::stats
