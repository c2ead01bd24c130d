/*
 * Checks the manifest's rules with small tables of cases: which operations the capability lets a
 * page call, which addresses may be opened, how the endpoint template is filled and how an update
 * answer is read. Each test calls its function directly with literal input, so no window or
 * network is needed and no state passes between tests. Refusals are tested beside grants, because
 * a rule that accepted everything would pass the positive cases alone.
 */
#include "apps/desktop/shell/manifest/manifest.h"

#include <gtest/gtest.h>

namespace desktop::manifest {
namespace {

TEST(Capability, GrantsThePagesOwnUsesToWindowMainOnly) {
  const Capability cap = MainWindowCapability();
  for (const char* op : {"app:version", "event:listen", "event:unlisten", "shell:open", "updater:check",
                         "updater:download_and_install", "process:restart", "process:exit", "clipboard:read_text",
                         "clipboard:write_text", "window:is_visible", "shell:execute"})
    EXPECT_TRUE(cap.Check("main", true, op)) << op;

  // The text is compared whole, since it is what the page receives: changing the wording in Check
  // means changing these rows.
  struct Refused {
    std::string window;
    bool own_page;
    std::string op;
    std::string text;
  };
  // The last two rows use "app:version", which the loop above found granted, so only the label or
  // the page's origin can cause the refusal.
  const Refused refused[] = {
      {"main", true, "window:set_title", "window:set_title not allowed on window main"},  // no grant reaches it
      {"main", true, "window:hide", "window:hide not allowed on window main"},
      {"main", true, "clipboard:clear", "clipboard:clear not allowed on window main"},
      {"main", true, "nothing:at_all", "nothing:at_all not allowed on window main"},
      {"main", true, "set:core-default", "set:core-default not allowed on window main"},  // a set is no operation
      {"other", true, "app:version", "app:version not allowed on window other"},
      {"main", false, "app:version", "app:version not allowed: the page is not the program's own"},
  };
  for (const auto& r : refused) {
    auto result = cap.Check(r.window, r.own_page, r.op);
    // Stops the test if the call was allowed, because the next line may read an error only from a
    // failed result.
    ASSERT_FALSE(result) << r.op;
    EXPECT_EQ(result.error().Message(), r.text);
  }
  // Every set was replaced by its members.
  for (const auto& op : cap.Allowed()) EXPECT_FALSE(op.starts_with("set:")) << op;
}

TEST(IsOpenableAddress, OnlyMailTelAndWebAddressesWithAWordAfterTheScheme) {
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"https://app.orvane.dev/dashboard", true},
      {"http://localhost:1420/", true},
      {"mailto:team@orvane.dev", true},
      {"tel:12", true},
      {"https://\u00e9x.example", true},  // a letter of any script
      {"tel:1", false},                   // nothing after the word character
      {"https://", false},
      {"https://-x.example", false},
      {" https://orvane.dev", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://orvane.dev", false},
      {"https://a\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOpenableAddress(c.address), c.ok) << c.address;
}

TEST(FillEndpoint, FillsEveryPlaceholder) {
  EXPECT_EQ(FillEndpoint("https://u.example/{{target}}/{{arch}}/v{{current_version}}", "linux", "x86_64", "0.4.7"),
            "https://u.example/linux/x86_64/v0.4.7");
}

TEST(ReadUpdateAnswer, NoUpdateAnUpdateOrAFailedCheck) {
  // A 204 has no body to parse, so empty text must give a JSON null and not a failure.
  EXPECT_EQ(*ReadUpdateAnswer(204, "", "0.4.7"), nullptr);
  const std::string newer = R"({"version":"0.5.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://u.example/p","signature":"s"}}})";
  auto update = ReadUpdateAnswer(200, newer, "0.4.7");
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["version"], "0.5.0");
  EXPECT_EQ((*update)["currentVersion"], "0.4.7");
  EXPECT_EQ((*update)["body"], "n");
  // An equal version is no update. This record also has its url and signature at the top level,
  // where the one above nests them by platform.
  EXPECT_EQ(*ReadUpdateAnswer(200, R"({"version":"0.4.7","url":"u","signature":"s"})", "0.4.7"), nullptr);
  // Each row fails for its own reason: two statuses outside 200..299, a body that is not JSON, a
  // release without url or signature, and a version that is no version number.
  for (auto [status, body] : {std::pair{404, std::string("")}, {500, std::string("{}")}, {200, std::string("<html>")},
                              {200, std::string(R"({"version":"0.5.0"})")},
                              {200, std::string(R"({"version":"soon","url":"u","signature":"s"})")}})
    EXPECT_FALSE(ReadUpdateAnswer(status, body, "0.4.7")) << status << " " << body;
}

}  // namespace
}  // namespace desktop::manifest
