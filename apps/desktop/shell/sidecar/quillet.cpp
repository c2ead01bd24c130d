#include "apps/desktop/shell/sidecar/quillet.h"

#include <cstdio>
#include <utility>

#include "apps/desktop/shell/sidecar/sidecar.h"
#include "pkg/jsonc/jsonc.h"
#include "pkg/strfmt/strfmt.h"

namespace desktop::quillet {
namespace {

namespace strfmt = orvane::strfmt;
using orvane::errors::Fail;

// One line on standard error, written whole.
void note(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A quillet run and what its failures are called: the start failure's text
// and, when the command tests the exit status, the text for a status other
// than 0 (each with %s for the system's message or quillet's standard error).
struct Run {
  std::vector<std::string> args;
  std::string_view start_failed;
  std::string_view exit_failed;  // empty: the exit status is not tested
};

// Standard output of the run, or the failure's text.
Result<std::string> relay(const Run& r) {
  auto run = desktop::RunQuillet(r.args);
  if (!run) return Fail(strfmt::Sprintf(r.start_failed, run.error()));
  if (!r.exit_failed.empty() && run->exit_code != 0) return Fail(strfmt::Sprintf(r.exit_failed, run->FailureText()));
  return std::move(run->out);
}

// What the failure is called when quillet's output is not the record: the
// reader's message, and with `raw` quillet's whole output behind it.
struct Parse {
  std::string_view failed;  // "... %s" or "... %s (raw: %s)"
  bool raw = false;
};

template <class R>
Result<R> record(const Run& r, const Parse& p, Result<R> (*read)(std::string_view)) {
  std::string out = TRY(relay(r));
  auto value = read(out);
  if (!value) {
    if (p.raw) return Fail(strfmt::Sprintf(p.failed, value.error(), out));
    return Fail(strfmt::Sprintf(p.failed, value.error()));
  }
  return std::move(*value);
}

}  // namespace

Result<records::WhoamiResult> Whoami() {
  return record(Run{{"whoami", "--json"}, "Failed to run quillet whoami: %s", ""},
                Parse{"Failed to parse whoami output: %s"}, records::ReadWhoamiResult);
}

Result<records::DeviceFlowInit> AuthStart() {
  return record(Run{{"auth", "start", "--json"}, "Failed to run quillet auth start: %s", "auth start failed: %s"},
                Parse{"Failed to parse auth start output: %s (raw: %s)", true}, records::ReadDeviceFlowInit);
}

Result<records::DeviceFlowPoll> AuthPoll(const std::string& device_code) {
  return record(Run{{"auth", "poll", "--device-code", device_code, "--json"}, "Failed to run quillet auth poll: %s", ""},
                Parse{"Failed to parse auth poll output: %s (raw: %s)", true}, records::ReadDeviceFlowPoll);
}

Result<records::ExchangeLink> ExchangeLink() {
  return record(Run{{"auth", "exchange-link", "--json"}, "Failed to run quillet auth exchange-link: %s",
                    "exchange-link failed: %s"},
                Parse{"Failed to parse exchange-link output: %s (raw: %s)", true}, records::ReadExchangeLink);
}

Result<void> Logout() {
  TRY(relay(Run{{"logout"}, "Failed to run quillet logout: %s", "Logout failed: %s"}));
  return {};
}

Result<records::SyncReport> ConfigSync() {
  return record(Run{{"config", "sync", "--json"}, "Failed to run quillet config sync: %s",
                    "quillet config sync failed: %s"},
                Parse{"Failed to parse config sync output: %s"}, records::ReadSyncReport);
}

Result<std::string> ConfigInstall(const std::string& client) {
  return relay(Run{{"config", client, "--install"}, "Failed to run quillet config: %s", "quillet config failed: %s"});
}

Result<std::string> ConfigUninstall(const std::string& client) {
  return relay(Run{{"config", client, "--uninstall"}, "Failed to run quillet config --uninstall: %s",
                   "quillet config --uninstall failed: %s"});
}

Result<std::string> Servers() {
  std::string out = TRY(relay(Run{{"servers", "--json"}, "Failed to run quillet servers: %s", "quillet servers failed: %s"}));
  // The records' reader judges the text, so its messages and depth bound are
  // those of every other output. The reply is the checked text itself, made
  // compact where it lies: an answer of tens of MiB costs no tree of values
  // and no second copy.
  if (auto checked = records::CheckText(out); !checked)
    return Fail(strfmt::Sprintf("Failed to parse servers output: %s", checked.error().Message()));
  orvane::jsonc::Compact(out);
  return out;
}

Result<records::StatsResult> Stats() {
  return record(Run{{"stats", "--json"}, "Failed to run quillet stats: %s", "quillet stats failed: %s"},
                Parse{"Failed to parse stats output: %s"}, records::ReadStatsResult);
}

Result<records::UsageBreakdownResponse> Usage(const std::string& group) {
  return record(Run{{"usage", "--json", "--group-by", group}, "Failed to run quillet usage: %s", "quillet usage failed: %s"},
                Parse{"Failed to parse usage output: %s"}, records::ReadUsageBreakdownResponse);
}

Result<void> StatsRecord() {
  auto run = desktop::RunQuillet({"stats", "--record"});
  if (!run) return Fail("Failed to run quillet stats --record: " + run.error().Message());
  if (run->exit_code != 0) note("quillet stats --record failed: " + run->FailureText());
  return {};
}

Result<std::optional<records::ScanResult>> AuditReport() {
  std::string path = desktop::ResolveSidecarPath();
  note("Running audit with: " + path);
  auto run = desktop::RunCaptured({path, "audit", "--json", "--report"});
  if (!run && run.error().Is(desktop::kRunEnded)) {
    note("quillet audit failed: " + run.error().Message());
    return Fail(std::move(run.error()));
  }
  if (!run) {
    note(strfmt::Sprintf("quillet not found at %s: %s", path, run.error()));
    return std::nullopt;
  }
  if (run->exit_code != 0) {
    note("quillet audit exited with error: " + run->FailureText());
    return std::nullopt;
  }
  auto scan = records::ReadScanResult(run->out);
  if (!scan) {
    note("Failed to parse quillet audit output: " + scan.error().Message());
    return Fail(std::move(scan.error()));
  }
  return std::move(*scan);
}

Result<uint16_t> ProxyPort() {
  CapturedRun run = TRY(RunQuillet({"settings", "get", "--json"}));
  if (!run.Succeeded()) return Fail("quillet settings get failed: " + run.FailureText());
  auto settings = TRY(records::ParseProxySettings(strfmt::TrimSpace(run.out)));
  return settings.proxy_port;
}

Result<void> SetProxyPort(uint16_t port) {
  TRY(relay(Run{{"settings", "set", "proxy-port", std::to_string(port)}, "run quillet settings set: %s",
                "quillet settings set failed: %s"}));
  return {};
}

std::vector<std::string> ServeCommand(const std::string& path) { return {path, "serve"}; }

}  // namespace desktop::quillet
