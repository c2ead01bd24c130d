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
      // Characters at either end and inside runs longer than a word.
      {"[\"\xc3\xa9\",\"0123456789abcdef\xc3\xa9\xc3\xa9" "0123456789abcdef\",\"\xe2\x80\x94\"]",
       R"({"ok":true,"value":["\u00e9","0123456789abcdef\u00e9\u00e90123456789abcdef","\u2014"]})"},
  };
  // A byte that is not UTF-8 stands as the replacement character.
  EXPECT_EQ(ValueEnvelope("\"a\xff" "b\""), R"({"ok":true,"value":"a\ufffdb"})");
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
