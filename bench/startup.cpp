// bench_startup: how long `quillet --version` takes as a whole process, from
// spawn to exit, over many runs.
//
//   bench_startup [--runs N] [--quillet PATH]
//
// Prints the median, 90th percentile and minimum wall time in milliseconds.
// PATH defaults to the quillet built beside this program.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/process/process.h"

namespace {

constexpr int kDefaultRuns = 200;

int usage() {
  std::fprintf(stderr, "usage: bench_startup [--runs N] [--quillet PATH]\n");
  return 2;
}

// One run of `quillet --version`; its wall time in milliseconds, or a
// negative value after printing why the run failed.
double timeOneRun(const std::string& quillet) {
  auto start = std::chrono::steady_clock::now();
  auto r = orvane::process::Run({quillet, "--version"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!r) {
    std::fprintf(stderr, "bench_startup: %s\n", r.error().Message().c_str());
    return -1;
  }
  if (r->exit_code != 0) {
    std::fprintf(stderr, "bench_startup: %s --version exited with %d (signal %d): %s\n",
                 quillet.c_str(), r->exit_code, r->signal, r->err.c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  std::string quillet = QUILLET_PATH;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--runs") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), runs);
      if (ec != std::errc() || end != value.data() + value.size() || runs < 1) return usage();
    } else if (arg == "--quillet") {
      quillet = value;
    } else {
      return usage();
    }
  }

  // One run first, not counted, so that the program is in the page cache.
  if (timeOneRun(quillet) < 0) return 1;

  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    double t = timeOneRun(quillet);
    if (t < 0) return 1;
    ms.push_back(t);
  }
  std::sort(ms.begin(), ms.end());

  size_t n = ms.size();
  double median = n % 2 == 1 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  // Nearest rank: the shortest time that 90% of the runs do not exceed.
  size_t p90_rank = (n * 90 + 99) / 100;
  double p90 = ms[p90_rank - 1];
  std::printf("%s --version, %zu runs: median %.2f ms, p90 %.2f ms, min %.2f ms\n",
              quillet.c_str(), n, median, p90, ms.front());
  return 0;
}
