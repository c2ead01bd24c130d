/*
 * Runs a table of header and connection pairs through ForwardedScheme.
 */
#include "pkg/iputil/iputil.h"

#include <gtest/gtest.h>

namespace orvane::iputil {
namespace {

TEST(ForwardedSchemeTest, FirstItemOrConnection) {
  // Later items are not consulted: "ftp, https" gives "https" only because tls is true, and
  // ",https" without TLS gives "http".
  struct Case {
    const char* header;
    bool tls;
    const char* want;
  } cases[] = {
      {"", false, "http"},
      {"", true, "https"},
      {" HTTPS , http", false, "https"},
      {"http", true, "http"},
      {"ftp", false, "http"},
      {"ftp, https", true, "https"},
      {",https", false, "http"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ForwardedScheme(c.header, c.tls), c.want) << "header " << c.header << " tls " << c.tls;
}

}  // namespace
}  // namespace orvane::iputil
