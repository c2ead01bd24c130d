/*
 * Turns the text of JSON replies into plain records and builds one request body. Each Parse
 * function goes through record or listReply, which parse the text into one object and hand it to a
 * read function that fills the fields one by one. TRY passes the first failure up, so a caller
 * gets a whole result or an error, not a half-filled record. Mended works on raw text and none of
 * the parsers call it, so it has to run before them where a reply may hold broken text.
 */
#include "cmd/quillet/internal/api/records.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "pkg/jsonread/jsonread.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::api {
namespace {

using nlohmann::json;
using orvane::errors::Fail;
using orvane::errors::Result;
namespace jsonread = orvane::jsonread;

// The member as an object: nullptr when missing or null, an error when it is
// of another kind.
Result<const json*> object(const json& o, std::string_view key) {
  // This test must come first: for a missing key find returns end(), which must not be
  // dereferenced.
  if (!jsonread::Has(o, key)) return nullptr;
  const json& m = *o.find(key);
  if (!m.is_object()) return Fail(std::string(key) + " is not an object");
  // The pointer leads into o, so it holds only while o lives and is not changed.
  return &m;
}

// Reads the member's list with read(element, record); a null element gives
// an empty record. False when the member is missing or null.
template <class T, class Read>
Result<bool> list(const json& o, std::string_view key, std::vector<T>& out, Read read) {
  if (!jsonread::Has(o, key)) return false;
  const json& a = *o.find(key);
  if (!a.is_array()) return Fail(std::string(key) + " is not a list");
  // Cleared only once the member is known to be a list; a missing or null member leaves out as it
  // was.
  out.clear();
  out.reserve(a.size());
  for (const json& e : a) {
    // One element of another kind fails the whole list, while a null keeps its place: [null,
    // {...}] gives two records, the first with default fields.
    if (!e.is_null() && !e.is_object()) return Fail(std::string(key) + " holds an element that is not an object");
    T record;
    if (!e.is_null()) TRY(read(e, record));
    out.push_back(std::move(record));
  }
  return true;
}

// The list under the key, left absent when the reply has none.
template <class T, class Read>
Result<void> optionalList(const json& o, std::string_view key, std::optional<std::vector<T>>& out, Read read) {
  std::vector<T> items;
  // An empty list sets out to an empty vector, while a missing or null one leaves it unset, so the
  // two stay distinct.
  if (TRY(list(o, key, items, read))) out = std::move(items);
  return {};
}

Result<void> readTool(const json& o, Tool& t) {
  TRY(jsonread::Text(o, "name", t.name));
  TRY(jsonread::Text(o, "description", t.description));
  return {};
}

Result<void> readServer(const json& o, Server& s) {
  TRY(jsonread::Text(o, "id", s.id));
  TRY(jsonread::Text(o, "name", s.name));
  TRY(jsonread::Text(o, "displayName", s.display_name));
  TRY(jsonread::Text(o, "description", s.description));
  TRY(jsonread::Text(o, "serverType", s.server_type));
  TRY(jsonread::Text(o, "status", s.status));
  TRY(jsonread::Text(o, "endpoint", s.endpoint));
  TRY(list(o, "tools", s.tools, readTool));
  // Read from its own key, not counted from tools, so the two may differ.
  TRY(jsonread::Int(o, "toolCount", s.tool_count));
  return {};
}

Result<void> readMyServer(const json& o, Server& m) {
  // Without a "server" object the fields stay empty, but access is still read. readServer does not
  // touch access, so the two steps do not disturb each other.
  if (const json* s = TRY(object(o, "server"))) TRY(readServer(*s, m));
  TRY(jsonread::Bool(o, "access", m.access));
  return {};
}

Result<void> readFleetItem(const json& o, FleetItem& f) {
  TRY(jsonread::Text(o, "id", f.id));
  TRY(jsonread::Text(o, "userId", f.user_id));
  TRY(jsonread::Text(o, "userEmail", f.user_email));
  TRY(jsonread::Text(o, "deviceId", f.device_id));
  TRY(jsonread::Text(o, "hostname", f.hostname));
  TRY(jsonread::Text(o, "client", f.client));
  TRY(jsonread::Text(o, "itemType", f.item_type));
  TRY(jsonread::Text(o, "name", f.name));
  TRY(jsonread::Text(o, "endpoint", f.endpoint));
  TRY(jsonread::Text(o, "transport", f.transport));
  TRY(jsonread::Bool(o, "managed", f.managed));
  TRY(jsonread::Text(o, "version", f.version));
  TRY(jsonread::Text(o, "detail", f.detail));
  TRY(jsonread::Bool(o, "enabled", f.enabled));
  TRY(jsonread::Text(o, "status", f.status));
  TRY(jsonread::Text(o, "removedAt", f.removed_at));
  TRY(jsonread::Text(o, "firstSeenAt", f.first_seen_at));
  TRY(jsonread::Text(o, "lastSeenAt", f.last_seen_at));
  return {};
}

// One group of the registry's usage reply, converted.
Result<void> readUsageItem(const json& o, UsageBreakdownItem& u) {
  // The record has no field for the success count; it is held here only to work out the rate.
  int64_t success = 0;
  TRY(jsonread::Text(o, "keyId", u.id));
  TRY(jsonread::Text(o, "key", u.name));
  TRY(jsonread::Int(o, "invocations", u.invocations));
  TRY(jsonread::Int(o, "successCount", success));
  TRY(jsonread::Int(o, "deniedCount", u.denied_count));
  TRY(jsonread::Int(o, "errorCount", u.error_count));
  TRY(jsonread::Number(o, "avgLatencyMs", u.avg_latency_ms));
  // For example, 45 successes in 60 invocations give 75. The casts keep integer division from
  // cutting that to 0, and a group without invocations gets 0 rather than a division by zero.
  u.success_rate =
      u.invocations > 0 ? static_cast<double>(success) / static_cast<double>(u.invocations) * 100 : 0;
  return {};
}

// These keys are in snake_case, unlike the registry's camelCase; one spelled the other way would
// be ignored and its field left empty.
Result<void> readDeviceKey(const json& o, DeviceKey& d) {
  TRY(jsonread::Text(o, "id", d.id));
  TRY(jsonread::Text(o, "device_id", d.device_id));
  TRY(jsonread::Text(o, "jkt", d.jkt));
  TRY(jsonread::Text(o, "name", d.name));
  TRY(jsonread::Text(o, "status", d.status));
  TRY(jsonread::Text(o, "last_used_at", d.last_used_at));
  TRY(jsonread::Text(o, "created_at", d.created_at));
  return {};
}

// A reply that is one record.
template <class T, class Read>
Result<T> record(std::string_view reply, Read read) {
  json o = TRY(jsonread::Object(reply));
  T out;
  TRY(read(o, out));
  return out;
}

// A reply whose `key` member holds the list of records. A reply without
// that member is not the list asked for and fails with `missing`; null, as
// a registry may write an empty list, is none.
template <class T, class Read>
Result<std::vector<T>> listReply(std::string_view reply, std::string_view key, const char* missing, Read read) {
  json o = TRY(jsonread::Object(reply));
  // contains is true for a null member, where Has is false. So {"servers": null} goes on to list,
  // which leaves out empty, while {} fails here.
  if (!o.contains(key)) return Fail(missing);
  std::vector<T> out;
  TRY(list(o, key, out, read));
  return out;
}

// The four hex digits at text[i] as a number, or -1.
int hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  unsigned v = 0;
  const char* end = text.data() + i + 4;
  auto [at, ec] = std::from_chars(text.data() + i, end, v, 16);
  // from_chars stops at the first character that is not a hex digit and still reports success, so
  // "12g4" would read as 0x12; at == end demands all four.
  return ec == std::errc() && at == end ? static_cast<int>(v) : -1;
}

}  // namespace

