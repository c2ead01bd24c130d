// Reading the registry's and the platform's replies into the records, and
// the request bodies; private to the api component. A reply is one JSON
// object; keys a record does not know are ignored, missing or null keys leave
// their fields empty, a key of the wrong kind fails the read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/quillet/internal/api/types.h"
#include "pkg/errors/errors.h"

namespace quillet::api {

// The registry's reply as its reader takes it: each invalid UTF-8 sequence
// made U+FFFD and each escaped lone surrogate \ufffd, so that one bad text
// costs that text alone. A sound reply is returned as it is; a mended one is
// kept in storage.
std::string_view Mended(std::string_view reply, std::string& storage);

// {"servers": [Server...], "total": n}; a reply without "servers" fails
// with "no server list" (null is an empty list).
orvane::errors::Result<std::vector<Server>> ParseServers(std::string_view reply);
// {"servers": [{"server": Server, "access": bool}...]}, likewise; each
// server's fields and its access read into one record.
orvane::errors::Result<std::vector<Server>> ParseMyServers(std::string_view reply);
orvane::errors::Result<InventoryReportResult> ParseInventoryResult(std::string_view reply);
orvane::errors::Result<FleetList> ParseFleet(std::string_view reply);
// The registry's usage figures, converted: success rates computed, the
// registry's groupBy kept.
orvane::errors::Result<UsageBreakdownResponse> ParseUsage(std::string_view reply);

orvane::errors::Result<MFAFactor> ParseMFAFactor(std::string_view reply);
orvane::errors::Result<MFAChallenge> ParseMFAChallenge(std::string_view reply);
orvane::errors::Result<DeviceKey> ParseDeviceKey(std::string_view reply);
// {"devices": [DeviceKey...]}
orvane::errors::Result<DeviceList> ParseDevices(std::string_view reply);

// The compact body of an inventory report.
orvane::errors::Result<std::string> InventoryReportBody(const std::string& device_id, const std::string& hostname,
                                                        const std::vector<InventoryItem>& items);

}  // namespace quillet::api
