#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/audit/audit.h"
#include "cmd/quillet/internal/audit/watch.h"
#include "cmd/quillet/internal/output/output.h"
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

// Rescans on every change until Ctrl+C or a terminate signal.
void watch() {
  output::Plain("");
  output::Info("Watching for config changes... (Ctrl+C to stop)");
  auto stop = orvane::signals::StopOnSignals::Create();
  if (!stop) {
    output::Error("Watch failed: %s", stop.error().Message());
    return;
  }
  audit::WatchConfig config;
  config.gateway = GatewayURL();
  config.on_change = [](const audit::ScanResult& scan) {
    output::Plain("");
    audit::PrintTable(scan);
  };
  if (auto watched = audit::Watch((*stop)->Fd(), config); !watched)
    output::Error("Watch failed: %s", watched.error().Message());
}

// Reports its own failures: the audit always ends with status 0.
orvane::errors::Result<void> runAudit(cli::Command& cmd, const std::vector<std::string>&) {
  audit::ScanResult scan = audit::ScanAll(GatewayURL());
  if (output::IsJSON()) {
    output::JSON(scan);
    return {};
  }
  audit::PrintTable(scan);
  if (cmd.GetBool("watch")) watch();
  return {};
}

}  // namespace

void AddAuditCommand(cli::Command& root) {
  cli::Command& audit = root.Add("audit", "Scan local MCP configs for unapproved servers");
  audit.Long(kAuditLong).Run(runAudit);
  audit.BoolFlag("watch", false, "Continuously monitor config files for changes");
}

}  // namespace quillet::cmd
