// The page's checked-in module is what the declarations give; with
// ORVANE_UPDATE_CONTRACT=1 the test writes it instead.
#include "pkg/contract/typescript.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace orvane::contract {
namespace {

TEST(PageModule, IsTheCheckedInFile) {
  const std::string path = ORVANE_PAGE_MODULE;
  const std::string text = PageModule();
  if (const char* update = std::getenv("ORVANE_UPDATE_CONTRACT"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), text) << path << " differs from the declarations; ORVANE_UPDATE_CONTRACT=1 rewrites it";
}

}  // namespace
}  // namespace orvane::contract
