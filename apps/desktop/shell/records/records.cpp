/*
 * Gives the record types plain named functions over the shared templates ReadFromText,
 * ReadFromValue and Write, so that each signature fixes the type and callers name no template.
 * Readers hand back the template's Result as it is, leaving a failure to the caller; writers
 * return the text directly and have no error path. Nothing is kept between calls, so they can be
 * called in any order.
 */
#include "apps/desktop/shell/records/records.h"

namespace desktop::records {

Result<ScanResult> ReadScanResult(std::string_view t) { return ReadFromText<ScanResult>(t); }
// Reads a summary that stands alone as its own document, not one inside a scan result.
Result<ScanSummary> ReadScanSummary(std::string_view t) { return ReadFromText<ScanSummary>(t); }

std::string WriteScanResult(const ScanResult& v) { return Write(v); }
std::string WriteDiscoveredServer(const DiscoveredServer& v) { return Write(v); }
std::string WriteDiscoveredExtension(const DiscoveredExtension& v) { return Write(v); }
std::string WriteScanSummary(const ScanSummary& v) { return Write(v); }

// Settings can come in two forms: this takes JSON text, while ReadProxySettings takes a value
// already parsed, which saves writing it out and parsing it again.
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
// Expects the item itself as the whole text; a full response goes through
// ReadUsageBreakdownResponse.
Result<UsageBreakdownItem> ReadUsageBreakdownItem(std::string_view t) {
  return ReadFromText<UsageBreakdownItem>(t);
}

std::string WriteStatsResult(const StatsResult& v) { return Write(v); }
std::string WriteUsageBreakdownResponse(const UsageBreakdownResponse& v) { return Write(v); }
std::string WriteUsageBreakdownItem(const UsageBreakdownItem& v) { return Write(v); }

Result<SyncReport> ReadSyncReport(std::string_view t) { return ReadFromText<SyncReport>(t); }
std::string WriteSyncReport(const SyncReport& v) { return Write(v); }

}  // namespace desktop::records
