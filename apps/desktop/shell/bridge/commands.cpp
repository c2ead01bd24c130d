#include "apps/desktop/shell/bridge/commands.h"

#include <array>
#include <utility>
#include <vector>

#include "apps/desktop/shell/audit/audit.h"
#include "apps/desktop/shell/records/records.h"
#include "apps/desktop/shell/sidecar/sidecar.h"
#include "apps/desktop/shell/tray/tray.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"

namespace desktop::bridge {
namespace {

namespace strfmt = orvane::strfmt;

constexpr uint16_t kDefaultProxyPort = 7777;

constexpr std::array<std::string_view, 9> kClientKeys = {
    "claude-code", "claude-desktop", "cursor", "windsurf", "vscode", "cline", "continue", "zed", "amazon-q",
};

// A quillet run and what its failures are called: the start failure's text
// and, when the command tests the exit status, the text for a status other
// than 0 (each with %s for the system's message or quillet's standard error).
struct Run {
  std::vector<std::string> args;
  std::string_view start_failed;
  std::string_view exit_failed;  // empty: the exit status is not tested
};

// Standard output of the run, or the command's error text.
std::expected<std::string, std::string> relay(const Run& r) {
  auto run = desktop::RunQuillet(r.args);
  if (!run) return std::unexpected(strfmt::Sprintf(r.start_failed, run.error()));
  if (!r.exit_failed.empty() && run->exit_code != 0)
    return std::unexpected(strfmt::Sprintf(r.exit_failed, run->err));
  return std::move(run->out);
}

// The text as a JSON string, escaped as every reply is.
std::string jsonString(std::string_view text) {
  orvane::json::Writer w(orvane::json::Style::kCompact, orvane::json::Escape::kMinimal);
  w.String(text);
  // A single string always serialises.
  return std::move(w).Finish().value_or("\"\"");
}

// What the page gets when quillet's output is not the record: the reader's
// message, and with `raw` quillet's whole output behind it.
struct Parse {
  std::string_view failed;  // "... %s" or "... %s (raw: %s)"
  bool raw = false;
};

template <class R>
CommandResult record(const Run& r, const Parse& p, orvane::errors::Result<R> (*read)(std::string_view),
                     std::string (*write)(const R&)) {
  auto out = relay(r);
  if (!out) return std::unexpected(std::move(out.error()));
  auto value = read(*out);
  if (!value) {
    if (p.raw) return std::unexpected(strfmt::Sprintf(p.failed, value.error(), *out));
    return std::unexpected(strfmt::Sprintf(p.failed, value.error()));
  }
  return write(*value);
}

// One JSON value with whitespace around it, written compact; nesting deeper
// than the record readers take is refused.
std::expected<std::string, std::string> readValue(const std::string& text) {
  // The records' reader judges the text, so its messages and depth bound are
  // those of every other output; the value is then formed from checked text.
  if (auto checked = records::CheckText(text); !checked) return std::unexpected(checked.error().Message());
  try {
    return nlohmann::json::parse(text).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

CommandResult refuseClient(const std::string& client) {
  std::string keys;
  for (auto key : kClientKeys) keys += (keys.empty() ? "" : ", ") + std::string(key);
  return std::unexpected(strfmt::Sprintf("unknown client %q: expected one of %s", client, keys));
}

}  // namespace

args::Arg<AppStateRef> StateArg(App& app, std::string_view command) {
  if (auto state = app.State().Get<desktop::AppState>()) return state;
  return std::unexpected(strfmt::Sprintf("the application state is not ready for command `%s`", command));
}

args::Arg<AppSettings> SettingsArg(std::string_view command, const nlohmann::json& a, std::string_view key) {
  auto value = args::Value(command, a, key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto s = settings::ReadSettingsArgument(**value);
  if (!s) return std::unexpected(args::Invalid(command, key, s.error().Message()));
  return std::move(*s);
}

bool IsClientKey(std::string_view client) {
  for (auto key : kClientKeys)
    if (key == client) return true;
  return false;
}

CommandResult CheckAuth() {
  return record(Run{{"whoami", "--json"}, "Failed to run quillet whoami: %s", ""},
                Parse{"Failed to parse whoami output: %s"}, records::ReadWhoamiResult, records::WriteWhoamiResult);
}

CommandResult StartLogin() {
  return record(Run{{"auth", "start", "--json"}, "Failed to run quillet auth start: %s", "auth start failed: %s"},
                Parse{"Failed to parse auth start output: %s (raw: %s)", true}, records::ReadDeviceFlowInit,
                records::WriteDeviceFlowInit);
}

CommandResult PollLogin(const std::string& device_code) {
  return record(Run{{"auth", "poll", "--device-code", device_code, "--json"}, "Failed to run quillet auth poll: %s", ""},
                Parse{"Failed to parse auth poll output: %s (raw: %s)", true}, records::ReadDeviceFlowPoll,
                records::WriteDeviceFlowPoll);
}

CommandResult GetExchangeLink() {
  return record(Run{{"auth", "exchange-link", "--json"}, "Failed to run quillet auth exchange-link: %s",
                    "exchange-link failed: %s"},
                Parse{"Failed to parse exchange-link output: %s (raw: %s)", true}, records::ReadExchangeLink,
                records::WriteExchangeLink);
}

CommandResult Logout() {
  auto out = relay(Run{{"logout"}, "Failed to run quillet logout: %s", "Logout failed: %s"});
  if (!out) return std::unexpected(std::move(out.error()));
  return "null";
}

CommandResult SyncConfigs() {
  auto out = relay(Run{{"config", "sync", "--json"}, "Failed to run quillet config sync: %s",
                       "quillet config sync failed: %s"});
  if (!out) return std::unexpected(std::move(out.error()));
  return jsonString(*out);
}

CommandResult ConfigureClient(const std::string& client) {
  if (!IsClientKey(client)) return refuseClient(client);
  auto out = relay(Run{{"config", client, "--install"}, "Failed to run quillet config: %s", "quillet config failed: %s"});
  if (!out) return std::unexpected(std::move(out.error()));
  return jsonString(*out);
}

CommandResult UnconfigureClient(const std::string& client) {
  if (!IsClientKey(client)) return refuseClient(client);
  auto out = relay(Run{{"config", client, "--uninstall"}, "Failed to run quillet config --uninstall: %s",
                       "quillet config --uninstall failed: %s"});
  if (!out) return std::unexpected(std::move(out.error()));
  return jsonString(*out);
}

CommandResult GetMyServers() {
  auto out = relay(Run{{"servers", "--json"}, "Failed to run quillet servers: %s", "quillet servers failed: %s"});
  if (!out) return std::unexpected(std::move(out.error()));
  auto value = readValue(*out);
  if (!value) return std::unexpected(strfmt::Sprintf("Failed to parse servers output: %s", value.error()));
  return std::move(*value);
}

CommandResult GetCliStats() {
  return record(Run{{"stats", "--json"}, "Failed to run quillet stats: %s", "quillet stats failed: %s"},
                Parse{"Failed to parse stats output: %s"}, records::ReadStatsResult, records::WriteStatsResult);
}

CommandResult GetUsageBreakdown(const std::string& group) {
  return record(Run{{"usage", "--json", "--group-by", group.empty() ? "server" : group},
                    "Failed to run quillet usage: %s", "quillet usage failed: %s"},
                Parse{"Failed to parse usage output: %s"}, records::ReadUsageBreakdownResponse,
                records::WriteUsageBreakdownResponse);
}

CommandResult RunAuditNow(App& app) {
  auto scan = audit::RunAuditReport();
  if (!scan) return std::unexpected(scan.error().Message());
  return audit::Publish(app, *scan, audit::Record::kAlways);
}

CommandResult GetLatestScan(desktop::AppState& state) {
  std::optional<records::ScanResult> scan;
  if (auto guard = state.latest_scan->Lock()) scan = **guard;
  if (!scan) return "null";
  return records::WriteScanResult(*scan);
}

CommandResult GetSettings(desktop::AppState& state) {
  AppSettings s = settings::DefaultSettings();
  if (auto guard = state.app_settings->Lock()) s = **guard;
  return settings::WriteAppSettings(s);
}

CommandResult SaveSettings(App& app, desktop::AppState& state, const AppSettings& s) {
  auto dir = app.AppDataDir();
  if (!dir) return std::unexpected(dir.error().Message());
  if (auto saved = settings::SaveSettingsFile(*dir, s); !saved) return std::unexpected(saved.error().Message());
  if (auto guard = state.app_settings->Lock()) **guard = s;
  return "null";
}

CommandResult ProxyStatus() {
  records::ProxySettings s{.proxy_port = desktop::ReadProxyPort().value_or(kDefaultProxyPort)};
  return records::WriteProxySettings(s);
}

CommandResult SetProxyPort(desktop::AppState& state, uint16_t port) {
  if (port == 0) return std::unexpected(strfmt::Sprintf("port must be 1..65535, got %d", port));
  auto out = relay(Run{{"settings", "set", "proxy-port", std::to_string(port)}, "run quillet settings set: %s",
                       "quillet settings set failed: %s"});
  if (!out) return std::unexpected(std::move(out.error()));
  desktop::StopSidecar(*state.proxy_state);
  if (auto started = desktop::StartSidecar(*state.proxy_state); !started)
    return std::unexpected(started.error().Message());
  return "null";
}

CommandResult RevealInFinder(const std::string& path) {
  if (auto shown = orvane::platform::ShowFile(path); !shown)
    return std::unexpected(strfmt::Sprintf("Failed to reveal in Explorer: %s", shown.error()));
  return "null";
}

CommandResult SetUpdateAvailable(App& app, const std::optional<std::string>& version) {
  auto item = app.State().Get<tray::UpdateItem>();
  if (!item) return "null";
  (void)app.SetMenuEntryText(item->entry_id, tray::UpdateEntryText(version));  // an entry gone is no failure
  return "null";
}

}  // namespace desktop::bridge
