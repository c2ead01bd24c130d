// The machine's inventory for the organisation's registry: every MCP server
// of a readable AI-tool configuration and every Claude Code plugin and skill,
// sent when it differs from the last inventory sent or that sending is an
// hour old. What was sent is remembered in ~/.quillet/report_state.json,
// which every quillet process reads afresh and replaces whole; two processes
// may both send, the later write winning. Also the rows of the `fleet`
// listing, the organisation-wide inventory. Any thread may call these.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/quillet/internal/api/types.h"
#include "cmd/quillet/internal/audit/audit.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace quillet::report {

// An unchanged inventory is sent again once this long has passed.
inline constexpr std::chrono::seconds kResendAfter{3600};

struct InventoryReport {
  std::string device_id;
  std::string hostname;
  std::vector<api::InventoryItem> items;  // never absent: no items is []
};

// The inventory of a scan: the servers of each client that exists and
// parsed, in the scan's order, then the extensions in theirs.
InventoryReport Build(const std::string& device_id, const audit::ScanResult& scan);

// 64 lower-case hex digits over the host name and the items in a fixed
// order, so the same inventory found in another order gives the same value;
// the device id is not part of it.
std::string Fingerprint(const InventoryReport& report);

struct Outcome {
  bool sent = false;
  api::InventoryReportResult result;  // the registry's counts when sent
};

// Sends the scan's inventory when it changed or the last sending is an hour
// old, and remembers a success. Errors: "ensure device id: ...", "load
// credentials: ...", "report inventory: ..."; a failure leaves the state
// file as it was, so the next call tries again.
orvane::errors::Result<Outcome> SendIfChanged(std::stop_token stop, const std::string& gateway,
                                              const std::string& platform, const audit::ScanResult& scan);

// One sending, whatever was sent before; remembers nothing.
orvane::errors::Result<api::InventoryReportResult> Send(std::stop_token stop, const std::string& gateway,
                                                        const std::string& platform, const audit::ScanResult& scan);

// The rule of SendIfChanged for a report already built, with the clock, the
// state file ("" for none) and the registry in the caller's hands.
using Clock = std::function<orvane::timeutil::Time()>;
using Deliver = std::function<orvane::errors::Result<api::InventoryReportResult>(const InventoryReport&)>;
orvane::errors::Result<Outcome> SendReportIfChanged(const InventoryReport& report, const std::string& state_path,
                                                    const Clock& now, const Deliver& deliver);

// The last successful sending, as report_state.json holds it.
struct SentState {
  std::string fingerprint;
  std::optional<orvane::timeutil::Time> sent_at;
};

// ~/.quillet/report_state.json; "" when the home directory is unknown, and
// when that file or ~/.quillet belongs to another user.
std::string SentStatePath();
// The state at path; empty when there is no path or the file is missing,
// unreadable, larger than fsutil::kMaxOwnFileSize or invalid.
SentState LoadSentState(const std::string& path);
// Writes the state whole (compact JSON, mode 0600, directory 0700); does
// nothing without a path and ignores every failure.
void SaveSentState(const std::string& path, const std::string& fingerprint, const orvane::timeutil::Time& at);

// "just now", "%dm ago", "%dh ago" or "%dd ago" for an RFC 3339 time as of
// now; any other text unchanged.
std::string RelativeTime(const std::string& text, const orvane::timeutil::Time& now);

// One line of the fleet table (TYPE, NAME, MEMBER, DEVICE, CLIENT, STATUS,
// LAST SEEN), its cells escaped (strfmt::Escape) and long ones cut short;
// and the header line.
std::string FleetRow(const api::FleetItem& item, const orvane::timeutil::Time& now);
std::string FleetHeaderRow();

}  // namespace quillet::report
