#include "pkg/strfmt/strfmt.h"

#include <gtest/gtest.h>

namespace orvane::strfmt {
namespace {

struct FakeError {
  std::string Message() const { return "boom"; }
};

TEST(Sprintf, Placeholders) {
  EXPECT_EQ(Sprintf("Config for %s (%d servers)", "Cursor", 3), "Config for Cursor (3 servers)");
  EXPECT_EQ(Sprintf("unsupported client %q — supported: %s", "fo\"o", "a, b"),
            "unsupported client \"fo\\\"o\" — supported: a, b");
  EXPECT_EQ(Sprintf("fetch servers: %w", FakeError{}), "fetch servers: boom");
  EXPECT_EQ(Sprintf("%v/%v", true, 7u), "true/7");
  EXPECT_EQ(Sprintf("%t", false), "false");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%.1f%%", 99.25), "99.2%");
}

TEST(Sprintf, Widths) {
  EXPECT_EQ(Sprintf("[%-14s]", "Version"), "[Version       ]");
  EXPECT_EQ(Sprintf("[%5d]", 42), "[   42]");
  EXPECT_EQ(Sprintf("[%-*s]", 4, "ab"), "[ab  ]");
  EXPECT_EQ(Sprintf("[%-6s]", "héllo"), "[héllo ]");  // code points, not bytes
}

TEST(Sprintf, MismatchesAreVisible) {
  EXPECT_EQ(Sprintf("%s and %s", "a"), "a and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
}

TEST(Clip, CutsLongTextsBetweenCharacters) {
  EXPECT_EQ(Clip("short", 10), "short");
  EXPECT_EQ(Clip("abcdefghijk", 8), "abcde...");
  EXPECT_EQ(Clip("abcdé-xyz", 8), "abcd...");  // é would be split at byte 5
}

TEST(Quote, EscapesControlAndInvalidBytes) {
  EXPECT_EQ(Quote("a\nb\t\\"), "\"a\\nb\\t\\\\\"");
  EXPECT_EQ(Quote("é\xff"), "\"é\\xff\"");
}

TEST(FormatFloat, ShortestFormWithExponentOnlyAtTheExtremes) {
  struct Case { double v; const char* want; } cases[] = {
      {0, "0"},           {1, "1"},          {-2, "-2"},      {0.1, "0.1"},
      {99.5, "99.5"},     {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"}, {0.000001, "0.000001"},
      {0.0000001, "1e-7"}, {1.5e-10, "1.5e-10"}, {123456789.0, "123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace orvane::strfmt
