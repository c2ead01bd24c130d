#include "apps/desktop/shell/records/records.h"

namespace desktop::records {

namespace {
constexpr Presence kReq = Presence::kRequired;
constexpr Presence kDef = Presence::kDefaulted;
}  // namespace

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

template <>
const RecordSchema& SchemaOf<DiscoveredExtension>() {
  using R = DiscoveredExtension;
  static const RecordSchema s{
      "DiscoveredExtension",
      {Field<&R::client>("client", kReq), Field<&R::type>("type", kReq),
       Field<&R::name>("name", kReq), Field<&R::version>("version", kDef),
       Field<&R::marketplace>("marketplace", kDef), Field<&R::enabled>("enabled", kDef),
       Field<&R::detail>("detail", kDef), Field<&R::installed_at>("installed_at", kDef)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<ClientScanResult>() {
  using R = ClientScanResult;
  static const RecordSchema s{
      "ClientScanResult",
      {Field<&R::client>("client", kReq), Field<&R::config_path>("config_path", kReq),
       Field<&R::exists>("exists", kReq), Field<&R::servers>("servers", kDef),
       Field<&R::parse_error>("parse_error", kDef)}};
  return s;
}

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

template <>
const RecordSchema& SchemaOf<ScanResult>() {
  using R = ScanResult;
  static const RecordSchema s{
      "ScanResult",
      {Field<&R::timestamp>("timestamp", kReq), Field<&R::hostname>("hostname", kReq),
       Field<&R::clients>("clients", kDef), Field<&R::extensions>("extensions", kDef),
       Field<&R::summary>("summary", kReq)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<ProxySettings>() {
  using R = ProxySettings;
  static const RecordSchema s{"ProxySettings", {Field<&R::proxy_port>("proxy_port", kReq)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<WhoamiResult>() {
  using R = WhoamiResult;
  static const RecordSchema s{
      "WhoamiResult",
      {Field<&R::authenticated>("authenticated", kReq), Field<&R::email>("email", kDef),
       Field<&R::user_id>("user_id", kDef), Field<&R::org_id>("org_id", kDef),
       Field<&R::org_name>("org_name", kDef), Field<&R::expires_at>("expires_at", kDef),
       Field<&R::expired>("expired", kDef)}};
  return s;
}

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

template <>
const RecordSchema& SchemaOf<DeviceFlowPoll>() {
  using R = DeviceFlowPoll;
  static const RecordSchema s{
      "DeviceFlowPoll",
      {Field<&R::status>("status", kReq), Field<&R::message>("message", kDef),
       Field<&R::user_email>("user_email", kDef), Field<&R::user_id>("user_id", kDef),
       Field<&R::org_id>("org_id", kDef), Field<&R::org_name>("org_name", kDef)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<ExchangeLink>() {
  using R = ExchangeLink;
  static const RecordSchema s{"ExchangeLink",
                              {Field<&R::code>("code", kReq),
                               Field<&R::redeem_url>("redeem_url", kReq),
                               Field<&R::expires_at>("expires_at", kReq)}};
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

template <>
const RecordSchema& SchemaOf<StatsScanRow>() {
  using R = StatsScanRow;
  static const RecordSchema s{
      "StatsScanRow",
      {Field<&R::id>("id", kReq), Field<&R::timestamp>("timestamp", kReq),
       Field<&R::total_servers>("total_servers", kReq),
       Field<&R::approved_servers>("approved_servers", kReq),
       Field<&R::unknown_servers>("unknown_servers", kReq)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<StatsEvent>() {
  using R = StatsEvent;
  static const RecordSchema s{
      "StatsEvent",
      {Field<&R::id>("id", kReq), Field<&R::timestamp>("timestamp", kReq),
       Field<&R::event_type>("event_type", kReq), Field<&R::client>("client", kDef),
       Field<&R::server_name>("server_name", kDef), Field<&R::status>("status", kDef),
       Field<&R::detail>("detail", kDef)}};
  return s;
}

template <>
const RecordSchema& SchemaOf<StatsResult>() {
  using R = StatsResult;
  static const RecordSchema s{"StatsResult",
                              {Field<&R::summary>("summary", kReq),
                               Field<&R::history>("history", kDef),
                               Field<&R::events>("events", kDef)}};
  return s;
}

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

Result<ScanResult> ReadScanResult(std::string_view t) { return ReadFromText<ScanResult>(t); }
Result<ScanSummary> ReadScanSummary(std::string_view t) { return ReadFromText<ScanSummary>(t); }

std::string WriteScanResult(const ScanResult& v) { return Write(v); }
std::string WriteDiscoveredServer(const DiscoveredServer& v) { return Write(v); }
std::string WriteDiscoveredExtension(const DiscoveredExtension& v) { return Write(v); }
std::string WriteScanSummary(const ScanSummary& v) { return Write(v); }

Result<ProxySettings> ParseProxySettings(std::string_view t) {
  return ReadFromText<ProxySettings>(t);
}
Result<ProxySettings> ReadProxySettings(const nlohmann::json& v) {
  return ReadFromValue<ProxySettings>(v);
}
std::string WriteProxySettings(const ProxySettings& v) { return Write(v); }

Result<WhoamiResult> ReadWhoamiResult(std::string_view t) { return ReadFromText<WhoamiResult>(t); }
Result<DeviceFlowInit> ReadDeviceFlowInit(std::string_view t) {
  return ReadFromText<DeviceFlowInit>(t);
}
Result<DeviceFlowPoll> ReadDeviceFlowPoll(std::string_view t) {
  return ReadFromText<DeviceFlowPoll>(t);
}
Result<ExchangeLink> ReadExchangeLink(std::string_view t) { return ReadFromText<ExchangeLink>(t); }

std::string WriteWhoamiResult(const WhoamiResult& v) { return Write(v); }
std::string WriteDeviceFlowInit(const DeviceFlowInit& v) { return Write(v); }
std::string WriteDeviceFlowPoll(const DeviceFlowPoll& v) { return Write(v); }
std::string WriteExchangeLink(const ExchangeLink& v) { return Write(v); }

Result<StatsResult> ReadStatsResult(std::string_view t) { return ReadFromText<StatsResult>(t); }
Result<StatsEvent> ReadStatsEvent(std::string_view t) { return ReadFromText<StatsEvent>(t); }
Result<UsageBreakdownResponse> ReadUsageBreakdownResponse(std::string_view t) {
  return ReadFromText<UsageBreakdownResponse>(t);
}
Result<UsageBreakdownItem> ReadUsageBreakdownItem(std::string_view t) {
  return ReadFromText<UsageBreakdownItem>(t);
}

std::string WriteStatsResult(const StatsResult& v) { return Write(v); }
std::string WriteUsageBreakdownResponse(const UsageBreakdownResponse& v) { return Write(v); }
std::string WriteUsageBreakdownItem(const UsageBreakdownItem& v) { return Write(v); }

}  // namespace desktop::records
