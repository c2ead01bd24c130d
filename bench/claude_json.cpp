/*
 * Builds a large synthetic settings document in memory from a seeded random stream and writes it
 * to disk in one go. WriteClaudeJson drives the work: fixed settings and a long text come first,
 * then as many generated projects as the target size calls for, then the user's servers. The size
 * of a project isn't computed but measured, by generating a small sample with a separate
 * generator. Within the document all random values come from one Rng passed by reference, so
 * adding, removing or moving a draw, or changing the length of a word list, changes what is
 * generated after it.
 */
#include "bench/claude_json.h"

#include "pkg/fsutil/fsutil.h"

namespace orvane::bench {
namespace {

// These words also end up in project paths, file names and the host names of server URLs, where
// nothing escapes them for a URL, so keep them to plain ASCII letters.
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

// One name holds a space, one is Cyrillic and one contains slashes, so a reader meets awkward text
// in object keys too, not only in values.
constexpr std::string_view kFolders[] = {"src", "work", "projects", "Проекты", "My Code", "go/src/github.com/acme"};

template <size_t N>
std::string_view pick(Rng& rng, const std::string_view (&list)[N]) {
  return list[rng.Below(N)];
}

}  // namespace

// The state only ever moves by the fixed increment, wrapping modulo 2^64; the shifts and
// multiplications work on a copy. Storing the mixed value back into state_ would give a different
// sequence.
uint64_t Rng::Next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

std::string_view Word(Rng& rng) { return pick(rng, kWords); }

// Appends whole pieces until the wanted length is reached, so no UTF-8 character is cut, but the
// result can run past the length drawn. With 8 bytes wanted, "fix the" has 7, so another word
// follows, and "failing" brings it to 15.
std::string Text(Rng& rng, size_t lo, size_t hi, bool single_line) {
  size_t want = rng.Between(lo, hi);
  std::string s;
  while (s.size() < want) {
    if (!s.empty()) s += ' ';
    std::string_view piece = rng.OneIn(12) ? pick(rng, kOddities) : pick(rng, kWords);
    if (single_line && piece.find_first_of("\n\u2028") != std::string_view::npos) piece = "x";
    s += piece;
  }
  return s;
}

namespace {

std::string hex(Rng& rng, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < digits; ++i) s += kHex[rng.Below(16)];
  return s;
}

// Has the 8-4-4-4-12 layout of a UUID; the fixed 4 marks version 4 and the fixed a is a valid
// variant digit, so a strict parser accepts it.
std::string uuid(Rng& rng) {
  return hex(rng, 8) + "-" + hex(rng, 4) + "-4" + hex(rng, 3) + "-a" + hex(rng, 3) + "-" + hex(rng, 12);
}

void emptyArray(json::Writer& w, std::string_view key) {
  w.Key(key);
  w.BeginArray();
  w.EndArray();
}

}  // namespace

