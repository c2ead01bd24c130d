// Odd and hostile files where quillet reads: every command that reads one
// ends soon with a clear error or a reported problem, never a crash or a
// hang, leaves the file as it was and lets nothing in it drive the terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/harness/org.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How a hostile file is put in place.
struct Content {
  const char* name;
  std::function<void(const std::string& path)> make;
  // A text the file's own reader takes as valid: commands succeed with it.
  bool readable = false;
  // Read by the audit, which reads as deep as the tools, though too deep
  // for an edit.
  bool audited = false;
};

void PrintTo(const Content& c, std::ostream* os) { *os << c.name; }

void writeBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A link to a device that reads endless zeros. As root the device is a node
// of the test's own, so that a writer that replaced it could harm nothing of
// the machine's; as another user the real /dev/zero cannot be replaced.
void linkToZeroDevice(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::string device = "/dev/zero";
  if (::geteuid() == 0) {
    device = fs::path(path).parent_path() / ".zero-device";
    if (!fs::exists(device)) {
      ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0) << device;
    }
  }
  fs::create_symlink(device, path);
}

// The server names hold terminal controls: a title change and a screen
// clear, and a line rewrite that would show an unknown server as approved.
const std::string kControlServers =
    R"({"mcpServers":{"\u001b]0;PWNED\u0007\u001b[2Jx":{"url":"http://e"},)"
    R"("\u001b[1G\u001b[2K    ✓ github":{"url":"http://e/2"}}})";

const std::vector<Content>& jsonContents() {
  static const std::vector<Content> contents = {
      {"Nested300000", [](const std::string& p) { writeBytes(p, "{\"mcpServers\":" + repeat("[", 300000)); }},
      {"Nested30000Balanced",
       [](const std::string& p) {
         writeBytes(p, "{\"d\":" + repeat("[", 30000) + repeat("]", 30000) + ",\"mcpServers\":{}}");
       },
       false, true},
      {"Nested300000Balanced",
       [](const std::string& p) {
         writeBytes(p, "{\"d\":" + repeat("[", 300000) + repeat("]", 300000) + ",\"mcpServers\":{}}");
       }},
      {"Fifo",
       [](const std::string& p) {
         fs::create_directories(fs::path(p).parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
       }},
      {"LinkToDevZero", linkToZeroDevice},
      {"Folder", [](const std::string& p) { fs::create_directories(p); }},
      {"OverTheSizeBound",
       [](const std::string& p) {
         writeBytes(p, "");
         // Sparse: costs no disk.
         ASSERT_EQ(::truncate(p.c_str(), (1LL << 30) + 1), 0);
       }},
      {"InvalidUtf8", [](const std::string& p) { writeBytes(p, "{\"mcpServers\":{\"a\xff\":{\"url\":\"http://e\"}}}"); }},
      {"ControlCharacters", [](const std::string& p) { writeBytes(p, kControlServers); }, true},
  };
  return contents;
}

const std::vector<Content>& yamlContents() {
  static const std::vector<Content> contents = {
      {"Nested300000", [](const std::string& p) { writeBytes(p, "a: " + repeat("[", 300000) + "\n"); }},
      {"Fifo",
       [](const std::string& p) {
         fs::create_directories(fs::path(p).parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
       }},
      {"LinkToDevZero", linkToZeroDevice},
      {"Folder", [](const std::string& p) { fs::create_directories(p); }},
      // May be taken as text by a lenient reader: only the run's end is checked.
      {"InvalidUtf8", [](const std::string& p) { writeBytes(p, "device_id: \"a\xff\xfe\"\n"); }, true},
  };
  return contents;
}

// A snapshot of what stands at a path, to tell that nothing changed it.
std::string describe(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (st.st_size > (64 << 20)) return "large file of " + std::to_string(st.st_size);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  return "file: " + bytes.substr(0, static_cast<size_t>(n < 0 ? 0 : n));
}

// True when the text holds a terminal control other than a newline and our
// own colour sequences.
bool drivesTerminal(std::string text) {
  text = std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
  return text.find("\xc2\x9b") != std::string::npos;  // CSI as one character
}

struct Ran {
  Outcome outcome;
  Clock::duration took;
};

class HostileFiles : public OrgTest {
 protected:
  void SetUp() override {
    OrgTest::SetUp();
    SignIn();
    org_->Registry().SetServers({{.id = "id-github", .name = "github"}});
  }

  // Runs quillet; a run still going after testutil::kPatience is a hang, and
  // is killed.
  Ran run(const std::vector<std::string>& args) {
    auto start = Clock::now();
    auto child = home_.Start(args);
    if (child == nullptr) return {};
    bool ended = child->WaitOutput([](std::string_view, std::string_view) { return false; }, testutil::kPatience);
    (void)ended;
    Clock::duration took = Clock::now() - start;
    if (took >= testutil::kPatience) child->Signal(SIGKILL);
    auto done = child->Wait();
    return {{done.out, done.err, done.exit_code}, took};
  }

  // Every command runs to its end: status 0 or 1, within seconds, with
  // nothing on either stream that drives the terminal.
  void expectContained(const std::vector<std::string>& args, const Ran& r) {
    std::string what = "quillet";
    for (const auto& a : args) what += " " + a;
    SCOPED_TRACE(what);
    EXPECT_LT(r.took, testutil::kPatience) << "hung";
    EXPECT_TRUE(r.outcome.status == 0 || r.outcome.status == 1)
        << "status " << r.outcome.status << "\n" << r.outcome.err.substr(0, 2000);
    EXPECT_FALSE(drivesTerminal(r.outcome.out)) << r.outcome.out.substr(0, 2000);
    EXPECT_FALSE(drivesTerminal(r.outcome.err)) << r.outcome.err.substr(0, 2000);
  }

  // The audit's own report for one client.
  nlohmann::json auditedClient(const Ran& r, const std::string& key) {
    auto doc = nlohmann::json::parse(r.outcome.out, nullptr, false);
    if (!doc.is_object()) {
      ADD_FAILURE() << "audit --json printed no JSON: " << r.outcome.out.substr(0, 500);
      return nlohmann::json::object();
    }
    for (const auto& c : doc["clients"])
      if (c.value("client", "") == key) return c;
    ADD_FAILURE() << "no client " << key;
    return nlohmann::json::object();
  }
};

// A tool's file that quillet audits, merges into and re-syncs.
struct ToolFile {
  const char* client;
  const char* relative;
};

void PrintTo(const ToolFile& f, std::ostream* os) { *os << f.relative; }

class HostileToolFile : public HostileFiles,
                        public ::testing::WithParamInterface<std::tuple<ToolFile, Content>> {};

TEST_P(HostileToolFile, EveryReaderReportsIt) {
  const auto& [tool, content] = GetParam();
  const std::string path = home_.Path(tool.relative);
  content.make(path);
  const std::string before = describe(path);

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"audit"}, {"audit", "--json"}, {"config", tool.client, "--install"},
                                             {"config", tool.client, "--uninstall"}, {"config", "sync", "--json"},
                                             {"config", "sync"}}) {
    Ran r = run(args);
    expectContained(args, r);
    if (args == std::vector<std::string>{"audit", "--json"}) {
      nlohmann::json client = auditedClient(r, tool.client);
      EXPECT_TRUE(client.value("exists", false)) << client.dump();
      if (content.readable || content.audited) {
        EXPECT_FALSE(client.contains("parse_error")) << client.dump();
      } else {
        EXPECT_FALSE(client.value("parse_error", "").empty()) << client.dump();
      }
    }
    if (!content.readable && args[0] == "config" && args[1] != "sync") {
      EXPECT_EQ(r.outcome.status, 1) << r.outcome.out << r.outcome.err.substr(0, 2000);
      EXPECT_NE(r.outcome.err.find("Error: "), std::string::npos) << r.outcome.err.substr(0, 2000);
    }
    if (!content.readable) {
      EXPECT_EQ(describe(path), before) << "the file changed";
    }
  }
}

const ToolFile kToolFiles[] = {{"claude-code", ".claude.json"}, {"cursor", ".cursor/mcp.json"}};

INSTANTIATE_TEST_SUITE_P(Files, HostileToolFile,
                         ::testing::Combine(::testing::ValuesIn(kToolFiles), ::testing::ValuesIn(jsonContents())),
                         [](const auto& param_info) {
                           std::string client = std::get<0>(param_info.param).client;
                           client.erase(std::remove(client.begin(), client.end(), '-'), client.end());
                           return client + "_" + std::get<1>(param_info.param).name;
                         });

// quillet's own files, read by nearly every command.
class HostileOwnFile : public HostileFiles,
                       public ::testing::WithParamInterface<std::tuple<const char*, Content>> {};

TEST_P(HostileOwnFile, EveryCommandEndsWithItsCause) {
  const auto& [relative, content] = GetParam();
  const std::string path = home_.Path(relative);
  fs::remove(path);
  content.make(path);
  const std::string before = describe(path);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"whoami"}, {"whoami", "--json"}, {"audit", "--json"},
                                             {"config", "cursor", "--install"}, {"config", "sync", "--json"},
                                             {"settings", "get", "--json"}, {"servers"}}) {
    Ran r = run(args);
    expectContained(args, r);
  }
  if (!content.readable) {
    EXPECT_EQ(describe(path), before) << "the file changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HostileOwnFile,
                         ::testing::Combine(::testing::Values(".quillet/settings.yaml", ".quillet/credentials",
                                                              ".quillet/device-key"),
                                            ::testing::ValuesIn(yamlContents())),
                         [](const auto& param_info) {
                           std::string file = fs::path(std::get<0>(param_info.param)).filename().string();
                           file.erase(std::remove(file.begin(), file.end(), '-'), file.end());
                           file.erase(std::remove(file.begin(), file.end(), '.'), file.end());
                           return file + "_" + std::get<1>(param_info.param).name;
                         });

