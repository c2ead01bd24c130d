#include "pkg/platform/platform.h"

#include <filesystem>
#include <map>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/process/process.h"
#include "tests/support/testutil.h"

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

TEST_F(Env, ShowFileOpensOnlyTheFolderOfAnAbsoluteRegularFile) {
  testutil::TempDir dir("show-file-test");
  // A folder handler that records what it is asked to open, and no session
  // bus, so no file manager answers.
  dir.Write("open-folder", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + dir.Path("opening") + "' && mv '" +
                              dir.Path("opening") + "' '" + dir.Path("opened") + "'\n");
  std::filesystem::permissions(dir.Path("open-folder"), std::filesystem::perms::owner_all);
  dir.Write("xdg-data/applications/orvane-test-folders.desktop",
            "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" + dir.Path("open-folder") +
                " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
  dir.Write("xdg-config/mimeapps.list", "[Default Applications]\ninode/directory=orvane-test-folders.desktop\n");
  Set("XDG_DATA_HOME", dir.Path("xdg-data").c_str());
  Set("XDG_CONFIG_HOME", dir.Path("xdg-config").c_str());
  Set("XDG_DATA_DIRS", "/nonexistent");
  Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  // A file that a handler would run if it opened the file itself.
  dir.Write("in folder/launcher.desktop", "[Desktop Entry]\nType=Application\nExec=touch pwned\n");

  for (const std::string& bad : std::vector<std::string>{"", "relative/launcher.desktop", dir.Path("in folder"), dir.Path("missing")})
    EXPECT_FALSE(ShowFile(bad)) << bad;
  EXPECT_EQ(dir.Read("opened"), "");

  testutil::DirWatch watch(dir.Path());
  ASSERT_TRUE(ShowFile(dir.Path("in folder/launcher.desktop")));
  ASSERT_EQ(watch.Wait({{"opened", testutil::FileEvent::kReplaced}}, std::chrono::seconds(30)), 0);
  EXPECT_EQ(dir.Read("opened"), dir.Path("in folder") + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(Platform, ExecutablePathIsAbsolute) {
  EXPECT_TRUE(ExecutablePath().starts_with("/"));
  EXPECT_FALSE(Hostname().empty());
}

TEST(Platform, ProcessProgramNamesThePathAProcessWasStartedFrom) {
  EXPECT_EQ(ProcessProgram(static_cast<unsigned>(::getpid())), ExecutablePath());
  EXPECT_EQ(ProcessProgram(4194305), "") << "above the largest process id";

  // A program whose file is removed while it runs (as an update replaces
  // it) is still named by the path it was started from.
  testutil::TempDir dir("program");
  std::filesystem::copy_file("/bin/sleep", dir.Path("prog"));
  auto child = process::Start({dir.Path("prog"), "30"});
  ASSERT_TRUE(child);
  std::filesystem::remove(dir.Path("prog"));
  EXPECT_EQ(ProcessProgram(static_cast<unsigned>((*child)->Pid())), dir.Path("prog"));
}

}  // namespace
}  // namespace orvane::platform
