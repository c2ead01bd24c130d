// The documents of quillet that programs other than the desktop read: the
// inventory it reports to the registry, and what `fleet --json`,
// `device ... --json`, `settings get --json`, whoami and `config CLIENT
// --json` print for scripts. Declared
// beside the desktop's records, with the same tables, so that their keys are
// written once; the page reads none of them, so its module leaves them out.
// Any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/contract/record_table.h"
#include "pkg/contract/records.h"

namespace orvane::json {
class Writer;
}

namespace orvane::contract {

// One entry of this machine's inventory, as the registry takes it.
struct InventoryItem {
  std::string client;
  std::string item_type;  // itemType: "mcp_server", "plugin" or "skill"
  std::string name;
  std::string endpoint;      // left out when empty
  std::string transport;     // left out when empty
  bool managed = false;      // left out when false
  std::string version;       // left out when empty
  std::string detail;        // left out when empty
  bool enabled = false;      // always written
  std::string installed_at;  // installedAt; left out when empty

  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const InventoryItem&) const = default;
};

// The inventory report of one device, as the registry takes it.
struct InventoryReport {
  std::string device_id;  // deviceId
  std::string hostname;   // left out when empty
  std::vector<InventoryItem> items;

  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const InventoryReport&) const = default;
};

// One inventory entry of any device of the organisation, as the registry
// sent it (camelCase keys).
struct FleetItem {
  std::string id, user_id, user_email, device_id, hostname, client, item_type, name, endpoint, transport;
  bool managed = false;
  std::string version, detail;
  bool enabled = false;
  std::string status, removed_at, first_seen_at, last_seen_at;

  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const FleetItem&) const = default;
};

// The registry's fleet list, and the document of `fleet --json`: the items
// as received, null when the registry sent no list.
struct FleetList {
  std::optional<std::vector<FleetItem>> items;
  int64_t total = 0;

  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const FleetList&) const = default;
};

// A device key registered to the account, as the platform sent it.
struct DeviceKey {
  std::string id, device_id, jkt, name, status, last_used_at, created_at;

  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const DeviceKey&) const = default;
};

// The platform's list of device keys; absent when it sent no list.
struct DeviceList {
  std::optional<std::vector<DeviceKey>> devices;

  // The document of `device list --json`: the keys alone, null when absent.
  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const DeviceList&) const = default;
};

// The document of `settings get --json`: the port as the desktop reads it,
// the clients installed (null when the settings file has no such key) and
// this device's id.
struct SettingsDocument {
  ProxySettings port;
  std::optional<std::vector<std::string>> configured_clients;
  std::string device_id;

  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const SettingsDocument&) const = default;
};

// The document of `whoami --json`: the desktop's record, then the agent's
// two ids, which only an agent's sign-in has (left out when empty).
struct WhoamiDocument {
  WhoamiResult user;
  std::string agent_id;
  std::string client_id;

  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const WhoamiDocument&) const = default;
};

// The document of `config CLIENT --json`: the client's file as generated,
// where it goes, and how many servers it names.
struct GeneratedConfig {
  std::string client;
  std::string config;
  std::string path;
  int64_t servers = 0;

  void WriteJSON(orvane::json::Writer& w) const;
  bool operator==(const GeneratedConfig&) const = default;
};

template <> const RecordSchema& SchemaOf<InventoryItem>();
template <> const RecordSchema& SchemaOf<InventoryReport>();
template <> const RecordSchema& SchemaOf<FleetItem>();
template <> const RecordSchema& SchemaOf<FleetList>();
template <> const RecordSchema& SchemaOf<DeviceKey>();
template <> const RecordSchema& SchemaOf<DeviceList>();
template <> const RecordSchema& SchemaOf<SettingsDocument>();
template <> const RecordSchema& SchemaOf<WhoamiDocument>();
template <> const RecordSchema& SchemaOf<GeneratedConfig>();

}  // namespace orvane::contract
