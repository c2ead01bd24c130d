// bench_audit: how long `quillet audit --json` takes, and how much memory it
// needs, on a machine with a large Claude Code file and many skills, beside
// jq and cat reading the same file.
//
//   bench_audit [--runs N] [--size-mb MB] [--quillet PATH] [--phases]
//
// Generates a home directory under $TMPDIR (or /tmp) and removes it at the
// end: ~/.claude.json of about MB MiB (default 50) shaped like the real file,
// 500 servers in its top-level mcpServers, 1,000 skills under
// ~/.claude/skills and a small ~/.cursor/mcp.json. The same seed always gives
// the same files. Each command runs N times (default 10) after one uncounted
// run; the table shows the median and minimum wall time and the peak resident
// memory, then the ratios the audit is judged by. --phases adds two homes,
// one holding only ~/.claude.json and one holding only the skills, to tell
// which half of the audit costs what.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/claude_json.h"
#include "bench/runs.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace bench = orvane::bench;
namespace json = orvane::json;
namespace process = orvane::process;
using orvane::errors::Result;

constexpr int kDefaultRuns = 10;
constexpr int kDefaultSizeMb = 50;
constexpr size_t kServers = bench::kClaudeServers;
constexpr int kSkills = 1000;

int usage() {
  std::fprintf(stderr, "usage: bench_audit [--runs N] [--size-mb MB] [--quillet PATH] [--phases]\n");
  return 2;
}

struct Generated {
  size_t projects = 0;
  size_t cursor_servers = 0;
  size_t cursor_approved = 0;
};

Result<void> writeCursor(const std::string& home, Generated& info) {
  json::Writer w;
  w.BeginObject();
  w.Key("mcpServers");
  w.BeginObject();
  w.Key("docs");
  w.BeginObject();
  w.Member("url", "http://127.0.0.1:7777/docs/mcp");
  w.EndObject();
  w.Key("search");
  w.BeginObject();
  w.Member("type", "streamableHttp");
  w.Member("url", "https://search.example.com/mcp");
  w.EndObject();
  bench::WriteServer(w, "tickets", 0);
  bench::WriteServer(w, "browser", 1);
  w.EndObject();
  w.EndObject();
  info.cursor_servers = 4;
  info.cursor_approved = 2;
  auto doc = TRY(std::move(w).Finish());
  std::string dir = orvane::fsutil::Join({home, ".cursor"});
  TRY(orvane::fsutil::MkdirAll(dir, 0755));
  return orvane::fsutil::WriteFile(orvane::fsutil::Join({dir, "mcp.json"}), doc, 0644);
}

Result<void> writeSkills(const std::string& home) {
  bench::Rng rng(bench::kSeed ^ 2);
  std::string skills = orvane::fsutil::Join({home, ".claude", "skills"});
  for (size_t i = 0; i < kSkills; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04zu", i);
    std::string name = "skill-" + std::string(number) + "-" + std::string(bench::Word(rng));
    std::string md = "---\nname: " + name + "\n";
    std::string description = bench::Text(rng, 30, 260, true);
    md += "description: " + (rng.OneIn(5) ? "\"" + description + "\"" : description) + "\n---\n\n";
    md += "# " + name + "\n\n";
    for (size_t n = rng.Between(3, 10); n > 0; --n) md += bench::Text(rng, 100, 600) + "\n\n";
    std::string dir = orvane::fsutil::Join({skills, name});
    TRY(orvane::fsutil::MkdirAll(dir, 0755));
    TRY(orvane::fsutil::WriteFile(orvane::fsutil::Join({dir, "SKILL.md"}), md, 0644));
  }
  return {};
}

struct Case {
  std::string label;
  std::vector<std::string> argv;
  std::string home;
};

// Compares one count of the audit's summary with what was generated; false
// after printing a warning.
bool expectCount(const nlohmann::json& summary, const char* key, size_t want) {
  const auto& v = summary.contains(key) ? summary[key] : nlohmann::json();
  if (v.is_number_unsigned() && v.get<uint64_t>() == want) return true;
  std::printf("warning: summary.%s is %s, expected %zu\n", key, v.dump().c_str(), want);
  return false;
}

