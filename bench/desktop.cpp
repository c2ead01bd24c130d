// bench_desktop: how long orvane-desktop takes from exec to its page's first
// script, and how much memory the whole process tree holds once started.
//
//   bench_desktop [--runs N] [--memory-runs N] [--settle SECONDS]
//                 [--program PATH] [--probe PATH]
//
// Run it inside a display and a session bus (tests/desktop/gui-session does
// both). The time is measured with the probe: the program over a page whose
// first script asks the program to exit, so a run from spawn to exit is the
// time to the first script plus a short way out. The memory is measured
// with the program over its real page: PSS summed over the program and every
// process under it (the web and network processes), read `settle` seconds
// after the start.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/runs.h"

namespace {

constexpr double kTargetMs = 500;
constexpr double kTargetMib = 300;

int usage() {
  std::fprintf(stderr,
               "usage: bench_desktop [--runs N] [--memory-runs N] [--settle SECONDS] [--program PATH] "
               "[--probe PATH]\n");
  return 2;
}

std::vector<int> children(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child; in >> child;) out.push_back(child);
  }
  return out;
}

// PSS of the process and all under it, in KiB.
long treePssKb(int pid) {
  long total = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
  for (int child : children(pid)) total += treePssKb(child);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20, memory_runs = 3, settle = 5;
  std::string program = DESKTOP_PATH, probe = DESKTOP_PROBE_PATH;
  if (!orvane::bench::ParseOptions(argc, argv, {orvane::bench::CountOption("--runs", runs),
                                                orvane::bench::CountOption("--memory-runs", memory_runs),
                                                orvane::bench::CountOption("--settle", settle),
                                                orvane::bench::TextOption("--program", program),
                                                orvane::bench::TextOption("--probe", probe)}))
    return usage();
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr, "bench_desktop: no display; run it under tests/desktop/gui-session\n");
    return 2;
  }
  auto home = orvane::bench::TempTree::Make("bench-desktop");
  if (!home) {
    std::fprintf(stderr, "bench_desktop: %s\n", home.error().Message().c_str());
    return 1;
  }
  std::filesystem::create_directories(home->Path() + "/run");
  std::filesystem::permissions(home->Path() + "/run", std::filesystem::perms::owner_all);
  orvane::process::Options options;
  options.env = orvane::process::EnvWith({{"HOME", home->Path()},
                                          {"XDG_RUNTIME_DIR", home->Path() + "/run"},
                                          {"XDG_CONFIG_HOME", std::nullopt},
                                          {"APPDATA", std::nullopt},
                                          {"NO_AT_BRIDGE", "1"}});

  orvane::bench::PrintLoadAverage();
  std::printf("%s, %d runs from exec to the page's first script\n", probe.c_str(), runs);
  auto timed = orvane::bench::Measure("first script", {probe}, options, runs);
  if (!timed) return 1;
  orvane::bench::PrintHead();
  orvane::bench::PrintRow("exec to first script", *timed);

  std::vector<long> pss;
  for (int i = 0; i < memory_runs; ++i) {
    orvane::process::Options o = options;
    auto child = orvane::process::Start({program}, o);
    if (!child) {
      std::fprintf(stderr, "bench_desktop: start %s: %s\n", program.c_str(), child.error().Message().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    pss.push_back(treePssKb((*child)->Pid()));
    (*child)->Signal(SIGTERM);
    (*child)->Wait();
  }
  std::sort(pss.begin(), pss.end());
  const double mib = pss[pss.size() / 2] / 1024.0;
  std::printf("%s: PSS of the process tree %d s after start, median of %d: %.1f MiB (min %.1f, max %.1f)\n",
              program.c_str(), settle, memory_runs, mib, pss.front() / 1024.0, pss.back() / 1024.0);
  orvane::bench::PrintLoadAverage("the end");
  orvane::bench::PrintTarget("exec to first script, median (ms)", timed->Median(), "under 500", timed->Median() < kTargetMs);
  orvane::bench::PrintTarget("process tree PSS (MiB)", mib, "under 300, aim 250", mib < kTargetMib);
  return 0;
}
