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

// GLib reads the XDG folders once a process and keeps what it found, so the
// handlers of every test here are installed together, once a process, before
// the first call that looks one up, and each test reads only what its own
// handler records.
class Handlers : public ::testing::Test {
 protected:
  struct Desktop {
    Desktop() {
      // Each handler records its argument by a rename, which a DirWatch sees.
      for (const std::string name : {"open-url", "open-folder"}) {
        dir.Write(name, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + dir.Path(name) + ".tmp' && mv '" +
                            dir.Path(name) + ".tmp' '" + dir.Path(name + "ed") + "'\n");
        std::filesystem::permissions(dir.Path(name), std::filesystem::perms::owner_all);
      }
      dir.Write("xdg-data/applications/orvane-test-browser.desktop",
                "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + dir.Path("open-url") +
                    " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
      dir.Write("xdg-data/applications/orvane-test-folders.desktop",
                "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" + dir.Path("open-folder") +
                    " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
      dir.Write("xdg-config/mimeapps.list",
                "[Default Applications]\nx-scheme-handler/https=orvane-test-browser.desktop\n"
                "inode/directory=orvane-test-folders.desktop\n");
    }
    testutil::TempDir dir{"platform-handlers"};
    testutil::ScopedEnv data_home{"XDG_DATA_HOME", dir.Path("xdg-data").c_str()};
    testutil::ScopedEnv config_home{"XDG_CONFIG_HOME", dir.Path("xdg-config").c_str()};
    testutil::ScopedEnv data_dirs{"XDG_DATA_DIRS", "/nonexistent"};
    // No session bus, so no file manager answers.
    testutil::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  };
  static const Desktop& desktop() {
    static const Desktop once;
    return once;
  }
  void SetUp() override { (void)desktop(); }

  // What the handler `name` ("open-url", "open-folder") was given, once its
  // record has been renamed into place.
  static std::string waitFor(testutil::DirWatch& watch, const std::string& name) {
    if (watch.Wait({{name + "ed", testutil::FileEvent::kReplaced}}) != 0) return "(never ran)";
    return desktop().dir.Read(name + "ed");
  }
};

TEST_F(Handlers, OpenURLStartsTheRegisteredHandler) {
  const std::string url = "https://example.test/device?code=AB-CD&x='$(touch pwned)'";
  testutil::DirWatch watch(desktop().dir.Path());
  ASSERT_TRUE(OpenURL(url));
  EXPECT_EQ(waitFor(watch, "open-url"), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(OpenURL("nosuchscheme-xyz:whatever"));
}

TEST_F(Handlers, ShowFileOpensOnlyTheFolderOfAnAbsoluteRegularFile) {
  testutil::TempDir dir("show-file-test");
  // A file that a handler would run if it opened the file itself.
  dir.Write("in folder/launcher.desktop", "[Desktop Entry]\nType=Application\nExec=touch pwned\n");

  testutil::DirWatch watch(desktop().dir.Path());
  for (const std::string& bad : std::vector<std::string>{"", "relative/launcher.desktop", dir.Path("in folder"), dir.Path("missing")})
    EXPECT_FALSE(ShowFile(bad)) << bad;
  ASSERT_TRUE(ShowFile(dir.Path("in folder/launcher.desktop")));
  // The first folder opened is the good call's: none of the bad ones opened any.
  EXPECT_EQ(waitFor(watch, "open-folder"), dir.Path("in folder") + "\n");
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
