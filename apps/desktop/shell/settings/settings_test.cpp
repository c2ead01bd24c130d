#include "apps/desktop/shell/settings/settings.h"

#include <gtest/gtest.h>

namespace desktop::settings {
namespace {

TEST(Settings, Reply) {
  EXPECT_EQ(WriteAppSettings(DefaultSettings()),
            R"({"gateway_url":"https://platform.orvane.dev/api","notifications_enabled":false,"start_on_login":false})");
}

}  // namespace
}  // namespace desktop::settings
