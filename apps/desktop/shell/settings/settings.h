// The desktop's own settings: the record AppSettings and its file
// settings.json in the application-data directory. The settings are stored
// and handed back to the page; nothing else of the desktop reads them and
// quillet never receives them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/contract/addresses.h"
#include "pkg/contract/records.h"
#include "pkg/errors/errors.h"

namespace desktop::settings {

// The application identifier: the application-data directory is the roaming
// application-data folder joined with it.
inline constexpr std::string_view kAppIdentifier = "dev.orvane.desktop";

// The default gateway address: the platform API endpoint.
using orvane::contract::kDefaultPlatformAPIURL;

// Replaces gateway_url at load when set and not empty.
inline constexpr const char* kGatewayURLEnv = "ORVANE_GATEWAY_URL";

inline constexpr std::string_view kFileName = "settings.json";

// All three keys are required, in the file and in the page's argument.
using orvane::contract::AppSettings;

// The application-data directory: RoamingAppDataDir() joined with the
// identifier; "" when no such folder can be named.
std::string AppDataDir();

// The defaults, without the environment's override.
AppSettings DefaultSettings();

// The settings of dir/settings.json, a leading UTF-8 byte-order mark read
// as nothing. Never fails and reports nothing: a missing, unreadable or
// unparsable file, or one that fails any rule of the record (a key missing
// or given twice, a value of the wrong kind, null, text after the value),
// gives the whole default record.
// ORVANE_GATEWAY_URL, when set and not empty, then replaces gateway_url.
// First removes the temporary that a save cut off by a kill left beside
// the file. Reads the environment: the main thread, before other threads
// start.
AppSettings LoadSettings(const std::string& dir);

// Writes dir/settings.json, creating dir and its parents: the object
// indented by two spaces, no final newline, with the record's keys and,
// after them, every other member the file held (as it was written there).
// An existing file keeps its mode; a new one is 0644. The file is replaced
// whole (a temporary beside it renamed over it), so a failed or cut-short
// save leaves the old file as it was. Fails with the system's message.
orvane::errors::Result<void> SaveSettingsFile(const std::string& dir, const AppSettings& s);

// The save_settings command's `newSettings` value: an object goes to
// ReadAppSettings, an array to ReadAppSettingsArray, anything else fails
// with "invalid type: ..., expected struct AppSettings". No positions.
orvane::errors::Result<AppSettings> ReadSettingsArgument(const nlohmann::json& value);
orvane::errors::Result<AppSettings> ReadAppSettings(const nlohmann::json& object);
// A text and two bools; another length fails with "invalid length N,
// expected struct AppSettings with 3 elements" (fewer) or "... expected
// fewer elements in array" (more).
orvane::errors::Result<AppSettings> ReadAppSettingsArray(const nlohmann::json& array);

// The reply of get_settings: the three keys, compact.
std::string WriteAppSettings(const AppSettings& s);

}  // namespace desktop::settings
