#include "pkg/platform/platform.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

class Env : public ::testing::Test {
 protected:
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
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

TEST(Platform, ExecutablePathIsAbsolute) {
  EXPECT_TRUE(ExecutablePath().starts_with("/"));
  EXPECT_FALSE(Hostname().empty());
}

}  // namespace
}  // namespace orvane::platform
