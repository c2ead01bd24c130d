#include <optional>
#include <stop_token>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/audit/audit.h"
#include "cmd/quillet/internal/audit/watch.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/report/report.h"
#include "pkg/signals/signals.h"

namespace quillet::cmd {
namespace {

constexpr const char* kAuditLong =
    "Audit scans all known MCP client configurations on this machine\n"
    "and identifies which servers are managed by Orvane (approved) and which\n"
    "are unknown (potential shadow AI).\n\n"
    "Examples:\n"
    "  quillet audit                 One-time scan, print results\n"
    "  quillet audit --report        Scan and send results to Orvane\n"
    "  quillet audit --watch         Continuously monitor for config changes\n"
    "  quillet audit --json          Output results as JSON";

// Sends the inventory when it changed or an hour has passed; a failure is
// shown and the audit goes on. A stop ends the sending, quietly.
void sendReport(std::stop_token stop, const audit::ScanResult& scan) {
  auto sent = report::SendIfChanged(stop, GatewayURL(), PlatformURL(), scan);
  if (!sent && stop.stop_requested()) return;
  if (!sent) return output::Error("Inventory report failed: %s", sent.error());
  if (sent->sent)
    output::Success("Reported %d item(s) to Orvane (%d pruned)", sent->result.received, sent->result.removed);
  else
    output::Plain("Inventory unchanged since the last report; not re-sent");
}

using StopResult = orvane::errors::Result<std::unique_ptr<orvane::signals::StopOnSignals>>;

// Rescans on every change until Ctrl+C or a terminate signal; with
// `with_report` each changed scan is also reported, until `report_stop`.
void watch(const StopResult& stop, bool with_report, std::stop_token report_stop) {
  output::Plain("");
  output::Info("Watching for config changes... (Ctrl+C to stop)");
  if (!stop) {
    output::Error("Watch failed: %s", stop.error().Message());
    return;
  }
  audit::WatchConfig config;
  config.gateway = GatewayURL();
  config.on_change = [with_report, report_stop](const audit::ScanResult& scan) {
    if (with_report) sendReport(report_stop, scan);
    output::Plain("");
    audit::PrintTable(scan);
  };
  if (auto watched = audit::Watch((*stop)->Fd(), config); !watched)
    output::Error("Watch failed: %s", watched.error().Message());
}

// Reports its own failures: the audit always ends with status 0.
orvane::errors::Result<void> runAudit(cli::Command& cmd, const std::vector<std::string>&) {
  const bool with_report = cmd.GetBool("report");
  const bool watching = cmd.GetBool("watch") && !output::IsJSON();
  // A report may start threads (the keyring's, the resolver's); the signals
  // are blocked first, so that every thread leaves them to the watch.
  StopResult stop = watching ? orvane::signals::StopOnSignals::Create() : StopResult(nullptr);
  // While watching, the signal also ends a report waiting on the registry.
  std::stop_source report_stop;
  std::optional<orvane::signals::StopSourceOnSignal> forward;
  if (stop && *stop) forward.emplace(**stop, report_stop);
  audit::ScanResult scan = audit::ScanAll(GatewayURL());
  if (with_report) sendReport(report_stop.get_token(), scan);
  if (output::IsJSON()) {
    output::JSON(scan);
    return {};
  }
  audit::PrintTable(scan);
  if (watching) watch(stop, with_report, report_stop.get_token());
  return {};
}

}  // namespace

void AddAuditCommand(cli::Command& root) {
  cli::Command& audit = root.Add("audit", "Scan local MCP configs for unapproved servers");
  audit.Long(kAuditLong).Run(runAudit);
  audit.BoolFlag("report", false, "Send scan results to Orvane API");
  audit.BoolFlag("watch", false, "Continuously monitor config files for changes");
}

}  // namespace quillet::cmd
