// The records the desktop reads from quillet's JSON output and hands to the
// page: the audit (ScanResult and its parts), the proxy settings, the sign-in
// replies, the local statistics and the usage figures, as pkg/contract
// declares them; a record never holds an absent value. Each reader takes
// quillet's whole standard output (decoded as UTF-8) and gives the record or
// the reader's message; each writer gives the compact JSON text that goes to
// the page. Any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/contract/record_table.h"
#include "pkg/contract/records.h"
#include "pkg/errors/errors.h"

namespace desktop::records {

template <class T>
using Result = orvane::errors::Result<T>;

using orvane::contract::CheckText;
using orvane::contract::Field;
using orvane::contract::FieldKind;
using orvane::contract::FieldSpec;
using orvane::contract::kMaxDepth;
using orvane::contract::Presence;
using orvane::contract::ReadFromText;
using orvane::contract::ReadFromValue;
using orvane::contract::ReadText;
using orvane::contract::ReadValue;
using orvane::contract::RecordSchema;
using orvane::contract::SchemaOf;
using orvane::contract::Write;
using orvane::contract::WriteCompact;
using orvane::contract::WriteIndented;

using orvane::contract::DiscoveredServer;
using orvane::contract::DiscoveredExtension;
using orvane::contract::ClientScanResult;
using orvane::contract::ScanSummary;
using orvane::contract::ScanResult;
using orvane::contract::ProxySettings;
using orvane::contract::WhoamiResult;
using orvane::contract::DeviceFlowInit;
using orvane::contract::DeviceFlowPoll;
using orvane::contract::ExchangeLink;
using orvane::contract::StatsSummary;
using orvane::contract::StatsScanRow;
using orvane::contract::StatsEvent;
using orvane::contract::StatsResult;
using orvane::contract::UsageBreakdownItem;
using orvane::contract::UsageBreakdownResponse;
using orvane::contract::SyncResult;
using orvane::contract::SyncReport;

// ---- The audit -------------------------------------------------------------

Result<ScanResult> ReadScanResult(std::string_view text);
Result<ScanSummary> ReadScanSummary(std::string_view text);

// The reply of get_latest_scan and run_audit_now, and the payload of
// audit-update.
std::string WriteScanResult(const ScanResult& v);
// Also the fingerprint texts of the background audit: equal values give
// equal bytes.
std::string WriteDiscoveredServer(const DiscoveredServer& v);
std::string WriteDiscoveredExtension(const DiscoveredExtension& v);
std::string WriteScanSummary(const ScanSummary& v);

// ---- The proxy settings ------------------------------------------------------

// The record from text: the value, then whitespace only.
Result<ProxySettings> ParseProxySettings(std::string_view text);
// The record from an already parsed value; messages carry no position.
Result<ProxySettings> ReadProxySettings(const nlohmann::json& value);
// {"proxy_port":N}
std::string WriteProxySettings(const ProxySettings& v);

// ---- Sign-in -------------------------------------------------------------------

Result<WhoamiResult> ReadWhoamiResult(std::string_view text);
Result<DeviceFlowInit> ReadDeviceFlowInit(std::string_view text);
Result<DeviceFlowPoll> ReadDeviceFlowPoll(std::string_view text);
Result<ExchangeLink> ReadExchangeLink(std::string_view text);

std::string WriteWhoamiResult(const WhoamiResult& v);
std::string WriteDeviceFlowInit(const DeviceFlowInit& v);
std::string WriteDeviceFlowPoll(const DeviceFlowPoll& v);
std::string WriteExchangeLink(const ExchangeLink& v);

// ---- Statistics and usage -------------------------------------------------------

Result<StatsResult> ReadStatsResult(std::string_view text);
Result<StatsEvent> ReadStatsEvent(std::string_view text);
Result<UsageBreakdownResponse> ReadUsageBreakdownResponse(std::string_view text);
Result<UsageBreakdownItem> ReadUsageBreakdownItem(std::string_view text);

std::string WriteStatsResult(const StatsResult& v);
std::string WriteUsageBreakdownResponse(const UsageBreakdownResponse& v);
std::string WriteUsageBreakdownItem(const UsageBreakdownItem& v);

// ---- The AI tools' files ----------------------------------------------------------

Result<SyncReport> ReadSyncReport(std::string_view text);
std::string WriteSyncReport(const SyncReport& v);

}  // namespace desktop::records
