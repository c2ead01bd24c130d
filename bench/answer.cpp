// bench_answer: what a large answer of quillet's costs orvane-desktop: the
// time from the page's invoke to its value, beside what quillet alone and
// the page's own JSON.parse of the same text take, and the whole program's
// memory (its own process and WebKit's) at the answer's peak and once
// answered, beside the peak of the page's own parse.
//
//   bench_answer [--size-mb N] [--rounds N] [--settle SECONDS] [--program PATH]
//
// The program runs over a page that, round by round, waits for the
// benchmark's go, then asks get_my_servers and parses the value's text
// itself, timing each, in turns: odd rounds ask first, even rounds parse
// first, so that neither always pays for collecting what the other left.
// Between the two it says so and waits. A stand-in quillet first on PATH
// prints for `servers --json` a valid, indented answer of about N MiB
// (default 27), and carries the page's gates and reports (`usage`). Each
// round, once the program has settled, the benchmark runs the stand-in
// alone once and times it, so that both sides of the figure meet the same
// machine. Before each step it reads the memory of every process of the
// program's tree (VmRSS) and resets their peaks; after it, their peaks
// (VmHWM). It needs an X display and a session bus (tests/desktop/gui-session).
#include <signal.h>
#include <sys/stat.h>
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
#include "pkg/fsutil/fsutil.h"
#include "pkg/process/process.h"
#include "tests/support/shared.h"

namespace {

namespace bench = orvane::bench;

int usage() {
  std::fprintf(stderr, "usage: bench_answer [--size-mb N] [--rounds N] [--settle SECONDS] [--program PATH]\n");
  return 2;
}

long statusKb(int pid, const char* field) {
  auto status = orvane::fsutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  auto at = status->find(field);
  return at == std::string::npos ? 0 : std::strtol(status->c_str() + at + std::string_view(field).size(), nullptr, 10);
}

// The program and every process it started, the program first.
std::vector<int> tree(int root) {
  std::vector<int> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    std::ifstream in("/proc/" + std::to_string(out[i]) + "/task/" + std::to_string(out[i]) + "/children");
    for (int child; in >> child;) out.push_back(child);
  }
  return out;
}

