/*
 * Builds one field table per record type and serves it through SchemaOf, so that a record's keys,
 * its required fields and its omission rules sit in one place. Each table is a function-local
 * static: the first call constructs it, later calls return the same object, and C++ guards that
 * construction between threads. The WriteJSON methods hand the record to WriteTo instead of naming
 * keys themselves. AllRecords gathers the addresses of the tables for code that walks every
 * record, such as the generator of the page's types. A new record needs its SchemaOf
 * specialization declared in the header, defined here and listed in AllRecords.
 */
#include "pkg/contract/records.h"

#include "pkg/jsonwriter/jsonwriter.h"

namespace orvane::contract {

namespace {
// Short names for the two presences, so that each table row stays readable: kReq marks a key that
// must be there, kDef one whose absence leaves the member at its default.
constexpr Presence kReq = Presence::kRequired;
constexpr Presence kDef = Presence::kDefaulted;
}  // namespace

// Field receives a member pointer, a key and a presence but no kind, so the kind follows from the
// member's type: name is a std::string and gives a text, orvane_managed a bool. Changing a
// member's type in the header therefore changes the table, and the page's declaration with it.
template <>
const RecordSchema& SchemaOf<DiscoveredServer>() {
  using R = DiscoveredServer;
  static const RecordSchema s{"DiscoveredServer",
                              {Field<&R::name>("name", kReq), Field<&R::endpoint>("endpoint", kReq),
                               Field<&R::transport>("transport", kReq),
                               Field<&R::status>("status", kReq),
                               Field<&R::orvane_managed>("orvane_managed", kReq)}};
  return s;
}

// The optional texts are left out when empty, so an absent version and an empty one read back
// alike. The enabled field is defaulted too but carries no omit flag, so a false is still written.
template <>
const RecordSchema& SchemaOf<DiscoveredExtension>() {
  using R = DiscoveredExtension;
  static const RecordSchema s{
      "DiscoveredExtension",
      {Field<&R::client>("client", kReq), Field<&R::type>("type", kReq),
       Field<&R::name>("name", kReq), Field<&R::version>("version", kDef, kOmitEmpty),
       Field<&R::marketplace>("marketplace", kDef, kOmitEmpty), Field<&R::enabled>("enabled", kDef),
       Field<&R::detail>("detail", kDef, kOmitEmpty),
       Field<&R::installed_at>("installed_at", kDef, kOmitEmptyTime)}};
  return s;
}

// A client without servers and one whose file failed to parse can both lack the servers key; a
// parse_error key tells them apart, and it appears only when its text isn't empty.
template <>
const RecordSchema& SchemaOf<ClientScanResult>() {
  using R = ClientScanResult;
  static const RecordSchema s{
      "ClientScanResult",
      {Field<&R::client>("client", kReq), Field<&R::config_path>("config_path", kReq),
       Field<&R::exists>("exists", kReq), Field<&R::servers>("servers", kDef, kOmitEmpty),
       Field<&R::parse_error>("parse_error", kDef, kOmitEmpty)}};
  return s;
}

// The plugin and skill counts are defaulted, so a summary that lacks them still reads, with both
// at 0. The other five counts have no such fallback.
template <>
const RecordSchema& SchemaOf<ScanSummary>() {
  using R = ScanSummary;
  static const RecordSchema s{
      "ScanSummary",
      {Field<&R::total_clients>("total_clients", kReq),
       Field<&R::configured_count>("configured_count", kReq),
       Field<&R::total_servers>("total_servers", kReq),
       Field<&R::approved_servers>("approved_servers", kReq),
       Field<&R::unknown_servers>("unknown_servers", kReq),
       Field<&R::total_plugins>("total_plugins", kDef),
       Field<&R::total_skills>("total_skills", kDef)}};
  return s;
}

// An empty extensions list leaves no key, while clients has no omit flag and keeps its key even
// when empty. There is no row for user_email, which is what keeps that key out of the record;
// adding one would carry it through to whatever uses this table.
template <>
const RecordSchema& SchemaOf<ScanResult>() {
  using R = ScanResult;
  static const RecordSchema s{
      "ScanResult",
      {Field<&R::timestamp>("timestamp", kReq, kTime), Field<&R::hostname>("hostname", kReq),
       Field<&R::clients>("clients", kDef), Field<&R::extensions>("extensions", kDef, kOmitEmpty),
       Field<&R::summary>("summary", kReq)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<ProxySettings>() {
  // The empty path makes the list start at the record itself: Field<Path...,
  // &ProxySettings::proxy_port> becomes Field<&ProxySettings::proxy_port>. Change the fields in
  // the header's template, not here, so that documents embedding this record keep the same keys.
  static const RecordSchema s{"ProxySettings", ProxySettingsFields<>()};
  return s;
}

template <>
const RecordSchema& SchemaOf<WhoamiResult>() {
  // Uses the header's shared list with an empty path, as ProxySettings does, so email and its
  // siblings are read straight from the record.
  static const RecordSchema s{"WhoamiResult", WhoamiResultFields<>()};
  return s;
}

// Both durations are defaulted, so a reply without them yields 0; code that waits on interval has
// to allow for that value.
template <>
const RecordSchema& SchemaOf<DeviceFlowInit>() {
  using R = DeviceFlowInit;
  static const RecordSchema s{
      "DeviceFlowInit",
      {Field<&R::device_code>("device_code", kReq), Field<&R::user_code>("user_code", kReq),
       Field<&R::verification_uri>("verification_uri", kReq),
       Field<&R::expires_in>("expires_in", kDef), Field<&R::interval>("interval", kDef)}};
  return s;
}

// Only status is certain to be present. The message and the identity fields vanish when empty, so
// a reply holding nothing but a status is complete.
template <>
const RecordSchema& SchemaOf<DeviceFlowPoll>() {
  using R = DeviceFlowPoll;
  static const RecordSchema s{
      "DeviceFlowPoll",
      {Field<&R::status>("status", kReq), Field<&R::message>("message", kDef, kOmitEmpty),
       Field<&R::user_email>("user_email", kDef, kOmitEmpty),
       Field<&R::user_id>("user_id", kDef, kOmitEmpty), Field<&R::org_id>("org_id", kDef, kOmitEmpty),
       Field<&R::org_name>("org_name", kDef, kOmitEmpty)}};
  return s;
}

// The kTime flag marks expires_at as a time although the member is a plain string; the page's
// declaration takes its time remark from the field's text flag.
template <>
const RecordSchema& SchemaOf<ExchangeLink>() {
  using R = ExchangeLink;
  static const RecordSchema s{"ExchangeLink",
                              {Field<&R::code>("code", kReq),
                               Field<&R::redeem_url>("redeem_url", kReq),
                               Field<&R::expires_at>("expires_at", kReq, kTime)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<StatsSummary>() {
  using R = StatsSummary;
  static const RecordSchema s{
      "StatsSummary",
      {Field<&R::scans_today>("scans_today", kReq),
       Field<&R::scans_this_week>("scans_this_week", kReq),
       Field<&R::total_scans>("total_scans", kReq),
       Field<&R::config_changes>("config_changes", kReq)}};
  return s;
}

// The id is a signed 64-bit number and the three counts are unsigned 32-bit ones, each taken from
// its member's type.
template <>
const RecordSchema& SchemaOf<StatsScanRow>() {
  using R = StatsScanRow;
  static const RecordSchema s{
      "StatsScanRow",
      {Field<&R::id>("id", kReq), Field<&R::timestamp>("timestamp", kReq, kTime),
       Field<&R::total_servers>("total_servers", kReq),
       Field<&R::approved_servers>("approved_servers", kReq),
       Field<&R::unknown_servers>("unknown_servers", kReq)}};
  return s;
}

// An event that concerns no client or server simply lacks those keys, as the four trailing texts
// are left out when empty.
template <>
const RecordSchema& SchemaOf<StatsEvent>() {
  using R = StatsEvent;
  static const RecordSchema s{
      "StatsEvent",
      {Field<&R::id>("id", kReq), Field<&R::timestamp>("timestamp", kReq, kTime),
       Field<&R::event_type>("event_type", kReq), Field<&R::client>("client", kDef, kOmitEmpty),
       Field<&R::server_name>("server_name", kDef, kOmitEmpty),
       Field<&R::status>("status", kDef, kOmitEmpty), Field<&R::detail>("detail", kDef, kOmitEmpty)}};
  return s;
}

// The history and events lists have no omit flag, so their keys stay even when the lists are
// empty; summary is a nested record, described by its own table.
template <>
const RecordSchema& SchemaOf<StatsResult>() {
  using R = StatsResult;
  static const RecordSchema s{"StatsResult",
                              {Field<&R::summary>("summary", kReq),
                               Field<&R::history>("history", kDef),
                               Field<&R::events>("events", kDef)},
                              {2, 1, 0}};
  return s;
}

// Here the keys differ from the member names, as in successRate for success_rate. The compiler
// checks the member pointer but not the key text, so a misspelt key would build and, being
// defaulted, read as 0 or empty without an error.
template <>
const RecordSchema& SchemaOf<UsageBreakdownItem>() {
  using R = UsageBreakdownItem;
  static const RecordSchema s{
      "UsageBreakdownItem",
      {Field<&R::id>("id", kDef), Field<&R::name>("name", kDef),
       Field<&R::invocations>("invocations", kDef),
       Field<&R::success_rate>("successRate", kDef),
       Field<&R::denied_count>("deniedCount", kDef),
       Field<&R::error_count>("errorCount", kDef),
       Field<&R::avg_latency_ms>("avgLatencyMs", kDef)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<UsageBreakdownResponse>() {
  using R = UsageBreakdownResponse;
  static const RecordSchema s{"UsageBreakdownResponse",
                              {Field<&R::group_by>("groupBy", kDef),
                               Field<&R::items>("items", kDef)}};
  return s;
}

// The error key appears only for a failed step; its absence means an empty message, whatever
// changed says.
template <>
const RecordSchema& SchemaOf<SyncResult>() {
  using R = SyncResult;
  static const RecordSchema s{"SyncResult",
                              {Field<&R::client>("client", kReq), Field<&R::path>("path", kReq),
                               Field<&R::changed>("changed", kReq),
                               Field<&R::error>("error", kDef, kOmitEmpty)}};
  return s;
}

// In this record servers is a count, not a list as in ClientScanResult, so the same key has a
// different type in the two tables.
template <>
const RecordSchema& SchemaOf<SyncReport>() {
  using R = SyncReport;
  static const RecordSchema s{"SyncReport",
                              {Field<&R::servers>("servers", kReq), Field<&R::synced>("synced", kDef)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<MyServerTool>() {
  using R = MyServerTool;
  static const RecordSchema s{"MyServerTool",
                              {Field<&R::name>("name", kReq),
                               Field<&R::description>("description", kDef, kOmitEmpty)}};
  return s;
}

// With tool_count at 0 and no tools, neither toolCount nor tools is written; with 3, the record
// carries "toolCount": 3. The access field has no omit flag, so a refusal is stated as false.
template <>
const RecordSchema& SchemaOf<MyServer>() {
  using R = MyServer;
  static const RecordSchema s{
      "MyServer",
      {Field<&R::id>("id", kReq), Field<&R::name>("name", kReq),
       Field<&R::display_name>("displayName", kReq), Field<&R::description>("description", kReq),
       Field<&R::server_type>("serverType", kReq), Field<&R::status>("status", kReq),
       Field<&R::endpoint>("endpoint", kReq), Field<&R::tools>("tools", kDef, kOmitEmpty),
       Field<&R::tool_count>("toolCount", kDef, kOmitEmpty), Field<&R::access>("access", kReq)}};
  return s;
}

// This record has a table but no WriteJSON method, so it is read and written through the table
// alone.
template <>
const RecordSchema& SchemaOf<AppSettings>() {
  using R = AppSettings;
  static const RecordSchema s{"AppSettings",
                              {Field<&R::gateway_url>("gateway_url", kReq),
                               Field<&R::notifications_enabled>("notifications_enabled", kReq),
                               Field<&R::start_on_login>("start_on_login", kReq)}};
  return s;
}

// WriteTo takes the record type from *this, so these bodies stay identical and a field added to a
// table is written without touching them. They are defined here because the header only
// forward-declares Writer.
void DiscoveredServer::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void DiscoveredExtension::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void ClientScanResult::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void ScanSummary::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void ScanResult::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void ProxySettings::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void WhoamiResult::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void DeviceFlowInit::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void DeviceFlowPoll::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void ExchangeLink::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void StatsSummary::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void StatsScanRow::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void StatsEvent::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void StatsResult::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void UsageBreakdownItem::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void UsageBreakdownResponse::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void SyncResult::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void SyncReport::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void MyServerTool::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }
void MyServer::WriteJSON(orvane::json::Writer& w) const { WriteTo(*this, w); }

// Returns a fresh vector of pointers to the static tables; callers don't own them, and they stay
// valid until the statics are destroyed at exit. A call builds any table not built before.
std::vector<const RecordSchema*> AllRecords() {
  // Held records come first: StatsSummary, StatsScanRow and StatsEvent precede StatsResult. The
  // page module prints its interfaces in this order, and a record missing here would get no
  // interface even if another one names it.
  return {&SchemaOf<DiscoveredServer>(), &SchemaOf<DiscoveredExtension>(), &SchemaOf<ClientScanResult>(), &SchemaOf<ScanSummary>(), &SchemaOf<ScanResult>(), &SchemaOf<ProxySettings>(), &SchemaOf<WhoamiResult>(), &SchemaOf<DeviceFlowInit>(), &SchemaOf<DeviceFlowPoll>(), &SchemaOf<ExchangeLink>(), &SchemaOf<StatsSummary>(), &SchemaOf<StatsScanRow>(), &SchemaOf<StatsEvent>(), &SchemaOf<StatsResult>(), &SchemaOf<UsageBreakdownItem>(), &SchemaOf<UsageBreakdownResponse>(), &SchemaOf<SyncResult>(), &SchemaOf<SyncReport>(), &SchemaOf<MyServerTool>(), &SchemaOf<MyServer>(), &SchemaOf<AppSettings>()};
}

}  // namespace orvane::contract
