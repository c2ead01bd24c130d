/*
 * Drives a command tree as a program would: a list of words goes in, and the success flag,
 * standard output and standard error that come back are compared with the expected text. Output is
 * caught by pointing the output package at in-memory files for the length of one run, so two runs
 * must not overlap in a process. Handlers note what they saw in a string of the fixture, which
 * shows that parsing reached them with the right flags and arguments. The last tests build trees
 * of their own to watch when deferred commands are constructed.
 */
#include "cmd/quillet/internal/cli/cli.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/quillet/internal/output/output.h"

namespace quillet::cli {
namespace {

struct Result {
  bool ok;
  std::string out, err;
};

// A small tree: root with a persistent --json, a group with one leaf, and a
// leaf with an int flag and an exactly-one rule.
class Tree : public ::testing::Test {
 protected:
  Tree() : root_("tool", "A tool") {
    root_.PersistentBoolFlag("json", false, "Output as JSON");
    root_.PersistentStringFlag("gateway", "https://gw", "Gateway URL");
    Command& group = root_.Add("settings", "Read settings");
    // Both flags are declared on the root but read through the leaf's own Command, so a lookup has
    // to take in the flags of its ancestors.
    group.Add("get", "Print settings").Run([this](Command& c, const auto& args) -> orvane::errors::Result<void> {
      ran_ = "get json=" + std::string(c.GetBool("json") ? "1" : "0") + " gw=" + c.GetString("gateway") +
             " args=" + std::to_string(args.size());
      return {};
    });
    Command& config = root_.Add("config <client>", "Generate config");
    // The valid arguments only feed completion. Other words, such as "bad" and "--odd" in the
    // tests below, still reach the handler.
    config.Args(ArgRule::Exactly(1)).ValidArgs({"cursor", "claude-code", "sync"});
    config.IntFlag("port", 0, "Port");
    config.Run([this](Command& c, const auto& args) -> orvane::errors::Result<void> {
      // Lets a test make a handler fail after parsing has succeeded; ran_ then keeps its earlier
      // value.
      if (args[0] == "bad") return orvane::errors::Fail("boom");
      ran_ = "config " + args[0] + " port=" + std::to_string(c.GetInt("port"));
      return {};
    });
    root_.Add("version", "Print version").Args(ArgRule::None()).Run([](Command&, const auto&) {
      return orvane::errors::Result<void>{};
    });
    root_.SetVersion("dev unknown");
  }

  Result run(std::vector<std::string> args) {
    // Files in memory, unlike pipes, cannot fill up and block the command while nobody reads.
    int out = ::memfd_create("out", 0), err = ::memfd_create("err", 0);
    output::RedirectForTest(out, err);
    bool ok = Execute(root_, args).has_value();
    // Must come before the descriptors are closed, or later output would go to closed or reused
    // ones.
    output::RedirectForTest(STDOUT_FILENO, STDERR_FILENO);
    Result r{ok, read(out), read(err)};
    ::close(out);
    ::close(err);
    return r;
  }

