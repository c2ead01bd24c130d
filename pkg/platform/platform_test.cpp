#include "pkg/platform/platform.h"

#include <filesystem>
#include <map>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace orvane::platform {
namespace {

class Env : public ::testing::Test {
 protected:
  // Sets the variable (nullptr: unsets it) until TearDown.
  void Set(const char* name, const char* value) {
    if (auto [it, fresh] = env_.try_emplace(name, name, value); !fresh) it->second.Set(value);
  }
  void TearDown() override { env_.clear(); }
  std::map<std::string, testutil::ScopedEnv> env_;
};

TEST_F(Env, AppDataFollowsTheRule) {
  Set("HOME", "/home/u");
  Set("APPDATA", "/roam");
  Set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(RoamingAppDataDir(), "/roam");
  Set("APPDATA", "");
  EXPECT_EQ(RoamingAppDataDir(), "/xdg");
  Set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(RoamingAppDataDir(), "/home/u/.config");
  Set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(RoamingAppDataDir(), "/home/u/.config");
}

TEST_F(Env, HomeFallsBackToThePasswordDatabase) {
  Set("HOME", "/somewhere");
  EXPECT_EQ(*HomeDir(), "/somewhere");
  Set("HOME", "");
  auto home = HomeDir();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
}

TEST_F(Env, OpenURLStartsTheRegisteredHandler) {
  testutil::TempDir dir("open-url-test");
  testutil::URLRecorder browser = testutil::InstallURLRecorder(dir);
  Set("XDG_DATA_HOME", browser.data_home.c_str());
  Set("XDG_CONFIG_HOME", browser.config_home.c_str());
  Set("XDG_DATA_DIRS", "/nonexistent");
  const std::string url = "https://example.test/device?code=AB-CD&x='$(touch pwned)'";
  ASSERT_TRUE(OpenURL(url));
  // The handler runs on its own; wait for it a little.
  for (int i = 0; i < 100 && dir.Read("opened-urls").empty(); ++i) usleep(20000);
  EXPECT_EQ(dir.Read("opened-urls"), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(OpenURL("nosuchscheme-xyz:whatever"));
}

TEST(Platform, ExecutablePathIsAbsolute) {
  EXPECT_TRUE(ExecutablePath().starts_with("/"));
  EXPECT_FALSE(Hostname().empty());
}

}  // namespace
}  // namespace orvane::platform
