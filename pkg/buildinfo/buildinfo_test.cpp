/*
 * Runs Stamp and Get over the same handmade records, so that the places where their answers differ
 * stand side by side.
 */
#include "pkg/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace orvane::buildinfo {
namespace {

TEST(Buildinfo, StampAndInfo) {
  // Record holds only a span, so these arrays must outlive the cases that refer to them.
  const Setting full[] = {{"vcs.revision", "0123456789abcdef0123456789abcdef01234567"},
                          {"vcs.time", "2026-10-08T05:50:17Z"},
                          {"vcs.modified", "false"}};
  const Setting dirty[] = {{"vcs.revision", "abc"}, {"vcs.modified", "true"}};
  // The later "yes" overrides "true", so the stamp has no " +dirty".
  const Setting last_wins[] = {{"vcs.revision", "1234567890"}, {"vcs.modified", "true"}, {"vcs.modified", "yes"}};
  // Without a revision Stamp gives up altogether, while Get still reports the time it found.
  const Setting no_revision[] = {{"vcs.time", "2026-10-08T05:50:17Z"}, {"vcs.modified", "true"}};
  struct Case { Record r; const char* stamp; const char* commit; const char* time; } cases[] = {
      {{true, full}, "0123456 (2026-10-08T05:50:17Z)", "0123456", "2026-10-08T05:50:17Z"},
      {{true, dirty}, "abc +dirty", "abc", "unknown"},
      {{true, last_wins}, "1234567", "1234567", "unknown"},
      {{true, no_revision}, "unknown", "unknown", "2026-10-08T05:50:17Z"},
      {{false, {}}, "unknown", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Stamp(c.r), c.stamp);
    EXPECT_EQ(Get(c.r).commit, c.commit);
    EXPECT_EQ(Get(c.r).time, c.time);
  }
}

}  // namespace
}  // namespace orvane::buildinfo
