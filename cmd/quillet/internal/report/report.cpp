/*
 * Turns an audit scan into the registry's inventory, hashes it, and sends it when the hash differs
 * from the last one saved or that sending is too old. SendIfChanged builds the report and passes
 * it to SendReportIfChanged, which loads the saved state, delivers, and saves only after a
 * delivery that succeeded. Send delivers without touching that state. The row functions at the end
 * format the fleet listing and share nothing with the sending but the time arithmetic.
 */
#include "cmd/quillet/internal/report/report.h"

#include <algorithm>
#include <tuple>

#include "cmd/quillet/internal/api/api.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/settings/settings.h"
#include "pkg/digest/digest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonread/jsonread.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::report {
namespace {

using orvane::errors::Result;
using orvane::strfmt::Clip;
using orvane::strfmt::Escape;
using orvane::strfmt::SprintfEscaped;
using orvane::strfmt::Sprintf;
using orvane::timeutil::Time;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

Result<std::string> deviceID() { return TRY_CTX(settings::EnsureDeviceID(), "ensure device id"); }

// SendIfChanged calls this only from its delivery callback, so an unchanged inventory never loads
// credentials.
Result<auth::Credentials> credentials(std::stop_token stop, const std::string& platform) {
  return TRY_CTX(auth::LoadValid(stop, platform), "load credentials");
}

// The principal's report of an inventory already built; the registry client
// takes no platform address, as it makes no platform call.
Result<api::InventoryReportResult> deliver(std::stop_token stop, const auth::Credentials& creds,
                                           const std::string& gateway, const InventoryReport& report) {
  api::Client client(gateway, "", creds);
  client.StopOn(stop);
  return TRY_CTX(client.ReportInventory(report.device_id, report.hostname, report.items), "report inventory");
}


// The widths 28, 24, 16 and 13 are also the Clip limits in FleetRow, so change both together. The
// last column needs no padding, as nothing follows it.
constexpr const char* kFleetFormat = "  %-11s %-28s %-24s %-16s %-13s %-9s %s";

}  // namespace

InventoryReport Build(const std::string& device_id, const audit::ScanResult& scan) {
  InventoryReport report{device_id, scan.hostname, {}};
  for (const audit::ClientScanResult& c : scan.clients) {
    // Servers listed beside a parse error are left out too, so a configuration that turns
    // unreadable changes the fingerprint and causes a sending.
    if (!c.exists || !c.parse_error.empty()) continue;
    for (const audit::DiscoveredServer& s : c.servers) {
      api::InventoryItem item;
      item.client = c.client;
      item.item_type = "mcp_server";
      item.name = s.name;
      item.endpoint = s.endpoint;
      item.transport = s.transport;
      item.managed = s.orvane_managed;
      item.enabled = true;
      report.items.push_back(std::move(item));
    }
  }
  for (const audit::DiscoveredExtension& e : scan.extensions) {
    api::InventoryItem item;
    item.client = e.client;
    item.item_type = e.type;
    item.name = e.name;
    item.version = e.version;
    // The marketplace stands in for a missing detail: a plugin with no detail from marketplace
    // "acme" is reported with detail "acme".
    item.detail = e.detail.empty() ? e.marketplace : e.detail;
    item.enabled = e.enabled;
    item.installed_at = e.installed_at;
    report.items.push_back(std::move(item));
  }
  return report;
}

std::string Fingerprint(const InventoryReport& report) {
  // Pointers are sorted rather than the items, so the report keeps the scan's order for delivery.
  std::vector<const api::InventoryItem*> items;
  items.reserve(report.items.size());
  for (const auto& item : report.items) items.push_back(&item);
  // The tuple holds references into the items, so comparing copies no strings. Client decides
  // first, then type, name and endpoint.
  auto key = [](const api::InventoryItem* i) { return std::tie(i->client, i->item_type, i->name, i->endpoint); };
  std::sort(items.begin(), items.end(), [&](auto* a, auto* b) { return key(a) < key(b); });

  orvane::json::Writer w(orvane::json::Style::kCompact);
  // The hash covers this exact JSON, so changing what WriteJSON emits for an item changes its
  // fingerprint and makes the next call send again.
  w.BeginObject();
  w.Member("hostname", report.hostname);
  w.Key("items");
  w.BeginArray();
  for (const auto* item : items) item->WriteJSON(w);
  w.EndArray();
  w.EndObject();
  // Only a floating-point member could fail to serialise, and items have none.
  return orvane::digest::SHA256Hex(std::move(w).Finish().value_or(""));
}

Result<Outcome> SendReportIfChanged(const InventoryReport& report, const std::string& state_path, const Clock& now,
                                    const Deliver& deliver_report) {
  const std::string fingerprint = Fingerprint(report);
  const SentState last = LoadSentState(state_path);
  // Skipping needs the same fingerprint, a known time and an age strictly under the limit: 3599 s
  // skips, 3600 s sends. A saved time ahead of the clock gives a negative age, which also skips.
  if (last.fingerprint == fingerprint && last.sent_at &&
      now().unix_nanos - last.sent_at->unix_nanos < kResendAfter.count() * kNanosPerSecond) {
    return Outcome{};
  }
  // TRY returns here on failure, before the save, so the old state stays and the next call tries
  // again.
  api::InventoryReportResult result = TRY(deliver_report(report));
  // The clock is read again, so the hour runs from the end of the delivery.
  SaveSentState(state_path, fingerprint, now());
  return Outcome{true, result};
}

