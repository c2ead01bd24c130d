// bench_config: what `quillet config claude-code --install` costs, in time
// and memory, when the user's ~/.claude.json is as large as a heavy user's,
// side by side with cp of the same file.
//
//   bench_config [--runs N] [--size-mb MB] [--quillet PATH] [--against PATH]
//
// Generates ~/.claude.json of about MB MiB (default 50), the file of
// bench_audit, in a home under $TMPDIR (or /tmp) removed at the end, and a
// second home with a new user's file of about 3 KB. The organisation
// (tests/orgserver) runs in this process on loopback with a person signed in
// to both homes and a few servers the person may use. Each round (N, default
// 10, after one uncounted round) runs, in an order that rotates from round to
// round, the install into each home, each on a fresh copy of its file made
// outside the clock, and `cp` of the large file to a new file. The install's
// extra cost for the large file (the difference of the two installs'
// medians) is set against cp's median, and the large install's peak resident
// memory against the file's size. A floor takes its turns too, on both
// files: this program run again to do the install's file work without the
// check (see floorWrite), its extra cost set against cp's the same way.
// With --against, a second quillet's two installs take their turns in the
// same rounds, and its figures are printed beside the first's. Last, one
// more install, uncounted, and the file it left is compared with the
// original byte for byte: the install may only have inserted the
// organisation's servers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/claude_json.h"
#include "bench/runs.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/process/process.h"
#include "tests/support/shared.h"
#include "tests/orgserver/orgserver.h"

namespace {

namespace bench = orvane::bench;
namespace fs = std::filesystem;
namespace orgserver = orvane::orgserver;
namespace process = orvane::process;
using orvane::errors::Result;

constexpr int kDefaultRuns = 10;
constexpr int kDefaultSizeMb = 50;
constexpr double kTargetCpRatio = 3;
constexpr double kTargetRssPerFile = 1.5;
// The organisation's servers that the install adds.
const std::vector<std::string> kOrgServers = {"search", "tickets", "wiki"};

int usage() {
  std::fprintf(stderr, "usage: bench_config [--runs N] [--size-mb MB] [--quillet PATH] [--against PATH]\n");
  return 2;
}

// The ~/.claude.json of a new user, about 3 KB: a few settings, one project
// and a few servers of the user's own.
Result<void> writeSmallClaudeJson(const std::string& path) {
  bench::Rng rng(bench::kSeed);
  orvane::json::Writer w;
  w.BeginObject();
  w.Member("numStartups", 3);
  w.Member("installMethod", "unknown");
  w.Member("autoUpdates", true);
  w.Member("firstStartTime", "2025-01-10T08:00:00.000Z");
  w.Member("hasCompletedOnboarding", true);
  w.Member("cachedChangelog", bench::Text(rng, 1200, 1400));
  w.Key("projects");
  w.BeginObject();
  w.Key("/home/dev/src/app");
  w.BeginObject();
  w.Key("history");
  w.BeginArray();
  for (int i = 0; i < 4; ++i) {
    w.BeginObject();
    w.Member("display", bench::Text(rng, 40, 200));
    w.EndObject();
  }
  w.EndArray();
  w.Member("hasTrustDialogAccepted", true);
  w.EndObject();
  w.EndObject();
  w.Key("mcpServers");
  w.BeginObject();
  for (size_t i = 0; i < 6; ++i) bench::WriteServer(w, "mine-" + std::to_string(i), i);
  w.EndObject();
  w.EndObject();
  std::string doc = TRY(std::move(w).Finish());
  return orvane::fsutil::WriteFile(path, doc, 0600);
}

// The install's own work on the file without its check: the file opened
// as the install opens it, read once through a window of the checker's
// size with its digest taken as it is read, and written back whole through
// the install's write (the copy inside the kernel, the swap, the displaced
// file read again and removed). What no install can go below.
int floorWrite(const std::string& path) {
  auto file = orvane::fsutil::MappedFile::Open(path, orvane::fsutil::kMaxReadSize,
                                               orvane::fsutil::MappedFile::Digesting::kAsRead);
  if (!file) {
    std::fprintf(stderr, "bench_config: %s\n", file.error().Message().c_str());
    return 1;
  }
  std::vector<char> window(size_t{256} << 10);
  for (size_t at = 0;;) {
    auto n = file->ReadAt(at, window);
    if (!n) {
      std::fprintf(stderr, "bench_config: %s\n", n.error().Message().c_str());
      return 1;
    }
    if (*n == 0) break;
    at += *n;
  }
  const std::string_view whole = file->Text();
  if (auto written = orvane::fsutil::ReplaceFileIf(path, *file, std::span(&whole, 1), 0644); !written) {
    std::fprintf(stderr, "bench_config: %s\n", written.error().Message().c_str());
    return 1;
  }
  return 0;
}

// Checks that the install changed the file by one insertion of the
// organisation's servers and nothing else: every byte of the original is
// there, in order, around it. Warns otherwise.
void checkInstalled(const std::string& original, const std::string& installed) {
  auto before = orvane::fsutil::ReadFile(original);
  auto after = orvane::fsutil::ReadFile(installed);
  if (!before || !after) {
    std::printf("warning: reading back: %s\n", (!before ? before : after).error().Message().c_str());
    return;
  }
  auto insertion = orvane::testutil::Insertion(*before, *after);
  if (!insertion) {
    std::printf("warning: the file after the install differs from the original outside one insertion\n");
    return;
  }
  // The insertion holds members of the server map, each after or before a
  // comma: as an object's members they must be exactly the organisation's.
  std::string inserted = std::move(*insertion);
  size_t first = inserted.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && inserted[first] == ',') inserted.erase(0, first + 1);
  size_t last = inserted.find_last_not_of(" \t\r\n");
  if (last != std::string::npos && inserted[last] == ',') inserted.erase(last);
  auto added = nlohmann::json::parse("{" + inserted + "}", nullptr, false);
  std::vector<std::string> names;
  if (!added.is_discarded())
    for (auto& [name, value] : added.items()) names.push_back(name);
  if (names != kOrgServers) {
    std::printf("warning: the install inserted something other than the organisation's %zu servers: %.200s\n",
                kOrgServers.size(), inserted.c_str());
    return;
  }
  std::printf("file after the install: the original's %zu bytes unchanged around one insertion of %zu bytes "
              "holding the %zu servers added\n",
              before->size(), after->size() - before->size(), kOrgServers.size());
}

