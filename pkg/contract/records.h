// The records that cross a process: what quillet prints and the desktop
// reads, and what the desktop hands to its page. Each is a plain value whose
// JSON keys its table (records.cpp) names; quillet writes a record with
// WriteJSON, the desktop reads and writes it through the table's reader and
// writer (record_table.h), and the page's types are generated from the same
// tables. Any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/contract/addresses.h"
#include "pkg/contract/record_table.h"

namespace orvane::json {
class Writer;
}

namespace orvane::contract {

// One configured MCP server; all five keys required.
struct DiscoveredServer {
  std::string name;
  std::string endpoint;
  std::string transport;
  std::string status;  // "approved" or "unknown", as quillet wrote it
  bool orvane_managed = false;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const DiscoveredServer&) const = default;
};

// A Claude Code plugin or skill; client, type and name required.
struct DiscoveredExtension {
  std::string client;
  std::string type;
  std::string name;
  std::string version;
  std::string marketplace;
  bool enabled = false;
  std::string detail;
  std::string installed_at;  // held as the text that came

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const DiscoveredExtension&) const = default;
};

// One AI tool; client, config_path and exists required.
struct ClientScanResult {
  std::string client;
  std::string config_path;
  bool exists = false;
  std::vector<DiscoveredServer> servers;
  std::string parse_error;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const ClientScanResult&) const = default;
};

// The counts of a scan; the first five required.
struct ScanSummary {
  uint32_t total_clients = 0;
  uint32_t configured_count = 0;
  uint32_t total_servers = 0;
  uint32_t approved_servers = 0;
  uint32_t unknown_servers = 0;
  uint32_t total_plugins = 0;
  uint32_t total_skills = 0;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const ScanSummary&) const = default;
};

// One audit of the machine; timestamp, hostname and summary required. A
// `user_email` in quillet's output is skipped and never reaches the page.
struct ScanResult {
  std::string timestamp;  // held as the text that came
  std::string hostname;
  std::vector<ClientScanResult> clients;
  std::vector<DiscoveredExtension> extensions;
  ScanSummary summary;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const ScanResult&) const = default;
};

// The part of `quillet settings get --json` the desktop reads; the other
// keys of that document are skipped.
struct ProxySettings {
  uint16_t proxy_port = 0;  // required

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const ProxySettings&) const = default;
};

// The reply of check_auth; authenticated required.
struct WhoamiResult {
  bool authenticated = false;
  std::string email;
  std::string user_id;
  std::string org_id;
  std::string org_name;
  std::string expires_at;
  bool expired = false;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const WhoamiResult&) const = default;
};

// The reply of start_login; the three texts required.
struct DeviceFlowInit {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  int64_t expires_in = 0;
  int64_t interval = 0;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const DeviceFlowInit&) const = default;
};

// The reply of poll_login; status required.
struct DeviceFlowPoll {
  std::string status;
  std::string message;
  std::string user_email;
  std::string user_id;
  std::string org_id;
  std::string org_name;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const DeviceFlowPoll&) const = default;
};

// The reply of get_exchange_link; all three required.
struct ExchangeLink {
  std::string code;
  std::string redeem_url;
  std::string expires_at;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const ExchangeLink&) const = default;
};

// Four counts, all required.
struct StatsSummary {
  uint32_t scans_today = 0;
  uint32_t scans_this_week = 0;
  uint32_t total_scans = 0;
  uint32_t config_changes = 0;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const StatsSummary&) const = default;
};

// One recorded scan; all five required.
struct StatsScanRow {
  int64_t id = 0;
  std::string timestamp;
  uint32_t total_servers = 0;
  uint32_t approved_servers = 0;
  uint32_t unknown_servers = 0;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const StatsScanRow&) const = default;
};

// One recorded event; id, timestamp and event_type required.
struct StatsEvent {
  int64_t id = 0;
  std::string timestamp;
  std::string event_type;
  std::string client;
  std::string server_name;
  std::string status;
  std::string detail;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const StatsEvent&) const = default;
};

// The reply of get_cli_stats; summary required.
struct StatsResult {
  StatsSummary summary;
  std::vector<StatsScanRow> history;
  std::vector<StatsEvent> events;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const StatsResult&) const = default;
};

// The figures of one member of a grouping; no key required. The keys are
// camelCase, as the registry names them.
struct UsageBreakdownItem {
  std::string id;
  std::string name;
  int64_t invocations = 0;
  double success_rate = 0.0;  // successRate
  int64_t denied_count = 0;   // deniedCount
  int64_t error_count = 0;    // errorCount
  double avg_latency_ms = 0.0;  // avgLatencyMs

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const UsageBreakdownItem&) const = default;
};

