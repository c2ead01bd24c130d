/*
 * Runs the watcher against real files in a temporary directory. Each test that expects events
 * prepares files, adds a watch, changes something and then polls until the wanted path and
 * operation turn up. Events pile up in one list per test, so a test can also check what must not
 * have been reported.
 */
#include "pkg/fswatch/fswatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/fsutil/fsutil.h"
#include "tests/support/testutil.h"

namespace orvane::fswatch {
namespace {

// Mode "w" truncates and rewrites an existing file in place, so its inode and any watch on it
// survive.
void writeText(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(std::string(data).c_str(), f);
  std::fclose(f);
}

// A fresh temporary directory with a watcher that has nothing added yet.
class FsWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = Watcher::Create();
    ASSERT_TRUE(w) << w.error().Message();
    watcher_ = std::move(*w);
  }

  std::string path(std::string_view name) const { return tmp_.Path(name); }

  void write(std::string_view name, std::string_view data) { writeText(path(name), data); }

  // Reads events for up to testutil::kPatience until one for the path carries the
  // operation; everything read is kept in seen_.
  bool waitFor(const std::string& p, Op op) {
    return testutil::WaitUntil([&] {
      // The zero timeout makes this a mere check for readiness; the waiting is left to WaitUntil.
      if (pollfd pfd{watcher_->Fd(), POLLIN, 0}; ::poll(&pfd, 1, 0) > 0) {
        Batch b = watcher_->Read();
        EXPECT_TRUE(b.errors.empty());
        seen_.insert(seen_.end(), b.events.begin(), b.events.end());
      }
      // Searches everything read so far, because one Read may return the wanted event along with
      // others.
      return std::ranges::any_of(seen_, [&](const Event& e) { return e.path == p && e.Has(op); });
    });
  }

  // Must be declared before dir_, whose initialiser uses it.
  const testutil::TempDir tmp_{"fswatch-test"};
  const std::string dir_ = tmp_.Path();
  std::unique_ptr<Watcher> watcher_;
  std::vector<Event> seen_;
};

TEST_F(FsWatch, WriteToAWatchedFileIsReportedUnderItsPath) {
  write("a.json", "{}");
  // The doubled slash shows that events carry the cleaned path: the wait below compares against
  // the plain one.
  ASSERT_TRUE(watcher_->Add(dir_ + "//a.json"));
  write("a.json", "{\"x\":1}");
  EXPECT_TRUE(waitFor(path("a.json"), kWrite));
}

// One change made in a watched directory and the event it must cause.
struct DirCase {
  const char* name;
  // Acts on the file "existing" in the watched directory d.
  std::function<void(const std::string& d)> act;
  const char* file;  // whose event is expected
  Op op;
};

class FsWatchDir : public FsWatch, public ::testing::WithParamInterface<DirCase> {};

TEST_P(FsWatchDir, ChangeInAWatchedDirectory) {
  // Written before the watch begins, so this creation cannot satisfy the case that expects kCreate
  // for the same name.
  write("existing", "old");
  ASSERT_TRUE(watcher_->Add(dir_));
  GetParam().act(dir_);
  EXPECT_TRUE(waitFor(path(GetParam().file), GetParam().op));
}

INSTANTIATE_TEST_SUITE_P(
    Ops, FsWatchDir,
    ::testing::Values(
        DirCase{"CreatedAfterTheWatchBegan", [](const std::string& d) { writeText(d + "/new.json", "{}"); },
                "new.json", kCreate},
        DirCase{"AtomicSaveCountsAsCreationOfTheTarget",
                [](const std::string& d) { ASSERT_TRUE(fsutil::WriteFile(d + "/existing", "new", 0644)); },
                "existing", kCreate},
        DirCase{"WrittenInPlace", [](const std::string& d) { writeText(d + "/existing", "new"); }, "existing",
                kWrite},
        DirCase{"Removed", [](const std::string& d) { ASSERT_TRUE(fsutil::Remove(d + "/existing")); },
                "existing", kRemove},
        DirCase{"RenamedAway",
                [](const std::string& d) {
                  // Both names lie in the watched directory, so "moved" gets a kCreate event as
                  // well; the case looks only for the old name's kRename.
                  ASSERT_EQ(std::rename((d + "/existing").c_str(), (d + "/moved").c_str()), 0);
                },
                "existing", kRename},
        DirCase{"ModeChanged",
                [](const std::string& d) { ASSERT_EQ(::chmod((d + "/existing").c_str(), 0600), 0); },
                "existing", kChmod}),
    [](const auto& c) { return std::string(c.param.name); });

// The file and its directory have separate descriptors, so a change to a sibling must not appear
// under the file's path.
TEST_F(FsWatch, UnrelatedFileInTheDirectoryComesWithItsOwnPath) {
  write("mine.json", "{}");
  ASSERT_TRUE(watcher_->Add(path("mine.json")));
  ASSERT_TRUE(watcher_->Add(dir_));
  write("other.txt", "x");
  // Asserted, since with no events seen the loop below would pass without checking anything.
  ASSERT_TRUE(waitFor(path("other.txt"), kWrite));
  for (const auto& e : seen_) EXPECT_NE(e.path, path("mine.json"));
}

TEST_F(FsWatch, MissingPathFailsAndNothingQueuedReadsEmpty) {
  auto r = watcher_->Add(path("absent"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::kNotExist));
  // The failed Add left no watch, so the first read finds an empty queue, which must not count as
  // an error.
  Batch b = watcher_->Read();
  EXPECT_TRUE(b.events.empty());
  EXPECT_TRUE(b.errors.empty());
}

}  // namespace
}  // namespace orvane::fswatch
