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
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/process/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = orvane::json;
namespace process = orvane::process;
using orvane::errors::Result;

constexpr int kDefaultRuns = 10;
constexpr int kDefaultSizeMb = 50;
constexpr int kServers = 500;
constexpr int kSkills = 1000;
constexpr uint64_t kSeed = 0x5eed'a0d1'7b3e'4c21;

int usage() {
  std::fprintf(stderr, "usage: bench_audit [--runs N] [--size-mb MB] [--quillet PATH] [--phases]\n");
  return 2;
}

// splitmix64: small, fast, and the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  size_t Between(size_t lo, size_t hi) { return lo + Below(hi - lo + 1); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <size_t N>
  std::string_view Pick(const std::string_view (&list)[N]) { return list[Below(N)]; }

 private:
  uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "fix", "the", "failing", "test", "in", "parser", "refactor", "this", "module", "add",
    "logging", "why", "does", "it", "crash", "when", "config", "is", "empty", "please",
    "update", "README", "and", "CI", "build", "migrate", "database", "schema", "endpoint", "retry",
    "timeout", "handler", "cache", "invalidate", "after", "deploy", "explain", "function", "rename",
    "variable", "across", "files", "write", "unit", "tests", "for", "edge", "cases", "of", "login",
    "flow", "make", "faster", "profile", "memory", "leak", "review", "diff", "commit", "branch"};

// Text that a reader must decode with care: accents, scripts outside Latin,
// emoji (four-byte UTF-8), characters the writer escapes, and line breaks.
constexpr std::string_view kOddities[] = {
    "café", "naïve", "Straße", "日本語のテスト", "Привет мир", "🚀", "👍🏽", "Ωμέγα", "العربية",
    "\"quoted\"", "C:\\Users\\dev\\repo", "<div class=\"x\">", "a & b", "50%", "`make check`",
    "\u2028", "\x01", "line one\nline two", "\ttabbed", "{\"json\": [1, 2]}"};

constexpr std::string_view kTools[] = {
    "Bash(npm test:*)", "Bash(git status:*)", "Bash(make:*)", "Edit", "Write", "WebFetch(domain:*)",
    "mcp__github__create_issue", "Read(//tmp/**)", "Bash(cargo build:*)", "Grep"};

constexpr std::string_view kFolders[] = {"src", "work", "projects", "Проекты", "My Code", "go/src/github.com/acme"};

// Words and oddities up to a length between lo and hi bytes. A single-line
// text keeps its oddities free of line breaks.
std::string text(Rng& rng, size_t lo, size_t hi, bool single_line = false) {
  size_t want = rng.Between(lo, hi);
  std::string s;
  while (s.size() < want) {
    if (!s.empty()) s += ' ';
    std::string_view piece = rng.OneIn(12) ? rng.Pick(kOddities) : rng.Pick(kWords);
    if (single_line && piece.find_first_of("\n\u2028") != std::string_view::npos) piece = "x";
    s += piece;
  }
  return s;
}

std::string hex(Rng& rng, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < digits; ++i) s += kHex[rng.Below(16)];
  return s;
}

std::string uuid(Rng& rng) {
  return hex(rng, 8) + "-" + hex(rng, 4) + "-4" + hex(rng, 3) + "-a" + hex(rng, 3) + "-" + hex(rng, 12);
}

void emptyArray(json::Writer& w, std::string_view key) {
  w.Key(key);
  w.BeginArray();
  w.EndArray();
}

// A server entry in one of the three shapes the audit must tell apart.
void server(json::Writer& w, const std::string& name, size_t kind) {
  w.Key(name);
  w.BeginObject();
  switch (kind % 3) {
    case 0:
      w.Member("type", "http");
      w.Member("url", "http://127.0.0.1:7777/" + name + "/mcp");
      break;
    case 1:
      w.Member("command", "npx");
      w.Key("args");
      w.BeginArray();
      w.String("-y");
      w.String("mcp-remote");
      w.String("https://mcp." + name + ".example.com/sse");
      w.EndArray();
      break;
    default:
      w.Member("type", "stdio");
      w.Member("command", "node");
      w.Key("args");
      w.BeginArray();
      w.String("x.js");
      w.EndArray();
      break;
  }
  w.EndObject();
}