// The reply of get_usage_breakdown; no key required.
struct UsageBreakdownResponse {
  std::string group_by;  // groupBy
  std::vector<UsageBreakdownItem> items;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const UsageBreakdownResponse&) const = default;
};

// One configured AI tool after a configuration sync; client, path and
// changed required.
struct SyncResult {
  std::string client;
  std::string path;  // "" for a key outside the client table
  bool changed = false;
  std::string error;  // the failed step's message

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const SyncResult&) const = default;
};

// The report of a configuration sync; servers required.
struct SyncReport {
  int64_t servers = 0;  // usable servers fetched; 0 when no client is configured
  std::vector<SyncResult> synced;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const SyncReport&) const = default;
};

// One tool of a registry server; name required. The keys of the registry's
// records are camelCase, as the registry names them, and quillet passes them
// on unchanged.
struct MyServerTool {
  std::string name;
  std::string description;  // left out when empty

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const MyServerTool&) const = default;
};

// One MCP server of the organisation and whether the signed-in user may use
// it: an element of `servers --json`, which the desktop relays to its page
// as quillet wrote it. All but tools and toolCount required.
struct MyServer {
  std::string id;
  std::string name;
  std::string display_name;  // displayName
  std::string description;
  std::string server_type;  // serverType
  std::string status;
  std::string endpoint;
  std::vector<MyServerTool> tools;  // left out when empty
  int64_t tool_count = 0;           // toolCount; left out when 0
  bool access = false;

  // The record as quillet prints it.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const MyServer&) const = default;
};

// The desktop's own settings, which the page reads with get_settings and
// hands back with save_settings; all three keys required.
struct AppSettings {
  std::string gateway_url{kDefaultPlatformAPIURL};
  bool notifications_enabled = false;
  bool start_on_login = false;

  bool operator==(const AppSettings&) const = default;
};

// ---- Tables ----------------------------------------------------------------------

template <> const RecordSchema& SchemaOf<DiscoveredServer>();
template <> const RecordSchema& SchemaOf<DiscoveredExtension>();
template <> const RecordSchema& SchemaOf<ClientScanResult>();
template <> const RecordSchema& SchemaOf<ScanSummary>();
template <> const RecordSchema& SchemaOf<ScanResult>();
// The fields of ProxySettings and of WhoamiResult, reached through Path, the
// members that lead from a document holding one to it (none for the record
// itself): a document that holds one lists its fields as its own, by the
// same keys.
template <auto... Path>
std::vector<FieldSpec> ProxySettingsFields() {
  return {Field<Path..., &ProxySettings::proxy_port>("proxy_port", Presence::kRequired)};
}

template <auto... Path>
std::vector<FieldSpec> WhoamiResultFields() {
  constexpr Presence kDef = Presence::kDefaulted;
  return {Field<Path..., &WhoamiResult::authenticated>("authenticated", Presence::kRequired),
          Field<Path..., &WhoamiResult::email>("email", kDef, kOmitEmpty),
          Field<Path..., &WhoamiResult::user_id>("user_id", kDef, kOmitEmpty),
          Field<Path..., &WhoamiResult::org_id>("org_id", kDef, kOmitEmpty),
          Field<Path..., &WhoamiResult::org_name>("org_name", kDef, kOmitEmpty),
          Field<Path..., &WhoamiResult::expires_at>("expires_at", kDef, kOmitEmptyTime),
          Field<Path..., &WhoamiResult::expired>("expired", kDef, kOmitEmpty)};
}

template <> const RecordSchema& SchemaOf<ProxySettings>();
template <> const RecordSchema& SchemaOf<WhoamiResult>();
template <> const RecordSchema& SchemaOf<DeviceFlowInit>();
template <> const RecordSchema& SchemaOf<DeviceFlowPoll>();
template <> const RecordSchema& SchemaOf<ExchangeLink>();
template <> const RecordSchema& SchemaOf<StatsSummary>();
template <> const RecordSchema& SchemaOf<StatsScanRow>();
template <> const RecordSchema& SchemaOf<StatsEvent>();
template <> const RecordSchema& SchemaOf<StatsResult>();
template <> const RecordSchema& SchemaOf<UsageBreakdownItem>();
template <> const RecordSchema& SchemaOf<UsageBreakdownResponse>();
template <> const RecordSchema& SchemaOf<SyncResult>();
template <> const RecordSchema& SchemaOf<SyncReport>();
template <> const RecordSchema& SchemaOf<MyServerTool>();
template <> const RecordSchema& SchemaOf<MyServer>();
template <> const RecordSchema& SchemaOf<AppSettings>();

// Every record's table, each after the records it holds.
std::vector<const RecordSchema*> AllRecords();

}  // namespace orvane::contract
