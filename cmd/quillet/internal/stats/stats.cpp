#include "cmd/quillet/internal/stats/stats.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "pkg/digest/digest.h"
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

// Bytes bound as a BLOB, where a std::string_view binds as TEXT.
struct Blob {
  std::string_view bytes;
};
using Param = std::variant<int64_t, std::string_view, Blob, std::nullptr_t>;  // nullptr binds NULL

int bind(sqlite3_stmt* st, int i, const Param& p) {
  if (const auto* n = std::get_if<int64_t>(&p)) return sqlite3_bind_int64(st, i, *n);
  if (std::holds_alternative<std::nullptr_t>(p)) return sqlite3_bind_null(st, i);
  if (const auto* t = std::get_if<std::string_view>(&p))
    return sqlite3_bind_text64(st, i, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  const Blob& b = std::get<Blob>(p);
  // A zero-length BLOB from a null pointer would bind as NULL.
  return sqlite3_bind_blob64(st, i, b.bytes.empty() ? "" : b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
}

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
      if (bind(raw, i, p) != SQLITE_OK) return engineError(conn, context);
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

  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

  // The column's bytes as stored, TEXT or BLOB; NULL reads as "".
  std::string Bytes(int col) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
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

// A scan's document, from schema version 2 on, is kept in scan_documents,
// once for every distinct document: brotli-compressed, and with its own
// timestamp (when the scan began) taken out into the scan's row, so that the
// scans of a home that did not change share one. A home of thousands of
// servers, audited all day, then grows the file by a row per scan rather
// than by its whole document. An earlier version that still runs beside
// this one writes its documents into raw_json, where they are read as well.
constexpr std::string_view kStampedStart = R"({"timestamp":")";

struct SplitDocument {
  std::optional<std::string> started;  // the timestamp taken out, if any
  std::string body;                    // the document with an empty timestamp
};

SplitDocument splitStarted(std::string_view doc) {
  if (!doc.starts_with(kStampedStart)) return {std::nullopt, std::string(doc)};
  size_t end = doc.find('"', kStampedStart.size());
  if (end == std::string_view::npos) return {std::nullopt, std::string(doc)};
  std::string body(kStampedStart);
  body.append(doc.substr(end));
  return {std::string(doc.substr(kStampedStart.size(), end - kStampedStart.size())), std::move(body)};
}

std::string joinStarted(std::string body, const std::optional<std::string>& started) {
  if (started) body.insert(kStampedStart.size(), *started);
  return body;
}

// Brotli at a middle quality: a home's document of a few MiB packs in tens
// of milliseconds to a tenth of its size or less.
constexpr int kPackQuality = 5;

Result<std::string> pack(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  size_t size = out.size();
  if (out.empty() ||
      !BrotliEncoderCompress(kPackQuality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return Fail("compress scan document");
  out.resize(size);
  return out;
}

Result<std::string> unpack(std::string_view packed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return Fail("decompress scan document: out of memory");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  size_t avail_in = packed.size();
  for (;;) {
    char chunk[64 * 1024];
    auto* next_out = reinterpret_cast<uint8_t*>(chunk);
    size_t avail_out = sizeof chunk;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(chunk, sizeof chunk - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0) return out;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      return Fail(orvane::strfmt::Sprintf("decompress scan document: %s",
                                          r == BROTLI_DECODER_RESULT_SUCCESS
                                              ? "bytes after the end"
                                              : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
}

struct StoredDocument {
  int64_t id = 0;
  std::optional<std::string> started;
};

// The document's row in scan_documents, added when no scan has it yet. Runs
// inside the caller's transaction.
Result<StoredDocument> storeDocument(sqlite3* conn, std::string_view doc) {
  SplitDocument split = splitStarted(doc);
  const auto sum = orvane::digest::SHA256(split.body);
  const Blob digest{std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size())};
  {
    Stmt st = TRY(Stmt::Prepare(conn, "SELECT id FROM scan_documents WHERE digest = ?", {digest}, "find document"));
    if (TRY(st.Step("find document"))) return StoredDocument{TRY_CTX(st.Int(0), "find document"), split.started};
  }
  std::string packed = TRY(pack(split.body));
  TRY(exec(conn, "INSERT INTO scan_documents (digest, body) VALUES (?, ?)", {digest, Blob{packed}},
           "insert document"));
  return StoredDocument{sqlite3_last_insert_rowid(conn), split.started};
}

// One step of the schema, from the version before it to `version`; returns
// how many rows it changed, so that the space they freed can be given back.
struct Upgrade {
  int64_t version;
  Result<int64_t> (*apply)(sqlite3* conn);
};

// Version 1: a scan's event holds no detail; the scan's own row holds its
// document, and the copy in the event doubled the file's growth.
Result<int64_t> clearScanCopies(sqlite3* conn) {
  TRY(exec(conn, "UPDATE audit_events SET detail = NULL WHERE event_type = 'scan' AND detail IS NOT NULL", {},
           "clear scan copies"));
  return sqlite3_changes64(conn);
}

// Version 2: the documents move out of the scans' rows into scan_documents.
Result<int64_t> shareDocuments(sqlite3* conn) {
  TRY(exec(conn,
           "CREATE TABLE IF NOT EXISTS scan_documents (id INTEGER PRIMARY KEY, digest BLOB NOT NULL UNIQUE, "
           "body BLOB NOT NULL)",
           {}, "create documents"));
  TRY(exec(conn, "ALTER TABLE audit_scans ADD COLUMN document_id INTEGER REFERENCES scan_documents(id)", {},
           "add document column"));
  TRY(exec(conn, "ALTER TABLE audit_scans ADD COLUMN started TEXT", {}, "add start column"));
  std::vector<int64_t> ids;
  {
    Stmt st = TRY(Stmt::Prepare(conn, "SELECT id FROM audit_scans WHERE raw_json <> ''", {}, "list documents"));
    while (TRY(st.Step("list documents"))) ids.push_back(TRY_CTX(st.Int(0), "list documents"));
  }
  for (int64_t id : ids) {
    std::string doc;
    {
      Stmt st = TRY(Stmt::Prepare(conn, "SELECT raw_json FROM audit_scans WHERE id = ?", {id}, "read document"));
      if (!TRY(st.Step("read document"))) continue;
      doc = st.Bytes(0);
    }
    StoredDocument stored = TRY(storeDocument(conn, doc));
    TRY(exec(conn, "UPDATE audit_scans SET document_id = ?, started = ?, raw_json = '' WHERE id = ?",
             {stored.id, stored.started ? Param(std::string_view(*stored.started)) : Param(nullptr), id},
             "move document"));
  }
  return static_cast<int64_t>(ids.size());
}

constexpr Upgrade kUpgrades[] = {{1, clearScanCopies}, {2, shareDocuments}};

// Brings a database of an earlier version up to the newest: each step in one
// transaction with its new version, and the space that the steps freed is
// given back to the disk. Another process that upgrades at the same time
// waits for the first and then finds nothing to do.
Result<void> upgrade(sqlite3* conn) {
  auto version = [&] { return count(conn, "PRAGMA user_version", {}, "read schema version"); };
  int64_t changed = 0;
  // The engine of this system overwrites every freed page with zeros. The
  // steps free the pages of what they move or clear, which VACUUM then
  // drops from the file, so they write no zeros first: for a file that
  // scans of a large home had grown to hundreds of MiB that was most of
  // the upgrade's time.
  const int64_t secure_delete = TRY(count(conn, "PRAGMA secure_delete", {}, "prepare upgrade"));
  TRY(exec(conn, "PRAGMA secure_delete = OFF", {}, "prepare upgrade"));
  for (const Upgrade& step : kUpgrades) {
    if (TRY(version()) >= step.version) continue;
    TRY(exec(conn, "BEGIN IMMEDIATE", {}, "begin upgrade"));
    auto steps = [&]() -> Result<void> {
      if (TRY(version()) >= step.version) return exec(conn, "COMMIT", {}, "commit upgrade");
      changed += TRY(step.apply(conn));
      // PRAGMA takes no bound parameters; the version is one of ours.
      TRY(exec(conn, orvane::strfmt::Sprintf("PRAGMA user_version = %d", step.version).c_str(),
               {}, "set schema version"));
      return exec(conn, "COMMIT", {}, "commit upgrade");
    };
    if (auto r = steps(); !r) {
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
      return r;
    }
  }
  // The freed pages would be reused by later scans anyway; giving them back
  // now shrinks a file that the documents had grown. It needs the whole file
  // to itself and room for a copy: when it cannot have them the database
  // works as well, only larger.
  if (changed > 0) sqlite3_exec(conn, "VACUUM", nullptr, nullptr, nullptr);
  return exec(conn, orvane::strfmt::Sprintf("PRAGMA secure_delete = %d", secure_delete).c_str(), {},
              "finish upgrade");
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

void Document::WriteJSON(orvane::json::Writer& w) const {
  orvane::contract::StatsResult record{summary.Record(), {}, {}};
  for (const ScanRow& r : history) record.history.push_back(r.Record());
  record.events = events;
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
  // The scan's row and its document go in together, or neither does.
  TRY(exec(conn_, "BEGIN IMMEDIATE", {}, "begin scan"));
  auto insert = [&]() -> Result<int64_t> {
    StoredDocument stored = TRY(storeDocument(conn_, doc));
    TRY(exec(conn_,
             "INSERT INTO audit_scans (timestamp, total_clients, configured_count, total_servers, "
             "approved_servers, unknown_servers, raw_json, document_id, started) VALUES (?, ?, ?, ?, ?, ?, '', ?, ?)",
             {ts, int64_t{s.total_clients}, int64_t{s.configured_count}, int64_t{s.total_servers},
              int64_t{s.approved_servers}, int64_t{s.unknown_servers}, stored.id,
              stored.started ? Param(std::string_view(*stored.started)) : Param(nullptr)},
             "insert scan"));
    int64_t id = sqlite3_last_insert_rowid(conn_);
    TRY(exec(conn_, "COMMIT", {}, "commit scan"));
    return id;
  };
  auto scan_id = insert();
  if (!scan_id) {
    sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    return Fail(scan_id.error());
  }
  TRY(exec(conn_, "INSERT INTO audit_events (scan_id, timestamp, event_type) VALUES (?, ?, ?)",
           {*scan_id, ts, std::string_view("scan")}, "insert scan event"));
  return {};
}

Result<std::string> DB::GetScanDocument(int64_t scan_id) {
  constexpr std::string_view context = "read scan document";
  Stmt st = TRY(Stmt::Prepare(conn_,
                              "SELECT raw_json, document_id IS NULL, started, body FROM audit_scans "
                              "LEFT JOIN scan_documents ON scan_documents.id = document_id WHERE audit_scans.id = ?",
                              {scan_id}, context));
  if (!TRY(st.Step(context))) return Fail(Wrap(Error(orvane::strfmt::Sprintf("no scan %d", scan_id)), context));
  if (TRY_CTX(st.Int(1), context) != 0) return st.Bytes(0);
  std::optional<std::string> started;
  if (!st.IsNull(2)) started = st.Bytes(2);
  return joinStarted(TRY_CTX(unpack(st.Bytes(3)), context), started);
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
