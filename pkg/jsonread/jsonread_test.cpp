/*
 * Checks the typed member readers on one small object, and the errors Object gives for texts that
 * are no usable object.
 */
#include "pkg/jsonread/jsonread.h"

#include <gtest/gtest.h>

namespace orvane::jsonread {
namespace {

TEST(JsonRead, MembersOfTheirKindOrAnError) {
  auto o = Object(R"({"s":"x","n":3,"f":1.5,"b":true,"z":null})");
  ASSERT_TRUE(o);
  std::string s = "kept";
  int64_t n = 0;
  double f = 0;
  bool b = false;
  EXPECT_TRUE(Text(*o, "s", s));
  EXPECT_TRUE(Int(*o, "n", n));
  EXPECT_TRUE(Number(*o, "f", f));
  EXPECT_TRUE(Bool(*o, "b", b));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(f, 1.5);
  EXPECT_TRUE(b);
  // Reset to a marker, so that a reader writing on null or on an absent member would be noticed.
  s = "kept";
  EXPECT_TRUE(Text(*o, "z", s));  // null
  EXPECT_TRUE(Text(*o, "absent", s));
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE(Has(*o, "z"));
  EXPECT_EQ(Text(*o, "n", s).error().Message(), "n is not a text");
  // 1.5 must be refused and not cut down to 1.
  EXPECT_EQ(Int(*o, "f", n).error().Message(), "f is not a whole number");
  EXPECT_EQ(Bool(*o, "s", b).error().Message(), "s is not true or false");
}

// The position in the second message shows that the jsonc check speaks before the tree parser
// does. The deep text closes its brackets properly, so depth is its only fault.
TEST(JsonRead, NotAnObject) {
  EXPECT_EQ(Object("[1]").error().Message(), "not a JSON object");
  auto bad = Object("{oops");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "expected a member name at line 1, column 2");
  EXPECT_FALSE(Object(""));
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(Object(deep).error().Message().starts_with("nesting deeper than 512 levels")) << Object(deep).error().Message();
}

}  // namespace
}  // namespace orvane::jsonread
