// The clients the desktop configures are quillet's table, in its order:
// tests/contract/clients.json, which quillet's own tests write from it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/shell/bridge/commands.h"

namespace desktop::bridge {
namespace {

TEST(ClientTable, IsQuilletsTable) {
  std::ifstream in(std::filesystem::path(ORVANE_CONTRACT_DIR) / "clients.json");
  ASSERT_TRUE(in) << "clients.json is missing";
  const auto table = nlohmann::json::parse(in).get<std::vector<std::string>>();
  ASSERT_EQ(table.size(), 9u);

  std::string listed;
  for (const auto& key : table) {
    EXPECT_TRUE(IsClientKey(key)) << key;
    listed += (listed.empty() ? "" : ", ") + key;
  }
  // A word outside the table is refused with the whole list, in order.
  auto refused = ConfigureClient("not-a-client");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unknown client \"not-a-client\": expected one of " + listed);
}

}  // namespace
}  // namespace desktop::bridge
