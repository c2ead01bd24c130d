// The registry's records, as the registry sends them and as quillet prints
// them (camelCase keys, passed on unchanged).
#pragma once

#include <string>
#include <vector>

#include "pkg/contract/records.h"
#include "pkg/jsonwriter/jsonwriter.h"

namespace quillet::api {

struct Tool {
  std::string name;
  std::string description;  // omitted when empty

  void WriteJSON(orvane::json::Writer& w) const {
    w.BeginObject();
    w.Member("name", name);
    if (!description.empty()) w.Member("description", description);
    w.EndObject();
  }
};

// One MCP server of the organisation.
struct Server {
  std::string id;
  std::string name;
  std::string display_name;
  std::string description;
  std::string server_type;
  std::string status;
  std::string endpoint;
  std::vector<Tool> tools;  // omitted when empty
  int64_t tool_count = 0;   // omitted when zero

  void WriteMembers(orvane::json::Writer& w) const {
    w.Member("id", id);
    w.Member("name", name);
    w.Member("displayName", display_name);
    w.Member("description", description);
    w.Member("serverType", server_type);
    w.Member("status", status);
    w.Member("endpoint", endpoint);
    if (!tools.empty()) orvane::json::MemberList(w, "tools", tools);
    if (tool_count != 0) w.Member("toolCount", tool_count);
  }
  void WriteJSON(orvane::json::Writer& w) const {
    w.BeginObject();
    WriteMembers(w);
    w.EndObject();
  }
};

// A server of the organisation and whether the signed-in user may use it;
// written as the Server's members followed by `access`.
struct MyServer {
  Server server;
  bool access = false;
  void WriteJSON(orvane::json::Writer& w) const {
    w.BeginObject();
    server.WriteMembers(w);
    w.Member("access", access);
    w.EndObject();
  }
};

// One entry of this machine's inventory.
struct InventoryItem {
  std::string client;
  std::string item_type;  // "mcp_server", "plugin" or "skill"
  std::string name;
  std::string endpoint;   // omitted when empty
  std::string transport;  // omitted when empty
  bool managed = false;   // omitted when false
  std::string version;    // omitted when empty
  std::string detail;     // omitted when empty
  bool enabled = false;   // always written
  std::string installed_at;  // omitted when empty
  void WriteJSON(orvane::json::Writer& w) const;
};

struct InventoryReportResult {
  int64_t received = 0;
  int64_t removed = 0;
};

// One inventory entry of any device of the organisation.
struct FleetItem {
  std::string id, user_id, user_email, device_id, hostname, client, item_type, name, endpoint, transport;
  bool managed = false;
  std::string version, detail;
  bool enabled = false;
  std::string status, removed_at, first_seen_at, last_seen_at;
  void WriteJSON(orvane::json::Writer& w) const;
};

struct FleetList {
  std::vector<FleetItem> items;
  bool has_items = false;  // the registry sent a list (printed as null otherwise)
  int64_t total = 0;
};

// The usage figures, as the desktop reads them.
using orvane::contract::UsageBreakdownItem;      // success_rate in percent
using orvane::contract::UsageBreakdownResponse;  // items never absent

// A device key registered to the account.
struct DeviceKey {
  std::string id, device_id, jkt, name, status, last_used_at, created_at;
  void WriteJSON(orvane::json::Writer& w) const;
};

struct DeviceList {
  std::vector<DeviceKey> devices;
  bool has_devices = false;  // the platform sent a list (printed as null otherwise)
};

struct MFAFactor {
  std::string factor_id, secret, qr_code, uri;
};

struct MFAChallenge {
  std::string challenge_id, expires_at;
};

}  // namespace quillet::api
