// The command line as users and the desktop see it: exact texts on each
// stream and the exit status, from the built program.
#include <regex>
#include <sstream>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"

namespace {

using orvane::testing::Outcome;
using orvane::testing::Sandbox;

// Bold name and grey version, then a blank line. The cases in this file expect it ahead of the
// root help but not ahead of the help of a group or a command, so it is kept apart from the help
// text.
const std::string kBanner = "\033[1mquillet\033[0m \033[90mdev\033[0m — MCP Gateway CLI\n\n";

// Compared byte for byte, so a new command, a reworded summary or a changed flag default has to be
// made here as well. The two addresses are the defaults shown when the environment sets none.
const std::string kRootHelp =
    "quillet — Connect your AI tools to the MCP Gateway.\n\n"
    "Authenticate, generate client configs, and manage your MCP servers\n"
    "from one CLI. Works with Claude Code, Cursor, VS Code, Windsurf, and more.\n\n"
    "Get started:\n\n"
    "  quillet signup                      Create a free account\n"
    "  quillet login                       Authenticate with the gateway\n"
    "  quillet config claude-code          Generate config for Claude Code\n"
    "  quillet config cursor --install     Generate and install config for Cursor\n\n"
    "Manage:\n\n"
    "  quillet servers                     List your available MCP servers\n\n"
    "Usage:\n"
    "  quillet [command]\n\n"
    "Available Commands:\n"
    "  agent       Act as an agent rather than as a person\n"
    "  audit       Scan local MCP configs for unapproved servers\n"
    "  auth        Programmatic auth primitives (start / poll)\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  config      Generate MCP client configuration\n"
    "  device      Manage this device's signing key\n"
    "  fleet       List MCPs, plugins, and skills across your organization's devices\n"
    "  help        Help about any command\n"
    "  login       Authenticate with the MCP Gateway\n"
    "  logout      Clear stored credentials\n"
    "  serve       Run the local MCP proxy sidecar\n"
    "  servers     List your organization's MCP servers and your access\n"
    "  settings    Read or modify quillet settings (~/.quillet/settings.yaml)\n"
    "  signup      Create a free Orvane account\n"
    "  stats       Show local audit statistics and history\n"
    "  usage       Show how many times each MCP has been invoked\n"
    "  version     Print the version information of this binary\n"
    "  whoami      Show current authentication status\n\n"
    "Flags:\n"
    "      --gateway string    Gateway URL (default \"https://gateway.orvane.dev\")\n"
    "  -h, --help              help for quillet\n"
    "      --json              Output as JSON for scripting\n"
    "      --platform string   Platform API URL (for auth) (default \"https://platform.orvane.dev/api\")\n"
    "  -v, --version           version for quillet\n\n"
    "Use \"quillet [command] --help\" for more information about a command.\n";

// The gateway is a parameter because the help prints the default in force, which
// QUILLET_GATEWAY_URL can change; the platform line is fixed. The text ends in one newline, which
// the callers count on when they append to it.
std::string globalFlags(const std::string& gateway = "https://gateway.orvane.dev") {
  return "Global Flags:\n"
         "      --gateway string    Gateway URL (default \"" + gateway + "\")\n"
         "      --json              Output as JSON for scripting\n"
         "      --platform string   Platform API URL (for auth) (default \"https://platform.orvane.dev/api\")\n";
}

// Serves both as the tail of the command's help and as the usage part of its failures, so the two
// cannot drift apart in the tests.
std::string setUsage() {
  return "Usage:\n  quillet settings set [flags]\n\nFlags:\n  -h, --help   help for set\n\n" + globalFlags();
}

// Same layout as setUsage(), for a command that takes no arguments and has no flags of its own
// beyond help.
std::string versionUsage() {
  return "Usage:\n  quillet version [flags]\n\nFlags:\n  -h, --help   help for version\n\n" + globalFlags();
}

// The failure path: the framework's line and usage, then the red mark line.
std::string failure(const std::string& message, const std::string& usage) {
  // The message appears twice, plain and then in bold red. The usage already ends in a newline, so
  // the one added here makes a blank line before the red one. An unknown root command does not fit
  // this shape: it prints a "Run 'quillet --help'" hint in place of the usage.
  return "Error: " + message + "\n" + usage + "\n\033[1;31m✗ " + message + "\033[0m\n";
}

// One run of the program and its complete expected result. The name goes into the failure text
// alone, and an empty out or err demands that the stream stays silent.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// GoogleTest builds a new fixture for each test, so tests do not see each other's settings. Cases
// inside one test share the sandbox, and what one case writes the next one reads.
class Cli : public ::testing::Test {
 protected:
  // The checks do not abort, so a wrong stdout still lets stderr and the status be compared, and
  // the rest of the table still runs.
  void Expect(const Case& c) {
    Outcome r = sandbox_.Quillet(c.args);
    EXPECT_EQ(r.out, c.out) << c.name << ": stdout";
    EXPECT_EQ(r.err, c.err) << c.name << ": stderr";
    EXPECT_EQ(r.status, c.status) << c.name << ": status";
  }
  Sandbox sandbox_;
};

TEST_F(Cli, HelpVersionAndErrors) {
  // Expected for the bare group and also for the group followed by a word it does not know: both
  // print help and exit 0, unlike an unknown word at the root, which exits 1.
  const std::string settingsHelp =
      "Read or modify quillet settings (~/.quillet/settings.yaml)\n\n"
      "Usage:\n  quillet settings [command]\n\n"
      "Available Commands:\n"
      "  get         Print current settings\n"
      "  set         Update a settings field\n\n"
      "Flags:\n  -h, --help   help for settings\n\n" +
      globalFlags() + "\nUse \"quillet settings [command] --help\" for more information about a command.\n";
  // The long description and example come first, then the same usage block that failures print.
  // "help settings set" and "settings set --help" must both give exactly this.
  const std::string setHelp =
      "Update a single settings field. Currently supported keys:\n\n"
      "  proxy-port    Port the quillet serve sidecar binds (default 7777)\n\n"
      "Examples:\n  quillet settings set proxy-port 8765\n\n" + setUsage();
  // Suggestions reach as far as two edits: "start" becomes "stats" by replacing two letters,
  // "setings" lacks one letter of "settings", and "frobnicate" is near nothing. With a suggestion
  // the message itself ends in a newline, so the colour reset lands on a line of its own. The
  // control-character argument is split into two literals because a hex escape would otherwise
  // swallow the "2" after \x9b; the expected text shows those bytes escaped, never raw.
  const Case cases[] = {
      {"no arguments", {}, kBanner + kRootHelp, "", 0},
      {"--json alone still shows help", {"--json"}, kBanner + kRootHelp, "", 0},
      {"--help", {"--help"}, kBanner + kRootHelp, "", 0},
      {"help", {"help"}, kBanner + kRootHelp, "", 0},
      {"group without subcommand", {"settings"}, settingsHelp, "", 0},
      {"group with an unknown word", {"settings", "nothing"}, settingsHelp, "", 0},
      {"help of a command has no banner", {"help", "settings", "set"}, setHelp, "", 0},
      {"--help of a command", {"settings", "set", "--help"}, setHelp, "", 0},
      {"unknown command",
       {"frobnicate"},
       "",
       "Error: unknown command \"frobnicate\" for \"quillet\"\nRun 'quillet --help' for usage.\n"
       "\033[1;31m✗ unknown command \"frobnicate\" for \"quillet\"\033[0m\n",
       1},
      {"unknown command two edits from one",
       {"start"},
       "",
       "Error: unknown command \"start\" for \"quillet\"\n\nDid you mean this?\n\tstats\n\n"
       "Run 'quillet --help' for usage.\n"
       "\033[1;31m✗ unknown command \"start\" for \"quillet\"\n\nDid you mean this?\n\tstats\n\033[0m\n",
       1},
      {"unknown command with a suggestion",
       {"setings"},
       "",
       "Error: unknown command \"setings\" for \"quillet\"\n\nDid you mean this?\n\tsettings\n\n"
       "Run 'quillet --help' for usage.\n"
       "\033[1;31m✗ unknown command \"setings\" for \"quillet\"\n\nDid you mean this?\n\tsettings\n\033[0m\n",
       1},
      {"unknown command that would steer the terminal",
       {"\x1b]0;x\x07\xc2\x9b" "2J"},
       "",
       "Error: unknown command \"\\x1b]0;x\\a\\u009b2J\" for \"quillet\"\nRun 'quillet --help' for usage.\n"
       "\033[1;31m✗ unknown command \"\\x1b]0;x\\a\\u009b2J\" for \"quillet\"\033[0m\n",
       1},
      {"argument count", {"settings", "set", "proxy-port"}, "", failure("accepts 2 arg(s), received 1", setUsage()), 1},
      {"argument count in JSON mode keeps the colour",
       {"--json", "settings", "set", "proxy-port"},
       "",
       failure("accepts 2 arg(s), received 1", setUsage()),
       1},
      {"version takes no argument",
       {"version", "extra"},
       "",
       failure("unknown command \"extra\" for \"quillet version\"", versionUsage()),
       1},
      {"unknown flag", {"settings", "get", "--bogus"}, "",
       failure("unknown flag: --bogus",
               "Usage:\n  quillet settings get [flags]\n\nFlags:\n  -h, --help   help for get\n\n" + globalFlags()),
       1},
  };
  for (const auto& c : cases) Expect(c);
}

TEST_F(Cli, VersionOutputs) {
  // The stamp: seven hex digits, the commit time and maybe " +dirty";
  // "unknown" in a build without version control.
  const std::string stamp = R"(([0-9a-f]{7} \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)( \+dirty)?|unknown))";
  // Both spellings must give the same single line on stdout and nothing on stderr.
  for (const char* flag : {"--version", "-v"}) {
    Outcome r = sandbox_.Quillet({flag});
    // regex_match has to cover the whole output, so extra text before or after the line fails. The
    // parentheses around the stamp's alternatives keep "unknown" tied to the "quillet dev "
    // prefix.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("quillet dev " + stamp + "\n"))) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // The subcommand differs from the flag: its three lines go to stderr and stdout stays empty.
  // Commit and timestamp may each read "unknown" on their own.
  Outcome v = sandbox_.Quillet({"version"});
  EXPECT_EQ(v.out, "");
  EXPECT_TRUE(std::regex_match(
      v.err, std::regex("Version       main\nGit Commit    ([0-9a-f]{7}|unknown)\n"
                        "Git Timestamp (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ|unknown)\n")))
      << v.err;
  EXPECT_EQ(v.status, 0);
}

// --version starts cheaply: besides the executable, its shared libraries and
// the system configuration those libraries probe when they load (and, under
// the sanitizers, its own /proc/self) it opens no file, nothing of the user's
// in particular, and makes no network call.
TEST_F(Cli, VersionReadsNothingButTheExecutable) {
  // Without the tracer there is nothing to observe, so the test reports itself as skipped and not
  // as passed.
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // The trace is written inside the sandbox, which lets ReadFile("trace") find it below by its
  // relative name.
  std::string trace = sandbox_.Path("trace");
  // The leak checker cannot run under a tracer.
  orvane::process::Options opts;
  opts.env = orvane::process::EnvWith({{"ASAN_OPTIONS", "detect_leaks=0"}});
  // -f follows child processes and puts a process id before each line, which the pattern below
  // expects. -o keeps the trace out of the program's own streams, and the filter leaves file and
  // network calls as the ones recorded.
  auto r = orvane::process::Run({"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", "trace=%file,%network",
                                 Sandbox::QuilletPath(), "--version"},
                                opts);
  ASSERT_TRUE(r);
  // strace passes on the exit status of the program it ran, so this also proves that --version
  // itself succeeded.
  ASSERT_EQ(r->exit_code, 0) << r->err;
  std::istringstream lines(sandbox_.ReadFile("trace"));
  // The part before the first quote skips a directory descriptor, then the path must begin with
  // one of the listed prefixes. The last alternative, a quote right after the opening one, is the
  // empty path used to query a descriptor that is already open. An open under the home directory
  // matches nothing and fails, and so does a network call such as connect, because no alternative
  // names one.
  const std::regex allowed(R"(^\d+ +(execve\(|(openat|open|newfstatat|access|readlink|stat|statfs)\([^"]*"(/etc/|/lib|/usr/lib|/usr/share/|/proc/self/|/proc/filesystems"|/sys/fs/selinux"|/selinux"|")|\+\+\+ exited))");
  int checked = 0;
  for (std::string line; std::getline(lines, line); ++checked) EXPECT_TRUE(std::regex_search(line, allowed)) << line;
  // An empty trace would pass the loop without checking a line, so at least one must have been
  // seen.
  EXPECT_GT(checked, 0);
}

TEST_F(Cli, EnvironmentSetsTheAddressDefaults) {
  // A variable that is set but empty counts as not set: the help still shows the built-in gateway.
  sandbox_.SetEnv("QUILLET_GATEWAY_URL", "");
  EXPECT_NE(sandbox_.Quillet({"settings", "--help"}).out.find(globalFlags()), std::string::npos);
  sandbox_.SetEnv("QUILLET_GATEWAY_URL", "https://gw.example.test");
  // The replaced address must appear as the flag's default, while the platform line stays as it
  // was.
  EXPECT_NE(sandbox_.Quillet({"settings", "--help"}).out.find(globalFlags("https://gw.example.test")),
            std::string::npos);
}

TEST_F(Cli, Settings) {
  // What a missing file reads as: the default port, no clients and an empty device id. It is used
  // twice, before and after the refused values.
  const std::string noFile = "{\n  \"proxy_port\": 7777,\n  \"configured_clients\": null,\n  \"device_id\": \"\"\n}\n";
  // The order matters, since these cases share one home. The refusals come first, then a read
  // shows that they stored nothing, then 8765 is set and read back, and the last case sets 9000
  // silently. The values 0 and 65536 lie just outside the range 1 to 65535, and the 23-digit one
  // must be reported digit for digit, not as a wrapped or clamped number.
  const Case cases[] = {
      {"get without a file", {"settings", "get"}, "proxy_port: 7777\n", "", 0},
      {"get --json without a file", {"settings", "get", "--json"}, noFile, "", 0},
      {"unknown key", {"settings", "set", "port", "8765"}, "", failure("unknown key: port", setUsage()), 1},
      {"port out of range",
       {"settings", "set", "proxy-port", "0"},
       "",
       failure("proxy-port must be in [1, 65535], got 0", setUsage()),
       1},
      {"port out of range above", {"settings", "set", "proxy-port", "65536"}, "",
       failure("proxy-port must be in [1, 65535], got 65536", setUsage()), 1},
      {"port beyond any integer", {"settings", "set", "proxy-port", "99999999999999999999999"}, "",
       failure("proxy-port must be in [1, 65535], got 99999999999999999999999", setUsage()), 1},
      // Only digits are a port: nothing before them, nothing after.
      {"port not a number", {"settings", "set", "proxy-port", "abc"}, "",
       failure("proxy-port must be an integer: \"abc\" is not a run of decimal digits", setUsage()), 1},
      {"trailing text after the number", {"settings", "set", "proxy-port", "8765x"}, "",
       failure("proxy-port must be an integer: \"8765x\" is not a run of decimal digits", setUsage()), 1},
      {"a blank and a sign before it", {"settings", "set", "proxy-port", " +8000"}, "",
       failure("proxy-port must be an integer: \" +8000\" is not a run of decimal digits", setUsage()), 1},
      {"an empty value", {"settings", "set", "proxy-port", ""}, "",
       failure("proxy-port must be an integer: \"\" is not a run of decimal digits", setUsage()), 1},
      {"refused values leave no file", {"settings", "get", "--json"}, noFile, "", 0},
      {"set", {"settings", "set", "proxy-port", "8765"}, "\033[1;32m✓ Updated proxy-port = 8765\033[0m\n", "", 0},
      {"get --json after set",
       {"--json", "settings", "get"},
       "{\n  \"proxy_port\": 8765,\n  \"configured_clients\": null,\n  \"device_id\": \"\"\n}\n",
       "",
       0},
      {"set in JSON mode prints nothing", {"settings", "set", "proxy-port", "9000", "--json"}, "", "", 0},
  };
  for (const auto& c : cases) Expect(c);
  struct stat st;
  // Stops the test on failure, because st would hold no meaningful mode to check afterwards.
  ASSERT_EQ(::stat(sandbox_.Path(".quillet/settings.yaml").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The file must be readable and
  // writable by its owner alone, and the directory below open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sandbox_.Path(".quillet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A port out of range in the file, even one too large for any integer,
// reads as 7777 instead of breaking every command; the file stays as it is.
TEST_F(Cli, AnOutOfRangePortInTheFileReadsAsTheDefault) {
  // Above the range, below it by more than 64 bits can hold, and zero, which is a valid integer
  // but not a valid port.
  for (const char* text : {"proxy_port: 99999999999\n", "proxy_port: -99999999999999999999\n", "proxy_port: 0\n"}) {
    SCOPED_TRACE(text);
    sandbox_.WriteFile(".quillet/settings.yaml", text);
    Outcome got = sandbox_.Quillet({"settings", "get"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "proxy_port: 7777\n");
    // A second command over the same file, with nothing installed to remove: it must still
    // succeed, and the comparison below shows that it did not rewrite the bad port either.
    EXPECT_EQ(sandbox_.Quillet({"config", "cursor", "--uninstall"}).status, 0);
    EXPECT_EQ(sandbox_.ReadFile(".quillet/settings.yaml"), text);
  }
}

TEST_F(Cli, UnreadableSettingsFailAndStayUntouched) {
  const std::string broken = "proxy_port: [unclosed\n";
  sandbox_.WriteFile(".quillet/settings.yaml", broken);
  // Both the reader and the writer must refuse. If set went on with defaults after the parse
  // error, it would replace a file the user could still repair by hand.
  for (auto args : {std::vector<std::string>{"settings", "get"},
                    std::vector<std::string>{"settings", "set", "proxy-port", "8765"}}) {
    Outcome r = sandbox_.Quillet(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Compared by its beginning, because the parser's own detail follows and is not fixed here.
    EXPECT_TRUE(r.err.starts_with("Error: load settings: parse settings")) << r.err;
    EXPECT_EQ(sandbox_.ReadFile(".quillet/settings.yaml"), broken);
  }
}

TEST_F(Cli, BashCompletionCompletesCommandNames) {
  // Source the generated script and ask its function, as bash would.
  auto complete = [&](const std::string& words, int cword) {
    // $Q is expanded by bash and not pasted into the script, so a path with spaces stays one word.
    // The reply is printed one candidate per line; with no candidates printf would still print a
    // single newline, not nothing.
    std::string script = "source <(\"$Q\" completion bash); COMP_WORDS=(" + words +
                         "); COMP_CWORD=" + std::to_string(cword) +
                         "; _quillet_complete; printf '%s\\n' \"${COMPREPLY[@]}\"";
    orvane::process::Options opts;
    // HOME points into the sandbox so that the quillet started by the script does not use the real
    // user's files.
    opts.env = orvane::process::EnvWith({{"Q", Sandbox::QuilletPath()}, {"HOME", sandbox_.Home()}});
    auto r = orvane::process::Run({"bash", "-c", script}, opts);
    // If bash cannot be run, the text returned equals none of the expected lists, so the
    // comparison fails visibly.
    return r ? r->out : std::string("<failed>");
  };
  EXPECT_EQ(complete("\"$Q\" sett", 1), "settings\n");
  // The quoted empty word stands for a cursor after a space, where both subcommands are offered.
  EXPECT_EQ(complete("\"$Q\" settings ''", 2), "get\nset\n");
  EXPECT_EQ(complete("\"$Q\" --js", 1), "--json\n");
  // Client names are offered in the order of the supported list, not alphabetically: cursor comes
  // before cline. The next check shows that the sync subcommand is completed in the same position.
  EXPECT_EQ(complete("\"$Q\" config c", 2), "claude-code\nclaude-desktop\ncursor\ncline\ncontinue\n");
  EXPECT_EQ(complete("\"$Q\" config s", 2), "sync\n");
}

}  // namespace
