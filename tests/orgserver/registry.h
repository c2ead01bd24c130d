// The organisation's registry API, beside the gateway: its MCP servers and
// the caller's access to them, the inventory that devices report and the
// organisation-wide fleet built from it, and the gateway's usage figures.
// Every request needs a current access token of this organisation, and a
// person's request a device proof; tests steer it through the methods below,
// each thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/orgserver/devices.h"
#include "tests/orgserver/http_server.h"
#include "tests/orgserver/identity.h"
#include "tests/orgserver/proof.h"

namespace orvane::orgserver {

struct Tool {
  std::string name;
  std::string description{};  // left out of the JSON when empty
  // The JSON Schema of the tool's arguments, as the gateway's tools/list
  // gives it; the registry's JSON leaves it out. Null: an object of any
  // members.
  nlohmann::json input_schema{};
};

// One MCP server of the organisation, as /servers lists it; tools and
// toolCount are left out of the JSON when empty or 0.
struct McpServer {
  std::string id;
  std::string name;
  std::string display_name{};
  std::string description{};
  std::string server_type = "remote";
  std::string status = "active";
  std::string endpoint{};
  std::vector<Tool> tools{};
  int tool_count = 0;
  bool access = true;  // what /me/servers answers for it
};

// One group of the gateway's usage figures.
struct UsageRow {
  std::string key;     // the group's name
  std::string key_id;  // the group's id
  int64_t invocations = 0;
  int64_t success_count = 0;
  int64_t denied_count = 0;
  int64_t error_count = 0;
  double avg_latency_ms = 0;
};

// One inventory entry of some device of the organisation. Times are RFC 3339
// texts, set by the server for what devices report.
struct FleetItem {
  std::string id{};
  std::string user_id{};
  std::string user_email{};
  std::string device_id{};
  std::string hostname{};
  std::string client{};
  std::string item_type{};
  std::string name{};
  std::string endpoint{};
  std::string transport{};
  bool managed = false;
  std::string version{};
  std::string detail{};
  bool enabled = true;
  std::string status = "active";  // or "removed": the device stopped reporting it
  std::string removed_at{};
  std::string first_seen_at{};
  std::string last_seen_at{};
};

// One inventory report as the registry accepted it.
struct InventoryReport {
  std::string user_id;  // the person's or agent's id, from the token
  std::string device_id;
  std::string hostname;
  nlohmann::json items;  // the items as sent, an array
  int received = 0;
  int removed = 0;  // what the reply said
};

class RegistryService {
 public:
  // base_url: the server's scheme://host:port, which proofs' htu name. The
  // identity service names the tokens' principals; the device service learns
  // when an enrolled key signed a proof. Both must outlive this service.
  RegistryService(std::string base_url, const IdentityService& identity, DeviceService& devices);

  // Adds the routes under base_path ("/registry").
  void AddRoutes(Router& router, const std::string& base_path);

  // The organisation's servers, in the order /servers and /me/servers list
  // them; replaces any earlier list. None until set.
  void SetServers(std::vector<McpServer> servers);
  // The server of that name, or nullopt.
  std::optional<McpServer> FindServer(std::string_view name) const;
  // With missing, /me/servers answers 404 (as a registry without it would).
  void SetMyServersMissing(bool missing);
  // The rows /usage/breakdown answers for that groupBy; none until set.
  void SetUsage(const std::string& group_by, std::vector<UsageRow> rows);

  // Adds entries to the fleet as given, as if other devices had reported
  // them; an empty id gets one.
  void SeedFleet(std::vector<FleetItem> items);
  // The fleet in the order entries were first seen, removed ones included.
  std::vector<FleetItem> Fleet() const;
  // Every inventory report accepted, oldest first.
  std::vector<InventoryReport> InventoryReports() const;

  // Every device proof checked, in order: the refused with the reason, the
  // accepted with their key's thumbprint.
  std::vector<ProofCheck> ProofChecks() const;

 private:
  using Endpoint = Response (RegistryService::*)(const Request&, const Principal&);

  // The caller, or the reply that refuses the request.
  std::expected<Principal, Response> admit(const Request& r);

  Response servers(const Request& r, const Principal& who);
  Response myServers(const Request& r, const Principal& who);
  Response reportInventory(const Request& r, const Principal& who);
  Response listFleet(const Request& r, const Principal& who);
  Response usageBreakdown(const Request& r, const Principal& who);

  const IdentityService& identity_;
  DeviceService& devices_;
  ProofVerifier proofs_;

  mutable std::mutex mu_;
  std::vector<McpServer> servers_;
  bool my_servers_missing_ = false;
  std::map<std::string, std::vector<UsageRow>, std::less<>> usage_;
  std::vector<FleetItem> fleet_;
  std::vector<InventoryReport> reports_;
  std::vector<ProofCheck> proof_checks_;
  uint64_t next_id_ = 1;
};

}  // namespace orvane::orgserver
