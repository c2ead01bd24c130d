#include "cmd/quillet/internal/stats/stats.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "pkg/fsutil/fsutil.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::stats {
namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::timeutil::Time;

// How long a statement waits for another process's lock before it fails.
constexpr int kBusyTimeoutMs = 10'000;
constexpr int64_t kMaxEvents = 100;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS audit_scans (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  total_clients INTEGER NOT NULL DEFAULT 0,
  configured_count INTEGER NOT NULL DEFAULT 0,
  total_servers INTEGER NOT NULL DEFAULT 0,
  approved_servers INTEGER NOT NULL DEFAULT 0,
  unknown_servers INTEGER NOT NULL DEFAULT 0,
  raw_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_id INTEGER REFERENCES audit_scans(id),
  timestamp TEXT NOT NULL,
  event_type TEXT NOT NULL,
  client TEXT,
  server_name TEXT,
  status TEXT,
  detail TEXT
);)";

std::unexpected<Error> engineError(sqlite3* conn, std::string_view context) {
  return Fail(Wrap(Error(sqlite3_errmsg(conn)), context));
}

using Param = std::variant<int64_t, std::string_view>;

// One prepared statement with its parameters bound; finalized on destruction.
class Stmt {
 public:
  static Result<Stmt> Prepare(sqlite3* conn, const char* sql, std::initializer_list<Param> params,
                              std::string_view context) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &raw, nullptr) != SQLITE_OK) return engineError(conn, context);
    Stmt st(conn, raw);
    int i = 1;
    for (const Param& p : params) {
      int rc = std::holds_alternative<int64_t>(p)
                   ? sqlite3_bind_int64(raw, i, std::get<int64_t>(p))
                   : sqlite3_bind_text(raw, i, std::get<std::string_view>(p).data(),
                                       static_cast<int>(std::get<std::string_view>(p).size()), SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return engineError(conn, context);
      ++i;
    }
    return st;
  }

  Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() { sqlite3_finalize(st_); }

  // True while there is a row to read; false once done.
  Result<bool> Step(std::string_view context) {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return engineError(conn_, context);
  }

  Result<int64_t> Int(int col) const {
    if (sqlite3_column_type(st_, col) != SQLITE_INTEGER)
      return Fail(orvane::strfmt::Sprintf("column %s holds no integer", sqlite3_column_name(st_, col)));
    return sqlite3_column_int64(st_, col);
  }

  // The column's text; NULL reads as "" where allowed.
  Result<std::string> Text(int col, bool null_ok = false) const {
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) {
      if (null_ok) return std::string();
      return Fail(orvane::strfmt::Sprintf("column %s is NULL", sqlite3_column_name(st_, col)));
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  }

 private:
  Stmt(sqlite3* conn, sqlite3_stmt* st) : conn_(conn), st_(st) {}
  sqlite3* conn_;
  sqlite3_stmt* st_;
};

// Runs a statement that returns no rows.
Result<void> exec(sqlite3* conn, const char* sql, std::initializer_list<Param> params, std::string_view context) {
  Stmt st = TRY(Stmt::Prepare(conn, sql, params, context));
  TRY(st.Step(context));
  return {};
}

// The single number a COUNT query returns.
Result<int64_t> count(sqlite3* conn, const char* sql, std::initializer_list<Param> params, std::string_view context) {
  Stmt st = TRY(Stmt::Prepare(conn, sql, params, context));
  if (!TRY(st.Step(context))) return Fail(Wrap(Error("no result"), context));
  return TRY_CTX(st.Int(0), context);
}

// Every row of the statement, each read by `read`; a row that cannot be read
// fails with rowContext, a failed step with queryContext.
template <class Row>
Result<std::vector<Row>> collect(Stmt& st, std::string_view queryContext, std::string_view rowContext,
                                 Result<Row> (*read)(const Stmt&)) {
  std::vector<Row> rows;
  while (TRY(st.Step(queryContext))) rows.push_back(TRY_CTX(read(st), rowContext));
  return rows;
}

Result<ScanRow> readScanRow(const Stmt& st) {
  ScanRow r;
  r.id = TRY(st.Int(0));
  r.timestamp = TRY(st.Text(1));
  r.total_servers = TRY(st.Int(2));
  r.approved_servers = TRY(st.Int(3));
  r.unknown_servers = TRY(st.Int(4));
  return r;
}

Result<EventRow> readEventRow(const Stmt& st) {
  EventRow r;
  r.id = TRY(st.Int(0));
  r.timestamp = TRY(st.Text(1));
  r.event_type = TRY(st.Text(2));
  r.client = TRY(st.Text(3, true));
  r.server_name = TRY(st.Text(4, true));
  r.status = TRY(st.Text(5, true));
  r.detail = TRY(st.Text(6, true));
  return r;
}