// One command of the table, run once a round.
struct Subject {
  std::string label;
  std::vector<std::string> argv;
  process::Options options;
  std::function<Result<void>()> prepare;
  bench::Measured m;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--floor-of") return floorWrite(argv[2]);
  int runs = kDefaultRuns;
  int size_mb = kDefaultSizeMb;
  std::string quillet = QUILLET_PATH;
  std::string against;
  if (!bench::ParseOptions(argc, argv, {bench::CountOption("--runs", runs), bench::CountOption("--size-mb", size_mb),
                                        bench::TextOption("--quillet", quillet), bench::TextOption("--against", against)}))
    return usage();

  auto tree = bench::TempTree::Make("bench_config");
  if (!tree) {
    std::fprintf(stderr, "bench_config: %s\n", tree.error().Message().c_str());
    return 1;
  }
  const std::string home = orvane::fsutil::Join({tree->Path(), "home"});
  const std::string small_home = orvane::fsutil::Join({tree->Path(), "small-home"});
  const std::string original = orvane::fsutil::Join({tree->Path(), "claude.json"});
  const std::string small_original = orvane::fsutil::Join({tree->Path(), "small-claude.json"});
  const std::string claude_json = orvane::fsutil::Join({home, ".claude.json"});
  const std::string small_claude_json = orvane::fsutil::Join({small_home, ".claude.json"});
  const std::string copied = orvane::fsutil::Join({tree->Path(), "copied.json"});

