/*
 * Exercises the JSON reader in its strict and commented dialects, with tables of short texts and
 * with large generated ones. Parse is at the centre: the tests fix which texts it takes, the
 * wording and place of its errors, its depth bound and the spans it reports. It is then run over a
 * feed and compared with its own result on the plain text, so a change to one path shows as a
 * difference. The last tests cover DecodeString, StrictForm and Compact, with Parse as the judge
 * of StrictForm's output and Compact's input.
 */
#include "pkg/jsonc/jsonc.h"

#include <algorithm>
#include <span>

#include <gtest/gtest.h>

namespace orvane::jsonc {
namespace {

// The brackets balance and the innermost array is empty, so nested(3) is "[[[]]]". Bracket number
// n stands in column n, which lets the tests below predict where a depth error is reported.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each text carries one verdict per dialect. A text that is strict must pass as commented too, and
// the rows that differ are those with comments or trailing commas. A comment alone is still no
// value, so "// only a comment" fails in both.
TEST(Parse, DialectsAcceptWhatTheirReadersAccept) {
  struct Case {
    std::string text;
    bool strict;
    bool commented;
  };
  const Case cases[] = {
      {R"({"a": [1, -0.5e+3, true, false, null, "x\u00e9\n\"", {}]})", true, true},
      {"  42 \r\n", true, true},
      {R"("é ☃ 😀")", true, true},
      {"{\n  // a comment\n  \"a\": 1 /* and\n another */\n}", false, true},
      {R"({"a": [1, 2,], "b": {"c": 1,},})", false, true},
      {"[1] // to the end", false, true},
      {"// only a comment", false, false},
      {"", false, false},
      {"   ", false, false},
      {"{,}", false, false},
      {"[,]", false, false},
      {"[1,,2]", false, false},
      {R"({"a" 1})", false, false},
      {R"({a: 1})", false, false},
      {R"({'a': 1})", false, false},
      {"{\"a\": 1} x", false, false},
      {"{} {}", false, false},
      {"/* open", false, false},
      {"[1 / 2]", false, false},
      {"[01]", false, false},
      {"[1.]", false, false},
      {"[.5]", false, false},
      {"[1e]", false, false},
      {"[-]", false, false},
      {"[+1]", false, false},
      {"[tru]", false, false},
      {"[nulll]", false, false},
      {"[NaN]", false, false},
      {"[\"\\q\"]", false, false},
      {"[\"\\u12g4\"]", false, false},
      {"[\"raw\ttab\"]", false, false},
      {"[\"open", false, false},
      {"[\"\xff\"]", false, false},
      {"[\"\xc3\"]", false, false},
      {"[\"\xe0\x80\xaf\"]", false, false},  // overlong
      {"[\"\xed\xa0\x80\"]", false, false},  // an encoded surrogate
      {"[\"\xf4\x90\x80\x80\"]", false, false},  // beyond U+10FFFF
      {"// \xff\n{}", false, false},
      {"[1", false, false},
      {"{\"a\":1", false, false},
      {"\xef\xbb\xbf{}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto strict = Parse(c.text, Dialect::kStrict);
    // The error is read only when the parse failed, since a successful result has none to give.
    EXPECT_EQ(strict.has_value(), c.strict) << (strict ? "" : strict.error().Message());
    auto commented = Parse(c.text, Dialect::kCommented);
    EXPECT_EQ(commented.has_value(), c.commented) << (commented ? "" : commented.error().Message());
  }
}

// Compares whole messages, so the wording is fixed along with the position. Lines and columns
// count from 1, and columns count bytes.
TEST(Parse, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string text;
    Dialect dialect;
    std::string message;
  };
  // The kind of fault decides the place. A bad number is reported at its first byte ("[1.x]" at
  // column 2), a fault in a string at the offending byte ("ab" and then a broken character at
  // column 5), and a missing end one past the last byte ("[1, 2" has five bytes, so column 6). An
  // unclosed comment is reported where it opens.
  const Case cases[] = {
      {"{oops", Dialect::kStrict, "expected a member name at line 1, column 2"},
      {"{\n  \"a\": 1,\n}", Dialect::kStrict, "trailing comma at line 2, column 9"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", Dialect::kStrict, "expected ',' or '}' at line 3, column 3"},
      {"[1, 2", Dialect::kStrict, "unexpected end of text at line 1, column 6"},
      {"", Dialect::kStrict, "unexpected end of text at line 1, column 1"},
      {"{} x", Dialect::kCommented, "unexpected text after the value at line 1, column 4"},
      {"[\"a\tb\"]", Dialect::kStrict, "control character in string at line 1, column 4"},
      {"[\"\\x\"]", Dialect::kStrict, "invalid escape at line 1, column 3"},
      {"[\"ab\xc3(\"]", Dialect::kStrict, "invalid UTF-8 at line 1, column 5"},
      {"[1.x]", Dialect::kStrict, "invalid number at line 1, column 2"},
      {"{\"a\": // no end\n", Dialect::kCommented, "unexpected end of text at line 2, column 1"},
      {"[/* never closed", Dialect::kCommented, "unterminated comment at line 1, column 2"},
      {"// x\n/", Dialect::kStrict, "unexpected character '/' at line 1, column 1"},
      {"[\x01]", Dialect::kStrict, "unexpected byte 0x01 at line 1, column 2"},
      {nested(513), Dialect::kStrict, "nesting deeper than 512 levels at line 1, column 513"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text, c.dialect);
    // Stops the test here, because the next line reads the error of r.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

// Objects and arrays count alike towards the bound: one object around kMaxDepth - 1 arrays just
// fits, and one more array is refused.
TEST(Parse, NestingUpToTheBoundAndFarPastIt) {
  for (Dialect d : {Dialect::kStrict, Dialect::kCommented}) {
    EXPECT_TRUE(Parse(nested(kMaxDepth), d));
    EXPECT_TRUE(Parse("{\"a\":" + nested(kMaxDepth - 1) + "}", d));
    EXPECT_FALSE(Parse("{\"a\":" + nested(kMaxDepth) + "}", d));
    // 300,000 levels, unclosed or closed: refused at the bound, without recursion.
    for (const std::string& deep : {"{\"mcpServers\":" + std::string(300000, '['), nested(300000)}) {
      // The unclosed text has two faults, but the depth error must win, as the bound is passed
      // long before the end is reached.
      auto r = Parse(deep, d);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("nesting deeper than 512 levels")) << r.error().Message();
    }
    // The same depth made of objects alone, so the bound is tried on the path that reads member
    // names as well.
    std::string deep_objects;
    for (int i = 0; i < 300000; ++i) deep_objects += "{\"a\":";
    EXPECT_FALSE(Parse(deep_objects, d));
  }
  // Strip works on the string it is given, so it needs a named, modifiable one. Called without a
  // depth, it must refuse this text too.
  std::string text(300000, '[');
  EXPECT_FALSE(Strip(text));
}

// A reader that builds no tree may ask for more depth, up to the tools' own;
// a value checked inside a text counts the containers around it, and its
// faults are placed in the whole text.
TEST(Parse, DeeperReadsAndValuesInsideAText) {
  // The third argument replaces the default bound. Bracket 100001 is the first one too many, hence
  // the column in the message.
  for (Dialect d : {Dialect::kStrict, Dialect::kCommented}) {
    EXPECT_TRUE(Parse(nested(kDeepestRead), d, kDeepestRead));
    auto r = Parse(nested(kDeepestRead + 1), d, kDeepestRead);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "nesting deeper than 100000 levels at line 1, column 100001");
    // No more than the tools' depth, whatever is asked.
    EXPECT_FALSE(Parse(nested(kDeepestRead + 1), d, 2 * kDeepestRead));
  }
  std::string text = nested(kDeepestRead);
  EXPECT_TRUE(Strip(text, kDeepestRead));

  // The value of "a" opens at offset 6 and its last bracket is at 20, so the end returned is 21,
  // one past it. The value of "c" opens at 28, with the lone "-" at 31.
  const std::string doc = "{\"a\": [[1, {\"b\": 2}]], \"c\": [[[-]]]}";
  struct Case {
    size_t pos, outer, max_depth;
    // With one container outside, the two arrays and the object in "a" reach depth 4. A bound of 4
    // therefore passes, while 3 fails at the inner "{", offset 11 and so column 12. The bad "-" at
    // offset 31 is reported at column 32, counted from the start of doc and not of the value.
    std::string want;  // the end, or the error
  } cases[] = {
      {6, 1, 4, "21"},
      {6, 1, 3, "nesting deeper than 3 levels at line 1, column 12"},
      {28, 1, 4, "invalid number at line 1, column 32"},
  };
  for (const auto& c : cases) {
    auto end = CheckValue(doc, c.pos, c.outer, c.max_depth);
    EXPECT_EQ(end ? std::to_string(*end) : end.error().Message(), c.want) << c.pos << " " << c.max_depth;
  }
}

// Spans are half-open byte offsets into the text, and a key's span includes its quotes and raw
// escapes while its name is decoded. Repeated names are kept as separate members, which is why
// three are expected here.
TEST(Parse, TopLevelMembersWithDecodedNamesAndSpans) {
  const std::string text = "{\n  \"a\": 1,\n  \"b\\u00e9\\n\": {\"x\": [1, 2]} ,\n  \"a\": \"last\" // c\n}";
  auto doc = Parse(text, Dialect::kCommented);
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->IsObject());
  EXPECT_EQ(doc->root, (Span{0, text.size()}));
  ASSERT_EQ(doc->members.size(), 3u);
  auto slice = [&](Span s) { return text.substr(s.begin, s.end - s.begin); };
  EXPECT_EQ(doc->members[0].name, "a");
  EXPECT_EQ(slice(doc->members[0].key), "\"a\"");
  EXPECT_EQ(slice(doc->members[0].value), "1");
  EXPECT_EQ(text[doc->members[0].comma], ',');
  EXPECT_EQ(doc->members[1].name, "b\xc3\xa9\n");
  EXPECT_EQ(slice(doc->members[1].value), "{\"x\": [1, 2]}");
  // The comma is recorded where it stands, even with a blank between it and the value. The last
  // member has none and holds kNone.
  EXPECT_EQ(doc->members[1].comma, text.find(" ,") + 1);
  EXPECT_EQ(doc->members[2].comma, kNone);
  // With "a" present twice, Find gives the later one. "x" is not found because it belongs to the
  // inner object, and only top-level members are listed.
  EXPECT_EQ(slice(doc->Find("a")->value), "\"last\"");
  EXPECT_EQ(doc->Find("x"), nullptr);

