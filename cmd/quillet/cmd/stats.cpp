/*
 * Adds the stats subcommand, which keeps audit results in a local database and prints them. A run
 * opens the database, records a new scan if asked, then prints one of three views. Recording comes
 * before printing, so the view can include the scan just made. JSON output takes precedence over
 * --history, and a positive --history over the summary. The print functions report a failed query
 * themselves and return nothing, so runStats goes on to close the database.
 */
#include <cstdlib>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/audit/audit.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/stats/stats.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/platform/platform.h"

namespace quillet::cmd {
namespace {

using orvane::errors::Result;

constexpr const char* kStatsLong =
    "Display statistics from local audit scans including scan counts,\n"
    "config change history, and server status summaries.\n\n"
    "Data is stored locally in ~/.quillet/stats.db. No data is sent externally.\n\n"
    "Examples:\n"
    "  quillet stats                     Show summary statistics\n"
    "  quillet stats --json              JSON output for the desktop app\n"
    "  quillet stats --history 20        Show last 20 scan results\n"
    "  quillet stats --record            Run audit and record result to local DB";

// ~/.quillet/stats.db, creating ~/.quillet when missing; stats.db in the
// working directory when there is no home.
std::string statsDBPath() {
  auto home = orvane::platform::HomeDir();
  if (!home) return "stats.db";
  std::string dir = orvane::fsutil::Join({*home, ".quillet"});
  // A directory that cannot be made fails the opening of the database,
  // which says why.
  (void)orvane::fsutil::MkdirAll(dir, 0700);
  return orvane::fsutil::Join({dir, "stats.db"});
}

// Runs the three queries before printing, so a failure gives one error message and no partial
// document.
void printStatsJSON(stats::DB& db) {
  stats::Document doc;
  auto summary = db.GetSummary();
  if (!summary) return output::Error("Failed to get stats: %s", summary.error());
  // The JSON view asks for 20 scans whatever --history says; the flag's value is not passed in.
  auto history = db.GetRecentScans(20);
  if (!history) return output::Error("Failed to get history: %s", history.error());
  auto events = db.GetEventsSince("");
  if (!events) return output::Error("Failed to get events: %s", events.error());
  doc.summary = *summary;
  doc.history = std::move(*history);
  doc.events = std::move(*events);
  output::JSON(doc);
}

// The counts are printed even when they are all zero; a hint on how to record a first scan then
// follows them.
void printStatsSummary(stats::DB& db) {
  auto s = db.GetSummary();
  if (!s) return output::Error("Failed to get stats: %s", s.error());
  output::Header("Local Audit Statistics");
  output::Plain("");
  output::Plain("  Scans today:     %d", s->scans_today);
  output::Plain("  Scans this week: %d", s->scans_this_week);
  output::Plain("  Total scans:     %d", s->total_scans);
  output::Plain("  Config changes:  %d", s->config_changes);
  if (s->total_scans == 0) {
    output::Plain("");
    output::Dimmed("  No scans recorded yet. Run: quillet stats --record");
  }
}

// n is above zero here, because runStats chooses this view for positive values alone. An empty
// database gets a hint in place of the header and rows.
void printStatsHistory(stats::DB& db, long long n) {
  auto rows = db.GetRecentScans(n);
  if (!rows) return output::Error("Failed to get scan history: %s", rows.error());
  if (rows->empty()) return output::Dimmed("No scans recorded. Run: quillet stats --record");
  output::Header("Recent Audit Scans");
  output::Plain("");
  for (const stats::ScanRow& r : *rows)
    output::Plain("  %s  servers: %d  approved: %d  unknown: %d", stats::ShortTime(r.timestamp), r.total_servers,
                  r.approved_servers, r.unknown_servers);
}

// Reports its own failures; only a database that cannot be opened ends the
// process, with status 1.
Result<void> runStats(cli::Command& cmd, const std::vector<std::string>&) {
  auto db = stats::OpenDB(statsDBPath());
  if (!db) {
    output::Error("Failed to open stats database: %s", db.error());
    std::exit(1);
  }
  // Must stay ahead of the views below, or they would miss the new scan. A failed recording is
  // reported and the view is still printed, from what the database already holds.
  if (cmd.GetBool("record")) {
    if (auto recorded = db->RecordScan(audit::ScanAll(GatewayURL())); !recorded)
      output::Error("Failed to record scan: %s", recorded.error());
    else
      output::Success("Scan recorded");
  }
  // The flag's default of 0 means no history was asked for; a negative number also falls through
  // to the summary.
  long long history = cmd.GetInt("history");
  if (output::IsJSON()) printStatsJSON(*db);
  else if (history > 0) printStatsHistory(*db, history);
  else printStatsSummary(*db);
  // Every write was committed with its scan: a failed close loses nothing.
  (void)db->Close();
  return {};
}

}  // namespace

// Binds the flags to the names that runStats looks up, so a flag renamed here must be renamed
// there too.
void AddStatsCommand(cli::Command& root) {
  cli::Command& stats = root.Add("stats", "Show local audit statistics and history").Long(kStatsLong).Run(runStats);
  stats.IntFlag("history", 0, "Show last N scan results");
  stats.BoolFlag("record", false, "Run audit and record result to local DB");
}

}  // namespace quillet::cmd
