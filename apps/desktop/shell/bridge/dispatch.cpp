#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "apps/desktop/shell/bridge/args.h"
#include "apps/desktop/shell/bridge/bridge.h"
#include "apps/desktop/shell/bridge/commands.h"

namespace desktop::bridge {
namespace {

using Body = CommandResult (*)(App& app, std::string_view name, const nlohmann::json& args);

// Runs the body with the argument read, or fails with the argument's text.
template <class T, class F>
CommandResult with(args::Arg<T> arg, F body) {
  if (!arg) return orvane::errors::Fail(std::move(arg.error()));
  return body(std::move(*arg));
}

struct Command {
  std::string_view name;
  Lane lane;
  Body body;
};

// The 19 commands with their lanes; each reads its arguments in the order
// the page's table gives them, the framework's values first. The audit
// reads the AI tools' files that the client commands change, so it keeps
// their order; sign-in, the organisation's servers, statistics, the proxy
// and the desktop's settings each have their own.
const std::array<Command, 19> kCommands = {{
    {"check_auth", Lane::kSignIn, [](App&, std::string_view, const nlohmann::json&) { return CheckAuth(); }},
    {"start_login", Lane::kSignIn, [](App&, std::string_view, const nlohmann::json&) { return StartLogin(); }},
    {"poll_login", Lane::kSignIn,
     [](App&, std::string_view name, const nlohmann::json& a) {
       return with(args::Text(name, a, "deviceCode"), PollLogin);
     }},
    {"get_exchange_link", Lane::kSignIn, [](App&, std::string_view, const nlohmann::json&) { return GetExchangeLink(); }},
    {"logout", Lane::kSignIn, [](App&, std::string_view, const nlohmann::json&) { return Logout(); }},
    {"sync_configs", Lane::kClients, [](App&, std::string_view, const nlohmann::json&) { return SyncConfigs(); }},
    {"configure_client", Lane::kClients,
     [](App&, std::string_view name, const nlohmann::json& a) {
       return with(args::Text(name, a, "client"), ConfigureClient);
     }},
    {"unconfigure_client", Lane::kClients,
     [](App&, std::string_view name, const nlohmann::json& a) {
       return with(args::Text(name, a, "client"), UnconfigureClient);
     }},
    {"get_my_servers", Lane::kServers, [](App&, std::string_view, const nlohmann::json&) { return GetMyServers(); }},
    {"get_cli_stats", Lane::kStats, [](App&, std::string_view, const nlohmann::json&) { return GetCliStats(); }},
    {"get_usage_breakdown", Lane::kStats,
     [](App&, std::string_view name, const nlohmann::json& a) {
       return with(args::OptionalText(name, a, "groupBy"), [](std::optional<std::string> group) {
         return GetUsageBreakdown(group.value_or("server"));
       });
     }},
    {"run_audit_now", Lane::kClients,
     [](App& app, std::string_view name, const nlohmann::json&) {
       return with(StateArg(app, name), [&app](AppStateRef) { return RunAuditNow(app); });
     }},
    {"get_latest_scan", Lane::kNone,
     [](App& app, std::string_view name, const nlohmann::json&) {
       return with(StateArg(app, name), [](AppStateRef state) { return GetLatestScan(*state); });
     }},
    {"get_settings", Lane::kSettings,
     [](App& app, std::string_view name, const nlohmann::json&) {
       return with(StateArg(app, name), [](AppStateRef state) { return GetSettings(*state); });
     }},
    {"save_settings", Lane::kSettings,
     [](App& app, std::string_view name, const nlohmann::json& a) {
       return with(StateArg(app, name), [&](AppStateRef state) {
         return with(SettingsArg(name, a, "newSettings"),
                     [&](AppSettings settings) { return SaveSettings(app, *state, settings); });
       });
     }},
    {"proxy_status", Lane::kProxy,
     [](App& app, std::string_view name, const nlohmann::json&) {
       return with(StateArg(app, name), [](AppStateRef) { return ProxyStatus(); });
     }},
    {"set_proxy_port", Lane::kProxy,
     [](App& app, std::string_view name, const nlohmann::json& a) {
       return with(StateArg(app, name), [&](AppStateRef state) {
         return with(args::Port(name, a, "port"), [&](uint16_t port) { return SetProxyPort(*state, port); });
       });
     }},
    {"reveal_in_finder", Lane::kDesktop,
     [](App&, std::string_view name, const nlohmann::json& a) {
       return with(args::Text(name, a, "path"), RevealInFinder);
     }},
    {"set_update_available", Lane::kNone,
     [](App& app, std::string_view name, const nlohmann::json& a) {
       return with(args::OptionalText(name, a, "version"),
                   [&app](std::optional<std::string> version) { return SetUpdateAvailable(app, version); });
     }},
}};

// The commands that neither run a program nor touch a file.
constexpr std::array<std::string_view, 3> kQuick = {"get_latest_scan", "get_settings", "set_update_available"};

const Command* find(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

bool IsCommand(std::string_view name) { return find(name) != nullptr; }

Lane LaneOf(std::string_view name) {
  const Command* c = find(name);
  return c == nullptr ? Lane::kNone : c->lane;
}

bool IsQuick(std::string_view name) { return std::find(kQuick.begin(), kQuick.end(), name) != kQuick.end(); }

std::optional<CommandResult> DispatchCommand(App& app, std::string_view name, const nlohmann::json& args) {
  const Command* c = find(name);
  if (c == nullptr) return std::nullopt;
  if (auto object = args::Object(name, args); !object) return CommandResult(orvane::errors::Fail(std::move(object.error())));
  return c->body(app, name, args);
}

}  // namespace desktop::bridge