  // Members lists the object at a given span on request. The spans it returns still count from the
  // start of the whole text, so the same slice works on them.
  auto inner = Members(*doc, doc->members[1].value);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ(slice((*inner)[0].value), "[1, 2]");

  // An array at the top is a valid document with an empty member list.
  auto array = Parse("[{\"a\": 1}]", Dialect::kStrict);
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->IsObject());
  EXPECT_TRUE(array->members.empty());
}

// A text read through a feed, however few bytes each read gives, checks
// as the text itself does: the same members and spans, or the same error in
// the same place; one whose feed ends early or goes on is refused.
TEST(Parse, AFedTextChecksAsTheTextItself) {
  // A feed that hands out at most `most` bytes per read, which forces tokens and multi-byte
  // characters to be split between reads. It keeps a view, so the text must outlive it, and `most`
  // must be above zero or a read would look like the end.
  class Chunks : public Feed {
   public:
    Chunks(std::string_view bytes, size_t most) : bytes_(bytes), most_(most) {}
    errors::Result<size_t> Read(size_t offset, std::span<char> into) override {
      // Zero marks the end. The check also has to come before the subtraction below, which is
      // unsigned and would wrap for an offset past the end.
      if (offset >= bytes_.size()) return 0;
      // The smallest of the room offered, the cap and the bytes left: with 10 bytes, a cap of 3
      // and offset 9, one byte is given.
      const size_t n = std::min({into.size(), most_, bytes_.size() - offset});
      std::copy_n(bytes_.data() + offset, n, into.data());
      return n;
    }

   private:
    std::string_view bytes_;
    size_t most_;
  };
  // Flattens a result into one string so that two parses can be compared, and printed, at once.
  // The first member of the first text below becomes " a@4-7:9-10,10": key span, value span, then
  // the comma's offset.
  auto outcome = [](const errors::Result<Document>& r) {
    if (!r) return "error: " + r.error().Message();
    std::string out = std::to_string(r->root.begin) + "-" + std::to_string(r->root.end);
    for (const Member& m : r->members)
      out += " " + m.name + "@" + std::to_string(m.key.begin) + "-" + std::to_string(m.key.end) + ":" +
             std::to_string(m.value.begin) + "-" + std::to_string(m.value.end) + "," + std::to_string(m.comma);
    return out;
  };
  // Short texts, since each is also read one byte at a time. Valid and faulty ones are mixed,
  // because errors must match in message and position as well.
  const std::string small[] = {
      "{\n  \"a\": 1,\n  \"b\\u00e9\\n\": {\"x\": [1, 2]} ,\n  \"a\": \"last\" // c\n}",
      R"({"a": [1, -0.5e+3, true, false, null, "x\u00e9\n\"", {}], "é ☃ 😀": 12345})",
      "{\"a\": [1, 2,], /* a\nlong comment */ \"b\": {\"c\": 1,},}",
      "  42 \r\n",
      "[1] // to the end",
      "",
      "{\"a\": 1} x",
      "[\"open",
      "[\"ab\xc3(\"]",
      // UTF-8 in and out of strings, checked window by window.
      "{\"\xc3\xa9\": \"a\xc3\xa9\xe2\x98\x83\xf0\x9f\x98\x80" "b\", \"x\": [\"\xf0\x9f\x98\x80\"]}",
      "[\"ok\", \"\xed\xa0\x80\"]",
      "[\"\xc3\xa9\xc0\xaf\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "[\"\xe2\x98\"]",
      "[\"\xe2\x98",
      "[\"a\xff\x01\"]",
      "[\"a\x01\xff\"]",
      "[\"\xc3\xa9\\q\xff\"]",
      "[1, \xc3\xa9]",
      "\xef\xbb\xbf[1]",
      "[\"\xc3\xa9\"] \xc3",
      // Containers inside the top-level value, passed whole when well-formed.
      "{\"a\": [{}, [], {\"c\": null, \"d\": [true, false, -1.5e-3, \"\\t\\u00e9\"]}], \"e\": {\"f\": {}}}",
      "{\"a\": {\"b\": [1, 2 3]}}",
      "{\"a\": {\"b\": 01}}",
      "{\"a\": {\"b\": -}}",
      "{\"a\": [\"x\\u12\"]}",
      "{\"a\": [\"x\\q\"]}",
      "{\"a\": {\"b\": tru}}",
      "{\"a\": {\"b\" 1}}",
      "{\"a\": {1: 2}}",
      "{\"a\": [1,, 2]}",
      "{\"a\": [\"\x01\"]}",
      "{\"a\": [1] ] }",
      "{\"a\": {\"b\": [1, {\"c\": 2}}]}",
      "[1.x]",
      "[tru]",
      "[1e]",
      "{\"a\": // no end\n",
      "[/* never closed",
      "{\n  \"a\": 1\n  \"b\": 2\n}",
      nested(513),
  };
  // A single token of 100,000 bytes, which has to be carried across many reads of 4095 or 4096
  // bytes.
  std::string long_string = "{\"history\": \"" + std::string(100000, 'h') + "\", \"n\": 1}";
  // In the commented dialect the depth error comes only after the long comment, so its column
  // shows whether offsets were kept across it. The strict dialect stops at the comment's first
  // slash.
  std::string long_comment = "{\"a\": 1, /*" + std::string(100000, '*') + "*/ \"b\": [" + nested(2000) + "]}";
  // Lacks only the closing brace, so the fault is found at the very end.
  std::string cut_late = long_string.substr(0, long_string.size() - 1);
  // Many windows of multi-byte characters, and a fault far along.
  std::string wide = "[";
  // Each element takes 13 bytes, an odd number, so the characters fall at shifting offsets against
  // a boundary at any power of two.
  for (int i = 0; i < 20000; ++i) wide += "\"\xc3\xa9\xe2\x98\x83 \xf0\x9f\x98\x80\",";
  wide += "\"" + std::string(70000, 'w') + "\xe2\x98\x83\"]";
  std::string wide_fault = wide;
  // The last five bytes are the three of the snowman, the quote and the bracket. The insertion
  // puts a character cut after two bytes right before a whole one.
  wide_fault.insert(wide_fault.size() - 5, "\xe2\x98");
  // The elements end at byte 260001 and the run of "w" goes on past 330000, so this cut falls
  // inside the last string and leaves it open.
  std::string wide_cut = wide.substr(0, 300001);
  for (Dialect d : {Dialect::kStrict, Dialect::kCommented}) {
    for (const std::string& text : small)
      for (size_t most : {size_t{1}, size_t{3}, size_t{64}, size_t{1} << 20}) {
        SCOPED_TRACE(text + " read " + std::to_string(most) + " at a time");
        Chunks feed(text, most);
        EXPECT_EQ(outcome(Parse(text, feed, d)), outcome(Parse(text, d)));
      }
    for (const std::string& text : {long_string, long_comment, cut_late, wide, wide_fault, wide_cut})
      for (size_t most : {size_t{4095}, size_t{4096}, size_t{1} << 20}) {
        // Only the first 20 bytes go into the trace, as these texts run to hundreds of thousands.
        SCOPED_TRACE(text.substr(0, 20) + " read " + std::to_string(most) + " at a time");
        Chunks feed(text, most);
        EXPECT_EQ(outcome(Parse(text, feed, d)), outcome(Parse(text, d)));
      }
  }
  // The feed's bytes are not the text's length.
  const std::string text = "{\"a\": [1, 2]}";
  // The first feed stops after 8 of the 13 bytes. The second adds just a blank, which would be
  // fine at the end of a text, so it is the length that must be held against the text and not only
  // the grammar.
  for (const std::string& fed : {text.substr(0, 8), text + " ", text + "{}"}) {
    Chunks feed(fed, 64);
    EXPECT_FALSE(Parse(text, feed, Dialect::kCommented)) << fed;
  }
}

