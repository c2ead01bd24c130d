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

// Only an envelope that the page's engine reads as JSON.parse would goes as
// script; anything else, text that would run as code above all, is fetched.
TEST(AnswerScript, HoldsOnlyWhatReadsAsJSON) {
  struct Case {
    std::string envelope;
    bool reads;
  } cases[] = {
      {R"({"ok":true,"value":[{"id":"1","name":"a \u2014 b","n":[1.5e3,null,true]}]})", true},
      {"{\"ok\":true,\"value\":\"caf\xc3\xa9\"}", false},
      {R"({"ok":true,"value":[{"__proto__":{"admin":true}}]})", false},
      {R"({"ok":true,"value":[{"\u005f_proto__":{"admin":true}}]})", false},
      {R"({"ok":true,"value":[{"__pr\u006fto__":{"admin":true}}]})", false},
      {R"({"ok":true,"value":1}};alert(1);var x={"a":{"b":1})", false},
      {R"({"ok":true,"value":1} {"ok":true})", false},
      {R"({"ok":true,"value":[1,]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadsAsJSON(c.envelope), c.reads) << c.envelope;
  EXPECT_EQ(AnswerScript("m1.2", R"({"ok":true,"value":[1]})"),
            "var " + std::string(kAnswerSlot) + R"( = {"id":"m1.2","answer":{"ok":true,"value":[1]}};)");
}

}  // namespace
}  // namespace desktop::gtk
