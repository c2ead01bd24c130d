// bench_answer: what a large answer of quillet's costs orvane-desktop, at its
// peak and once it has been answered.
//
//   bench_answer [--size-mb N] [--rounds N] [--settle SECONDS] [--program PATH]
//
// The program runs over a page that asks get_my_servers again and again, with
// a stand-in quillet first on PATH whose `servers --json` prints a valid,
// indented answer of about N MiB (default 62, just under the desktop's output
// bound), only once the benchmark lets that run go (anything else it is asked
// fails at once). Before each run is let go the benchmark reads the program's
// resident memory (VmRSS) and resets its peak; once the page has its answer
// and asks again, it reads the peak (VmHWM). It needs an X display and a
// session bus (tests/desktop/gui-session).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/runs.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/process/process.h"
#include "tests/support/shared.h"

namespace {

namespace bench = orvane::bench;
using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr, "usage: bench_answer [--size-mb N] [--rounds N] [--settle SECONDS] [--program PATH]\n");
  return 2;
}

long statusKb(pid_t pid, const char* field) {
  auto status = orvane::fsutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  auto at = status->find(field);
  return at == std::string::npos ? 0 : std::strtol(status->c_str() + at + std::string_view(field).size(), nullptr, 10);
}

// Waits for the file; false when the program ended or a minute passed first.
bool waitFor(const std::string& path, pid_t pid) {
  const auto until = Clock::now() + std::chrono::minutes(1);
  while (::access(path.c_str(), F_OK) != 0) {
    if (Clock::now() > until || ::kill(pid, 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int size_mb = 62, rounds = 3, settle = 3;
  std::string program = DESKTOP_ANSWER_PATH;
  if (!bench::ParseOptions(argc, argv,
                           {bench::CountOption("--size-mb", size_mb), bench::CountOption("--rounds", rounds),
                            bench::CountOption("--settle", settle), bench::TextOption("--program", program)}))
    return usage();
  auto tree = bench::TempTree::Make("orvane-bench-answer");
  if (!tree) {
    std::fprintf(stderr, "bench_answer: %s\n", tree.error().Message().c_str());
    return 1;
  }
  const std::string dir = tree->Path();
  const std::string text = orvane::testutil::LargeServers(static_cast<size_t>(size_mb) << 20);
  const double size = static_cast<double>(text.size());
  ::mkdir((dir + "/bin").c_str(), 0755);
  ::mkdir((dir + "/home").c_str(), 0755);
  ::mkdir((dir + "/runs").c_str(), 0755);
  std::ofstream(dir + "/answer.json", std::ios::binary) << text;
  {
    std::ofstream stub(dir + "/bin/quillet");
    stub << "#!/bin/sh\n"
            "[ \"$1\" = servers ] || exit 1\n"
            "runs=" << dir << "/runs\n"
            "n=$(($(ls \"$runs\" | grep -c '^started') + 1))\n"
            ": > \"$runs/started.$n\"\n"
            "while [ ! -e \"$runs/go.$n\" ]; do sleep 0.01; done\n"
            "exec cat " << dir << "/answer.json\n";
  }
  ::chmod((dir + "/bin/quillet").c_str(), 0755);

  orvane::process::Options opts;
  opts.inherit_stdio = true;
  opts.own_group = true;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("PATH=") || v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
        v.starts_with("APPDATA=") || v.starts_with("QUILLET_"))
      continue;
    env.emplace_back(v);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + dir + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + dir + "/home");
  opts.env = env;

  bench::PrintLoadAverage();
  std::printf("%s, answers of %.1f MiB, %d rounds\n", program.c_str(), bench::Mib(size), rounds);
  auto child = orvane::process::Start({program}, opts);
  if (!child) {
    std::fprintf(stderr, "bench_answer: %s\n", child.error().Message().c_str());
    return 1;
  }
  const pid_t pid = (*child)->Pid();
  auto run = [&](int n) { return dir + "/runs/started." + std::to_string(n); };
  auto go = [&](int n) { std::ofstream(dir + "/runs/go." + std::to_string(n)).put('\n'); };
  auto clearPeak = [&] { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; };

  if (!waitFor(run(1), pid)) {
    std::fprintf(stderr, "bench_answer: the page never asked for the servers\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long base = statusKb(pid, "VmRSS:");
  std::vector<double> peaks, afters;
  std::printf("\n%-6s %14s %14s %10s %10s\n", "round", "peak MiB", "after MiB", "peak/size", "after/size");
  for (int k = 1; k <= rounds; ++k) {
    clearPeak();
    go(k);
    if (!waitFor(run(k + 1), pid)) {
      std::fprintf(stderr, "bench_answer: round %d got no answer\n", k);
      return 1;
    }
    const long peak = statusKb(pid, "VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const long after = statusKb(pid, "VmRSS:");
    const double p = static_cast<double>(peak - base) * 1024, a = static_cast<double>(after - base) * 1024;
    peaks.push_back(p);
    afters.push_back(a);
    std::printf("%-6d %14.1f %14.1f %10.2f %10.2f\n", k, bench::Mib(p), bench::Mib(a), p / size, a / size);
  }
  std::printf("\nprogram's resident memory before the first answer: %.1f MiB\n", base / 1024.0);
  bench::PrintLoadAverage("the end");
  const double peak = median(peaks), after = median(afters);
  bench::PrintTarget("answer's peak over idle / its size (median)", peak / size, "at most 3", peak <= 3 * size);
  bench::PrintTarget("memory kept after the answer / its size (median)", after / size, "under 0.1", after < 0.1 * size);
  (*child)->Signal(SIGTERM);
  (*child)->Wait();
  return 0;
}
