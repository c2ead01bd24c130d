/*
 * Runs ReadPackage over archives built in memory: Tar lays out the entries, Resized can falsify a
 * size, and Compress makes the stream that ReadPackage takes. One test reads a good package and
 * compares names and contents. The other walks a table of bad packages, varied from two one-byte
 * programs, and looks for the part of the message that tells which rule refused them, so that a
 * package turned down for another reason fails the test too.
 */
#include "apps/desktop/shell/updater/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/desktop/shell/updater/package_testing.h"

namespace desktop::updater {
namespace {

using ::testing::HasSubstr;
using testing::Compress;
using testing::Entry;
using testing::Tar;

// 1 MiB, 1048576 bytes: well above the 70000-byte program of the first test, and small enough to
// be exceeded cheaply in the last check of the second.
constexpr size_t kMax = 1 << 20;

TEST(ReadPackage, TakesExactlyTheTwoProgramsWhole) {
  const std::string desktop(70000, 'd');  // more than one decoder buffer
  // The entries stand in the reverse of kReleaseFiles, so the indexes checked below prove that the
  // result follows that order and not the archive's.
  auto files = ReadPackage(Compress(Tar({{"quillet", "q"}, {"orvane-desktop", desktop}})), kMax);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "orvane-desktop");
  EXPECT_EQ((*files)[0].content, desktop);
  EXPECT_EQ((*files)[1].name, "quillet");
  EXPECT_EQ((*files)[1].content, "q");
  // GNU tar pads its output to whole records of zeros.
  std::string padded = Tar({{"orvane-desktop", "d"}, {"quillet", ""}});
  // The archive is 2560 bytes: two headers, one data block for "d", none for the empty program,
  // and two zero blocks. 7680 zeros bring it to 10240.
  padded.append(10240 - padded.size() % 10240, '\0');
  EXPECT_TRUE(ReadPackage(Compress(padded), kMax));
}

TEST(ReadPackage, RefusesAnyOtherArchive) {
  const Entry desktop{"orvane-desktop", "d"}, quillet{"quillet", "q"};
  // Blocks of 512 bytes: header at 0, data at 512, header at 1024, data at 1536, the end marker
  // from 2048 to 3071. So a cut at 4 * 512 drops both zero blocks, one at 5 * 512 leaves a single
  // one, and one at 513 keeps the data byte but loses its padding.
  const std::string good = Tar({desktop, quillet});
  std::string bad_sum = good;
  bad_sum[0] = 'O';  // the name changes, the recorded checksum does not
  const std::string compressed = Compress(good);
  // Two cases add bytes after the end marker and differ by length: 511 zeros and an x fill one
  // whole block that is not zero, while 100 zeros stop partway through a block.
  struct Case {
    const char* name;
    std::string package;
    const char* error;
  } cases[] = {
      {"compressed stream cut short", compressed.substr(0, compressed.size() - 3), "cut short"},
      {"archive cut in the data", Compress(good.substr(0, 512 + 1)), "cut short"},
      {"archive without its end", Compress(good.substr(0, 4 * 512)), "cut short"},
      {"archive with half its end", Compress(good.substr(0, 5 * 512)), "cut short"},
      {"not compressed", good, "read the package"},
      {"bytes after the stream", compressed + "x", "other bytes follow"},
      {"data after the end", Compress(good + std::string(511, '\0') + "x"), "data after the end"},
      {"an extra file", Compress(Tar({desktop, quillet, {"README", "r"}})), "README is not a file of a release"},
      {"a program twice", Compress(Tar({desktop, quillet, quillet})), "quillet comes twice"},
      {"a program missing", Compress(Tar({desktop})), "quillet is missing"},
      {"empty archive", Compress(Tar({})), "orvane-desktop is missing"},
      {"a path outside", Compress(Tar({desktop, {"../quillet", "q"}})), "not a file at the top"},
      {"an absolute path", Compress(Tar({desktop, {"/usr/bin/quillet", "q"}})), "not a file at the top"},
      {"a path in a folder", Compress(Tar({desktop, {"bin/quillet", "q"}})), "not a file at the top"},
      {"a path prefix", Compress(Tar({desktop, {.name = "quillet", .content = "q", .prefix = ".."}})),
       "not a file at the top"},
      {"a symbolic link", Compress(Tar({desktop, {.name = "quillet", .type = '2', .linkname = "/bin/sh"}})),
       "not a regular file (a link)"},
      {"a hard link", Compress(Tar({desktop, {.name = "quillet", .type = '1', .linkname = "orvane-desktop"}})),
       "not a regular file (a link)"},
      {"a folder", Compress(Tar({desktop, quillet, {.name = "orvane-desktop.d", .type = '5'}})), "a folder"},
      {"an extension header", Compress(Tar({{.name = "pax", .content = "", .type = 'x'}, desktop, quillet})),
       "type x"},
      {"a wrong checksum", Compress(bad_sum), "checksum is wrong"},
      // Blocks that do not read exactly, each header's checksum matching.
      {"a size that cuts the data short", Compress(testing::Resized(Tar({{"orvane-desktop", "desktop"}, quillet}), 0, 3)),
       "entry 1 (orvane-desktop): bytes that are no padding follow its data"},
      {"a size past the data", Compress(testing::Resized(good, 0, 600)), "its size is wrong"},
      {"an end inside a block", Compress(good + std::string(100, '\0')), "ends inside a block"},
      {"the GNU header form", Compress([&] {
         std::string gnu = good;
         for (size_t at : {size_t{0}, size_t{1024}}) {
           // The length is given because the literal holds a NUL: a view of seven bytes would
           // shorten the archive by one and shift all that follows.
           gnu.replace(at + 257, 8, std::string_view("ustar  \0", 8));
           // Rewriting the size with its old value, 1, renews the checksum, so the magic is the
           // one thing left to refuse.
           gnu = testing::Resized(std::move(gnu), at, 1);
         }
         return gnu;
       }()),
       "not a ustar header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadPackage(c.package, kMax);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    // The archive's faults and the stream's alike name the package once.
    EXPECT_TRUE(r.error().Message().starts_with("read the package: ")) << r.error().Message();
    // The search starts at 1 to pass over the prefix at 0; a second one would mean that the
    // context was added twice.
    EXPECT_EQ(r.error().Message().find("read the package", 1), std::string::npos) << r.error().Message();
  }
  // The contents alone come to kMax + 1 bytes, yet the repeated letter compresses to very little,
  // so the limit has to act on the unpacked size.
  auto big = ReadPackage(Compress(Tar({desktop, {"quillet", std::string(kMax, 'q')}})), kMax);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Message(), HasSubstr("more than"));
}

}  // namespace
}  // namespace desktop::updater
