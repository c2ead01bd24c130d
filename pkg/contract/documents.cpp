/*
 * Describes each document as a table that ties JSON keys to struct members, in printing order, and
 * writes the documents through these tables. Each SchemaOf specialisation builds its table on the
 * first call, in a local static that the language initialises once even when threads race, and
 * returns a reference to it. Documents that extend a desktop record take that record's fields
 * first and append their own with Then.
 */
#include "pkg/contract/documents.h"

#include <initializer_list>
#include <vector>

#include "pkg/jsonwriter/jsonwriter.h"

namespace orvane::contract {

namespace {
// Presence is separate from the write option: FleetList's total is kDef, yet it is printed even
// when 0 because it has no kOmitEmpty.
constexpr Presence kReq = Presence::kRequired;
constexpr Presence kDef = Presence::kDefaulted;

// The fields of a record a document holds, then the document's own.
std::vector<FieldSpec> Then(std::vector<FieldSpec> held, std::initializer_list<FieldSpec> own) {
  // held is this function's own copy, so appending changes no other table. Its fields stay in
  // front, which puts proxy_port before device_id in the printed settings.
  held.insert(held.end(), own);
  return held;
}
}  // namespace

template <>
const RecordSchema& SchemaOf<InventoryItem>() {
  using R = InventoryItem;
  // Order here is the order of the printed keys. enabled has no omit option, so a disabled item
  // says so, whereas a false managed disappears.
  static const RecordSchema s{
      "InventoryItem",
      {Field<&R::client>("client", kReq), Field<&R::item_type>("itemType", kReq), Field<&R::name>("name", kReq),
       Field<&R::endpoint>("endpoint", kDef, kOmitEmpty), Field<&R::transport>("transport", kDef, kOmitEmpty),
       Field<&R::managed>("managed", kDef, kOmitEmpty), Field<&R::version>("version", kDef, kOmitEmpty),
       Field<&R::detail>("detail", kDef, kOmitEmpty), Field<&R::enabled>("enabled", kReq),
       Field<&R::installed_at>("installedAt", kDef, kOmitEmptyTime)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<InventoryReport>() {
  using R = InventoryReport;
  static const RecordSchema s{"InventoryReport",
                              {Field<&R::device_id>("deviceId", kReq),
                               Field<&R::hostname>("hostname", kDef, kOmitEmpty), Field<&R::items>("items", kReq)}};
  return s;
}

// Unlike InventoryItem, managed has no omit option here, so false is printed. Of the three times
// only removed_at may be left out; the other two are printed even when empty.
template <>
const RecordSchema& SchemaOf<FleetItem>() {
  using R = FleetItem;
  static const RecordSchema s{
      "FleetItem",
      {Field<&R::id>("id", kReq), Field<&R::user_id>("userId", kReq),
       Field<&R::user_email>("userEmail", kDef, kOmitEmpty), Field<&R::device_id>("deviceId", kReq),
       Field<&R::hostname>("hostname", kDef, kOmitEmpty), Field<&R::client>("client", kReq),
       Field<&R::item_type>("itemType", kReq), Field<&R::name>("name", kReq),
       Field<&R::endpoint>("endpoint", kDef, kOmitEmpty), Field<&R::transport>("transport", kDef, kOmitEmpty),
       Field<&R::managed>("managed", kReq), Field<&R::version>("version", kDef, kOmitEmpty),
       Field<&R::detail>("detail", kDef, kOmitEmpty), Field<&R::enabled>("enabled", kReq),
       Field<&R::status>("status", kReq), Field<&R::removed_at>("removedAt", kDef, kOmitEmptyTime),
       Field<&R::first_seen_at>("firstSeenAt", kReq, kTime), Field<&R::last_seen_at>("lastSeenAt", kReq, kTime)}};
  return s;
}

// Neither field has an omit option, so an absent list shows as null and stays distinct from an
// empty one, printed as [].
template <>
const RecordSchema& SchemaOf<FleetList>() {
  using R = FleetList;
  static const RecordSchema s{"FleetList", {Field<&R::items>("items", kDef), Field<&R::total>("total", kDef)}};
  return s;
}

// These keys are in snake_case, unlike the camelCase of the fleet records. An empty last_used_at
// is still printed, as "".
template <>
const RecordSchema& SchemaOf<DeviceKey>() {
  using R = DeviceKey;
  static const RecordSchema s{
      "DeviceKey",
      {Field<&R::id>("id", kReq), Field<&R::device_id>("device_id", kReq), Field<&R::jkt>("jkt", kReq),
       Field<&R::name>("name", kReq), Field<&R::status>("status", kReq),
       Field<&R::last_used_at>("last_used_at", kReq, kTime), Field<&R::created_at>("created_at", kReq, kTime)}};
  return s;
}

// The "devices" key belongs to the table only; DeviceList::WriteJSON prints the list without it.
template <>
const RecordSchema& SchemaOf<DeviceList>() {
  using R = DeviceList;
  static const RecordSchema s{"DeviceList", {Field<&R::devices>("devices", kDef)}};
  return s;
}

// port is a nested struct, but its fields are reached through the member pointer and listed at the
// top level: a port of 7777 prints as "proxy_port": 7777, with no "port" object around it.
template <>
const RecordSchema& SchemaOf<SettingsDocument>() {
  using R = SettingsDocument;
  static const RecordSchema s{"SettingsDocument",
                              Then(ProxySettingsFields<&R::port>(),
                                   {Field<&R::configured_clients>("configured_clients", kDef),
                                    Field<&R::device_id>("device_id", kDef)})};
  return s;
}

// The fields of user are flattened in the same way, which lets the text also be read as a plain
// WhoamiResult. The two ids follow them and vanish when empty.
template <>
const RecordSchema& SchemaOf<WhoamiDocument>() {
  using R = WhoamiDocument;
  static const RecordSchema s{"WhoamiDocument",
                              Then(WhoamiResultFields<&R::user>(),
                                   {Field<&R::agent_id>("agent_id", kDef, kOmitEmpty),
                                    Field<&R::client_id>("client_id", kDef, kOmitEmpty)})};
  return s;
}

template <>
const RecordSchema& SchemaOf<GeneratedConfig>() {
  using R = GeneratedConfig;
  static const RecordSchema s{"GeneratedConfig",
                              {Field<&R::client>("client", kReq), Field<&R::config>("config", kReq),
                               Field<&R::path>("path", kReq), Field<&R::servers>("servers", kReq)}};
  return s;
}

// Keys, order and omissions come from the tables above, so a new struct member is not printed
// until its table has an entry for it.
void InventoryItem::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void InventoryReport::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void FleetItem::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void FleetList::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void DeviceKey::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void DeviceList::WriteJSON(orvane::json::Writer& w) const {
  // Writes the value of this one field in place of an object: null without a list, [] for an empty
  // one. The name must match the key in the table.
  WriteDocumentField(SchemaOf<DeviceList>(), this, "devices", w);
}
void SettingsDocument::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void WhoamiDocument::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void GeneratedConfig::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }

}  // namespace orvane::contract