// One member of `projects`, keyed by the project's absolute path.
void project(json::Writer& w, Rng& rng, size_t index) {
  w.Key("/home/dev/" + std::string(rng.Pick(kFolders)) + "/" + std::string(rng.Pick(kWords)) + "-" +
        std::to_string(index));
  w.BeginObject();
  w.Key("allowedTools");
  w.BeginArray();
  for (size_t n = rng.Below(7); n > 0; --n) w.String(rng.Pick(kTools));
  w.EndArray();
  w.Key("history");
  w.BeginArray();
  for (size_t n = rng.Between(10, 110); n > 0; --n) {
    w.BeginObject();
    w.Member("display", text(rng, 8, 300));
    w.Key("pastedContents");
    w.BeginObject();
    if (rng.OneIn(20)) {
      w.Key("1");
      w.BeginObject();
      w.Member("id", 1);
      w.Member("type", "text");
      w.Member("content", text(rng, 200, 2000));
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  emptyArray(w, "mcpContextUris");
  // Project-level servers are not the user's servers: the audit must not
  // count them.
  w.Key("mcpServers");
  w.BeginObject();
  if (rng.OneIn(8))
    for (size_t n = rng.Between(1, 2); n > 0; --n)
      server(w, "project-" + std::to_string(index) + "-" + std::to_string(n), rng.Below(3));
  w.EndObject();
  emptyArray(w, "enabledMcpjsonServers");
  emptyArray(w, "disabledMcpjsonServers");
  w.Member("hasTrustDialogAccepted", !rng.OneIn(3));
  w.Member("projectOnboardingSeenCount", static_cast<int>(rng.Below(5)));
  w.Member("hasClaudeMdExternalIncludesApproved", false);
  w.Member("hasClaudeMdExternalIncludesWarningShown", rng.OneIn(2));
  w.Member("lastCost", static_cast<double>(rng.Below(5'000'000)) / 1e6);
  w.Member("lastAPIDuration", static_cast<int>(rng.Below(900'000)));
  w.Member("lastDuration", static_cast<int>(rng.Below(9'000'000)));
  w.Member("lastLinesAdded", static_cast<int>(rng.Below(2000)));
  w.Member("lastLinesRemoved", static_cast<int>(rng.Below(800)));
  w.Member("lastTotalInputTokens", static_cast<int>(rng.Below(400'000)));
  w.Member("lastTotalOutputTokens", static_cast<int>(rng.Below(90'000)));
  w.Member("lastSessionId", uuid(rng));
  w.Key("lastModelUsage");
  w.BeginObject();
  for (std::string_view model : {"model-large", "model-small"}) {
    w.Key(model);
    w.BeginObject();
    w.Member("inputTokens", static_cast<int>(rng.Below(300'000)));
    w.Member("outputTokens", static_cast<int>(rng.Below(50'000)));
    w.Member("cacheReadInputTokens", static_cast<int>(rng.Below(2'000'000)));
    w.Member("costUSD", static_cast<double>(rng.Below(3'000'000)) / 1e6);
    w.EndObject();
  }
  w.EndObject();
  w.Key("exampleFiles");
  w.BeginArray();
  for (size_t n = rng.Below(6); n > 0; --n) w.String("src/" + std::string(rng.Pick(kWords)) + ".cpp");
  w.EndArray();
  w.Key("lastGracefulShutdown");
  if (rng.OneIn(2)) w.Null();
  else w.Bool(true);
  w.EndObject();
}

// Opens the document and its `projects` object, so that projects written next
// stand at the depth they have in the real file.
void beginProjects(json::Writer& w) {
  w.BeginObject();
  w.Key("projects");
  w.BeginObject();
}

// The bytes one project takes, on average, measured on a sample drawn from a
// stream of its own.
double bytesPerProject() {
  constexpr size_t kSample = 32;
  Rng rng(kSeed ^ 1);
  json::Writer w;
  beginProjects(w);
  for (size_t i = 0; i < kSample; ++i) project(w, rng, i);
  w.EndObject();
  w.EndObject();
  auto doc = std::move(w).Finish();
  return doc ? static_cast<double>(doc->size()) / kSample : 20'000;
}

struct Generated {
  size_t projects = 0;
  size_t cursor_servers = 0;
  size_t cursor_approved = 0;
};

Result<void> writeClaudeJson(const std::string& home, size_t target_bytes, Generated& info) {
  Rng rng(kSeed);
  json::Writer w;
  w.BeginObject();
  w.Member("numStartups", 1843);
  w.Member("installMethod", "unknown");
  w.Member("autoUpdates", true);
  w.Key("tipsHistory");
  w.BeginObject();
  for (std::string_view tip : {"new-user-warmup", "memory-command", "theme-command", "prompt-queue", "shift-tab"})
    w.Member(tip, static_cast<int>(rng.Below(1900)));
  w.EndObject();
  w.Member("firstStartTime", "2024-11-02T09:14:27.311Z");
  w.Member("userID", hex(rng, 64));
  w.Member("hasCompletedOnboarding", true);
  w.Member("lastOnboardingVersion", "1.0.17");
  w.Member("fallbackAvailableWarningThreshold", 0.5);
  w.Key("oauthAccount");
  w.BeginObject();
  w.Member("accountUuid", uuid(rng));
  w.Member("emailAddress", "dev@example.com");
  w.Member("organizationUuid", uuid(rng));
  w.Key("organizationRole");
  w.Null();
  w.Key("workspaceRole");
  w.Null();
  w.EndObject();
  w.Key("customApiKeyResponses");
  w.BeginObject();
  emptyArray(w, "approved");
  emptyArray(w, "rejected");
  w.EndObject();
  w.Member("cachedChangelog", text(rng, 20'000, 30'000));

  w.Key("projects");
  w.BeginObject();
  size_t projects = static_cast<size_t>(static_cast<double>(target_bytes) / bytesPerProject()) + 1;
  for (size_t i = 0; i < projects; ++i) project(w, rng, i);
  w.EndObject();
  info.projects = projects;

  // The user's own servers come after the projects, so a reader cannot stop
  // early.
  w.Key("mcpServers");
  w.BeginObject();
  for (size_t i = 0; i < kServers; ++i)
    server(w, std::string(rng.Pick(kWords)) + "-" + std::to_string(i), i);
  w.EndObject();
  w.Member("isQualifiedForDataSharing", false);
  w.Member("shiftEnterKeyBindingInstalled", true);
  w.Key("s1mAccessCache");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  auto doc = TRY(std::move(w).Finish());
  return orvane::fsutil::WriteFile(orvane::fsutil::Join({home, ".claude.json"}), doc, 0600);
}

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
  server(w, "tickets", 0);
  server(w, "browser", 1);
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
  Rng rng(kSeed ^ 2);
  std::string skills = orvane::fsutil::Join({home, ".claude", "skills"});
  for (size_t i = 0; i < kSkills; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04zu", i);
    std::string name = "skill-" + std::string(number) + "-" + std::string(rng.Pick(kWords));
    std::string md = "---\nname: " + name + "\n";
    std::string description = text(rng, 30, 260, true);
    md += "description: " + (rng.OneIn(5) ? "\"" + description + "\"" : description) + "\n---\n\n";
    md += "# " + name + "\n\n";
    for (size_t n = rng.Between(3, 10); n > 0; --n) md += text(rng, 100, 600) + "\n\n";
    std::string dir = orvane::fsutil::Join({skills, name});
    TRY(orvane::fsutil::MkdirAll(dir, 0755));
    TRY(orvane::fsutil::WriteFile(orvane::fsutil::Join({dir, "SKILL.md"}), md, 0644));
  }
  return {};
}

// The environment of every run: this one's, with HOME set to the generated
// home and nothing that would point quillet elsewhere.
std::vector<std::string> environmentFor(const std::string& home) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
      {"HOME", home}, {"APPDATA", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QUILLET_")) changes.emplace_back(std::string(entry.substr(0, entry.find('='))), std::nullopt);
  }
  return process::EnvWith(changes);
}

struct Case {
  std::string label;
  std::vector<std::string> argv;
  std::string home;
};

struct Measured {
  std::vector<double> ms;  // sorted
  long peak_rss_kb = 0;    // the largest of the counted runs
  std::string out;         // standard output of the last run
  double Median() const {
    size_t n = ms.size();
    return n % 2 == 1 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  }
};

// Runs the case once uncounted, then `runs` times; nothing after printing
// why a run failed.
std::optional<Measured> measure(const Case& c, int runs) {
  process::Options opts;
  opts.env = environmentFor(c.home);
  // Clients whose path is relative when APPDATA is unset resolve it inside
  // the home, not in the directory the benchmark was started from.
  opts.dir = c.home;
  opts.timeout = std::chrono::minutes(5);
  Measured m;
  for (int i = 0; i <= runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = process::Run(c.argv, opts);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!r) {
      std::fprintf(stderr, "bench_audit: %s: %s\n", c.label.c_str(), r.error().Message().c_str());
      return std::nullopt;
    }
    if (r->exit_code != 0) {
      std::fprintf(stderr, "bench_audit: %s exited with %d (signal %d%s): %s\n", c.label.c_str(), r->exit_code,
                   r->signal, r->timed_out ? ", timed out" : "", r->err.c_str());
      return std::nullopt;
    }
    if (i == 0) continue;
    m.ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    m.peak_rss_kb = std::max(m.peak_rss_kb, r->max_rss_kb);
    m.out = std::move(r->out);
  }
  std::sort(m.ms.begin(), m.ms.end());
  return m;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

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

void ratio(const char* what, double value, const char* target, bool met) {
  std::printf("%-24s %8.2f   %-16s %s\n", what, value, target, met ? "met" : "MISSED");
}

// Removes the generated tree on every way out of main.
struct TreeRemover {
  std::string root;
  ~TreeRemover() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Resets this process's peak resident memory to what it holds now, and
// returns that in KiB (0 when the system cannot tell).
long resetPeakMemory() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  auto status = orvane::fsutil::ReadFile("/proc/self/status");
  if (!status) return 0;
  auto at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtol(status->c_str() + at + 6, nullptr, 10);
}

bool parseCount(std::string_view value, int& out) {
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  return ec == std::errc() && end == value.data() + value.size() && out >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  int size_mb = kDefaultSizeMb;
  bool phases = false;
  std::string quillet = QUILLET_PATH;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--phases") {
      phases = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--runs") {
      if (!parseCount(value, runs)) return usage();
    } else if (arg == "--size-mb") {
      if (!parseCount(value, size_mb)) return usage();
    } else if (arg == "--quillet") {
      quillet = value;
    } else {
      return usage();
    }
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = orvane::fsutil::Join({tmp && *tmp ? tmp : "/tmp", "bench_audit.XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("bench_audit: mkdtemp");
    return 1;
  }
  TreeRemover remover{pattern};
  auto home_at = [&](std::string_view name) { return orvane::fsutil::Join({pattern, name}); };
  std::string home = home_at("home"), empty = home_at("empty"), file_only = home_at("file-only"),
              skills_only = home_at("skills-only");
  std::string claude_json = orvane::fsutil::Join({home, ".claude.json"});

  auto gen_start = std::chrono::steady_clock::now();
  Generated info;
  auto generated = [&]() -> Result<void> {
    for (const auto& dir : {home, empty}) TRY(orvane::fsutil::MkdirAll(dir, 0700));
    TRY(writeClaudeJson(home, static_cast<size_t>(size_mb) * 1024 * 1024, info));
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
  std::printf("home %s: ~/.claude.json %.1f MiB (%zu projects, %d servers), %d skills, "
              "~/.cursor/mcp.json (%zu servers); generated in %.1f s\n",
              home.c_str(), mib(file_bytes), info.projects, kServers, kSkills, info.cursor_servers, gen_s);

  // A started child shares this process's memory until it runs its program,
  // and Linux counts that memory's peak in the child's. Forget the peak of
  // the generation so that only what this process holds now is counted.
  long floor_kb = resetPeakMemory();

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
  std::printf("%-26s %10s %10s %14s\n", "", "median ms", "min ms", "peak RSS MiB");
  std::vector<Measured> results;
  for (const auto& c : cases) {
    auto m = measure(c, runs);
    if (!m) return 1;
    std::printf("%-26s %10.1f %10.1f %14.1f\n", c.label.c_str(), m->Median(), m->ms.front(),
                static_cast<double>(m->peak_rss_kb) / 1024.0);
    std::fflush(stdout);
    results.push_back(std::move(*m));
  }
  std::printf("(each peak counts at least this program's own %.1f MiB)\n", static_cast<double>(floor_kb) / 1024.0);
  if (!have_jq) std::printf("jq: skipped, not on PATH (apt-get install jq enables it)\n");

  const Measured& full = results.front();
  const Measured& cat = results.back();
  std::printf("\n");
  if (have_jq) {
    double r = full.Median() / results[results.size() - 2].Median();
    ratio("audit / jq", r, "target under 1", r < 1);
  }
  double r_cat = full.Median() / cat.Median();
  ratio("audit / cat", r_cat, "aim: within 5", r_cat <= 5);
  double r_rss = static_cast<double>(full.peak_rss_kb) * 1024.0 / file_bytes;
  ratio("audit peak RSS / file", r_rss, "target under 4", r_rss < 4);

  std::printf("\n");
  checkAuditOutput(full.out, info);
  return 0;
}
