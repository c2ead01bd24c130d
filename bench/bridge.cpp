// bench_bridge: what a page command costs through the desktop's command
// bridge, from the framework's hand-over to the reply, with the recording
// stand-in for the framework.
//
//   bench_bridge [--runs N] [--quillet PATH]
//
// Times get_latest_scan (no process; a nine-client scan is stored) and
// check_auth (one `quillet whoami --json` of a person signed in, in a home
// of its own) through Bridge::Offer, and `quillet whoami --json` run alone,
// the runs taking turns. Prints the medians and the targets, and beside them
// get_latest_scan dispatched on this thread, without the bridge.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/shell/bridge/bridge.h"
#include "apps/desktop/shell/framework/framework_testing.h"
#include "apps/desktop/shell/records/records.h"
#include "apps/desktop/shell/settings/settings.h"
#include "apps/desktop/shell/state/state.h"
#include "bench/runs.h"
#include "pkg/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr, "usage: bench_bridge [--runs N] [--quillet PATH]\n");
  return 2;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A scan of the size a real machine gives: nine clients, a few servers each.
desktop::records::ScanResult typicalScan() {
  desktop::records::ScanResult scan;
  scan.timestamp = "2026-12-16T10:00:00.123456789Z";
  scan.hostname = "workstation";
  const char* clients[] = {"claude-code", "claude-desktop", "cursor", "windsurf", "vscode",
                           "cline", "continue", "zed", "amazon-q"};
  for (const char* c : clients) {
    desktop::records::ClientScanResult client;
    client.client = c;
    client.config_path = std::string("/home/u/.config/") + c;
    client.exists = true;
    for (int i = 0; i < 4; ++i)
      client.servers.push_back({"server-" + std::to_string(i), "http://127.0.0.1:7777/mcp/" + std::to_string(i), "http",
                                i % 2 == 0 ? "approved" : "unknown", i % 2 == 0});
    scan.clients.push_back(std::move(client));
  }
  scan.summary = {9, 9, 36, 18, 18, 0, 0};
  return scan;
}

// The desktop's runs inherit this process's environment: make it the one of
// a quillet run in `home`, with quillet's folder first on PATH.
void useEnvironment(const std::string& home, const std::string& quillet) {
  std::string dir = quillet.substr(0, quillet.find_last_of('/'));
  const char* path = std::getenv("PATH");
  static std::vector<std::string> kept =
      orvane::bench::QuilletEnvironment(home, {{"PATH", dir + ":" + (path ? path : "/usr/bin:/bin")}});
  ::clearenv();
  for (auto& entry : kept) ::putenv(entry.data());
}

// One command through the bridge, from the offer to the reply; negative
// after printing why when the reply is an error.
double roundTrip(desktop::bridge::Bridge& bridge, const char* command) {
  auto reply = std::make_shared<desktop::framework::RecordingReply>();
  auto start = Clock::now();
  bridge.Offer(command, nlohmann::json::object(), reply);
  auto answer = reply->Wait();
  auto elapsed = Clock::now() - start;
  if (!answer || !*answer) {
    std::fprintf(stderr, "bench_bridge: %s: %s\n", command, answer ? answer->error().c_str() : "no reply");
    return -1;
  }
  return micros(elapsed);
}

// The same command run on this thread, without the bridge's own thread.
double direct(desktop::framework::App& app, const char* command) {
  auto start = Clock::now();
  auto result = desktop::bridge::DispatchCommand(app, command, nlohmann::json::object());
  auto elapsed = Clock::now() - start;
  if (!result || !*result) return -1;
  return micros(elapsed);
}

double runAlone(const std::string& quillet) {
  auto start = Clock::now();
  auto r = orvane::process::Run({quillet, "whoami", "--json"});
  auto elapsed = Clock::now() - start;
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "bench_bridge: quillet whoami --json: %s\n", r ? r->err.c_str() : r.error().Message().c_str());
    return -1;
  }
  return micros(elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::string quillet = QUILLET_PATH;
  if (!orvane::bench::ParseOptions(argc, argv, {orvane::bench::CountOption("--runs", runs),
                                                orvane::bench::TextOption("--quillet", quillet)}))
    return usage();

  auto home = orvane::bench::TempTree::Make("bench-bridge");
  if (!home) {
    std::fprintf(stderr, "bench_bridge: %s\n", home.error().Message().c_str());
    return 1;
  }
  if (auto written = orvane::bench::WriteCredentials(home->Path(), "access-token", "refresh-token"); !written) {
    std::fprintf(stderr, "bench_bridge: %s\n", written.error().Message().c_str());
    return 1;
  }
  useEnvironment(home->Path(), quillet);

  desktop::framework::RecordingApp app;
  auto state = std::make_shared<desktop::AppState>(desktop::NewAppState(desktop::settings::DefaultSettings()));
  **state->latest_scan->Lock() = typicalScan();
  app.State().Manage(state);
  desktop::bridge::Bridge bridge(app);

  orvane::bench::PrintLoadAverage();
  std::vector<double> scan_us, direct_us, auth_us, alone_us;
  // One round of each first, not counted, so that quillet is in the page cache.
  for (int i = 0; i <= runs; ++i) {
    // Each pair in turn order, so that neither side always runs first.
    double scan, here, auth, alone;
    if (i % 2 == 0) {
      scan = roundTrip(bridge, "get_latest_scan");
      here = direct(app, "get_latest_scan");
      auth = roundTrip(bridge, "check_auth");
      alone = runAlone(quillet);
    } else {
      here = direct(app, "get_latest_scan");
      scan = roundTrip(bridge, "get_latest_scan");
      alone = runAlone(quillet);
      auth = roundTrip(bridge, "check_auth");
    }
    if (scan < 0 || here < 0 || auth < 0 || alone < 0) return 1;
    if (i == 0) continue;
    scan_us.push_back(scan);
    direct_us.push_back(here);
    auth_us.push_back(auth);
    alone_us.push_back(alone);
  }

  double scan = median(scan_us), here = median(direct_us), auth = median(auth_us), alone = median(alone_us);
  std::printf("%d runs each, medians:\n", runs);
  std::printf("  %-34s %10.1f us\n", "get_latest_scan through the bridge", scan);
  std::printf("  %-34s %10.1f us\n", "get_latest_scan on this thread", here);
  std::printf("  %-34s %10.1f us\n", "check_auth through the bridge", auth);
  std::printf("  %-34s %10.1f us\n", "quillet whoami --json alone", alone);
  std::printf("\n");
  orvane::bench::PrintTarget("get_latest_scan (us)", scan, "under 50", scan < 50);
  orvane::bench::PrintTarget("check_auth - alone (us)", auth - alone, "under 1000", auth - alone < 1000);
  return 0;
}