// The result views either reply or storage, so both must outlive it, and storage must stay
// unchanged while it is in use.
std::string_view Mended(std::string_view reply, std::string& storage) {
  bool copied = false;
  if (!orvane::strfmt::ValidUTF8(reply)) {
    storage = orvane::strfmt::LossyUTF8(reply);
    reply = storage;
    copied = true;
  }
  // Escapes are only in strings, and each is skipped whole, so "\\u" is
  // never taken for one.
  for (size_t i = reply.find('\\'); i != std::string_view::npos && i + 1 < reply.size(); i = reply.find('\\', i)) {
    // Other escapes and malformed digits give -1, which falls below the surrogate range; they are
    // stepped over and left for the JSON parser to judge.
    int cp = reply[i + 1] == 'u' ? hex4(reply, i + 2) : -1;
    if (cp < 0xD800 || cp > 0xDFFF) {
      i += 2;
      continue;
    }
    if (cp < 0xDC00 && reply.substr(i + 6, 2) == "\\u") {
      int low = hex4(reply, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!copied) {
      storage.assign(reply);
      copied = true;
    }
    // Four characters replace four, so the positions stay valid. The view is then set to storage,
    // because until the first copy it still shows the caller's text.
    storage.replace(i + 2, 4, "fffd");
    reply = storage;
    i += 6;
  }
  return reply;
}

Result<std::vector<Server>> ParseServers(std::string_view reply) {
  return listReply<Server>(reply, "servers", "no server list", readServer);
}

Result<std::vector<Server>> ParseMyServers(std::string_view reply) {
  return listReply<Server>(reply, "servers", "no server list", readMyServer);
}

Result<InventoryReportResult> ParseInventoryResult(std::string_view reply) {
  return record<InventoryReportResult>(reply, [](const json& o, InventoryReportResult& r) -> Result<void> {
    TRY(jsonread::Int(o, "received", r.received));
    TRY(jsonread::Int(o, "removed", r.removed));
    return {};
  });
}

// total is the registry's own figure, not the number of items read.
Result<FleetList> ParseFleet(std::string_view reply) {
  return record<FleetList>(reply, [](const json& o, FleetList& f) -> Result<void> {
    TRY(optionalList(o, "items", f.items, readFleetItem));
    TRY(jsonread::Int(o, "total", f.total));
    return {};
  });
}

// Whether the list was there is dropped, so a reply without items gives an empty vector, not an
// absent one as in ParseFleet.
Result<UsageBreakdownResponse> ParseUsage(std::string_view reply) {
  return record<UsageBreakdownResponse>(reply, [](const json& o, UsageBreakdownResponse& u) -> Result<void> {
    TRY(jsonread::Text(o, "groupBy", u.group_by));
    TRY(list(o, "items", u.items, readUsageItem));
    return {};
  });
}

// Keys that are missing do not fail the read: {} gives a factor with empty fields, so a caller
// that needs one must check it.
Result<MFAFactor> ParseMFAFactor(std::string_view reply) {
  return record<MFAFactor>(reply, [](const json& o, MFAFactor& f) -> Result<void> {
    TRY(jsonread::Text(o, "factor_id", f.factor_id));
    TRY(jsonread::Text(o, "secret", f.secret));
    TRY(jsonread::Text(o, "qr_code", f.qr_code));
    TRY(jsonread::Text(o, "uri", f.uri));
    return {};
  });
}

Result<MFAChallenge> ParseMFAChallenge(std::string_view reply) {
  return record<MFAChallenge>(reply, [](const json& o, MFAChallenge& c) -> Result<void> {
    TRY(jsonread::Text(o, "challenge_id", c.challenge_id));
    TRY(jsonread::Text(o, "expires_at", c.expires_at));
    return {};
  });
}

Result<DeviceKey> ParseDeviceKey(std::string_view reply) { return record<DeviceKey>(reply, readDeviceKey); }

Result<DeviceList> ParseDevices(std::string_view reply) {
  return record<DeviceList>(reply, [](const json& o, DeviceList& d) -> Result<void> {
    TRY(optionalList(o, "devices", d.devices, readDeviceKey));
    return {};
  });
}

// The fields are filled by position, and two of them are strings, so a swapped order would still
// compile.
Result<std::string> InventoryReportBody(const std::string& device_id, const std::string& hostname,
                                        const std::vector<InventoryItem>& items) {
  return orvane::json::Marshal(orvane::contract::InventoryReport{device_id, hostname, items},
                               orvane::json::Style::kCompact);
}

}  // namespace quillet::api
