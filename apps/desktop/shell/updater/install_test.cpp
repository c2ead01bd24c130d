/*
 * Runs InstallFiles and RecoverInstall on a temporary folder that starts with old copies of both
 * programs, then reads the folder back to see which contents won. The tests install whole
 * programs, offer a file that is not one, and build by hand the states that an interrupted install
 * leaves. In each outcome both programs must come from the same release, and the staging folder
 * must be gone.
 */
#include "apps/desktop/shell/updater/install.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/desktop/shell/updater/package_testing.h"
#include "tests/support/testutil.h"

namespace desktop::updater {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    dir_.Write("orvane-desktop", "old desktop");
    dir_.Write("quillet", "old quillet");
  }
  std::string Path(std::string_view name) const { return dir_.Path(name); }
  // With no name this is the staging folder itself, which lets the existence checks cover the
  // folder and not just a file in it.
  std::string Staging(std::string_view name = {}) const {
    return dir_.Path(std::string(kStagingFolder) + (name.empty() ? "" : "/" + std::string(name)));
  }
  std::string Read(std::string_view name) const { return dir_.Read(name); }

  orvane::testutil::TempDir dir_{"orvane-install"};
};

TEST_F(InstallTest, PutsTheNewProgramsInPlace) {
  const std::string desktop = testing::Program("new desktop"), quillet = testing::Program("new quillet");
  auto r = InstallFiles(dir_.Path(), {{"orvane-desktop", desktop}, {"quillet", quillet}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read("orvane-desktop"), desktop);
  EXPECT_EQ(Read("quillet"), quillet);
  struct stat st;
  ASSERT_EQ(::stat(Path("quillet").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so the mode must be 0755 with
  // none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(Staging()));
}

// A file that this machine cannot start is never put in place, whichever
// of the two it is.
TEST_F(InstallTest, InstallsNoFileThatIsNotAProgram) {
  // The second case puts the bad file last: an install that checked and replaced one file at a
  // time would already have overwritten orvane-desktop by then.
  for (const auto& files : std::vector<std::vector<ReleaseFile>>{
           {{"orvane-desktop", "#!/bin/sh\n"}, {"quillet", testing::Program("new quillet")}},
           {{"orvane-desktop", testing::Program("new desktop")}, {"quillet", testing::Program("").substr(0, 70)}}}) {
    auto r = InstallFiles(dir_.Path(), files);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("is not a whole program for this machine"));
    EXPECT_EQ(Read("orvane-desktop"), "old desktop");
    EXPECT_EQ(Read("quillet"), "old quillet");
    EXPECT_FALSE(fs::exists(Staging()));
  }
}

// What an install cut off at each of its steps leaves, and what the next
// start makes of it.
TEST_F(InstallTest, ACutOffInstallLeavesAWholeProgram) {
  struct Case {
    const char* name;
    bool mark;            // the renames had begun
    bool quillet_moved;   // the new quillet was renamed into place
    bool desktop_moved;
    const char* desktop;  // what start then finds
    const char* quillet;
  } cases[] = {
      {"while unpacking", false, false, false, "old desktop", "old quillet"},
      {"before the first rename", true, false, false, "old desktop", "old quillet"},
      {"between the renames", true, true, false, "old desktop", "old quillet"},
      {"after the last rename", true, true, true, "new desktop", "new quillet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("orvane-desktop", "old desktop");
    dir_.Write("quillet", "old quillet");
    // mkdir fails on an existing folder, so a round can start only if the recovery of the round
    // before removed it.
    ASSERT_EQ(::mkdir(Staging().c_str(), 0700), 0);
    dir_.Write(std::string(kStagingFolder) + "/orvane-desktop", "new desktop");
    dir_.Write(std::string(kStagingFolder) + "/quillet", "new quillet");
    if (c.mark) {
      // A hard link keeps the old content reachable as ".old" after a rename has put another file
      // under the program's own name.
      for (const char* name : {"orvane-desktop", "quillet"})
        ASSERT_EQ(::link(Path(name).c_str(), Staging(std::string(name) + ".old").c_str()), 0);
      dir_.Write(std::string(kStagingFolder) + "/swapping", "");
    }
    // Renaming takes the file out of staging. Between the renames, quillet is new and
    // orvane-desktop old, and recovery must bring "old quillet" back instead of leaving a mixed
    // pair.
    if (c.quillet_moved) fs::rename(Staging("quillet"), Path("quillet"));
    if (c.desktop_moved) fs::rename(Staging("orvane-desktop"), Path("orvane-desktop"));

    auto r = RecoverInstall(dir_.Path());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Read("orvane-desktop"), c.desktop);
    EXPECT_EQ(Read("quillet"), c.quillet);
    EXPECT_FALSE(fs::exists(Staging()));
  }
  EXPECT_TRUE(RecoverInstall(dir_.Path()));  // nothing left to settle
}

}  // namespace
}  // namespace desktop::updater
