/*
 * Adds the config command, which prints, installs or removes the MCP entries of one AI client.
 * runConfig takes a single word: "sync" goes to runConfigSync, and any other must be a key of the
 * client table. Removal needs no credentials; the other paths load them, fetch the usable servers
 * and generate one document, which goes out as JSON, into the client's file or onto the terminal,
 * tried in that order. Installing records the client in the settings and removing forgets it, so
 * the file is changed first and the record second.
 */
#include <algorithm>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/api/api.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/config/config.h"
#include "cmd/quillet/internal/config/install.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/settings/settings.h"

namespace quillet::cmd {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::strfmt::Sprintf;

// A format string: AddConfigCommand puts the list of supported clients in place of %s, so a
// literal percent sign added here has to be doubled.
constexpr const char* kConfigLong =
    "Generate MCP configuration for your AI tool of choice.\n\n"
    "Fetches your available MCP servers from the gateway and generates\n"
    "the correct config format for the specified client.\n\n"
    "Supported clients:\n"
    "  %s\n\n"
    "Examples:\n"
    "  quillet config claude-code              Print config to stdout\n"
    "  quillet config cursor --install         Write config to Cursor's config file\n"
    "  quillet config vscode --install         Write config to VS Code's user mcp.json\n"
    "  quillet config claude-code --uninstall  Remove Orvane entries from the client config\n"
    "  quillet config sync                     Regenerate configs for every previously-installed client";

using orvane::contract::GeneratedConfig;

// A client that could not be synced is a row with its error set: it becomes a warning, the loop
// goes on and the command still succeeds. Only an error from SyncConfiguredClients itself fails
// the command.
Result<void> runConfigSync() {
  config::SyncReport report = TRY(config::SyncConfiguredClients({}, GatewayURL(), PlatformURL()));
  if (output::IsJSON()) {
    output::JSON(report);
    return {};
  }
  // Tested after the JSON branch, so a script gets the report even when no client is configured.
  if (report.synced.empty()) {
    output::Info("No clients configured yet — run `quillet config <client> --install` first");
    return {};
  }
  for (const auto& r : report.synced) {
    if (!r.error.empty()) output::Warning("%s: %s", r.client, r.error);
    else if (r.changed) output::Success("%s: updated (%d servers) → %s", r.client, report.servers, r.path);
    else output::Dimmed("%s: already up to date", r.client);
  }
  return {};
}

Result<void> runConfig(cli::Command& cmd, const std::vector<std::string>& args) {
  // The argument rule set in AddConfigCommand, exactly one, is what makes args[0] valid.
  const std::string& word = args[0];
  if (word == "sync") return runConfigSync();
  // Checked before anything else: only a key of the table names a file.
  if (!config::IsKnownClient(word))
    return Fail(Sprintf("unsupported client %q — supported: %s", word, config::SupportedClientsList()));
  config::ClientInfo client = config::GetClientInfo(word);

  // Handled before the credentials are loaded, so entries can be removed while signed out. It also
  // wins over --install when both are given.
  if (cmd.GetBool("uninstall")) {
    TRY(config::UninstallConfig(client, GatewayURL()));
    // The client's file has already been changed here, so a failure to update the settings is a
    // warning and not a failed command.
    if (auto forgotten = settings::ForgetConfiguredClient(word); !forgotten)
      output::Warning("config removed but failed to update sync registry: %v", forgotten.error());
    return {};
  }

  auth::Credentials creds = TRY(auth::LoadValid({}, PlatformURL()));
  std::vector<api::Server> servers = TRY_CTX(api::Client(GatewayURL(), "", creds).UsableServers(), "fetch servers");
  // Returns before a document is generated, so --install with no usable servers leaves the
  // client's file as it was.
  if (servers.empty()) {
    output::Warning("No MCP servers found — create one at %s/dashboard/mcps/create", GatewayURL());
    return {};
  }
  config::WarnUnwritableNames(servers);
  std::string document = TRY_CTX(config::Generate(word, servers), "generate config");
  const size_t entries = config::EntryNames(servers).size();

  if (output::IsJSON()) {
    output::JSON(GeneratedConfig{word, document, client.path, static_cast<int64_t>(entries)});
    return {};
  }
  if (cmd.GetBool("install")) {
    TRY(config::InstallConfig(client, document, GatewayURL()));
    if (auto recorded = settings::RecordConfiguredClient(word); !recorded)
      output::Warning("config written but failed to update sync registry: %v", recorded.error());
    return {};
  }
  output::Info("Config for %s (%d servers)", client.display_name, entries);
  output::Plain("");
  // Line by line: the document's own line breaks stay, anything in a line is
  // escaped.
  for (size_t at = 0, end; at <= document.size(); at = end + 1) {
    // Without a further line break, find gives npos and min turns it into the document's size,
    // which ends the loop next time. For "a\nb", of size 3, at is 0, then 2, then 4: "a" and "b"
    // are printed. A document ending in a line break prints one empty line last.
    end = std::min(document.find('\n', at), document.size());
    output::Plain("%s", std::string_view(document).substr(at, end - at));
  }
  output::Plain("");
  output::Dimmed("Use --install to write this to %s", client.path);
  return {};
}

}  // namespace

void AddConfigCommand(cli::Command& root) {
  std::vector<std::string> valid(config::Clients().begin(), config::Clients().end());
  // Not a client, so the table does not hold it; runConfig picks it out before it looks the word
  // up.
  valid.emplace_back("sync");
  cli::Command& c = root.Add("config <client>", "Generate MCP client configuration")
                        .Long(Sprintf(kConfigLong, config::SupportedClientsList()))
                        .Args(cli::ArgRule::Exactly(1))
                        .ValidArgs(std::move(valid))
                        .Run(runConfig);
  c.BoolFlag("install", false, "Write config to the client's config file");
  c.BoolFlag("uninstall", false, "Remove Orvane entries from the client's config file");
}

}  // namespace quillet::cmd
