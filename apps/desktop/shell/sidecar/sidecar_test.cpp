#include "apps/desktop/shell/sidecar/sidecar.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace orvane::desktop {
namespace {

TEST(ResolveSidecarPath, BesideTheExecutableThenTheBinariesFolderThenTheBareName) {
  struct Case {
    const char* what;
    std::vector<std::string> executables;  // made with mode 0755 (a trailing "/": a folder)
    std::vector<std::string> others;       // made with mode 0644
    std::string want;                      // relative to the test folder, or "quillet"
  };
  const Case cases[] = {
      {"all four names: the first wins", {"app/quillet", "app/quillet.exe", "app/quillet-x86_64-pc-windows-msvc",
                                          "app/quillet-x86_64-pc-windows-msvc.exe"}, {}, "app/quillet"},
      {"only the fourth name", {"app/quillet-x86_64-pc-windows-msvc.exe"}, {}, "app/quillet-x86_64-pc-windows-msvc.exe"},
      {"a file that may not run does not count", {"app/quillet.exe"}, {"app/quillet"}, "app/quillet.exe"},
      {"a folder does not count", {"app/quillet/", "app/quillet-x86_64-pc-windows-msvc"}, {},
       "app/quillet-x86_64-pc-windows-msvc"},
      {"the binaries folder", {"bin/quillet-x86_64-pc-windows-msvc"}, {}, "bin/quillet-x86_64-pc-windows-msvc"},
      {"the binaries folder holds only the triple name", {"bin/quillet", "bin/quillet.exe"}, {}, "quillet"},
      {"nothing anywhere", {}, {"app/quillet"}, "quillet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir("resolve");
    std::filesystem::create_directories(dir.Path("app"));
    std::filesystem::create_directories(dir.Path("bin"));
    for (const auto& f : c.executables) {
      if (f.ends_with('/')) {
        std::filesystem::create_directories(dir.Path(f));
        continue;
      }
      dir.Write(f, "#!/bin/sh\n");
      ::chmod(dir.Path(f).c_str(), 0755);
    }
    for (const auto& f : c.others) dir.Write(f, "#!/bin/sh\n");
    std::string want = c.want == "quillet" ? c.want : dir.Path(c.want);
    EXPECT_EQ(ResolveSidecarPath({dir.Path("app/orvane-desktop"), dir.Path("bin")}), want);
    if (c.want.starts_with("bin/") || c.want == "quillet") {
      EXPECT_EQ(ResolveSidecarPath({"", dir.Path("bin")}), want) << "with no executable path";
    }
  }
}

}  // namespace
}  // namespace orvane::desktop