Result<Outcome> SendIfChanged(std::stop_token stop, const std::string& gateway, const std::string& platform,
                              const audit::ScanResult& scan) {
  std::string id = TRY(deviceID());
  // The callback captures by reference, which holds because SendReportIfChanged calls it before
  // returning and does not keep it.
  return SendReportIfChanged(Build(id, scan), SentStatePath(), orvane::timeutil::NowLocal,
                             [&](const InventoryReport& r) -> Result<api::InventoryReportResult> {
                               return deliver(stop, TRY(credentials(stop, platform)), gateway, r);
                             });
}

Result<api::InventoryReportResult> Send(std::stop_token stop, const std::string& gateway, const std::string& platform,
                                        const audit::ScanResult& scan) {
  auth::Credentials creds = TRY(credentials(stop, platform));
  std::string id = TRY(deviceID());
  return deliver(stop, creds, gateway, Build(id, scan));
}

std::string SentStatePath() {
  auto home = orvane::platform::HomeDir();
  // An empty path makes LoadSentState return an empty state and SaveSentState do nothing, so each
  // call sends.
  if (!home || home->empty()) return "";
  std::string path = orvane::fsutil::Join({*home, ".quillet", "report_state.json"});
  // Another user's state is neither read nor written: every report is sent.
  if (!orvane::fsutil::CheckOwnFile(path)) return "";
  return path;
}

SentState LoadSentState(const std::string& path) {
  if (path.empty()) return {};
  auto text = orvane::fsutil::ReadFile(path, 0, 0, orvane::fsutil::kMaxOwnFileSize);
  if (!text) return {};
  auto doc = orvane::jsonread::Object(*text);
  if (!doc) return {};
  SentState state;
  std::string sent_at;
  // The fingerprint may already be filled when the second read fails, so a fresh empty state is
  // returned instead of the half-filled one.
  if (!orvane::jsonread::Text(*doc, "fingerprint", state.fingerprint) ||
      !orvane::jsonread::Text(*doc, "sent_at", sent_at)) {
    return {};
  }
  // An empty time leaves sent_at unset, which SendReportIfChanged treats as due. A malformed one
  // discards the fingerprint as well.
  if (!sent_at.empty()) {
    state.sent_at = orvane::timeutil::ParseRFC3339(sent_at);
    if (!state.sent_at) return {};
  }
  return state;
}

void SaveSentState(const std::string& path, const std::string& fingerprint, const Time& at) {
  if (path.empty()) return;
  orvane::json::Writer w(orvane::json::Style::kCompact);
  w.BeginObject();
  w.Member("fingerprint", fingerprint);
  w.Key("sent_at");
  w.Time(at);
  w.EndObject();
  auto doc = std::move(w).Finish();
  if (!doc || !orvane::fsutil::MkdirAll(orvane::fsutil::Dir(path), 0700)) return;
  // A state that is not saved costs one report sent again, no more.
  (void)orvane::fsutil::WriteFile(path, *doc, 0600);
}

std::string RelativeTime(const std::string& text, const Time& now) {
  auto then = orvane::timeutil::ParseRFC3339(text);
  if (!then) return text;
  // Division drops the remainder, so 59 min 59.5 s counts as 59 minutes.
  const int64_t minutes = (now.unix_nanos - then->unix_nanos) / (60 * kNanosPerSecond);
  // Times ahead of now give zero or negative minutes and land here too.
  if (minutes < 1) return "just now";
  if (minutes < 60) return Sprintf("%dm ago", minutes);
  const int64_t hours = minutes / 60;
  if (hours < 24) return Sprintf("%dh ago", hours);
  return Sprintf("%dd ago", hours / 24);
}

std::string FleetRow(const api::FleetItem& item, const Time& now) {
  const std::string& member = item.user_email.empty() ? item.user_id : item.user_email;
  // Escaping comes before clipping, so the limit applies to the text as shown. A 30-byte name
  // becomes 25 bytes and "...", 28 in all. The type is not clipped, and a long one pushes the rest
  // of the row right.
  return SprintfEscaped(kFleetFormat, item.item_type, Clip(Escape(item.name), 28), Clip(Escape(member), 24),
                        Clip(Escape(item.hostname), 16), Clip(Escape(item.client), 13),
                        item.status == "removed" ? "removed" : "active", RelativeTime(item.last_seen_at, now));
}

std::string FleetHeaderRow() {
  return Sprintf(kFleetFormat, "TYPE", "NAME", "MEMBER", "DEVICE", "CLIENT", "STATUS", "LAST SEEN");
}

}  // namespace quillet::report
