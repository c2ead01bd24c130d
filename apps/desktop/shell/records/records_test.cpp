/*
 * Reads proxy settings from spaced JSON with a null `configured_clients` and checks that the
 * compact text written back holds the port alone.
 */
#include "apps/desktop/shell/records/records.h"

#include <gtest/gtest.h>

namespace desktop::records {
namespace {

TEST(Records, ProxySettingsRoundTrip) {
  auto p = ParseProxySettings(R"({"proxy_port": 7777, "configured_clients": null})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->proxy_port, 7777);
  EXPECT_EQ(WriteProxySettings(*p), R"({"proxy_port":7777})");
}

}  // namespace
}  // namespace desktop::records
