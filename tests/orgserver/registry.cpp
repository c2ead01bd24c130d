/*
 * Answers the registry's HTTP routes from lists held in memory. Each route first passes through
 * admit, which yields the caller or the refusal, and then runs its handler. Inventory reports are
 * merged into one fleet list, which the fleet route filters, sorts and cuts to a limit; servers
 * and usage rows are returned as they were set. One mutex guards all these lists, and the
 * accessors hand out copies, so a caller's result stays valid after later changes.
 */
#include "tests/orgserver/registry.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <tuple>

#include "pkg/timeutil/timeutil.h"

namespace orvane::orgserver {

namespace {

using json = nlohmann::json;

const std::set<std::string, std::less<>> kGroupings = {"server", "tool", "environment", "status"};
// The values the status filter takes; "all" is no status of an item but turns the filter off.
const std::set<std::string, std::less<>> kFleetStatuses = {"active", "removed", "all"};
constexpr int kDefaultFleetLimit = 200;

std::string now() { return timeutil::FormatRFC3339Nano(timeutil::NowUTC()); }

using TextField = std::pair<const char*, std::string FleetItem::*>;
// The texts of an inventory item as a report sends them.
constexpr TextField kItemTexts[] = {{"client", &FleetItem::client},       {"itemType", &FleetItem::item_type},
                                    {"name", &FleetItem::name},           {"endpoint", &FleetItem::endpoint},
                                    {"transport", &FleetItem::transport}, {"version", &FleetItem::version},
                                    {"detail", &FleetItem::detail}};
// The texts of a fleet item that a reply leaves out when empty.
constexpr TextField kOptionalFleetTexts[] = {
    {"userEmail", &FleetItem::user_email}, {"hostname", &FleetItem::hostname}, {"endpoint", &FleetItem::endpoint},
    {"transport", &FleetItem::transport},  {"version", &FleetItem::version},   {"detail", &FleetItem::detail},
    {"removedAt", &FleetItem::removed_at}};

// Leaves out access, which myServers puts beside the server object, and the tools' input_schema.
json toJson(const McpServer& s) {
  json out = {{"id", s.id}, {"name", s.name}, {"displayName", s.display_name}, {"description", s.description},
              {"serverType", s.server_type}, {"status", s.status}, {"endpoint", s.endpoint}};
  if (!s.tools.empty()) {
    json tools = json::array();
    for (const auto& t : s.tools) {
      json tool = {{"name", t.name}};
      if (!t.description.empty()) tool["description"] = t.description;
      tools.push_back(tool);
    }
    out["tools"] = tools;
  }
  // Taken from the field and not from the number of tools: a server with two tools and a
  // tool_count of 0 gets a tools array but no toolCount.
  if (s.tool_count != 0) out["toolCount"] = s.tool_count;
  return out;
}

json toJson(const FleetItem& f) {
  json out = {{"id", f.id}, {"userId", f.user_id}, {"deviceId", f.device_id}, {"client", f.client},
              {"itemType", f.item_type}, {"name", f.name}, {"managed", f.managed}, {"enabled", f.enabled},
              {"status", f.status}, {"firstSeenAt", f.first_seen_at}, {"lastSeenAt", f.last_seen_at}};
  for (auto [key, field] : kOptionalFleetTexts)
    if (!(f.*field).empty()) out[key] = f.*field;
  return out;
}

json toJson(const UsageRow& u) {
  return {{"key", u.key}, {"keyId", u.key_id}, {"invocations", u.invocations}, {"successCount", u.success_count},
          {"deniedCount", u.denied_count}, {"errorCount", u.error_count}, {"avgLatencyMs", u.avg_latency_ms}};
}

// An inventory item of a report, its texts and flags read into a FleetItem;
// nullopt when a member has the wrong type or the item names nothing.
std::optional<FleetItem> itemOf(const json& in) {
  // All types are checked before anything is read, because json's value() throws when a member has
  // another type than its default. A member that is present but null is refused too.
  if (!in.is_object()) return std::nullopt;
  for (auto [key, field] : kItemTexts)
    if (in.contains(key) && !in[key].is_string()) return std::nullopt;
  // No FleetItem field takes this text; it is kept only in the raw items stored with the report.
  if (in.contains("installedAt") && !in["installedAt"].is_string()) return std::nullopt;
  for (const char* key : {"managed", "enabled"})
    if (in.contains(key) && !in[key].is_boolean()) return std::nullopt;
  FleetItem out;
  for (auto [key, field] : kItemTexts) out.*field = JsonText(in, key);
  out.managed = in.value("managed", false);
  // A report that leaves the flag out means false here, although a FleetItem built directly starts
  // as enabled.
  out.enabled = in.value("enabled", false);
  // An empty endpoint is allowed, and it still counts as part of the item's identity.
  if (out.client.empty() || out.item_type.empty() || out.name.empty()) return std::nullopt;
  return out;
}

// What makes two entries of one device the same item.
auto identityOf(const FleetItem& f) { return std::tie(f.device_id, f.client, f.item_type, f.name, f.endpoint); }

// A time that cannot be parsed becomes the smallest value, so such an item sorts behind every
// dated one instead of failing the listing.
int64_t lastSeenNanos(const FleetItem& f) {
  auto t = timeutil::ParseRFC3339(f.last_seen_at);
  return t ? t->unix_nanos : std::numeric_limits<int64_t>::min();
}

std::optional<int> positiveInt(const std::string& text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one number: "12x" stops before the end, "0" and "-3" are not positive,
  // and a number too large for int sets ec. An empty text fails as well.
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

RegistryService::RegistryService(std::string base_url, const IdentityService& identity, DeviceService& devices)
    : identity_(identity), devices_(devices), proofs_(std::move(base_url)) {}

void RegistryService::AddRoutes(Router& router, const std::string& base_path) {
  auto route = [&](const char* method, const char* path, Endpoint h) {
    // The handler pointer and this are copied into the closure, since route's own locals are gone
    // when requests arrive. The service must therefore outlive the router.
    router.Add(method, base_path + path, [this, h](const Request& r) {
      auto who = admit(r);
      return who ? (this->*h)(r, *who) : who.error();
    });
  };
  route("GET", "/servers", &RegistryService::servers);
  route("GET", "/me/servers", &RegistryService::myServers);
  route("POST", "/audit/inventory", &RegistryService::reportInventory);
  route("GET", "/audit/inventory", &RegistryService::listFleet);
  route("GET", "/usage/breakdown", &RegistryService::usageBreakdown);
}

// The order decides which refusal a caller sees: a bad token gives 401, then a wrong organisation
// 403, then a bad proof 401. Only a person's proof that passed marks its key as used.
std::expected<Principal, Response> RegistryService::admit(const Request& r) {
  auto who = identity_.BearerPrincipal(r);
  if (!who) return std::unexpected(Response::Error(401, "invalid_token", "a current access token is required"));
  // A missing header compares unequal to the id and is refused. The test for an empty org_id keeps
  // out a token of no organisation, even when the header is empty as well.
  if (who->org_id.empty() || r.Header("X-Organization-Id") != who->org_id)
    return std::unexpected(Response::Error(403, "forbidden", "X-Organization-Id is not the token's organization"));
  // Returning here also means that an agent's request leaves no entry in proof_checks_.
  if (!who->agent_id.empty()) return *who;  // agents hold no device key

  ProofCheck check = proofs_.Check(r);
  {
    // The lock is held for the append alone, so neither the proof check before it nor the device
    // service after it runs under mu_.
    std::lock_guard lock(mu_);
    proof_checks_.push_back(check);
  }
  if (!check.ok) return std::unexpected(Response::Error(401, "invalid_device_proof", check.reason));
  devices_.MarkUsed(check.jkt);
  return *who;
}

// --- servers ----------------------------------------------------------------

void RegistryService::SetServers(std::vector<McpServer> servers) {
  std::lock_guard lock(mu_);
  servers_ = std::move(servers);
}

std::optional<McpServer> RegistryService::FindServer(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& s : servers_)
    if (s.name == name) return s;
  return std::nullopt;
}

// Affects /me/servers only; /servers goes on listing everything, which lets a client fall back to
// it.
void RegistryService::SetMyServersMissing(bool missing) {
  std::lock_guard lock(mu_);
  my_servers_missing_ = missing;
}

Response RegistryService::servers(const Request&, const Principal&) {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& s : servers_) list.push_back(toJson(s));
  return Response::Json(200, {{"servers", list}, {"total", servers_.size()}});
}

Response RegistryService::myServers(const Request&, const Principal&) {
  std::lock_guard lock(mu_);
  if (my_servers_missing_) return Response::Error(404, "not_found");
  json list = json::array();
  for (const auto& s : servers_) list.push_back({{"server", toJson(s)}, {"access", s.access}});
  return Response::Json(200, {{"servers", list}});
}

// --- inventory and fleet ------------------------------------------------------

void RegistryService::SeedFleet(std::vector<FleetItem> items) {
  std::lock_guard lock(mu_);
  for (auto& item : items) {
    // Entries are appended without looking for one of the same identity, and their status and
    // times stay as given.
    if (item.id.empty()) item.id = "inv-" + std::to_string(next_id_++);
    fleet_.push_back(std::move(item));
  }
}

std::vector<FleetItem> RegistryService::Fleet() const {
  std::lock_guard lock(mu_);
  return fleet_;
}

std::vector<InventoryReport> RegistryService::InventoryReports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

// A report is the device's complete inventory: what it lists is added or refreshed, and active
// entries of that device which it omits become removed. An empty items array thus removes them
// all.
Response RegistryService::reportInventory(const Request& r, const Principal& who) {
  auto body = r.JsonObject({"deviceId", "hostname"});
  if (!body || JsonText(*body, "deviceId").empty() || !body->contains("items") || !(*body)["items"].is_array())
    return BadBody();
  // Every item is read before the fleet is touched, so one malformed item refuses the report with
  // nothing changed.
  std::vector<FleetItem> items;
  for (const auto& in : (*body)["items"]) {
    auto item = itemOf(in);
    if (!item) return Response::Error(400, "invalid_request", "malformed inventory item");
    item->device_id = JsonText(*body, "deviceId");
    item->hostname = JsonText(*body, "hostname");
    // The person comes from the token, whatever the body says; the device and host names come from
    // the body.
    item->user_id = who.subject;
    item->user_email = who.email;
    items.push_back(std::move(*item));
  }

  std::lock_guard lock(mu_);
  // One time serves the whole report, so everything it touched carries the same last_seen_at.
  const std::string at = now();
  const std::string device = JsonText(*body, "deviceId");
  // Runs parallel to fleet_ by index, so each push onto fleet_ below needs a push here too, or the
  // removal loop would read past its end.
  std::vector<bool> reported(fleet_.size(), false);
  for (auto& item : items) {
    // Removed entries are matched as well. Because the new item then replaces the old one whole,
    // its default status makes it active again and clears removed_at. An item sent twice in one
    // report finds its first copy here, so received counts 2 while the fleet gains one entry.
    auto same = std::find_if(fleet_.begin(), fleet_.end(),
                             [&](const FleetItem& f) { return identityOf(f) == identityOf(item); });
    if (same == fleet_.end()) {
      item.id = "inv-" + std::to_string(next_id_++);
      item.first_seen_at = item.last_seen_at = at;
      fleet_.push_back(item);
      reported.push_back(true);
      continue;
    }
    // The id and the first sighting survive the replacement; everything else comes from the
    // report.
    item.id = same->id;
    item.first_seen_at = same->first_seen_at;
    item.last_seen_at = at;
    reported[static_cast<size_t>(same - fleet_.begin())] = true;
    *same = item;
  }
  int removed = 0;
  for (size_t i = 0; i < fleet_.size(); ++i) {
    auto& f = fleet_[i];
    // Entries already removed are skipped, so they keep their removed_at and are not counted
    // again. With A and B active, a report of A alone gives removed 1, and the same report once
    // more gives 0.
    if (f.device_id != device || reported[i] || f.status != "active") continue;
    f.status = "removed";
    f.removed_at = at;
    ++removed;
  }
  int received = static_cast<int>(items.size());
  reports_.push_back({who.subject, device, JsonText(*body, "hostname"), (*body)["items"], received, removed});
  return Response::Json(200, {{"received", received}, {"removed", removed}});
}

Response RegistryService::listFleet(const Request& r, const Principal&) {
  std::optional<int> limit = kDefaultFleetLimit;
  // A limit that is given but unusable leaves this empty, which the check below turns into a 400;
  // an absent one keeps the default of 200.
  if (auto text = r.Query("limit")) limit = positiveInt(*text);
  std::string type = PercentDecode(r.Query("itemType").value_or(""), true);
  std::string status = PercentDecode(r.Query("status").value_or("active"), true);
  if (!limit || !kFleetStatuses.contains(status))
    return Response::Error(400, "invalid_request", "limit must be a positive number, status active, removed or all");

  std::lock_guard lock(mu_);
  // The pointers lead into fleet_ and hold only while the lock does, since a push could move the
  // entries.
  std::vector<const FleetItem*> matching;
  for (const auto& f : fleet_)
    if ((type.empty() || f.item_type == type) && (status == "all" || f.status == status)) matching.push_back(&f);
  // Newest first; of two seen at the same time, the later entry.
  std::reverse(matching.begin(), matching.end());
  // Times are compared as numbers because their texts do not sort by time: "05.5Z" comes before
  // "05Z" as text although it is later.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const FleetItem* a, const FleetItem* b) { return lastSeenNanos(*a) > lastSeenNanos(*b); });
  json items = json::array();
  for (size_t i = 0; i < matching.size() && i < static_cast<size_t>(*limit); ++i) items.push_back(toJson(*matching[i]));
  // The total counts all matches before the limit: 250 matches under the default limit give 200
  // items and a total of 250.
  return Response::Json(200, {{"items", items}, {"total", matching.size()}});
}

// --- usage ------------------------------------------------------------------

void RegistryService::SetUsage(const std::string& group_by, std::vector<UsageRow> rows) {
  std::lock_guard lock(mu_);
  usage_[group_by] = std::move(rows);
}

Response RegistryService::usageBreakdown(const Request& r, const Principal&) {
  std::string group_by = PercentDecode(r.Query("groupBy").value_or("server"), true);
  if (!kGroupings.contains(group_by))
    return Response::Error(400, "invalid_request", "groupBy must be server, tool, environment or status");
  std::lock_guard lock(mu_);
  json items = json::array();
  // Looks up without creating, so a known grouping whose rows were never set answers 200 with an
  // empty list.
  if (auto it = usage_.find(group_by); it != usage_.end())
    for (const auto& row : it->second) items.push_back(toJson(row));
  return Response::Json(200, {{"groupBy", group_by}, {"items", items}});
}

// --- proofs -----------------------------------------------------------------

std::vector<ProofCheck> RegistryService::ProofChecks() const {
  std::lock_guard lock(mu_);
  return proof_checks_;
}

}  // namespace orvane::orgserver