// The schema's version, in the file's user_version. From version 1 on, a
// scan's event holds no detail: the scan's own row holds its document, and
// the copy in the event doubled the file's growth with every scan.
constexpr int64_t kSchemaVersion = 1;

// Brings a database of an earlier version up to kSchemaVersion: the copies
// of scan documents in the events are cleared, in one transaction with the
// new version, and the space they took is given back to the disk. Another
// process that migrates at the same time waits for the first and then
// finds nothing to do.
Result<void> upgrade(sqlite3* conn) {
  if (TRY(count(conn, "PRAGMA user_version", {}, "read schema version")) >= kSchemaVersion) return {};
  TRY(exec(conn, "BEGIN IMMEDIATE", {}, "begin upgrade"));
  int64_t cleared = 0;
  auto steps = [&]() -> Result<void> {
    if (TRY(count(conn, "PRAGMA user_version", {}, "read schema version")) >= kSchemaVersion) return {};
    TRY(exec(conn, "UPDATE audit_events SET detail = NULL WHERE event_type = 'scan' AND detail IS NOT NULL", {},
             "clear scan copies"));
    cleared = sqlite3_changes64(conn);
    TRY(exec(conn, "PRAGMA user_version = 1", {}, "set schema version"));
    return exec(conn, "COMMIT", {}, "commit upgrade");
  };
  if (auto r = steps(); !r) {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return r;
  }
  // The freed pages would be reused by later scans anyway; giving them back
  // now shrinks a file that the copies had grown. It needs the whole file
  // to itself and room for a copy: when it cannot have them the database
  // works as well, only larger.
  if (cleared > 0) sqlite3_exec(conn, "VACUUM", nullptr, nullptr, nullptr);
  return {};
}

Result<void> migrate(sqlite3* conn) {
  if (sqlite3_exec(conn, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return engineError(conn, "create tables");
  return upgrade(conn);
}

using SysDays = std::chrono::sys_days;

SysDays dayOf(const Time& t) {
  return std::chrono::floor<std::chrono::days>(
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(t.unix_nanos)));
}

// The day's 00:00:00 UTC in the stored form.
std::string midnight(SysDays day) {
  return orvane::timeutil::FormatRFC3339(
      Time{std::chrono::duration_cast<std::chrono::nanoseconds>(day.time_since_epoch()).count(), 0});
}

}  // namespace

// The document is the desktop's record; the database's rows carry its
// figures as 64-bit counts.
orvane::contract::StatsSummary Summary::Record() const {
  return {static_cast<uint32_t>(scans_today), static_cast<uint32_t>(scans_this_week),
          static_cast<uint32_t>(total_scans), static_cast<uint32_t>(config_changes)};
}

orvane::contract::StatsScanRow ScanRow::Record() const {
  return {id, timestamp, static_cast<uint32_t>(total_servers), static_cast<uint32_t>(approved_servers),
          static_cast<uint32_t>(unknown_servers)};
}

orvane::contract::StatsEvent EventRow::Record() const {
  return {id, timestamp, event_type, client, server_name, status, detail};
}

void Document::WriteJSON(orvane::json::Writer& w) const {
  orvane::contract::StatsResult record{summary.Record(), {}, {}};
  for (const ScanRow& r : history) record.history.push_back(r.Record());
  for (const EventRow& e : events) record.events.push_back(e.Record());
  record.WriteJSON(w);
}