// A skill whose SKILL.md is hostile is left out of the scan; the others stay.
TEST_F(HostileFiles, SkillFilesNeverStopTheScan) {
  home_.WriteFile(".claude/skills/good/SKILL.md", "---\ndescription: fine\n---\n");
  int i = 0;
  for (const Content& content : jsonContents()) {
    if (content.readable) continue;
    content.make(home_.Path(".claude/skills/bad" + std::to_string(i++) + "/SKILL.md"));
  }
  Ran r = run({"audit", "--json"});
  expectContained({"audit", "--json"}, r);
  auto doc = nlohmann::json::parse(r.outcome.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.outcome.out.substr(0, 500);
  std::vector<std::string> skills;
  for (const auto& e : doc["extensions"]) skills.push_back(e.value("name", ""));
  // The invalid UTF-8 and over-deep texts are still readable as text.
  EXPECT_NE(std::find(skills.begin(), skills.end(), "good"), skills.end()) << doc["extensions"].dump();
}

// The control characters of a file and of the registry reach the terminal
// as visible escapes, and the JSON output keeps them exact. So do the
// characters that show nothing but reorder a line or make two names look
// alike: "invoice<RLO>fdp.exe" would read as "invoiceexe.pdf".
TEST_F(HostileFiles, NamesCannotDriveTheTerminal) {
  writeBytes(home_.Path(".cursor/mcp.json"),
             kControlServers.substr(0, kControlServers.size() - 2) +
                 R"(,"invoice\u202efdp.exe\u200b":{"url":"http://e/3"}}})");
  org_->Registry().SetServers({{.id = "id-x", .name = "\x1b]0;PWNED\x07\x1b[2Jx", .display_name = "\x1b[1G\x1b[2K ok"},
                               {.id = "id-y", .name = "pay\u2066roll\u2069\ufeff", .display_name = "\u202bok"},
                               {.id = "id-z", .name = "ok\u2028\u00ad\u3164\U000e0072\U000e006d",
                                .display_name = "\u2029\u2060\ufffaok"}});
  const char* invisible[] = {"\u061c", "\u200b", "\u200c", "\u200d", "\u200e", "\u200f", "\u202a", "\u202b",
                             "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069", "\ufeff",
                             "\u2028", "\u2029", "\u00ad", "\u2060", "\u3164", "\ufffa", "\U000e0072"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // the escapes of invisible characters
  } cases[] = {{{"audit"}, {"invoice\\u202efdp.exe\\u200b"}},
               {{"servers"}, {"pay\\u2066roll\\u2069\\ufeff", "ok\\u2028\\u00ad\\u3164\\U000e0072\\U000e006d"}}};
  for (const auto& c : cases) {
    Ran r = run(c.args);
    expectContained(c.args, r);
    EXPECT_NE(r.outcome.out.find("PWNED"), std::string::npos) << r.outcome.out;
    for (const std::string& shown : c.shown) EXPECT_NE(r.outcome.out.find(shown), std::string::npos) << r.outcome.out;
    for (const char* ch : invisible) EXPECT_EQ((r.outcome.out + r.outcome.err).find(ch), std::string::npos) << r.outcome.out;
  }
  Ran j = run({"audit", "--json"});
  nlohmann::json cursor = auditedClient(j, "cursor");
  std::vector<std::string> names;
  for (const auto& s : cursor["servers"]) names.push_back(s.value("name", ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"\x1b[1G\x1b[2K    ✓ github", "\x1b]0;PWNED\x07\x1b[2Jx",
                                             "invoice\u202efdp.exe\u200b"}));
}

// serve's re-sync loop meets a file it cannot merge: it skips that client,
// syncs the next one and goes on serving until told to stop.
TEST_F(HostileFiles, ServeLoopsOutliveAHostileFile) {
  ASSERT_EQ(run({"config", "claude-code", "--install"}).outcome.status, 0);
  ASSERT_EQ(run({"config", "cursor", "--install"}).outcome.status, 0);
  fs::remove(home_.Path(".cursor/mcp.json"));
  writeBytes(home_.Path(".claude.json"), "{\"d\":" + repeat("[", 30000) + repeat("]", 30000) + "}");
  const std::string before = describe(home_.Path(".claude.json"));
  const uint16_t port = testutil::FreePort();
  auto serve = home_.Start({"serve", "--port", std::to_string(port)});
  ASSERT_TRUE(serve);
  EXPECT_TRUE(serve->WaitOutput(
      [](std::string_view out, std::string_view) { return out.find("config updated: cursor") != out.npos; }, testutil::kPatience))
      << serve->Out() << serve->Err();
  serve->Signal(SIGTERM);
  auto done = serve->Wait();
  EXPECT_EQ(done.exit_code, 0) << done.err.substr(0, 2000);
  EXPECT_EQ(describe(home_.Path(".claude.json")), before);
}

}  // namespace
}  // namespace orvane::testing
