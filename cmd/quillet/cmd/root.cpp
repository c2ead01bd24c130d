#include <csignal>
#include <cstdlib>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/api/endpoints.h"
#include "cmd/quillet/internal/output/output.h"
#include "pkg/buildinfo/buildinfo.h"

namespace quillet::cmd {
namespace {

cli::Command* g_root = nullptr;

constexpr const char* kRootLong =
    "quillet — Connect your AI tools to the MCP Gateway.\n\n"
    "Authenticate, generate client configs, and manage your MCP servers\n"
    "from one CLI. Works with Claude Code, Cursor, VS Code, Windsurf, and more.\n\n"
    "Get started:\n\n"
    "  quillet signup                      Create a free account\n"
    "  quillet login                       Authenticate with the gateway\n"
    "  quillet config claude-code          Generate config for Claude Code\n"
    "  quillet config cursor --install     Generate and install config for Cursor\n\n"
    "Manage:\n\n"
    "  quillet servers                     List your available MCP servers";

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The root's own set-up: addresses from the environment, the version, the
// help wrapper, the persistent flags.
void setUpRoot(cli::Command& root) {
  std::string platform = envOr("QUILLET_PLATFORM_URL", api::kDefaultPlatformURL);
  std::string gateway = envOr("QUILLET_GATEWAY_URL", api::kDefaultMcpGatewayURL);
  root.SetVersion(std::string(orvane::buildinfo::VersionLabel()) + " " + orvane::buildinfo::Stamp());
  AddVersionCommand(root);
  root.SetHelpFunc([&root](cli::Command& cmd) {
    if (&cmd == &root) {
      output::Banner(orvane::buildinfo::VersionLabel());
      output::Plain("");
    }
    output::WriteOut(cmd.HelpString());
  });
  root.PersistentBoolFlag("json", false, "Output as JSON for scripting");
  root.PersistentStringFlag("gateway", gateway, "Gateway URL");
  root.PersistentStringFlag("platform", platform, "Platform API URL (for auth)");
  root.SetPersistentPreRun([](cli::Command& cmd) {
    if (cmd.GetBool("json")) output::SetJSON();
  });
}

}  // namespace

const std::string& GatewayURL() { return g_root->GetString("gateway"); }
const std::string& PlatformURL() { return g_root->GetString("platform"); }

void BuildTree(cli::Command& root, bool now) {
  // Each family adds one command to the root, by the name (and aliases)
  // given here; the tree's test checks that these are the families' own.
  auto family = [&root, now](std::vector<std::string> words, void (*add)(cli::Command&)) {
    if (now) add(root);
    else root.AddLater(std::move(words), add);
  };
  root.Long(kRootLong);
  family({"agent"}, AddAgentCommands);
  family({"audit"}, AddAuditCommand);
  family({"auth"}, AddAuthCommands);
  family({"config"}, AddConfigCommand);
  family({"device"}, AddDeviceCommands);
  family({"fleet"}, AddFleetCommand);
  family({"login"}, AddLoginCommand);
  family({"logout"}, AddLogoutCommand);
  setUpRoot(root);
  family({"serve"}, AddServeCommand);
  family({"servers", "ls"}, AddServersCommand);
  family({"settings"}, AddSettingsCommands);
  family({"signup"}, AddSignupCommand);
  family({"stats"}, AddStatsCommand);
  family({"usage"}, AddUsageCommand);
  family({"whoami"}, AddWhoamiCommand);
}

int Execute(int argc, char** argv) {
  // A file-size limit then fails the write that passes it (EFBIG), which
  // every writer cleans up after and reports, instead of ending the process
  // with its temporaries and a half-made database left behind. Programs that
  // quillet starts get the default action back.
  std::signal(SIGXFSZ, SIG_IGN);
  cli::Command root("quillet", "MCP Gateway CLI — authenticate and configure MCP clients");
  g_root = &root;
  BuildTree(root, false);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = cli::Execute(root, args);
  g_root = nullptr;
  if (!result) {
    const orvane::errors::Error& e = result.error();
    if (e.Is(cli::kUnknownCommand)) output::ErrorVerbatim(e.Message());
    else output::Error("%s", e.Message());
    return 1;
  }
  return 0;
}

}  // namespace quillet::cmd