namespace {

// Removes a database this call created, with whatever journal the engine
// began beside it, so that a failed creation leaves nothing.
void removeCreated(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

}  // namespace

Result<DB> OpenDB(const std::string& path) {
  TRY_CTX(orvane::fsutil::CheckOwnFile(path), "open stats database");
  // A new database is made here, 0600 like the program's other files; the
  // engine gives its journals the database's mode. One it cannot open or
  // set up is removed again.
  bool created = false;
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    created = true;
    ::close(fd);
  }
  sqlite3* conn = nullptr;
  if (int rc = sqlite3_open(path.c_str(), &conn); rc != SQLITE_OK) {
    Error err(conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    sqlite3_close(conn);
    if (created) removeCreated(path);
    return Fail(Wrap(std::move(err), "open stats database"));
  }
  // Without a busy handler a statement that meets another process's lock
  // fails at once with "database is locked".
  sqlite3_busy_timeout(conn, kBusyTimeoutMs);
  DB db(conn);
  if (auto m = migrate(conn); !m) {
    // The migration's failure is the one to report.
    (void)db.Close();
    if (created) removeCreated(path);
    return Fail(Wrap(m.error(), "migrate stats database"));
  }
  return db;
}

DB::DB(DB&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

DB& DB::operator=(DB&& other) noexcept {
  if (this != &other) {
    (void)Close();  // as the destructor does
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

// A destructor has no one to tell; a caller that cares closes first.
DB::~DB() { (void)Close(); }

Result<void> DB::Close() {
  if (conn_ == nullptr) return {};
  if (sqlite3_close(conn_) != SQLITE_OK) return Fail(sqlite3_errmsg(conn_));
  conn_ = nullptr;
  return {};
}

Result<void> DB::RecordScan(const audit::ScanResult& scan) { return RecordScan(scan, orvane::timeutil::NowUTC()); }

Result<void> DB::RecordScan(const audit::ScanResult& scan, const Time& now) {
  std::string doc = TRY_CTX(orvane::json::Marshal(scan, orvane::json::Style::kCompact), "marshal scan result");
  std::string ts = orvane::timeutil::FormatRFC3339(Time{now.unix_nanos, 0});
  const audit::ScanSummary& s = scan.summary;
  TRY(exec(conn_,
           "INSERT INTO audit_scans (timestamp, total_clients, configured_count, total_servers, "
           "approved_servers, unknown_servers, raw_json) VALUES (?, ?, ?, ?, ?, ?, ?)",
           {ts, int64_t{s.total_clients}, int64_t{s.configured_count}, int64_t{s.total_servers},
            int64_t{s.approved_servers}, int64_t{s.unknown_servers}, doc},
           "insert scan"));
  int64_t scan_id = sqlite3_last_insert_rowid(conn_);
  TRY(exec(conn_, "INSERT INTO audit_events (scan_id, timestamp, event_type) VALUES (?, ?, ?)",
           {scan_id, ts, std::string_view("scan")}, "insert scan event"));
  return {};
}

Result<Summary> DB::GetSummary() { return GetSummary(orvane::timeutil::NowUTC()); }

Result<Summary> DB::GetSummary(const Time& now) {
  SysDays today = dayOf(now);
  auto sinceMonday = std::chrono::days(std::chrono::weekday(today).iso_encoding() - 1);
  const char* since = "SELECT COUNT(*) FROM audit_scans WHERE timestamp >= ?";
  Summary s;
  s.scans_today = TRY(count(conn_, since, {midnight(today)}, "count scans today"));
  s.scans_this_week = TRY(count(conn_, since, {midnight(today - sinceMonday)}, "count scans this week"));
  s.total_scans = TRY(count(conn_, "SELECT COUNT(*) FROM audit_scans", {}, "count total scans"));
  s.config_changes = TRY(count(conn_, "SELECT COUNT(*) FROM audit_events WHERE event_type = 'config_change'", {},
                               "count config changes"));
  return s;
}

Result<std::vector<ScanRow>> DB::GetRecentScans(int64_t n) {
  Stmt st = TRY(Stmt::Prepare(conn_,
                              "SELECT id, timestamp, total_servers, approved_servers, unknown_servers "
                              "FROM audit_scans ORDER BY id DESC LIMIT ?",
                              {n}, "query recent scans"));
  return collect(st, "query recent scans", "scan row", readScanRow);
}

Result<std::vector<EventRow>> DB::GetEventsSince(std::string_view since) {
  Stmt st = TRY(Stmt::Prepare(conn_,
                              "SELECT id, timestamp, event_type, client, server_name, status, "
                              "CASE WHEN event_type = 'scan' THEN NULL ELSE detail END "
                              "FROM audit_events WHERE ?1 = '' OR timestamp >= ?1 ORDER BY id DESC LIMIT ?2",
                              {since, kMaxEvents}, "query events"));
  return collect(st, "query events", "scan event row", readEventRow);
}

std::string ShortTime(std::string_view rfc3339) {
  std::chrono::sys_seconds t =
      std::chrono::sys_days(std::chrono::year(1) / 1 / 1) + std::chrono::seconds(0);
  if (auto parsed = orvane::timeutil::ParseRFC3339(rfc3339))
    t = std::chrono::sys_seconds(std::chrono::seconds(parsed->unix_nanos / 1'000'000'000 -
                                                      (parsed->unix_nanos % 1'000'000'000 < 0 ? 1 : 0)));
  SysDays day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(day);
  auto sod = (t - day).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60));
  return buf;
}

}  // namespace quillet::stats
