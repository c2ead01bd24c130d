#include "pkg/fsutil/fsutil.h"

#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace orvane::fsutil {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return tmp_.Path(name); }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  const testutil::TempDir tmp_{"fsutil-test"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(TempDir, WriteReplacesWholeWithTheGivenMode) {
  auto p = path("settings.yaml");
  ASSERT_TRUE(WriteFile(p, "first version, long", 0600));
  ASSERT_TRUE(WriteFile(p, "second", 0644));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_GE(ReadFile(p, 64)->capacity(), 6u + 64u);
  EXPECT_EQ(modeOf(p), 0644u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TempDir, WriteThroughSymlinkReplacesTheTargetAndKeepsTheLink) {
  fs::create_directory(path("dotfiles"));
  ASSERT_TRUE(WriteFile(path("dotfiles/real.json"), "old", 0644));
  fs::create_symlink("dotfiles/real.json", path("link.json"));
  fs::create_symlink("link.json", path("chain.json"));
  ASSERT_TRUE(WriteFile(path("chain.json"), "new", 0644));
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  EXPECT_TRUE(fs::is_symlink(path("chain.json")));
  EXPECT_EQ(*ReadFile(path("dotfiles/real.json")), "new");
  // A dangling link gets its target created.
  fs::create_symlink("dotfiles/absent.json", path("dangling.json"));
  ASSERT_TRUE(WriteFile(path("dangling.json"), "made", 0600));
  EXPECT_TRUE(fs::is_symlink(path("dangling.json")));
  EXPECT_EQ(*ReadFile(path("dotfiles/absent.json")), "made");
}

TEST_F(TempDir, ConcurrentWritersEachLeaveAWholeFile) {
  auto p = path("shared.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFile(p, body, 0644));
    });
  for (auto& t : threads) t.join();
  std::string got = *ReadFile(p);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
}

TEST_F(TempDir, ReadAndWriteErrors) {
  auto missing = ReadFile(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errors::kNotExist));
  EXPECT_FALSE(ReadFile(dir_));  // a directory
  EXPECT_FALSE(WriteFile(path("no/such/dir/file"), "x", 0600));
  EXPECT_TRUE(Remove(path("nope")).error().Is(errors::kNotExist));
}

TEST_F(TempDir, MkdirAllMakesParentsWithTheMode) {
  ASSERT_TRUE(MkdirAll(path("a/b/c"), 0700));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_EQ(modeOf(path("a/b")), 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_TRUE(MkdirAll(path("a/b"), 0700));
  ASSERT_TRUE(WriteFile(path("f"), "", 0600));
  EXPECT_FALSE(MkdirAll(path("f/g"), 0700));
}

TEST(Paths, CleanJoinDir) {
  struct Case { const char* in; const char* clean; } cases[] = {
      {"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"}, {"a/../..", ".."}, {"~/.vscode/mcp.json", "~/.vscode/mcp.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.clean) << c.in;
  EXPECT_EQ(Join({"/home/u/", ".cursor", "mcp.json"}), "/home/u/.cursor/mcp.json");
  EXPECT_EQ(Join({"", ".claude.json"}), ".claude.json");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
}

}  // namespace
}  // namespace orvane::fsutil
