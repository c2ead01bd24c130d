#include "apps/desktop/shell/gtk/page_script.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace desktop::gtk {
namespace {

TEST(ValueEnvelope, HoldsTheValueInASCII) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", R"({"ok":true,"value":null})"},
      {R"([{"id":"1"}])", R"({"ok":true,"value":[{"id":"1"}]})"},
      {"\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82\"", R"({"ok":true,"value":"caf\u00e9 \u2014 \ud83d\ude42"})"},
  };
  for (const auto& c : cases) {
    const std::string text = ValueEnvelope(c.json);
    EXPECT_EQ(text, c.want);
    if (!c.json.empty()) {
      EXPECT_EQ(nlohmann::json::parse(text)["value"], nlohmann::json::parse(c.json)) << c.json;
    }
  }
}

}  // namespace
}  // namespace desktop::gtk
