/*
 * Each body here turns one page command into a call on quillet, the audit, the settings, the
 * sidecar or the tray, and gives back either JSON text or a failure. Most pass their result
 * through reply, text or done, which move an error on and write a value as JSON. Commands with
 * nothing to report answer "null". State is reached through cells whose Lock may yield nothing, so
 * the reads start from a fallback value.
 */
#include "apps/desktop/shell/bridge/commands.h"

#include <array>
#include <utility>

#include "apps/desktop/shell/audit/audit.h"
#include "apps/desktop/shell/records/records.h"
#include "apps/desktop/shell/sidecar/quillet.h"
#include "apps/desktop/shell/sidecar/sidecar.h"
#include "apps/desktop/shell/tray/tray.h"
#include "pkg/contract/clients.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"

namespace desktop::bridge {
namespace {

namespace strfmt = orvane::strfmt;
using orvane::errors::Fail;

constexpr uint16_t kDefaultProxyPort = 7777;

constexpr const auto& kClientKeys = orvane::contract::kClients;

// The text as a JSON string, escaped as every reply is.
std::string jsonString(std::string_view text) {
  orvane::json::Writer w(orvane::json::Style::kCompact, orvane::json::Escape::kMinimal);
  w.String(text);
  // A single string always serialises.
  return std::move(w).Finish().value_or("\"\"");
}

// The record's reply, or the failure's text.
template <class R>
CommandResult reply(orvane::errors::Result<R> value, std::string (*write)(const R&)) {
  // The error is moved out before the writer is reached, so a writer only sees a value that
  // exists.
  if (!value) return Fail(std::move(value.error()));
  return write(*value);
}

// quillet's output as a JSON string, or the failure's text.
CommandResult text(orvane::errors::Result<std::string> out) {
  if (!out) return Fail(std::move(out.error()));
  return jsonString(*out);
}

// "null", or the failure's text.
CommandResult done(orvane::errors::Result<void> r) {
  if (!r) return Fail(std::move(r.error()));
  return "null";
}

// Builds the list in table order, with the separator put before each key but the first, so keys a
// and b read "a, b". The test compares this text word for word.
CommandResult refuseClient(const std::string& client) {
  std::string keys;
  for (auto key : kClientKeys) keys += (keys.empty() ? "" : ", ") + std::string(key);
  return Fail(strfmt::Sprintf("unknown client %q: expected one of %s", client, keys));
}

}  // namespace

// Hands back shared ownership, so the state lives at least as long as the body that uses it.
args::Arg<AppStateRef> StateArg(App& app, std::string_view command) {
  if (auto state = app.State().Get<desktop::AppState>()) return state;
  return Fail(strfmt::Sprintf("the application state is not ready for command `%s`", command));
}

args::Arg<AppSettings> SettingsArg(std::string_view command, const nlohmann::json& a, std::string_view key) {
  auto value = args::Value(command, a, key);
  if (!value) return Fail(std::move(value.error()));
  // The first star unwraps the result and the second follows it to the JSON value. A reader's
  // failure is wrapped by Invalid, so the text carries the command and the key as well as the
  // cause.
  auto s = settings::ReadSettingsArgument(**value);
  if (!s) return Fail(args::Invalid(command, key, s.error().Message()));
  return std::move(*s);
}

// The match is exact: case, spaces and the empty string all count, and a key is accepted only as
// the table spells it.
bool IsClientKey(std::string_view client) {
  for (auto key : kClientKeys)
    if (key == client) return true;
  return false;
}

CommandResult CheckAuth() { return reply(quillet::Whoami(), records::WriteWhoamiResult); }

CommandResult StartLogin() { return reply(quillet::AuthStart(), records::WriteDeviceFlowInit); }

CommandResult PollLogin(const std::string& device_code) {
  return reply(quillet::AuthPoll(device_code), records::WriteDeviceFlowPoll);
}

CommandResult GetExchangeLink() { return reply(quillet::ExchangeLink(), records::WriteExchangeLink); }

CommandResult Logout() { return done(quillet::Logout()); }

CommandResult SyncConfigs() { return reply(quillet::ConfigSync(), records::WriteSyncReport); }

CommandResult ConfigureClient(const std::string& client) {
  // The key is checked before quillet is called, so an unknown word costs no run and is answered
  // with the list of valid ones.
  if (!IsClientKey(client)) return refuseClient(client);
  return text(quillet::ConfigInstall(client));
}

CommandResult UnconfigureClient(const std::string& client) {
  if (!IsClientKey(client)) return refuseClient(client);
  return text(quillet::ConfigUninstall(client));
}

CommandResult GetMyServers() {
  auto value = quillet::Servers();
  if (!value) return Fail(std::move(value.error()));
  // quillet's answer goes on as it came, with neither a record writer nor string quoting, unlike
  // the text that ConfigureClient returns.
  return std::move(*value);
}

CommandResult GetCliStats() { return reply(quillet::Stats(), records::WriteStatsResult); }

CommandResult GetUsageBreakdown(const std::string& group) {
  // An empty group counts as none given, so "" and "server" ask for the same breakdown.
  return reply(quillet::Usage(group.empty() ? "server" : group), records::WriteUsageBreakdownResponse);
}

CommandResult RunAuditNow(App& app) {
  auto scan = audit::RunAuditReport();
  if (!scan) return Fail(std::move(scan.error()));
  return audit::Publish(app, *scan, audit::Record::kAlways);
}

CommandResult GetLatestScan(desktop::AppState& state) {
  std::optional<records::ScanResult> scan;
  // The scan is copied while the guard lives, which is only for this statement, so the JSON is
  // written with the cell unlocked. No scan yet and no lock both end as "null".
  if (auto guard = state.latest_scan->Lock()) scan = **guard;
  if (!scan) return "null";
  return records::WriteScanResult(*scan);
}

CommandResult GetSettings(desktop::AppState& state) {
  // The defaults stand when the lock yields nothing, so the page still gets a full settings
  // record.
  AppSettings s = settings::DefaultSettings();
  if (auto guard = state.app_settings->Lock()) s = **guard;
  return settings::WriteAppSettings(s);
}

CommandResult SaveSettings(App& app, desktop::AppState& state, const AppSettings& s) {
  auto dir = app.AppDataDir();
  if (!dir) return Fail(std::move(dir.error()));
  // The file is written before the shared copy changes. If the write fails, the command returns
  // here and GetSettings goes on answering with the old values.
  if (auto saved = settings::SaveSettingsFile(*dir, s); !saved) return Fail(std::move(saved.error()));
  if (auto guard = state.app_settings->Lock()) **guard = s;
  return "null";
}

CommandResult ProxyStatus() {
  // When quillet gives no port, for whatever reason, the reply carries 7777 instead of a failure.
  records::ProxySettings s{.proxy_port = quillet::ProxyPort().value_or(kDefaultProxyPort)};
  return records::WriteProxySettings(s);
}

CommandResult SetProxyPort(desktop::AppState& state, uint16_t port) {
  // Zero is the one value of the type outside 1..65535; the upper bound is held by uint16_t
  // itself.
  if (port == 0) return Fail(strfmt::Sprintf("port must be 1..65535, got %d", port));
  // The port is set before the sidecar is stopped, so a refusal leaves the running one untouched.
  // The stop must come before the start. If the start fails, the page gets that error while the
  // new port stays set.
  if (auto set = quillet::SetProxyPort(port); !set) return Fail(std::move(set.error()));
  desktop::StopSidecar(*state.proxy_state);
  if (auto started = desktop::StartSidecar(*state.proxy_state); !started)
    return Fail(std::move(started.error()));
  return "null";
}

CommandResult RevealInFinder(const std::string& path) {
  if (auto shown = orvane::platform::ShowFile(path); !shown)
    return Fail(strfmt::Sprintf("Failed to reveal in Explorer: %s", shown.error()));
  return "null";
}

CommandResult SetUpdateAvailable(App& app, const std::optional<std::string>& version) {
  auto item = app.State().Get<tray::UpdateItem>();
  // With no menu entry registered there is nothing to relabel, and the page is answered as if it
  // had been done.
  if (!item) return "null";
  (void)app.SetMenuEntryText(item->entry_id, tray::UpdateEntryText(version));  // an entry gone is no failure
  return "null";
}

}  // namespace desktop::bridge