void checkAuditOutput(const std::string& out, const Generated& info) {
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded()) {
    std::printf("warning: the audit's output is not JSON (%zu bytes)\n", out.size());
    return;
  }
  if (!doc.is_object() || !doc.contains("summary") || !doc["summary"].is_object()) {
    std::printf("warning: the audit's output has no summary object\n");
    return;
  }
  const auto& summary = doc["summary"];
  size_t servers = kServers + info.cursor_servers;
  size_t approved = (kServers + 2) / 3 + info.cursor_approved;
  bool ok = expectCount(summary, "total_servers", servers);
  ok &= expectCount(summary, "approved_servers", approved);
  ok &= expectCount(summary, "total_skills", kSkills);
  if (ok)
    std::printf("audit output: JSON, summary as generated (%zu servers, %zu approved, %d skills)\n", servers,
                approved, kSkills);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  int size_mb = kDefaultSizeMb;
  bool phases = false;
  std::string quillet = QUILLET_PATH;
  if (!bench::ParseOptions(argc, argv, {bench::FlagOption("--phases", phases), bench::CountOption("--runs", runs),
                                        bench::CountOption("--size-mb", size_mb),
                                        bench::TextOption("--quillet", quillet)}))
    return usage();

  auto tree = bench::TempTree::Make("bench_audit");
  if (!tree) {
    std::fprintf(stderr, "bench_audit: %s\n", tree.error().Message().c_str());
    return 1;
  }
  auto home_at = [&](std::string_view name) { return orvane::fsutil::Join({tree->Path(), name}); };
  std::string home = home_at("home"), empty = home_at("empty"), file_only = home_at("file-only"),
              skills_only = home_at("skills-only");
  std::string claude_json = orvane::fsutil::Join({home, ".claude.json"});

  auto gen_start = std::chrono::steady_clock::now();
  Generated info;
  auto generated = [&]() -> Result<void> {
    for (const auto& dir : {home, empty}) TRY(orvane::fsutil::MkdirAll(dir, 0700));
    info.projects = TRY(bench::WriteClaudeJson(claude_json, static_cast<size_t>(size_mb) * 1024 * 1024)).projects;
    TRY(writeCursor(home, info));
    TRY(writeSkills(home));
    if (phases) {
      for (const auto& dir : {file_only, skills_only}) TRY(orvane::fsutil::MkdirAll(dir, 0700));
      std::error_code ec;
      fs::create_hard_link(claude_json, orvane::fsutil::Join({file_only, ".claude.json"}), ec);
      if (ec) return orvane::errors::Fail("link " + claude_json + ": " + ec.message());
      TRY(writeSkills(skills_only));
    }
    return {};
  }();
  if (!generated) {
    std::fprintf(stderr, "bench_audit: generating the home: %s\n", generated.error().Message().c_str());
    return 1;
  }
  double gen_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - gen_start).count();
  auto file_bytes = static_cast<double>(fs::file_size(claude_json));
  std::printf("home %s: ~/.claude.json %.1f MiB (%zu projects, %zu servers), %d skills, "
              "~/.cursor/mcp.json (%zu servers); generated in %.1f s\n",
              home.c_str(), bench::Mib(file_bytes), info.projects, kServers, kSkills, info.cursor_servers, gen_s);

  // Forget the peak of the generation, which every child would count.
  long floor_kb = bench::ResetPeakMemory();

  std::vector<std::string> audit = {quillet, "audit", "--json"};
  std::vector<Case> cases = {{"quillet audit --json", audit, home},
                             {"  ... on an empty home", audit, empty}};
  if (phases) {
    cases.push_back({"  ... .claude.json only", audit, file_only});
    cases.push_back({"  ... skills only", audit, skills_only});
  }
  bool have_jq = process::Run({"jq", "--version"}).has_value();
  if (have_jq) cases.push_back({"jq empty ~/.claude.json", {"jq", "empty", claude_json}, home});
  // cat writes to /dev/null itself, so the figure is the reading alone, not
  // a pipe into this process.
  cases.push_back({"cat ~/.claude.json", {"sh", "-c", "exec cat \"$1\" >/dev/null", "sh", claude_json}, home});

  std::printf("%d runs each after one uncounted run\n\n", runs);
  bench::PrintHead();
  std::vector<bench::Measured> results;
  for (const auto& c : cases) {
    process::Options opts;
    opts.env = bench::QuilletEnvironment(c.home);
    // Clients whose path is relative when APPDATA is unset resolve it inside
    // the home, not in the directory the benchmark was started from.
    opts.dir = c.home;
    opts.timeout = std::chrono::minutes(5);
    auto m = bench::Measure(c.label, c.argv, opts, runs);
    if (!m) return 1;
    bench::PrintRow(c.label, *m);
    results.push_back(std::move(*m));
  }
  bench::PrintFloor(floor_kb);
  if (!have_jq) std::printf("jq: skipped, not on PATH (apt-get install jq enables it)\n");

  const bench::Measured& full = results.front();
  const bench::Measured& cat = results.back();
  std::printf("\n");
  if (have_jq) {
    double r = full.Median() / results[results.size() - 2].Median();
    bench::PrintTarget("audit / jq", r, "target under 1", r < 1);
  }
  double r_cat = full.Median() / cat.Median();
  bench::PrintTarget("audit / cat", r_cat, "aim: within 5", r_cat <= 5);
  double r_rss = static_cast<double>(full.peak_rss_kb) * 1024.0 / file_bytes;
  bench::PrintTarget("audit peak RSS / file", r_rss, "target under 4", r_rss < 4);

  std::printf("\n");
  checkAuditOutput(full.out, info);
  return 0;
}
