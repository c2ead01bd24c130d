#include "cmd/quillet/cmd/serve.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cmd/quillet/cmd/commands.h"
#include "cmd/quillet/internal/audit/audit.h"
#include "cmd/quillet/internal/config/install.h"
#include "cmd/quillet/internal/launchagent/launchagent.h"
#include "cmd/quillet/internal/output/output.h"
#include "cmd/quillet/internal/proxy/proxy.h"
#include "cmd/quillet/internal/report/report.h"
#include "cmd/quillet/internal/settings/settings.h"
#include "pkg/logging/logging.h"
#include "pkg/signals/signals.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/timeutil/timeutil.h"

namespace quillet::cmd {

using namespace std::chrono_literals;
using orvane::errors::Result;

void ConfigSyncLoop(std::stop_token stop, std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                    const std::function<void(std::stop_token)>& body, const orvane::timeutil::SteadyClock& clock) {
  if (!clock.SleepUntil(stop, clock.Now() + first_delay)) return;
  body(stop);
  auto tick = clock.Now() + period;
  for (;;) {
    if (!clock.SleepUntil(stop, tick)) return;
    tick += period;
    for (;;) {
      body(stop);
      if (stop.stop_requested()) return;
      auto now = clock.Now();
      if (tick > now) break;
      // A tick came while the body ran: it is answered at once and the
      // ones after it are dropped, keeping the ticker's phase.
      tick += ((now - tick) / period + 1) * period;
    }
  }
}

namespace {

constexpr const char* kServeLong =
    "Run a long-running HTTP proxy on 127.0.0.1:7777.\n\n"
    "The proxy forwards MCP requests from AI agents (Claude Desktop,\n"
    "Cursor, etc.) to the Orvane gateway, automatically refreshing the\n"
    "JWT every ~55 minutes so your AI sessions stay alive as long as your\n"
    "account session is valid.\n\n"
    "Install on macOS so it runs in the background:\n\n"
    "  quillet serve --install     Install a LaunchAgent (runs on login)\n"
    "  quillet serve --uninstall   Remove the LaunchAgent\n"
    "  quillet serve --status      Check whether the LaunchAgent is installed\n\n"
    "Run directly (foreground):\n\n"
    "  quillet serve               Run until Ctrl-C";

// Rewrites the remembered clients' files to reach the proxy on the port it
// listens on; tells which changed, and nothing when the sync cannot run
// (nobody signed in yet, the registry away).
void syncConfigsQuietly(std::stop_token stop, int port) {
  auto report = config::SyncConfiguredClients(stop, GatewayURL(), PlatformURL(), port);
  if (!report) return;
  for (const auto& r : report->synced)
    if (r.changed) output::Plain("config updated: %s (%d servers)", r.client, report->servers);
}

// One scan, reported when it changed or the last report is an hour old.
void reportInventoryOnce(std::stop_token stop) {
  audit::ScanResult scan = audit::ScanAll(GatewayURL());
  auto sent = report::SendIfChanged(stop, GatewayURL(), PlatformURL(), scan);
  if (sent && sent->sent)
    output::Plain("inventory reported: %d item(s), %d pruned", sent->result.received, sent->result.removed);
}

void reportInventoryLoop(std::stop_token stop) { ConfigSyncLoop(stop, 30s, 30min, reportInventoryOnce); }

// Each tool's connection, and the gateway connection beside it, takes a
// descriptor: the soft limit that a shell leaves (often 1,024) goes up to
// the hard one, which only privilege could raise.
void raiseOpenFileLimit() {
  namespace logging = orvane::logging;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
    else
      logging::Warn("cannot raise the open-file limit", {orvane::errors::Error(std::strerror(errno))});
  }
  logging::Info("open-file limit",
                {{"soft", static_cast<long long>(limit.rlim_cur)}, {"hard", static_cast<long long>(limit.rlim_max)}});
}

Result<void> runServe(cli::Command& cmd, const std::vector<std::string>&) {
  if (cmd.GetBool("install")) return launchagent::Install();
  if (cmd.GetBool("uninstall")) return launchagent::Uninstall();
  if (cmd.GetBool("status")) {
    output::Plain("LaunchAgent not installed. Run `quillet serve --install` to set it up.");
    return {};
  }
  // Before any thread starts, so that every thread leaves the signals to us.
  // A hang-up (the terminal closed) ends the proxy as gracefully as the
  // others.
  auto signals = TRY(orvane::signals::StopOnSignals::Create({SIGINT, SIGTERM, SIGHUP}));
  settings::Settings s = TRY_CTX(settings::Load(), "load settings");
  long long port = cmd.GetInt("port") > 0 ? cmd.GetInt("port") : s.proxy_port;
  if (port > 65535) return orvane::errors::Fail(orvane::strfmt::Sprintf("invalid --port %d: must be 1..65535", port));
  raiseOpenFileLimit();
  auto proxy = TRY_CTX(proxy::Proxy::New("127.0.0.1:" + std::to_string(port), GatewayURL(), PlatformURL()),
                       "init proxy");

  std::stop_source stop;
  Result<void> ran;
  {
    orvane::signals::StopSourceOnSignal watch(*signals, stop);
    // Not waited for beyond the stop: a run in progress ends with it.
    std::jthread inventory([token = stop.get_token()] { reportInventoryLoop(token); });
    std::jthread resync([token = stop.get_token(), port = static_cast<int>(port)] {
      ConfigSyncLoop(token, 5s, 5min, [port](std::stop_token t) { syncConfigsQuietly(t, port); });
    });
    ran = proxy->Run(stop.get_token());
    stop.request_stop();
  }
  if (!ran) return ran;
  output::Plain("proxy stopped");
  return {};
}

}  // namespace

void AddServeCommand(cli::Command& root) {
  cli::Command& serve = root.Add("serve", "Run the local MCP proxy sidecar");
  serve.Long(kServeLong).Run(runServe);
  serve.IntFlag("port", 0, "Override proxy_port from ~/.quillet/settings.yaml for this run");
  serve.BoolFlag("install", false, "Install as a macOS LaunchAgent and exit");
  serve.BoolFlag("uninstall", false, "Remove the macOS LaunchAgent and exit");
  serve.BoolFlag("status", false, "Report LaunchAgent install status and exit");
}

}  // namespace quillet::cmd