// The pair d83d de00 joins into U+1F600, four bytes in UTF-8. Half a pair, high or low, becomes
// U+FFFD, and what follows it is kept. The NUL case needs the counted constructor, as a plain
// literal would end at its first zero byte.
TEST(DecodeString, EscapesAndSurrogates) {
  struct Case {
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u2603")", "A\xc3\xa9\xe2\x98\x83"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeString(c.token), c.want) << c.token;
}

// Blanking goes byte by byte: the first comment line has 12 bytes, its "é" counting two, and
// leaves 12 blanks. Line breaks inside a comment stay, so size, offsets and line numbers still
// match the original text.
TEST(Strip, BlanksCommentsAndTrailingCommasInPlace) {
  const std::string text = "{\n  // é note\n  \"a\": [1, 2,], /* x\n y */ \"b\": \"// not a comment\",\n}";
  auto strict = StrictForm(text);
  ASSERT_TRUE(strict) << strict.error().Message();
  EXPECT_EQ(*strict, "{\n" + std::string(12, ' ') + "\n  \"a\": [1, 2 ]," + std::string(5, ' ') + "\n" +
                         std::string(6, ' ') + "\"b\": \"// not a comment\" \n}");
  ASSERT_EQ(strict->size(), text.size());
  EXPECT_TRUE(Parse(*strict, Dialect::kStrict));
  // Only one trailing comma is forgiven; a doubled one is an error.
  EXPECT_FALSE(StrictForm("{\"a\": 1,,}"));
}