// Writes the key as well as the value, so the caller must have an object open and pass a name not
// yet used in it. Any kind is accepted because only its remainder by 3 counts: 0, 3 and 6 all give
// the HTTP shape.
void WriteServer(json::Writer& w, const std::string& name, size_t kind) {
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

namespace {

// One member of `projects`, keyed by the project's absolute path.
void project(json::Writer& w, Rng& rng, size_t index) {
  // Folder and word repeat across thousands of projects; the index at the end is what keeps the
  // keys unique.
  w.Key("/home/dev/" + std::string(pick(rng, kFolders)) + "/" + std::string(pick(rng, kWords)) + "-" +
        std::to_string(index));
  w.BeginObject();
  w.Key("allowedTools");
  w.BeginArray();
  for (size_t n = rng.Below(7); n > 0; --n) w.String(pick(rng, kTools));
  w.EndArray();
  w.Key("history");
  w.BeginArray();
  for (size_t n = rng.Between(10, 110); n > 0; --n) {
    w.BeginObject();
    w.Member("display", Text(rng, 8, 300));
    w.Key("pastedContents");
    w.BeginObject();
    // About one prompt in twenty carries a pasted text; the others keep an empty object.
    if (rng.OneIn(20)) {
      w.Key("1");
      w.BeginObject();
      w.Member("id", 1);
      w.Member("type", "text");
      w.Member("content", Text(rng, 200, 2000));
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
  // About one project in eight gets one or two servers; the others still have the key, with an
  // empty object.
  if (rng.OneIn(8))
    for (size_t n = rng.Between(1, 2); n > 0; --n)
      WriteServer(w, "project-" + std::to_string(index) + "-" + std::to_string(n), rng.Below(3));
  w.EndObject();
  emptyArray(w, "enabledMcpjsonServers");
  emptyArray(w, "disabledMcpjsonServers");
  w.Member("hasTrustDialogAccepted", !rng.OneIn(3));
  w.Member("projectOnboardingSeenCount", static_cast<int>(rng.Below(5)));
  w.Member("hasClaudeMdExternalIncludesApproved", false);
  w.Member("hasClaudeMdExternalIncludesWarningShown", rng.OneIn(2));
  // Drawn in whole millionths and then divided, which gives costs from 0 to 4.999999.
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
  for (size_t n = rng.Below(6); n > 0; --n) w.String("src/" + std::string(pick(rng, kWords)) + ".cpp");
  w.EndArray();
  w.Key("lastGracefulShutdown");
  if (rng.OneIn(2)) w.Null();
  else w.Bool(true);
  w.EndObject();
}

// Opens the document and its `projects` object, so that projects written next
// stand at the depth they have in the real file.
void beginProjects(json::Writer& w) {
  // Both objects are left open: the caller closes them with two EndObject calls after its last
  // project.
  w.BeginObject();
  w.Key("projects");
  w.BeginObject();
}

// The bytes one project takes, on average, measured on a sample drawn from a
// stream of its own.
double bytesPerProject() {
  constexpr size_t kSample = 32;
  // A different seed and a local generator, so that measuring takes no draws from the document's
  // own stream.
  Rng rng(kSeed ^ 1);
  json::Writer w;
  beginProjects(w);
  for (size_t i = 0; i < kSample; ++i) project(w, rng, i);
  w.EndObject();
  w.EndObject();
  auto doc = std::move(w).Finish();
  // If the sample can't be finished, a fixed guess stands in, which also keeps the caller's
  // division away from zero.
  return doc ? static_cast<double>(doc->size()) / kSample : 20'000;
}

}  // namespace

errors::Result<ClaudeJson> WriteClaudeJson(const std::string& path, size_t target_bytes) {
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
  w.Member("cachedChangelog", Text(rng, 20'000, 30'000));

  w.Key("projects");
  w.BeginObject();
  // The added one makes up for the truncation and gives at least one project even for a target of
  // 0. At 20,000 bytes each, 50 MiB (52,428,800 bytes) gives 2621.44, hence 2622 projects. The
  // changelog and the servers aren't counted in this sum.
  size_t projects = static_cast<size_t>(static_cast<double>(target_bytes) / bytesPerProject()) + 1;
  for (size_t i = 0; i < projects; ++i) project(w, rng, i);
  w.EndObject();

  // The user's own servers come after the projects, so a reader cannot stop
  // early.
  w.Key("mcpServers");
  w.BeginObject();
  // Passing i as the kind cycles through the three shapes, so 500 servers split into 167, 167 and
  // 166. The index in the name keeps keys unique when a word comes up again.
  for (size_t i = 0; i < kClaudeServers; ++i)
    WriteServer(w, std::string(pick(rng, kWords)) + "-" + std::to_string(i), i);
  w.EndObject();
  w.Member("isQualifiedForDataSharing", false);
  w.Member("shiftEnterKeyBindingInstalled", true);
  w.Key("s1mAccessCache");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  // An error here returns before WriteFile, so the path isn't touched.
  auto doc = TRY(std::move(w).Finish());
  TRY(fsutil::WriteFile(path, doc, 0600));
  return ClaudeJson{projects};
}

}  // namespace orvane::bench
