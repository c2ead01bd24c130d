/*
 * Checks the fixed bits and the text form on known bytes, then the form and distinctness of
 * generated identifiers.
 */
#include "pkg/uuid/uuid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace orvane::uuid {
namespace {

TEST(UUID, FormatSetsVersionAndVariantBits) {
  // All zeros and all ones show that the version and variant bits are both set and cleared: 0x00
  // turns into 0x40 and 0x80, 0xff into 0x4f and 0xbf.
  struct Case {
    uint8_t fill;
    const char* want;
  } cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 16> b;
    b.fill(c.fill);
    EXPECT_EQ(FormatV4(b), c.want);
  }
  EXPECT_EQ(FormatV4({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                      0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
            "01234567-89ab-4def-8123-456789abcdef");
}

TEST(UUID, NewIsRandomVersion4Text) {
  static const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewV4();
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(std::regex_match(*id, kForm)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so 100 entries mean that no identifier came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace orvane::uuid