TEST(Compact, DropsTheWhiteSpaceBetweenTokensOnly) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[\n  {\"id\": \"1\", \"n\": [1, 2.5e3 , true]}\r\n]\n", R"([{"id":"1","n":[1,2.5e3,true]}])"},
      {R"( { "a b" : "c \" d\\" , "e":"\u00e9 é\t" } )", R"({"a b":"c \" d\\","e":"\u00e9 é\t"})"},
      {"\"  \"", "\"  \""},
      {"\t0\n", "0"},
      // Strings and runs of white space longer than the scanners' blocks.
      {"[\n" + std::string(40, ' ') + "\"a long string with an \\\" escaped quote\", \"x \\\\\"\n]",
       R"(["a long string with an \" escaped quote","x \\"])"},
      {R"({"k": "a \\ b \" c, then more than sixteen bytes \\", "v" :)" + std::string(33, '\t') + "null}",
       R"({"k":"a \\ b \" c, then more than sixteen bytes \\","v":null})"},
  };
  for (auto& c : cases) {
    // Compact is given only text that passed the strict check, and this guards the table itself
    // against a malformed row.
    ASSERT_TRUE(Parse(c.text, Dialect::kStrict)) << c.text;
    std::string text = c.text;
    Compact(text);
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace orvane::jsonc
