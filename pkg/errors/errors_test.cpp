/*
 * Checks that an error wrapped on its way up gains text, kinds and attributes while its cause
 * stays reachable, and that TRY and TRY_CTX hand failures to the caller.
 */
#include "pkg/errors/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvane::errors {
namespace {

const Kind kTestKind{"test"};

TEST(Errors, WrapTwiceReadsOutermostFirstAndKeepsTheCause) {
  Error cause(kTestKind, "permission denied");
  Error once = Wrap(cause, "read settings");
  Error twice = Wrap(once, "load settings");
  EXPECT_EQ(twice.Message(), "load settings: read settings: permission denied");
  EXPECT_TRUE(twice.Is(kTestKind));
  EXPECT_FALSE(twice.Is(kNotExist));
  ASSERT_NE(twice.Unwrap(), nullptr);
  EXPECT_EQ(twice.Unwrap()->Message(), "read settings: permission denied");
  // Two wraps over the cause make a chain of three, so the third Unwrap finds nothing.
  EXPECT_EQ(twice.Unwrap()->Unwrap()->Unwrap(), nullptr);
}

TEST(Errors, AWrapOfAKindIsFoundWithTheCausesKinds) {
  const Kind outer{"outer"};
  Error wrapped = Wrap(outer, Error(kTestKind, "reset"), "refresh");
  EXPECT_EQ(wrapped.Message(), "refresh: reset");
  EXPECT_TRUE(wrapped.Is(outer));
  EXPECT_TRUE(wrapped.Is(kTestKind));
  // The new kind marks the wrap; the cause beneath it keeps its own.
  EXPECT_FALSE(wrapped.Unwrap()->Is(outer));
}

TEST(Errors, WrapPutsNewAttributesBeforeTheCausesOnes) {
  Error cause("boom", {{"path", std::string("/x")}});
  Error wrapped = Wrap(cause, "write", {{"attempt", 2LL}});
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(wrapped.Attrs().size(), 2u);
  EXPECT_EQ(wrapped.Attrs()[0].key, "attempt");
  EXPECT_EQ(wrapped.Attrs()[1].key, "path");
}

TEST(Errors, FromErrnoMarksMissingFiles) {
  EXPECT_TRUE(FromErrno(ENOENT, "open", "/nope").Is(kNotExist));
  EXPECT_FALSE(FromErrno(EACCES, "open", "/nope").Is(kNotExist));
  EXPECT_EQ(FromErrno(EACCES, "open", "/x").Message(), "open /x: Permission denied");
}

Result<int> half(int v) {
  if (v % 2 != 0) return Fail("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  int h = TRY_CTX(half(v), "first half");
  return TRY(half(h));
}

TEST(Errors, TryPassesErrorsUp) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 3 fails in the first call, where TRY_CTX adds its text; 6 halves to 3 and fails in the second,
  // where TRY adds none.
  EXPECT_EQ(quarter(3).error().Message(), "first half: odd");
  EXPECT_EQ(quarter(6).error().Message(), "odd");
}

TEST(Errors, StackTraceIsRecorded) {
  EXPECT_FALSE(Error("x").StackTrace().empty());
}

}  // namespace
}  // namespace orvane::errors