  auto gen_start = std::chrono::steady_clock::now();
  auto generated = bench::WriteClaudeJson(original, static_cast<size_t>(size_mb) * 1024 * 1024);
  if (!generated) {
    std::fprintf(stderr, "bench_config: generating ~/.claude.json: %s\n", generated.error().Message().c_str());
    return 1;
  }
  if (auto small = writeSmallClaudeJson(small_original); !small) {
    std::fprintf(stderr, "bench_config: generating the small ~/.claude.json: %s\n", small.error().Message().c_str());
    return 1;
  }
  double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - gen_start).count();
  auto file_bytes = static_cast<double>(fs::file_size(original));
  auto small_bytes = static_cast<double>(fs::file_size(small_original));

  orgserver::Options org_options;
  org_options.record = false;
  auto started = orgserver::OrgServer::Start(org_options);
  if (!started) {
    std::fprintf(stderr, "bench_config: %s\n", started.error().Message().c_str());
    return 1;
  }
  orgserver::OrgServer& org = **started;
  std::vector<orgserver::McpServer> servers;
  for (const auto& name : kOrgServers) servers.push_back({"srv-" + name, name});
  org.Registry().SetServers(servers);
  for (const std::string& h : {home, small_home}) {
    auto tokens = org.Identity().SignIn();
    if (auto written = bench::WriteCredentials(h, tokens.access_token, tokens.refresh_token); !written) {
      std::fprintf(stderr, "bench_config: writing the home: %s\n", written.error().Message().c_str());
      return 1;
    }
  }
  std::printf("home %s: ~/.claude.json %.1f MiB (%zu projects, %zu servers), generated in %.1f s; "
              "a second home with a ~/.claude.json of %.0f bytes; organisation %s with %zu servers\n",
              home.c_str(), bench::Mib(file_bytes), generated->projects, bench::kClaudeServers, gen_s, small_bytes,
              org.Url().c_str(), kOrgServers.size());
  std::printf("%s\n", bench::IsTmpfs(tree->Path()) ? "on tmpfs"
                                                    : "not on tmpfs: the install's sync to the disk counts and "
                                                      "cp has none (TMPDIR=/dev/shm measures on tmpfs)");

  // Forget the peak of the generation, which every child would count.
  long floor_kb = bench::ResetPeakMemory();

  auto install_in = [&](const std::string& h) {
    process::Options opts;
    opts.env = bench::QuilletEnvironment(
        h, {{"QUILLET_GATEWAY_URL", org.Url()}, {"QUILLET_PLATFORM_URL", org.PlatformUrl()}});
    opts.dir = h;
    opts.timeout = std::chrono::minutes(5);
    return opts;
  };
  // Every run starts from the user's file as it was, and cp writes a new
  // file; neither step is timed.
  auto fresh_copy = [](const std::string& from, const std::string& to) {
    return [from, to]() -> Result<void> {
      std::error_code ec;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return orvane::errors::Fail("copy " + from + ": " + ec.message());
      return {};
    };
  };
  auto removed = [](const std::string& path) {
    return [path]() -> Result<void> {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return orvane::errors::Fail("remove " + path + ": " + ec.message());
      return {};
    };
  };
  const std::vector<std::string> install = {quillet, "config", "claude-code", "--install"};
  process::Options plain;
  plain.timeout = std::chrono::minutes(5);
  std::vector<Subject> subjects = {
      {"install, " + std::to_string(size_mb) + " MiB file", install, install_in(home),
       fresh_copy(original, claude_json), {}},
      {"install, small file", install, install_in(small_home), fresh_copy(small_original, small_claude_json), {}},
      {"cp of the " + std::to_string(size_mb) + " MiB file", {"cp", original, copied}, plain, removed(copied), {}},
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  subjects.push_back({"floor, " + std::to_string(size_mb) + " MiB file", {self, "--floor-of", claude_json}, plain,
                      fresh_copy(original, claude_json), {}});
  subjects.push_back({"floor, small file", {self, "--floor-of", small_claude_json}, plain,
                      fresh_copy(small_original, small_claude_json), {}});
  if (!against.empty()) {
    const std::vector<std::string> other = {against, "config", "claude-code", "--install"};
    subjects.push_back({"against: install, " + std::to_string(size_mb) + " MiB file", other, install_in(home),
                        fresh_copy(original, claude_json), {}});
    subjects.push_back({"against: install, small file", other, install_in(small_home),
                        fresh_copy(small_original, small_claude_json), {}});
    std::printf("against: %s\n", against.c_str());
  }

  bench::PrintLoadAverage();
  std::printf("%d rounds after one uncounted round, the %zu commands in turn, the order rotating\n\n", runs,
              subjects.size());
  for (int round = 0; round <= runs; ++round) {
    for (size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[(static_cast<size_t>(round) + k) % subjects.size()];
      if (auto ready = s.prepare(); !ready) {
        std::fprintf(stderr, "bench_config: %s: %s\n", s.label.c_str(), ready.error().Message().c_str());
        return 1;
      }
      auto run = bench::TimeRun(s.label, s.argv, s.options);
      if (!run) return 1;
      if (round == 0) continue;
      s.m.ms.push_back(run->first);
      s.m.peak_rss_kb = std::max(s.m.peak_rss_kb, run->second.max_rss_kb);
    }
  }
  bench::PrintHead();
  for (Subject& s : subjects) {
    std::sort(s.m.ms.begin(), s.m.ms.end());
    bench::PrintRow(s.label, s.m);
  }
  bench::PrintFloor(floor_kb);
  bench::PrintLoadAverage("the end");

  const bench::Measured& large = subjects[0].m;
  const bench::Measured& small = subjects[1].m;
  const bench::Measured& cp = subjects[2].m;
  const double extra = large.Median() - small.Median();
  std::printf("\ninstall's extra cost for the large file: %.1f ms (medians), cp of the file: %.1f ms\n", extra,
              cp.Median());
  const double r_cp = extra / cp.Median();
  bench::PrintTarget("extra cost / cp", r_cp, "target under 3", r_cp < kTargetCpRatio);
  const double r_rss = static_cast<double>(large.peak_rss_kb) * 1024.0 / file_bytes;
  bench::PrintTarget("peak RSS / file", r_rss, "target under 1.5", r_rss < kTargetRssPerFile);
  const double floor_extra = subjects[3].m.Median() - subjects[4].m.Median();
  std::printf("floor (the install's file work without its check): extra cost %.1f ms, / cp %.2f\n", floor_extra,
              floor_extra / cp.Median());
  if (!against.empty()) {
    const double other_extra = subjects[5].m.Median() - subjects[6].m.Median();
    const double other_cp = other_extra / cp.Median();
    std::printf("against: extra cost %.1f ms, extra cost / cp %.2f, peak RSS / file %.2f\n", other_extra, other_cp,
                static_cast<double>(subjects[5].m.peak_rss_kb) * 1024.0 / file_bytes);
  }

  // The rounds may have ended with another command's run on the file: one
  // more install, uncounted, leaves the file to compare.
  std::printf("\n");
  if (!subjects[0].prepare() || !bench::TimeRun(subjects[0].label, subjects[0].argv, subjects[0].options)) return 1;
  checkInstalled(original, claude_json);
  return 0;
}
