// bench_config: how long `quillet config claude-code --install` takes, and how
// much memory it needs, when the user's ~/.claude.json is as large as a heavy
// user's.
//
//   bench_config [--runs N] [--size-mb MB] [--quillet PATH]
//
// Generates ~/.claude.json of about MB MiB (default 50), the file of
// bench_audit, in a home under $TMPDIR (or /tmp) removed at the end. The
// organisation (tests/orgserver) runs in this process on loopback with a
// person signed in and a few servers the person may use. The install runs as
// a whole process N times (default 10) after one uncounted run, each on a
// fresh copy of the generated file made outside the clock; the table shows
// the median and minimum wall time and the peak resident memory against the
// targets. Then the file the last run left is read back: it must be JSON
// holding the organisation's servers, the user's servers and every other
// top-level member of the original, unchanged.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/claude_json.h"
#include "bench/runs.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/process/process.h"
#include "tests/orgserver/orgserver.h"

namespace {

namespace bench = orvane::bench;
namespace fs = std::filesystem;
namespace orgserver = orvane::orgserver;
namespace process = orvane::process;
using orvane::errors::Result;

constexpr int kDefaultRuns = 10;
constexpr int kDefaultSizeMb = 50;
constexpr double kTargetMs = 200;
constexpr double kTargetRssPerFile = 2;
// The organisation's servers that the install adds.
const std::vector<std::string> kOrgServers = {"search", "tickets", "wiki"};

int usage() {
  std::fprintf(stderr, "usage: bench_config [--runs N] [--size-mb MB] [--quillet PATH]\n");
  return 2;
}

// The file's top-level members, each as its canonical JSON text (keys
// sorted), and the members of its mcpServers likewise. One parsed document
// at a time, so that reading both files costs one document's memory.
struct Members {
  std::map<std::string, std::string> top;
  std::map<std::string, std::string> servers;
};

std::optional<Members> readMembers(const std::string& path, const char* which) {
  auto text = orvane::fsutil::ReadFile(path);
  if (!text) {
    std::printf("warning: %s: %s\n", which, text.error().Message().c_str());
    return std::nullopt;
  }
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::printf("warning: %s is not a JSON object (%zu bytes)\n", which, text->size());
    return std::nullopt;
  }
  Members m;
  for (auto& [key, value] : doc.items()) {
    if (key == "mcpServers" && value.is_object())
      for (auto& [name, server] : value.items()) m.servers[name] = server.dump();
    else m.top[key] = value.dump();
  }
  return m;
}

// Warns about everything of the original that the install lost or changed
// and about every server of the organisation it did not add.
void checkInstalled(const std::string& original, const std::string& installed) {
  auto before = readMembers(original, "the generated file");
  if (!before) return;
  auto after = readMembers(installed, "the file after the install");
  if (!after) return;
  size_t problems = 0;
  auto warn = [&](const std::string& what) {
    if (++problems <= 10) std::printf("warning: %s\n", what.c_str());
  };
  for (const auto& [key, value] : before->top) {
    auto it = after->top.find(key);
    if (it == after->top.end()) warn("the top-level member \"" + key + "\" is gone");
    else if (it->second != value) warn("the top-level member \"" + key + "\" changed");
  }
  for (const auto& [name, value] : before->servers) {
    auto it = after->servers.find(name);
    if (it == after->servers.end()) warn("the user's server \"" + name + "\" is gone");
    else if (it->second != value) warn("the user's server \"" + name + "\" changed");
  }
  for (const auto& name : kOrgServers)
    if (!after->servers.contains(name)) warn("the organisation's server \"" + name + "\" was not added");
  if (problems > 10) std::printf("warning: ... %zu problems in all\n", problems);
  if (problems == 0)
    std::printf("file after the install: JSON, its %zu other top-level members and %zu servers unchanged, "
                "%zu servers added\n",
                before->top.size(), before->servers.size(), kOrgServers.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  int size_mb = kDefaultSizeMb;
  std::string quillet = QUILLET_PATH;
  if (!bench::ParseOptions(argc, argv, {bench::CountOption("--runs", runs), bench::CountOption("--size-mb", size_mb),
                                        bench::TextOption("--quillet", quillet)}))
    return usage();

  auto tree = bench::TempTree::Make("bench_config");
  if (!tree) {
    std::fprintf(stderr, "bench_config: %s\n", tree.error().Message().c_str());
    return 1;
  }
  const std::string home = orvane::fsutil::Join({tree->Path(), "home"});
  const std::string original = orvane::fsutil::Join({tree->Path(), "claude.json"});
  const std::string claude_json = orvane::fsutil::Join({home, ".claude.json"});

  auto gen_start = std::chrono::steady_clock::now();
  auto generated = bench::WriteClaudeJson(original, static_cast<size_t>(size_mb) * 1024 * 1024);
  if (!generated) {
    std::fprintf(stderr, "bench_config: generating ~/.claude.json: %s\n", generated.error().Message().c_str());
    return 1;
  }
  double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - gen_start).count();
  auto file_bytes = static_cast<double>(fs::file_size(original));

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
  auto tokens = org.Identity().SignIn();
  if (auto written = bench::WriteCredentials(home, tokens.access_token, tokens.refresh_token); !written) {
    std::fprintf(stderr, "bench_config: writing the home: %s\n", written.error().Message().c_str());
    return 1;
  }
  std::printf("home %s: ~/.claude.json %.1f MiB (%zu projects, %zu servers), generated in %.1f s; "
              "organisation %s with %zu servers\n",
              home.c_str(), bench::Mib(file_bytes), generated->projects, bench::kClaudeServers, gen_s,
              org.Url().c_str(), kOrgServers.size());

  // Forget the peak of the generation, which every child would count.
  long floor_kb = bench::ResetPeakMemory();

  process::Options opts;
  opts.env = bench::QuilletEnvironment(
      home, {{"QUILLET_GATEWAY_URL", org.Url()}, {"QUILLET_PLATFORM_URL", org.PlatformUrl()}});
  opts.dir = home;
  opts.timeout = std::chrono::minutes(5);
  // Every run starts from the user's file as it was; the copy is not timed.
  auto fresh_copy = [&]() -> Result<void> {
    std::error_code ec;
    fs::copy_file(original, claude_json, fs::copy_options::overwrite_existing, ec);
    if (ec) return orvane::errors::Fail("copy " + original + ": " + ec.message());
    return {};
  };
  const std::string label = "quillet config claude-code --install";
  bench::PrintLoadAverage();
  std::printf("%d runs after one uncounted run\n\n", runs);
  bench::PrintHead();
  auto m = bench::Measure(label, {quillet, "config", "claude-code", "--install"}, opts, runs, fresh_copy);
  if (!m) return 1;
  bench::PrintRow(label, *m);
  bench::PrintFloor(floor_kb);

  std::printf("\n");
  bench::PrintTarget("install median ms", m->Median(), "target under 200", m->Median() < kTargetMs);
  double r_rss = static_cast<double>(m->peak_rss_kb) * 1024.0 / file_bytes;
  bench::PrintTarget("install peak RSS / file", r_rss, "target under 2", r_rss < kTargetRssPerFile);

  std::printf("\n");
  checkInstalled(original, claude_json);
  return 0;
}
