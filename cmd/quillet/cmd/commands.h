// quillet's command tree: one file per command family, each adding its
// commands to the root.
#pragma once

#include <string>

#include "cmd/quillet/internal/cli/cli.h"

namespace quillet::cmd {

// Runs quillet on the process's arguments; returns the exit status.
int Execute(int argc, char** argv);

// Gives the root ("quillet") its set-up and its commands: now, or each
// family only when it is first needed (cli::Command::AddLater), as Execute
// does, which nothing but the work done tells apart.
void BuildTree(cli::Command& root, bool now);

// The process-wide addresses: the built-in ones, replaced by
// QUILLET_GATEWAY_URL / QUILLET_PLATFORM_URL when set and not empty, then by
// --gateway / --platform. Valid once the command line has been parsed.
const std::string& GatewayURL();
const std::string& PlatformURL();

// Opens the URL in the user's browser (the desktop's handler for it); returns
// once the browser has started.
orvane::errors::Result<void> OpenBrowser(const std::string& url);

// The families, in the order the root adds them.
void AddAgentCommands(cli::Command& root);
void AddAuditCommand(cli::Command& root);
void AddAuthCommands(cli::Command& root);
void AddFleetCommand(cli::Command& root);
void AddConfigCommand(cli::Command& root);
void AddDeviceCommands(cli::Command& root);
void AddLoginCommand(cli::Command& root);
void AddLogoutCommand(cli::Command& root);
void AddWhoamiCommand(cli::Command& root);
void AddServeCommand(cli::Command& root);
void AddServersCommand(cli::Command& root);
void AddSignupCommand(cli::Command& root);
void AddUsageCommand(cli::Command& root);
void AddVersionCommand(cli::Command& root);
void AddSettingsCommands(cli::Command& root);
void AddStatsCommand(cli::Command& root);

}  // namespace quillet::cmd
