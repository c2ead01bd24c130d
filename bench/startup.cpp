// bench_startup: how long `quillet --version` takes as a whole process, from
// spawn to exit, side by side with a program that does nothing.
//
//   bench_startup [--runs N] [--quillet PATH] [--baseline PATH]
//
// Each round runs both programs the same way, one after the other, the order
// swapping from round to round, so that a change of load on the machine moves
// both. Prints the median, 90th percentile and minimum wall time of each in
// milliseconds, then the ratio of the medians against its target.
// PATH defaults to the quillet built beside this program; the baseline to
// /bin/true, run without arguments.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/runs.h"

namespace {

constexpr int kDefaultRuns = 500;
constexpr double kTargetRatio = 2.0;

int usage() {
  std::fprintf(stderr, "usage: bench_startup [--runs N] [--quillet PATH] [--baseline PATH]\n");
  return 2;
}

struct Subject {
  std::string label;
  std::vector<std::string> argv;
  orvane::bench::Measured m;
};

void printRow(const Subject& s) {
  const std::vector<double>& ms = s.m.ms;
  // Nearest rank: the shortest time that 90% of the runs do not exceed.
  size_t p90_rank = (ms.size() * 90 + 99) / 100;
  std::printf("%-24s %10.2f %10.2f %10.2f\n", s.label.c_str(), s.m.Median(), ms[p90_rank - 1], ms.front());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  std::string quillet = QUILLET_PATH;
  std::string baseline = "/bin/true";
  if (!orvane::bench::ParseOptions(argc, argv, {orvane::bench::CountOption("--runs", runs),
                                                orvane::bench::TextOption("--quillet", quillet),
                                                orvane::bench::TextOption("--baseline", baseline)}))
    return usage();

  Subject subjects[2] = {{"quillet --version", {quillet, "--version"}, {}}, {baseline, {baseline}, {}}};
  orvane::bench::PrintLoadAverage();
  std::printf("%s against %s, %d rounds\n", quillet.c_str(), baseline.c_str(), runs);

  // One run of each first, not counted, so that both are in the page cache.
  for (Subject& s : subjects)
    if (!orvane::bench::TimeRun(s.label, s.argv)) return 1;
  for (int round = 0; round < runs; ++round) {
    for (int k = 0; k < 2; ++k) {
      Subject& s = subjects[(round + k) % 2];
      auto run = orvane::bench::TimeRun(s.label, s.argv);
      if (!run) return 1;
      s.m.ms.push_back(run->first);
    }
  }

  std::printf("%-24s %10s %10s %10s\n", "", "median ms", "p90 ms", "min ms");
  for (Subject& s : subjects) {
    std::sort(s.m.ms.begin(), s.m.ms.end());
    printRow(s);
  }
  orvane::bench::PrintLoadAverage("the end");
  double ratio = subjects[0].m.Median() / subjects[1].m.Median();
  orvane::bench::PrintTarget("quillet / baseline", ratio, "under 2", ratio < kTargetRatio);
  return 0;
}