  static std::string read(int fd) {
    // The end offset is the size. The position then stands at the end, so the text is fetched with
    // pread from offset 0; an untouched file gives an empty string.
    std::string s(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    if (::pread(fd, s.data(), s.size(), 0) < 0) s.clear();
    return s;
  }

  Command root_;
  std::string ran_;
};

TEST_F(Tree, FlagsAnywhereAndPersistentFromTheRoot) {
  // One flag stands before the group and the other between group and leaf. The leaf has no
  // argument rule, so "extra" is accepted and counted.
  EXPECT_TRUE(run({"--json", "settings", "--gateway", "x", "get", "extra"}).ok);
  EXPECT_EQ(ran_, "get json=1 gw=x args=1");
  EXPECT_TRUE(run({"config", "--port=9", "cursor"}).ok);
  EXPECT_EQ(ran_, "config cursor port=9");
  // The word after --port is its value even when it starts with a dash, and "--" turns the
  // following "--odd" into a plain argument.
  EXPECT_TRUE(run({"config", "--port", "-3", "--", "--odd"}).ok);
  EXPECT_EQ(ran_, "config --odd port=-3");
}

TEST_F(Tree, ErrorsPrintTheLineAndTheUsage) {
  struct Case { std::vector<std::string> args; std::string error; } cases[] = {
      {{"config"}, "accepts 1 arg(s), received 0"},
      {{"config", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"config", "--port", "abc", "x"}, "invalid argument \"abc\" for \"--port\" flag: parsing \"abc\": invalid syntax"},
      {{"config", "--port"}, "flag needs an argument: --port"},
      {{"config", "--nope", "x"}, "unknown flag: --nope"},
      {{"config", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"config", "bad"}, "boom"},
      {{"version", "extra"}, "unknown command \"extra\" for \"tool version\""},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    // The usage shown is that of the command the words resolved to, not the root's: "version
    // extra" prints "tool version [flags]".
    std::string cmd = c.args[0] == "version" ? "version" : "config <client>";
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\nUsage:\n  tool " + cmd + " [flags]\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\n")) << r.err;
  }
}

TEST_F(Tree, UnknownRootCommandSuggestsAndGroupsShowHelp) {
  Result r = run({"settngs"});
  EXPECT_FALSE(r.ok);
  // "settngs" is one letter short of "settings" and earns a suggestion, while "start" below is
  // near no command. Neither prints the usage block that a leaf's errors do.
  EXPECT_EQ(r.err,
            "Error: unknown command \"settngs\" for \"tool\"\n\nDid you mean this?\n\tsettings\n\n"
            "Run 'tool --help' for usage.\n");
  r = run({"start"});
  EXPECT_EQ(r.err, "Error: unknown command \"start\" for \"tool\"\nRun 'tool --help' for usage.\n");
  // A group without a handler answers an unknown word with its help on standard output and
  // succeeds, where the root fails.
  r = run({"settings", "nothing"});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.out.starts_with("Read settings\n\nUsage:\n  tool settings [command]\n")) << r.out;
}

TEST_F(Tree, HelpLayout) {
  Result r = run({"config", "--help"});
  EXPECT_TRUE(r.ok);
  // Each section sizes its own columns. A default is shown only when it is not the zero value, so
  // --port and --json have none.
  EXPECT_EQ(r.out,
            "Generate config\n\n"
            "Usage:\n  tool config <client> [flags]\n\n"
            "Flags:\n"
            "  -h, --help       help for config\n"
            "      --port int   Port\n\n"
            "Global Flags:\n"
            "      --gateway string   Gateway URL (default \"https://gw\")\n"
            "      --json             Output as JSON\n");
  r = run({"-v"});
  EXPECT_EQ(r.out, "tool dev unknown\n");
  r = run({});
  // The fixture never adds "completion"; the library supplies it. "__complete" also works as a
  // command but must stay out of the list.
  EXPECT_NE(r.out.find("Available Commands:\n  completion  Generate the autocompletion script"), std::string::npos);
  EXPECT_NE(r.out.find("\n  -v, --version          version for tool\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("__complete"), std::string::npos);
}

TEST_F(Tree, CompletionOffersCommandsFlagsAndValidArguments) {
  // The last word is the one being completed, and an empty one asks for whatever may come next.
  // Candidates keep their declared order, so cursor precedes claude-code. Nothing is offered once
  // the single argument of config is given, nor where --gateway awaits its value.
  struct Case { std::vector<std::string> words; std::string want; } cases[] = {
      {{"co"}, "completion\nconfig\n"},
      {{"config", "c"}, "cursor\nclaude-code\n"},
      {{"config", "cursor", ""}, ""},
      {{"--json", "config", "s"}, "sync\n"},
      {{"settings", ""}, "get\n"},
      {{"config", "--g"}, "--gateway\n"},
      {{"config", "--gateway", ""}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(run(args).out, c.want) << c.words.back();
  }
}


// A family added with AddLater is built only once a command line needs it,
// and then takes the place it would have taken had it been added at once.
TEST(Later, BuiltOnFirstNeedInItsOwnPlace) {
  // One builder adds 1 and the other 10, so the sum tells which have run: 11 means each ran once.
  int built = 0;
  Command root("tool", "A tool");
  root.Add("alpha", "First");
  // The names are given up front, alias included, so that a lookup can pick the builder without
  // running it.
  root.AddLater({"beta", "b"}, [&built](Command& r) {
    ++built;
    r.Add("beta", "Second").Aliases({"b"}).Run([](Command&, const auto&) { return orvane::errors::Result<void>{}; });
  });
  root.AddLater({"gamma"}, [&built](Command& r) {
    built += 10;
    r.Add("gamma", "Third").Hidden();
  });
  root.Add("delta", "Fourth");
  EXPECT_EQ(root.FindChild("alpha")->Name(), "alpha");
  EXPECT_EQ(root.FindChild("nothing"), nullptr);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(root.FindChild("b")->Name(), "beta");
  EXPECT_EQ(built, 1);
  EXPECT_EQ(root.FindChild("beta")->Name(), "beta");
  EXPECT_EQ(built, 1);
  std::vector<std::string> names;
  // Walking the children needs the real commands, so this builds gamma too. A hidden command is
  // still a child.
  for (const auto& c : root.Children()) names.push_back(c->Name());
  EXPECT_EQ(built, 11);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  EXPECT_EQ(root.FindChild("gamma")->Parent(), &root);
}

TEST(Later, HelpListsTheFamiliesNotYetBuilt) {
  Command root("tool", "A tool");
  root.AddLater({"beta"}, [](Command& r) { r.Add("beta", "Second").Run([](Command&, const auto&) {
    return orvane::errors::Result<void>{}; }); });
  // The description exists only inside the builder, so printing the help has to run it.
  EXPECT_NE(root.HelpString().find("\n  beta        Second\n"), std::string::npos) << root.HelpString();
}

}  // namespace
}  // namespace quillet::cli