std::string exeName(int pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// The tree's memory in KiB: the program's own, the web process's, all.
struct Memory {
  long ui = 0, web = 0, all = 0;
};

Memory treeKb(int root, const char* field) {
  Memory m;
  for (int pid : tree(root)) {
    const long kb = statusKb(pid, field);
    if (pid == root) m.ui += kb;
    if (exeName(pid) == "WebKitWebProcess") m.web += kb;
    m.all += kb;
  }
  return m;
}

void clearPeaks(int root) {
  for (int pid : tree(root)) std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Waits for the file; false when the program ended or the patience passed
// first.
bool waitFor(const std::string& path, int pid) {
  const auto there = [&] { return ::access(path.c_str(), F_OK) == 0; };
  orvane::testutil::WaitUntil([&] { return there() || ::kill(pid, 0) != 0; });
  return there();
}

// Waits for a file of runs/ whose name begins with one of the prefixes, and
// returns its name; empty when the program ended or the patience passed.
std::string waitForReport(const std::string& runs, std::initializer_list<std::string> prefixes, int pid) {
  std::string found;
  orvane::testutil::WaitUntil([&] {
    for (const auto& entry : std::filesystem::directory_iterator(runs)) {
      const std::string name = entry.path().filename().string();
      for (const auto& p : prefixes)
        if (name.starts_with(p)) found = name;
    }
    return !found.empty() || ::kill(pid, 0) != 0;
  });
  return found;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int size_mb = 27, rounds = 5, settle = 3;
  std::string program = DESKTOP_ANSWER_PATH;
  if (!bench::ParseOptions(argc, argv,
                           {bench::CountOption("--size-mb", size_mb), bench::CountOption("--rounds", rounds),
                            bench::CountOption("--settle", settle), bench::TextOption("--program", program)}))
    return usage();
  auto made = bench::TempTree::Make("orvane-bench-answer");
  if (!made) {
    std::fprintf(stderr, "bench_answer: %s\n", made.error().Message().c_str());
    return 1;
  }
  const std::string dir = made->Path();
  const std::string text = orvane::testutil::LargeServers(static_cast<size_t>(size_mb) << 20);
  const double size = static_cast<double>(text.size());
  ::mkdir((dir + "/bin").c_str(), 0755);
  ::mkdir((dir + "/home").c_str(), 0755);
  ::mkdir((dir + "/runs").c_str(), 0755);
  std::ofstream(dir + "/answer.json", std::ios::binary) << text;
  {
    // `usage --json --group-by G`: G "go_K" marks runs/ready_K and waits
    // for runs/go_K; G "mid_K" is kept as a file and waits for
    // runs/more_K; any other G is the page's report, kept as a file.
    std::ofstream stub(dir + "/bin/quillet");
    stub << "#!/bin/sh\n"
            "runs=" << dir << "/runs\n"
            "case \"$1\" in\n"
            "servers) exec cat " << dir << "/answer.json ;;\n"
            "usage)\n"
            "  case \"$4\" in\n"
            "  go_*) : > \"$runs/ready_${4#go_}\"; while [ ! -e \"$runs/$4\" ]; do sleep 0.01; done ;;\n"
            "  mid_*) : > \"$runs/$4\"; while [ ! -e \"$runs/more_${4#mid_}\" ]; do sleep 0.01; done ;;\n"
            "  *) : > \"$runs/$4\" ;;\n"
            "  esac\n"
            "  exit 1 ;;\n"
            "esac\n"
            "exit 1\n";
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
  bench::ResetPeakMemory();

  // quillet alone, its whole output read, once before the program starts
  // so that the answer's file is in the page cache for every run after.
  orvane::process::Options alone;
  alone.env = env;
  const std::vector<std::string> servers = {dir + "/bin/quillet", "servers", "--json"};
  if (!bench::TimeRun("quillet servers --json", servers, alone)) return 1;

  auto child = orvane::process::Start({program}, opts);
  if (!child) {
    std::fprintf(stderr, "bench_answer: %s\n", child.error().Message().c_str());
    return 1;
  }
  const int pid = (*child)->Pid();
  const std::string runs = dir + "/runs/";

  std::vector<double> quillets, calls, parses, peaks, own_peaks;
  std::vector<Memory> settled;
  std::printf("\n%-6s %10s %10s %10s %12s %12s %12s %12s\n", "round", "quillet ms", "call ms", "parse ms",
              "peak MiB", "UI peak", "web peak", "parse's peak");
  const auto settle_and_read = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    settled.push_back(treeKb(pid, "VmRSS:"));
  };
  for (int k = 1; k <= rounds; ++k) {
    const std::string n = std::to_string(k);
    if (!waitFor(runs + "ready_" + n, pid)) {
      std::fprintf(stderr, "bench_answer: the page never began round %d\n", k);
      return 1;
    }
    settle_and_read();
    auto quillet = bench::TimeRun("quillet servers --json", servers, alone);
    if (!quillet) return 1;
    quillets.push_back(quillet->first);
    // The two steps' memory: what the tree held before each, and its peak.
    const Memory before_first = treeKb(pid, "VmRSS:");
    clearPeaks(pid);
    std::ofstream(runs + "go_" + n).put('\n');
    std::string mid = waitForReport(runs, {"mid_" + n, "failed_" + n}, pid);
    if (mid.empty() || mid.starts_with("failed")) {
      std::fprintf(stderr, "bench_answer: round %d never ended its first step\n", k);
      return 1;
    }
    const Memory first_peak = treeKb(pid, "VmHWM:");
    const Memory before_second = treeKb(pid, "VmRSS:");
    clearPeaks(pid);
    std::ofstream(runs + "more_" + n).put('\n');
    std::string report = waitForReport(runs, {"report_" + n + "_", "failed_" + n}, pid);
    if (report.empty() || report.starts_with("failed")) {
      std::fprintf(stderr, "bench_answer: round %d got no answer\n", k);
      return 1;
    }
    const Memory second_peak = treeKb(pid, "VmHWM:");
    const bool asked_first = k % 2 == 1;
    const Memory& idle = asked_first ? before_first : before_second;
    const Memory& peak = asked_first ? first_peak : second_peak;
    const Memory& own_rest = asked_first ? before_second : before_first;
    const Memory& own = asked_first ? second_peak : first_peak;
    std::istringstream fields(report.substr(report.find('_', 7) + 1));
    double call = 0, parse = 0;
    char sep = 0;
    fields >> call >> sep >> parse;
    calls.push_back(call);
    parses.push_back(parse);
    const double p = static_cast<double>(peak.all - idle.all) * 1024;
    const double o = static_cast<double>(own.all - own_rest.all) * 1024;
    peaks.push_back(p);
    own_peaks.push_back(o);
    std::printf("%-6d %10.1f %10.1f %10.1f %12.1f %12.1f %12.1f %12.1f  %s\n", k, quillet->first, call, parse,
                bench::Mib(p), (peak.ui - idle.ui) / 1024.0, (peak.web - idle.web) / 1024.0, bench::Mib(o),
                asked_first ? "asked first" : "parsed first");
  }
  // The tree at rest after the last answer.
  if (waitFor(runs + "ready_" + std::to_string(rounds + 1), pid)) settle_and_read();
  std::printf("\nthe tree's resident memory at rest (MiB), before the first answer and after each:");
  for (const Memory& m : settled) std::printf(" %.1f", m.all / 1024.0);
  std::printf("\n(before the first answer: the program %.1f, its web process %.1f)\n", settled[0].ui / 1024.0,
              settled[0].web / 1024.0);
  const double q = median(quillets), call = median(calls), parse = median(parses);
  std::printf("medians: quillet alone %.1f ms, invoke to value %.1f ms, the page's JSON.parse %.1f ms\n", q, call, parse);
  bench::PrintLoadAverage("the end");
  bench::PrintTarget("(invoke to value - quillet alone) / the page's JSON.parse (medians)", (call - q) / parse,
                     "at most 2", call - q <= 2 * parse);
  // The answer's memory beside the page's own parse of the same text: the
  // engine reuses what it has yet to collect, so a step's peak swings from
  // round to round and is shown, not judged.
  std::printf("medians of the peaks over rest: the call %.1f MiB, the page's own parse %.1f MiB, for an answer of %.1f MiB\n",
              bench::Mib(median(peaks)), bench::Mib(median(own_peaks)), bench::Mib(size));
  // What each answer after the first leaves behind: the first one also
  // warms what any first call does (the engine's code, its caches).
  if (settled.size() == static_cast<size_t>(rounds) + 1 && rounds >= 2) {
    const double kept =
        static_cast<double>(settled.back().all - settled[1].all) * 1024 / (rounds - 1);
    bench::PrintTarget("the tree's memory kept per answer after the first / the answer's size", kept / size,
                       "under 0.1", kept < 0.1 * size);
  }
  (*child)->Signal(SIGTERM);
  (*child)->Wait();
  return 0;
}
