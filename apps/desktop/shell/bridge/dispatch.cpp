/*
 * Maps a command's name to its lane and to the body that reads its arguments and runs it. One
 * constant table holds all of this, and the lookups by name search it, so a command's lane and
 * body can't drift apart. DispatchCommand finds the entry, checks the arguments' shape and calls
 * the body on the caller's thread. Queueing is left to the caller, which asks IsCommand, LaneOf
 * and IsQuick first.
 */
#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "apps/desktop/shell/bridge/args.h"
#include "apps/desktop/shell/bridge/bridge.h"
#include "apps/desktop/shell/bridge/commands.h"
#include "pkg/contract/commands.h"

namespace desktop::bridge {
namespace {

namespace contract = orvane::contract;

using Body = CommandResult (*)(App& app, std::string_view name, const nlohmann::json& args);

// Runs the body with the argument read, or fails with the argument's text.
template <class T, class F>
CommandResult with(args::Arg<T> arg, F body) {
  // A failed argument ends the command here, before its body has had any effect. Nested calls
  // therefore report the first bad argument in reading order.
  if (!arg) return orvane::errors::Fail(std::move(arg.error()));
  return body(std::move(*arg));
}

// The body is a plain function pointer, so the table's lambdas may capture nothing; what they need
// comes in as parameters. This also lets the table be built at compile time.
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
constexpr std::array<Command, contract::kCommands.size()> kCommands = {{
    {contract::kCheckAuth.name, Lane::kSignIn, [](App&, std::string_view, const nlohmann::json&) { return CheckAuth(); }},
    {contract::kStartLogin.name, Lane::kSignIn, [](App&, std::string_view, const nlohmann::json&) { return StartLogin(); }},
    {contract::kPollLogin.name, Lane::kSignIn,
     [](App&, std::string_view name, const nlohmann::json& a) {
       // The command's function is passed as it is, since it takes just the text that was read.
       return with(args::Text(name, a, contract::kPollLogin.arg.key), PollLogin);
     }},
    {contract::kGetExchangeLink.name, Lane::kSignIn, [](App&, std::string_view, const nlohmann::json&) { return GetExchangeLink(); }},
    {contract::kLogout.name, Lane::kSignIn, [](App&, std::string_view, const nlohmann::json&) { return Logout(); }},
    {contract::kSyncConfigs.name, Lane::kClients, [](App&, std::string_view, const nlohmann::json&) { return SyncConfigs(); }},
    {contract::kConfigureClient.name, Lane::kClients,
     [](App&, std::string_view name, const nlohmann::json& a) {
       return with(args::Text(name, a, contract::kConfigureClient.arg.key), ConfigureClient);
     }},
    {contract::kUnconfigureClient.name, Lane::kClients,
     [](App&, std::string_view name, const nlohmann::json& a) {
       return with(args::Text(name, a, contract::kUnconfigureClient.arg.key), UnconfigureClient);
     }},
    {contract::kGetMyServers.name, Lane::kServers, [](App&, std::string_view, const nlohmann::json&) { return GetMyServers(); }},
    {contract::kGetCliStats.name, Lane::kStats, [](App&, std::string_view, const nlohmann::json&) { return GetCliStats(); }},
    {contract::kGetUsageBreakdown.name, Lane::kStats,
     [](App&, std::string_view name, const nlohmann::json& a) {
       // A missing group becomes "server" here, while one given as an empty string passes through
       // and is replaced in GetUsageBreakdown.
       return with(args::OptionalText(name, a, contract::kGetUsageBreakdown.arg.key), [](std::optional<std::string> group) {
         return GetUsageBreakdown(group.value_or("server"));
       });
     }},
    {contract::kRunAuditNow.name, Lane::kClients,
     [](App& app, std::string_view name, const nlohmann::json&) {
       // The state itself is not used, but asking for it makes the command fail before the audit
       // runs when setup has not handed it over.
       return with(StateArg(app, name), [&app](AppStateRef) { return RunAuditNow(app); });
     }},
    {contract::kGetLatestScan.name, Lane::kNone,
     [](App& app, std::string_view name, const nlohmann::json&) {
       return with(StateArg(app, name), [](AppStateRef state) { return GetLatestScan(*state); });
     }},
    {contract::kGetSettings.name, Lane::kSettings,
     [](App& app, std::string_view name, const nlohmann::json&) {
       return with(StateArg(app, name), [](AppStateRef state) { return GetSettings(*state); });
     }},
    {contract::kSaveSettings.name, Lane::kSettings,
     [](App& app, std::string_view name, const nlohmann::json& a) {
       // The inner lambdas capture by reference, which holds because with calls them before it
       // returns. The state is read before the settings, so a missing state is reported even when
       // the settings are malformed too.
       return with(StateArg(app, name), [&](AppStateRef state) {
         return with(SettingsArg(name, a, contract::kSaveSettings.arg.key),
                     [&](AppSettings settings) { return SaveSettings(app, *state, settings); });
       });
     }},
    {contract::kProxyStatus.name, Lane::kProxy,
     [](App& app, std::string_view name, const nlohmann::json&) {
       // The state only acts as a gate here: ProxyStatus takes nothing from it.
       return with(StateArg(app, name), [](AppStateRef) { return ProxyStatus(); });
     }},
    {contract::kSetProxyPort.name, Lane::kProxy,
     [](App& app, std::string_view name, const nlohmann::json& a) {
       return with(StateArg(app, name), [&](AppStateRef state) {
         // The state's failure comes before the port's, and the shared pointer in the outer lambda
         // keeps the state alive through the sidecar's restart.
         return with(args::Port(name, a, contract::kSetProxyPort.arg.key), [&](uint16_t port) { return SetProxyPort(*state, port); });
       });
     }},
    {contract::kRevealInFinder.name, Lane::kDesktop,
     [](App&, std::string_view name, const nlohmann::json& a) {
       return with(args::Text(name, a, contract::kRevealInFinder.arg.key), RevealInFinder);
     }},
    {contract::kSetUpdateAvailable.name, Lane::kNone,
     [](App& app, std::string_view name, const nlohmann::json& a) {
       return with(args::OptionalText(name, a, contract::kSetUpdateAvailable.arg.key),
                   [&app](std::optional<std::string> version) { return SetUpdateAvailable(app, version); });
     }},
}};

// The dispatcher serves the declared commands, in their order.
static_assert([] {
  // Compares the tables position by position, so two swapped rows stop the build. A forgotten row
  // does too: the array's size comes from the contract, and the last entry would be left with an
  // empty name.
  for (size_t i = 0; i < kCommands.size(); ++i)
    if (kCommands[i].name != contract::kCommands[i].name) return false;
  return true;
}());

// The commands that neither run a program nor touch a file.
constexpr std::array<std::string_view, 3> kQuick = {contract::kGetLatestScan.name, contract::kGetSettings.name,
                                                    contract::kSetUpdateAvailable.name};

// The pointer leads into the constant table, so it stays valid for the whole run and nobody frees
// it.
const Command* find(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

bool IsCommand(std::string_view name) { return find(name) != nullptr; }

// kNone is the answer both for an unknown name and for commands that have no lane, so a caller
// must ask IsCommand to tell them apart.
Lane LaneOf(std::string_view name) {
  const Command* c = find(name);
  return c == nullptr ? Lane::kNone : c->lane;
}

// Of these only get_settings has a lane, so it is the one whose quick path depends on that lane
// being idle.
bool IsQuick(std::string_view name) { return std::find(kQuick.begin(), kQuick.end(), name) != kQuick.end(); }

std::optional<CommandResult> DispatchCommand(App& app, std::string_view name, const nlohmann::json& args) {
  const Command* c = find(name);
  // An empty optional means that no such command exists, which the caller can tell from a command
  // that ran and failed.
  if (c == nullptr) return std::nullopt;
  // The shape is checked for every command, even one that reads no arguments, so the bodies can
  // look up keys without checking it again.
  if (auto object = args::Object(name, args); !object) return CommandResult(orvane::errors::Fail(std::move(object.error())));
  return c->body(app, name, args);
}

}  // namespace desktop::bridge
