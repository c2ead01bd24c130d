// fleet: the organisation-wide inventory that every member device reported.
#include <string>
#include <vector>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/api/api.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/report/report.h"

namespace quillet::cmd {
namespace {

using orvane::errors::Result;

constexpr const char* kFleetLong =
    "Fleet shows the org-wide inventory reported by every member device\n"
    "running the Orvane desktop app or 'quillet audit --report'.\n\n"
    "Examples:\n"
    "  quillet fleet                     Current fleet, newest first\n"
    "  quillet fleet --type mcp_server   MCP servers only\n"
    "  quillet fleet --status removed    Items devices stopped reporting\n"
    "  quillet fleet --status all        Current fleet + removed history\n"
    "  quillet fleet --json              Raw JSON for scripting";

// Both filters are handed to ListFleet as typed, empty when not given; no item is filtered, sorted
// or checked here.
Result<void> runFleet(cli::Command& cmd, const std::vector<std::string>&) {
  auth::Credentials creds = TRY(auth::LoadValid({}, PlatformURL()));
  api::Client client(GatewayURL(), PlatformURL(), creds);
  api::FleetList fleet = TRY(client.ListFleet(cmd.GetString("type"), cmd.GetString("status")));
  // Placed before the test for an empty list, so --json prints the reply even when it holds no
  // items.
  if (output::IsJSON()) {
    output::JSON(fleet);
    return {};
  }
  // The list may be absent as well as empty; the order of the two tests keeps an absent one from
  // being dereferenced.
  if (!fleet.items || fleet.items->empty()) {
    output::Warning("No fleet inventory reported yet");
    output::Dimmed("Devices report on scan — run 'quillet audit --report' or install the desktop app.");
    return {};
  }
  // The count is the reply's own total, not the number of rows printed below.
  output::Header("Fleet Inventory (%d)", fleet.total);
  output::Plain("");
  output::Plain("%s", report::FleetHeaderRow());
  // Read once, before the loop, so that all rows are set against the same moment however long the
  // printing takes.
  const orvane::timeutil::Time now = orvane::timeutil::NowUTC();
  // The row is an argument and not the format, so a percent sign in a reported name is printed as
  // it is.
  for (const api::FleetItem& item : *fleet.items) output::Plain("%s", report::FleetRow(item, now));
  return {};
}

}  // namespace

void AddFleetCommand(cli::Command& root) {
  cli::Command& fleet = root.Add("fleet", "List MCPs, plugins, and skills across your organization's devices");
  fleet.Long(kFleetLong).Run(runFleet);
  fleet.StringFlag("type", "", "Filter by item type: mcp_server, plugin, skill");
  // The default here is an empty string, not "active": the command leaves that choice to the call.
  fleet.StringFlag("status", "", "Filter by status: active (default), removed, all");
}

}  // namespace quillet::cmd
