// The registry's records, as the registry sends them and as quillet prints
// them (camelCase keys, passed on unchanged).
#pragma once

#include <string>
#include <vector>

#include "pkg/contract/documents.h"
#include "pkg/contract/records.h"
#include "pkg/jsonwriter/jsonwriter.h"

namespace quillet::api {

// One tool of a server, and one MCP server of the organisation with whether
// the signed-in user may use it (`servers --json` prints them as they are).
// The registry's full list, read when the user's list is missing, leaves
// access false; MyServers then gives every server access.
using Tool = orvane::contract::MyServerTool;
using Server = orvane::contract::MyServer;

// One entry of this machine's inventory.
using orvane::contract::InventoryItem;

struct InventoryReportResult {
  int64_t received = 0;
  int64_t removed = 0;
};

// One inventory entry of any device of the organisation.
using orvane::contract::FleetItem;

// The fleet's items (absent when the registry sent no list) and total.
using orvane::contract::FleetList;

// The usage figures, as the desktop reads them.
using orvane::contract::UsageBreakdownItem;      // success_rate in percent
using orvane::contract::UsageBreakdownResponse;  // items never absent

// A device key registered to the account.
using orvane::contract::DeviceKey;

// The account's device keys; absent when the platform sent no list.
using orvane::contract::DeviceList;

struct MFAFactor {
  std::string factor_id, secret, qr_code, uri;
};

struct MFAChallenge {
  std::string challenge_id, expires_at;
};

}  // namespace quillet::api
