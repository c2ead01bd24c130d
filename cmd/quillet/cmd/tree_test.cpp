#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/quillet/cmd/commands.h"

namespace quillet::cmd {
namespace {

// Every command of the tree, depth first, with its help and completions'
// words: what any command line can show of it.
std::string describe(const cli::Command& cmd) {
  std::string s = cmd.CommandPath() + (cmd.IsHidden() ? " (hidden)" : "") + "\n" + cmd.HelpString();
  for (const auto& v : cmd.ValidArgList()) s += " " + v;
  s += "\n";
  for (const auto& c : cmd.Children()) s += describe(*c);
  return s;
}

// The tree that Execute builds family by family, as each is needed, is the
// tree built at once.
TEST(Tree, FamiliesBuiltLaterAreTheTreeBuiltAtOnce) {
  cli::Command now("quillet", "MCP Gateway CLI");
  BuildTree(now, true);
  cli::Command later("quillet", "MCP Gateway CLI");
  BuildTree(later, false);
  EXPECT_EQ(describe(later), describe(now));
}

// The words that Execute gives each family are the names and aliases of the
// command that the family adds: each of them alone builds that command.
TEST(Tree, EachFamilysWordsNameItsCommand) {
  cli::Command now("quillet", "MCP Gateway CLI");
  BuildTree(now, true);
  for (const auto& c : now.Children()) {
    std::vector<std::string> words = c->AliasList();
    words.insert(words.begin(), c->Name());
    for (const auto& w : words) {
      cli::Command later("quillet", "MCP Gateway CLI");
      BuildTree(later, false);
      const cli::Command* found = later.FindChild(w);
      ASSERT_NE(found, nullptr) << w;
      EXPECT_EQ(describe(*found), describe(*c)) << w;
    }
  }
}

}  // namespace
}  // namespace quillet::cmd
