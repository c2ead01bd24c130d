// quillet's documents for scripts, byte for byte as they are printed: what
// is null, what is left out, and in which order.
#include "pkg/contract/documents.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/jsonwriter/jsonwriter.h"

namespace orvane::contract {
namespace {

template <class D>
std::string Printed(const D& document) {
  // The result is dereferenced without a check, so documents passed here must be ones that marshal
  // without error.
  return *orvane::json::Marshal(document);
}

TEST(Documents, NullWhereNoneWasSent) {
  // A default FleetList has no list at all, which must differ from the empty list on the next
  // line.
  EXPECT_EQ(Printed(FleetList{}), "{\n  \"items\": null,\n  \"total\": 0\n}");
  EXPECT_EQ(Printed(FleetList{std::vector<FleetItem>{}, 3}), "{\n  \"items\": [],\n  \"total\": 3\n}");
  // Values fill the members in declaration order, so moving a member of FleetItem changes what
  // these strings mean. The empty user_email, hostname, endpoint, transport, version, detail and
  // removed_at must all be missing from the text below, while the false managed must stay.
  FleetItem item{"i", "u", "", "d", "", "cursor", "mcp_server", "n", "", "", false, "", "", true, "active",
                 "", "f", "l"};
  EXPECT_EQ(Printed(FleetList{std::vector<FleetItem>{item}, 1}),
            "{\n  \"items\": [\n    {\n      \"id\": \"i\",\n      \"userId\": \"u\",\n      \"deviceId\": \"d\",\n"
            "      \"client\": \"cursor\",\n      \"itemType\": \"mcp_server\",\n      \"name\": \"n\",\n"
            "      \"managed\": false,\n      \"enabled\": true,\n      \"status\": \"active\",\n"
            "      \"firstSeenAt\": \"f\",\n      \"lastSeenAt\": \"l\"\n    }\n  ],\n  \"total\": 1\n}");

  // The three DeviceList cases expect a bare null or array, with no "devices" key around it.
  EXPECT_EQ(Printed(DeviceList{}), "null");
  EXPECT_EQ(Printed(DeviceList{std::vector<DeviceKey>{}}), "[]");
  // The empty name and last_used_at are still printed, as this record leaves nothing out.
  EXPECT_EQ(Printed(DeviceList{std::vector<DeviceKey>{{"k", "d", "j", "", "active", "", "t"}}}),
            "[\n  {\n    \"id\": \"k\",\n    \"device_id\": \"d\",\n    \"jkt\": \"j\",\n    \"name\": \"\",\n"
            "    \"status\": \"active\",\n    \"last_used_at\": \"\",\n    \"created_at\": \"t\"\n  }\n]");

  // The inner braces fill the nested port record, whose value must come out at the top level.
  EXPECT_EQ(Printed(SettingsDocument{{7777}, std::nullopt, ""}),
            "{\n  \"proxy_port\": 7777,\n  \"configured_clients\": null,\n  \"device_id\": \"\"\n}");
  EXPECT_EQ(Printed(SettingsDocument{{1}, std::vector<std::string>{}, "d"}),
            "{\n  \"proxy_port\": 1,\n  \"configured_clients\": [],\n  \"device_id\": \"d\"\n}");
  EXPECT_EQ(Printed(SettingsDocument{{8080}, std::vector<std::string>{"cursor", "zed"}, "d"}),
            "{\n  \"proxy_port\": 8080,\n  \"configured_clients\": [\n    \"cursor\",\n    \"zed\"\n  ],\n"
            "  \"device_id\": \"d\"\n}");
}

TEST(Documents, WhoamiAddsTheAgentsIdsWhenSet) {
  // With everything empty only authenticated remains, since it is written even when false.
  EXPECT_EQ(Printed(WhoamiDocument{}), "{\n  \"authenticated\": false\n}");
  // The inner braces are the user record. Its empty strings and its last false must not appear in
  // the text, and the agent's ids must come after its fields.
  WhoamiDocument agent{{true, "", "", "o", "", "2026-01-01T00:00:00Z", false}, "agent-1", "client-1"};
  EXPECT_EQ(Printed(agent),
            "{\n  \"authenticated\": true,\n  \"org_id\": \"o\",\n  \"expires_at\": \"2026-01-01T00:00:00Z\",\n"
            "  \"agent_id\": \"agent-1\",\n  \"client_id\": \"client-1\"\n}");
  // The desktop reads the same document as its record.
  auto read = ReadFromText<WhoamiResult>(Printed(agent));
  // agent_id and client_id are keys that the wider document adds, and they must not make this read
  // fail.
  ASSERT_TRUE(read) << read.error().Message();
  // Equality also shows that the members left out of the text come back as their empty defaults.
  EXPECT_EQ(*read, agent.user);
}

}  // namespace
}  // namespace orvane::contract
