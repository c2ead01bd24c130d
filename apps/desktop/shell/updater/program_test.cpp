/*
 * Runs CheckProgram over files written to a temporary folder: this test's own executable, the
 * minimal image from testing::Program, and damaged forms of both. Cuts are made with substr, wrong
 * header fields with edited, which leaves the other bytes as they were so that a single rule is
 * broken. A case either passes or must fail with the common opening of the message and its own
 * reason. A folder in the program's place is tried last.
 */
#include "apps/desktop/shell/updater/program.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/desktop/shell/updater/package_testing.h"
#include "pkg/fsutil/fsutil.h"
#include "tests/support/testutil.h"

namespace desktop::updater {
namespace {

using ::testing::HasSubstr;

// The ELF header of the program, changed by `edit`.
std::string edited(std::string program, const std::function<void(ElfW(Ehdr)&, ElfW(Phdr)&)>& edit) {
  // The headers are copied out and back because the string's bytes need not be aligned for these
  // structs.
  ElfW(Ehdr) eh;
  ElfW(Phdr) ph;
  std::memcpy(&eh, program.data(), sizeof eh);
  std::memcpy(&ph, program.data() + eh.e_phoff, sizeof ph);
  edit(eh, ph);
  std::memcpy(program.data(), &eh, sizeof eh);
  // Goes by e_phoff as it stands after the edit, so an edit that moved it would put the program
  // header in another place.
  std::memcpy(program.data() + eh.e_phoff, &ph, sizeof ph);
  return program;
}

TEST(CheckProgram, TakesOnlyAWholeProgramForThisMachine) {
  // A linked program brings what the small one lacks: many segments, and section headers. It shows
  // that the rules do not refuse a real executable.
  const std::string real = *orvane::fsutil::ReadFile("/proc/self/exe");
  // On a 64-bit machine this is 131 bytes: headers of 64 and 56 and a body of 11. Without its last
  // byte, the segment's 131 bytes no longer fit in 130. The cases that change the word size and
  // byte order count on a 64-bit, little-endian machine.
  const std::string small = testing::Program("new desktop");
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // nullptr: a program
  } cases[] = {
      {"this test's own program", real, nullptr},
      {"the smallest program", small, nullptr},
      {"a script", "#!/bin/sh\n", "no ELF header"},
      {"nothing", "", "no ELF header"},
      {"a real program cut to half", real.substr(0, real.size() / 2), "past its end"},
      {"its headers only", real.substr(0, 4096), "past its end"},
      {"cut inside its segment", small.substr(0, small.size() - 1), "a segment lies past its end"},
      {"another architecture", edited(small, [](auto& eh, auto&) { eh.e_machine = EM_S390; }), "another architecture"},
      {"another word size", edited(small, [](auto& eh, auto&) { eh.e_ident[EI_CLASS] = ELFCLASS32; }), "word size"},
      {"another byte order", edited(small, [](auto& eh, auto&) { eh.e_ident[EI_DATA] = ELFDATA2MSB; }), "byte order"},
      {"an object file", edited(small, [](auto& eh, auto&) { eh.e_type = ET_REL; }), "not an executable"},
      {"a core file", edited(small, [](auto& eh, auto&) { eh.e_type = ET_CORE; }), "not an executable"},
      {"its entry outside its code", edited(small, [](auto& eh, auto&) { eh.e_entry = 1 << 30; }), "entry point"},
      {"a segment that may not run", edited(small, [](auto&, auto& ph) { ph.p_flags = PF_R; }), "entry point"},
      {"program headers past its end", edited(small, [](auto& eh, auto&) { eh.e_phnum = 200; }), "program headers lie past"},
      {"section headers past its end", edited(small, [](auto& eh, auto&) {
         // The offset itself lies inside the 131 bytes, but the 67 left cannot hold 30 headers of
         // 64. The entry size has to be right, or the check would stop earlier, calling the
         // headers unreadable.
         eh.e_shoff = 64;
         eh.e_shnum = 30;
         eh.e_shentsize = sizeof(ElfW(Shdr));
       }), "section headers lie past"},
  };
  orvane::testutil::TempDir dir("program");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same file name, as the opening of the message checked below contains it.
    dir.Write("orvane-desktop", c.content);
    auto r = CheckProgram(dir.Path("orvane-desktop"));
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().Message();
      // A result that succeeded holds no error to look at, so the checks below are for refused
      // files.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("orvane-desktop is not a whole program for this machine: "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  std::filesystem::create_directory(dir.Path("quillet"));
  auto folder = CheckProgram(dir.Path("quillet"));
  ASSERT_FALSE(folder);
  // Compared whole, which also shows that the message gives the file's name without its folder.
  EXPECT_EQ(folder.error().Message(), "quillet is not a whole program for this machine: not a regular file");
}

}  // namespace
}  // namespace desktop::updater
