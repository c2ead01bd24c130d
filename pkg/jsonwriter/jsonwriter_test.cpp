/*
 * Compares the JSON writer's output with exact expected text: layout, member order, string
 * escapes, dynamic values, a number JSON cannot hold, and times. Two small records write
 * themselves through WriteJSON, the outer one opening an array and calling the inner one's for
 * each item. The tests either hand a value to Marshal or drive a Writer call by call and end with
 * Finish on the moved writer.
 */
#include "pkg/jsonwriter/jsonwriter.h"

#include <cmath>

#include <gtest/gtest.h>

namespace orvane::json {
namespace {

struct Inner {
  std::string name;
  std::vector<std::string> tags;
  void WriteJSON(Writer& w) const {
    w.BeginObject();
    w.Member("name", name);
    w.Member("tags", tags);
    w.EndObject();
  }
};

struct Outer {
  int count = 0;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  bool flag = false;
  void WriteJSON(Writer& w) const {
    w.BeginObject();
    w.Member("zcount", count);  // declaration order, not key order
    w.Key("items");
    w.BeginArray();
    for (const auto& i : items) i.WriteJSON(w);
    w.EndArray();
    w.Member("labels", labels);
    w.Member("flag", flag);
    w.EndObject();
  }
};

TEST(Writer, IndentedRecordKeepsDeclarationOrderAndSortsMaps) {
  // The labels are given as z, a and must come out as a, z. The second item has no tags, which
  // must print as [] on one line even in the indented style.
  Outer o{2, {{"a", {"x", "y"}}, {"b", {}}}, {{"z", "1"}, {"a", "2"}}, true};
  EXPECT_EQ(*Marshal(o),
            "{\n"
            "  \"zcount\": 2,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"tags\": [\n"
            "        \"x\",\n"
            "        \"y\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"tags\": []\n"
            "    }\n"
            "  ],\n"
            "  \"labels\": {\n"
            "    \"a\": \"2\",\n"
            "    \"z\": \"1\"\n"
            "  },\n"
            "  \"flag\": true\n"
            "}");
  EXPECT_EQ(*Marshal(o, Style::kCompact),
            R"({"zcount":2,"items":[{"name":"a","tags":["x","y"]},{"name":"b","tags":[]}],"labels":{"a":"2","z":"1"},"flag":true})");
}

TEST(Writer, EscapesTexts) {
  // Broken UTF-8 becomes U+FFFD byte by byte: in C3 28 only C3 is replaced, since 28 is a plain
  // "(", while ED A0 80 gives three replacements.
  struct Case { std::string in; std::string want; } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ok\xff!", "\"ok\xEF\xBF\xBD!\""},
      {"\xC3\x28", "\"\xEF\xBF\xBD(\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
      {"日本 é \x7f", "\"日本 é \x7f\""},
      {"https://x/?a=1&b=2", R"("https://x/?a=1\u0026b=2")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in), c.want) << c.in;

  // The minimal form leaves <, >, & and U+2028 as they are.
  Writer w(Style::kCompact, Escape::kMinimal);
  // The quote, the newline and the control character are still escaped, because JSON does not
  // allow them raw in a string.
  w.String("a<b>&c\xE2\x80\xA8 q\"\n\x01");
  EXPECT_EQ(*std::move(w).Finish(), "\"a<b>&c\xE2\x80\xA8 q\\\"\\n\\u0001\"");
}

TEST(Writer, DynamicValuesSortKeysAndKeepNumbers) {
  // 18446744073709551615 is the largest unsigned 64-bit value and would lose digits as a double.
  // Object keys are sorted at both levels, while array elements keep their order.
  auto v = nlohmann::json::parse(R"({"b":[1,-2,18446744073709551615,1.5,1e21,null,{}],"a":{"y":false,"x":"s"},"c":[]})");
  EXPECT_EQ(*Marshal(v, Style::kCompact),
            R"({"a":{"x":"s","y":false},"b":[1,-2,18446744073709551615,1.5,1e+21,null,{}],"c":[]})");
}

TEST(Writer, NonFiniteNumberFailsTheDocument) {
  Writer w;
  w.BeginArray();
  // The bad value is reported by Finish, not here, so the calls after it run as usual.
  w.Double(NAN);
  w.EndArray();
  auto r = std::move(w).Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
}

TEST(Writer, TimesAreRfc3339) {
  Writer w(Style::kCompact);
  // Nanoseconds since the Unix epoch, then the zone's offset in seconds: 3600 turns 05:50:17 UTC
  // into 06:50:17+01:00, and 120'000'000 ns prints as .12 without trailing zeros.
  w.Time({1759902617LL * 1'000'000'000 + 120'000'000, 3600});
  EXPECT_EQ(*std::move(w).Finish(), R"("2025-10-08T06:50:17.12+01:00")");
}

}  // namespace
}  // namespace orvane::json
