// The organisation's side: servers (the organisation's MCP servers and the
// user's access), usage (the gateway's invocation counts) and signup. The
// desktop relays servers --json to its page and reads usage --json, so both
// documents are contracts.
#include <string>
#include <vector>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/api/api.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/output/output.h"

namespace quillet::cmd {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::strfmt::Sprintf;

// The product's sign-up page.
constexpr const char* kSignupURL = "https://orvane.dev/signup";

// Longer names are cut for the usage table's 28-character column.
constexpr size_t kUsageNameWidth = 28;

// The registry's client for the signed-in principal; registry commands make
// no platform call, so the client takes no platform address.
Result<api::Client> registryClient() {
  auth::Credentials creds = TRY(auth::LoadValid({}, PlatformURL()));
  return api::Client(GatewayURL(), "", creds);
}

// Where a server is reached through the gateway.
std::string serverEndpoint(const std::string& gateway, const api::Server& server) {
  return gateway + "/mcp/" + server.name;
}

Result<void> runServers(cli::Command&, const std::vector<std::string>&) {
  api::Client client = TRY(registryClient());
  std::vector<api::Server> servers = TRY(client.MyServers());
  if (output::IsJSON()) {
    output::JSON(servers);
    return {};
  }
  if (servers.empty()) {
    output::Warning("No MCP servers found");
    output::Dimmed("Create one at %s/dashboard/mcps/create", GatewayURL());
    return {};
  }
  output::Header("MCP Servers (%d)", servers.size());
  for (const api::Server& s : servers) {
    std::string format = s.status == "active" ? "  \033[1;32m✓\033[0m" : "  \033[1;33m⚠\033[0m";
    format += " \033[1m%s\033[0m";
    const std::string& name = s.display_name.empty() ? s.name : s.display_name;
    if (s.description.empty()) output::Plain(format, name);
    else output::Plain(format + " \033[90m— %s\033[0m", name, s.description);
    output::Table({{"Access", s.access ? "yes" : "no — ask an admin for access"},
                   {"Type", s.server_type},
                   {"Status", s.status},
                   {"Tools", std::to_string(s.tools.size())},
                   {"Endpoint", serverEndpoint(GatewayURL(), s)}});
    output::Plain("");
  }
  return {};
}

// The name column of the usage table: the name (the id when it has none),
// escaped, and cut when longer than the column. The cut never splits a
// character.
std::string usageLabel(const api::UsageBreakdownItem& item) {
  return orvane::strfmt::Clip(orvane::strfmt::Escape(item.name.empty() ? item.id : item.name), kUsageNameWidth);
}

Result<void> runUsage(cli::Command& cmd, const std::vector<std::string>&) {
  api::Client client = TRY(registryClient());
  api::UsageBreakdownResponse usage = TRY(client.GetUsageBreakdown(cmd.GetString("group-by")));
  if (output::IsJSON()) {
    output::JSON(usage);
    return {};
  }
  if (usage.items.empty()) {
    output::WriteOut("No invocations recorded yet.\n");
    return {};
  }
  output::Print("\nInvocations by %s\n\n", usage.group_by);
  for (const api::UsageBreakdownItem& item : usage.items) {
    std::string suffix;
    if (item.denied_count > 0) suffix += Sprintf("   %d denied", item.denied_count);
    if (item.error_count > 0) suffix += Sprintf("   %d failed", item.error_count);
    output::Print("  %-28s %6d calls   %5.1f%% ok   %6.0fms avg%s\n", usageLabel(item), item.invocations,
                  item.success_rate, item.avg_latency_ms, suffix);
  }
  output::WriteOut("\n");
  return {};
}

Result<void> runSignup(cli::Command&, const std::vector<std::string>&) {
  output::Info("Opening signup page...");
  if (auto opened = OpenBrowser(kSignupURL); !opened) {
    output::Warning("Could not open browser automatically");
    output::Plain("");
    output::Plain("  Sign up at: \033[1;36m%s\033[0m", kSignupURL);
    return Fail(opened.error());
  }
  output::Success("Opened %s", kSignupURL);
  output::Dimmed("After signing up, run 'quillet login' to authenticate.");
  return {};
}

}  // namespace

void AddServersCommand(cli::Command& root) {
  root.Add("servers", "List your organization's MCP servers and your access")
      .Aliases({"ls"})
      .Long("List every MCP server in your organization, whether you can use it, and its tools.")
      .Run(runServers);
}

void AddSignupCommand(cli::Command& root) {
  root.Add("signup", "Create a free Orvane account")
      .Long("Opens your browser to create a free Orvane account. No credit card required.")
      .Run(runSignup);
}

void AddUsageCommand(cli::Command& root) {
  cli::Command& usage = root.Add("usage", "Show how many times each MCP has been invoked");
  usage.Long(
      "Usage reports invocation counts recorded by the Orvane gateway,\n"
      "grouped by server, tool, environment, or status.\n\n"
      "Unlike 'quillet stats' — which is local-only — this fetches from the API.\n\n"
      "Examples:\n"
      "  quillet usage                     Invocations per MCP server\n"
      "  quillet usage --group-by tool     Invocations per tool\n"
      "  quillet usage --json              Raw JSON for scripting");
  usage.StringFlag("group-by", "server", "Group invocations by: server, tool, environment, status");
  usage.Run(runUsage);
}

}  // namespace quillet::cmd
