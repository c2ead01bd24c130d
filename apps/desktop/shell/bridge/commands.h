// The bodies of the 19 commands, each run on the calling thread to its end,
// and the readers of the arguments that only they take. The texts of their
// failures are the page's to show.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/bridge/args.h"
#include "apps/desktop/shell/bridge/bridge.h"
#include "apps/desktop/shell/settings/settings.h"
#include "apps/desktop/shell/state/state.h"

namespace desktop::bridge {

using AppStateRef = std::shared_ptr<desktop::AppState>;
using settings::AppSettings;

// The application state from the framework's store; fails until setup has
// handed it over.
args::Arg<AppStateRef> StateArg(App& app, std::string_view command);
// An AppSettings under the key, read by the settings' own rules.
args::Arg<AppSettings> SettingsArg(std::string_view command, const nlohmann::json& a, std::string_view key);

// The client keys of quillet's client table, in its order: the only words
// that configure_client and unconfigure_client pass on.
bool IsClientKey(std::string_view client);

// Sign-in.
CommandResult CheckAuth();
CommandResult StartLogin();
CommandResult PollLogin(const std::string& device_code);
CommandResult GetExchangeLink();
CommandResult Logout();

// The AI tools' files and the organisation's servers.
CommandResult SyncConfigs();
CommandResult ConfigureClient(const std::string& client);
CommandResult UnconfigureClient(const std::string& client);
CommandResult GetMyServers();

// Statistics and usage; the group is "server" when the page gave none.
CommandResult GetCliStats();
CommandResult GetUsageBreakdown(const std::string& group);

// The audit and the shared state.
CommandResult RunAuditNow(App& app);
CommandResult GetLatestScan(desktop::AppState& state);
CommandResult GetSettings(desktop::AppState& state);
CommandResult SaveSettings(App& app, desktop::AppState& state, const AppSettings& settings);

// The proxy.
CommandResult ProxyStatus();
CommandResult SetProxyPort(desktop::AppState& state, uint16_t port);

// The desktop.
CommandResult RevealInFinder(const std::string& path);
CommandResult SetUpdateAvailable(App& app, const std::optional<std::string>& version);

}  // namespace desktop::bridge
