// The page's checked-in module is what the declarations give; with
// ORVANE_UPDATE_CONTRACT=1 the test writes it instead.
#include "pkg/contract/typescript.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::contract {
namespace {

// In update mode the file is written and then read back and compared as on any other run, so a
// write that had no effect still shows as a difference.
TEST(PageModule, IsTheCheckedInFile) {
  const std::string path = ORVANE_PAGE_MODULE;
  const std::string text = PageModule();
  if (const char* update = std::getenv("ORVANE_UPDATE_CONTRACT"); update != nullptr && std::string(update) == "1") {
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is opened for reading below.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), text) << path << " differs from the declarations; ORVANE_UPDATE_CONTRACT=1 rewrites it";
}

// One field for each shape under test: a plain list, a nullable text, a nullable list and a time.
struct Kinds {
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> aliases;
  std::string at;
};

}  // namespace

// A specialization may not stand in an unnamed namespace that does not hold the template, so that
// namespace is closed here and reopened after.
template <>
const RecordSchema& SchemaOf<Kinds>() {
  static const RecordSchema s{"Kinds",
                              {Field<&Kinds::tags>("tags", Presence::kRequired),
                               Field<&Kinds::note>("note", Presence::kDefaulted),
                               Field<&Kinds::aliases>("aliases", Presence::kDefaulted),
                               Field<&Kinds::at>("at", Presence::kRequired, kTime)}};
  return s;
}

namespace {

TEST(PageModule, ListsOfTextsAndNullableFields) {
  EXPECT_EQ(Interface(SchemaOf<Kinds>()),
            "export interface Kinds {\n"
            "  tags: string[];\n"
            "  note: string | null;\n"
            "  aliases: string[] | null;\n"
            "  at: string; // an RFC 3339 time\n"
            "}\n");
}

}  // namespace
}  // namespace orvane::contract
