#include "pkg/strfmt/strfmt.h"

#include <gtest/gtest.h>

namespace orvane::strfmt {
namespace {

struct FakeError {
  std::string Message() const { return "boom"; }
};

TEST(Sprintf, Placeholders) {
  EXPECT_EQ(Sprintf("Config for %s (%d servers)", "Cursor", 3), "Config for Cursor (3 servers)");
  EXPECT_EQ(Sprintf("unsupported client %q — supported: %s", "fo\"o", "a, b"),
            "unsupported client \"fo\\\"o\" — supported: a, b");
  EXPECT_EQ(Sprintf("fetch servers: %w", FakeError{}), "fetch servers: boom");
  EXPECT_EQ(Sprintf("%v/%v", true, 7u), "true/7");
  EXPECT_EQ(Sprintf("%t", false), "false");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%.1f%%", 99.25), "99.2%");
}

TEST(Sprintf, Widths) {
  EXPECT_EQ(Sprintf("[%-14s]", "Version"), "[Version       ]");
  EXPECT_EQ(Sprintf("[%5d]", 42), "[   42]");
  EXPECT_EQ(Sprintf("[%-*s]", 4, "ab"), "[ab  ]");
  EXPECT_EQ(Sprintf("[%-6s]", "héllo"), "[héllo ]");  // code points, not bytes
}

TEST(Sprintf, MismatchesAreVisible) {
  EXPECT_EQ(Sprintf("%s and %s", "a"), "a and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
}

TEST(Clip, CutsLongTextsBetweenCharacters) {
  EXPECT_EQ(Clip("short", 10), "short");
  EXPECT_EQ(Clip("abcdefghijk", 8), "abcde...");
  EXPECT_EQ(Clip("abcdé-xyz", 8), "abcd...");  // é would be split at byte 5
}

TEST(Quote, EscapesControlAndInvalidBytes) {
  EXPECT_EQ(Quote("a\nb\t\\"), "\"a\\nb\\t\\\\\"");
  EXPECT_EQ(Quote("é\xff"), "\"é\\xff\"");
}

// Nothing a file or a service names can steer the terminal: every control
// and every invalid byte comes out as printable ASCII, other text unchanged.
TEST(Escape, ShowsControlsAndInvalidBytes) {
  struct Case { std::string in, want; } cases[] = {
      {"github", "github"},
      {"héllo 日本 ✓ 🎉", "héllo 日本 ✓ 🎉"},
      {"C:\\Users\\ada", "C:\\Users\\ada"},
      {"\x1b]0;PWNED\x07\x1b[2Jx", "\\x1b]0;PWNED\\x07\\x1b[2Jx"},
      {"\x1b[1G\x1b[2K    ✓ github", "\\x1b[1G\\x1b[2K    ✓ github"},
      {"line\nforged\r\tend", "line\\nforged\\r\\tend"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b" "31m csi \xc2\x85 nel \xc2\x9f", "\\u009b31m csi \\u0085 nel \\u009f"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is text
      {"bad \xff \xc3 \xe2\x82 end", "bad \\xff \\xc3 \\xe2\\x82 end"},
      {"\xc0\xaf overlong \xed\xa0\x80 surrogate", "\\xc0\\xaf overlong \\xed\\xa0\\x80 surrogate"},
      {"\xe2\x9c", "\\xe2\\x9c"},  // a character cut at the end
      // Shown as nothing, yet they reorder or disguise a name.
      {"evil\u202egnp.exe", "evil\\u202egnp.exe"},
      {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069 \u061c",
       "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \\u061c"},
      {"git\u200bhub \u200c\u200d\u200e\u200f \ufeffbom", "git\\u200bhub \\u200c\\u200d\\u200e\\u200f \\ufeffbom"},
      // Line breaks of their own, and more that show nothing.
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"soft\u00adhyphen gra\u034fpheme mongol\u180eian", "soft\\u00adhyphen gra\\u034fpheme mongol\\u180eian"},
      {"\u2060\u2061\u2062\u2063\u2064 \u206a\u206f", "\\u2060\\u2061\\u2062\\u2063\\u2064 \\u206a\\u206f"},
      {"\u115f\u1160\u3164\uffa0 fillers", "\\u115f\\u1160\\u3164\\uffa0 fillers"},
      {"\ufff9note\ufffaruby\ufffb", "\\ufff9note\\ufffaruby\\ufffb"},
      {"\U0001bca0\U0001d173\U0001d17a", "\\U0001bca0\\U0001d173\\U0001d17a"},
      // Tags spell hidden text after a visible one: "ok" tagged "rm".
      {"ok\U000e0001\U000e0072\U000e006d\U000e007f", "ok\\U000e0001\\U000e0072\\U000e006d\\U000e007f"},
      {"\u2010 \u2030 \u2070 \ufefe \u00ac\u00ae \u1161 \U000e0080 \U000e0100",
       "\u2010 \u2030 \u2070 \ufefe \u00ac\u00ae \u1161 \U000e0080 \U000e0100"},  // their neighbours are text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escape(c.in), c.want) << c.want;
    EXPECT_EQ(Escape(c.want), c.want) << "escaping twice changed " << c.want;
  }
}

TEST(SprintfEscaped, EscapesArgumentsNotTheFormat) {
  EXPECT_EQ(SprintfEscaped("\033[1m%s\033[0m %d", "a\x1b[2Jb", 3), "\033[1ma\\x1b[2Jb\033[0m 3");
  // Widths count the escaped text, so columns stay aligned.
  EXPECT_EQ(SprintfEscaped("[%-8s]", "a\nb"), "[a\\nb    ]");
  EXPECT_EQ(SprintfEscaped("[%-3s]", "\x1b\x1b"), "[\\x1b\\x1b]");
  EXPECT_EQ(SprintfEscaped("%q", "\xc2\x9b"), "\"\\u009b\"");
  EXPECT_EQ(SprintfEscaped("%v", FakeError{}), "boom");
  EXPECT_EQ(SprintfEscaped("x", "\n"), "x%!(EXTRA \\n)");
  EXPECT_EQ(Sprintf("%s", "\n"), "\n");  // plain Sprintf keeps its texts
}

TEST(FormatFloat, ShortestFormWithExponentOnlyAtTheExtremes) {
  struct Case { double v; const char* want; } cases[] = {
      {0, "0"},           {1, "1"},          {-2, "-2"},      {0.1, "0.1"},
      {99.5, "99.5"},     {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"}, {0.000001, "0.000001"},
      {0.0000001, "1e-7"}, {1.5e-10, "1.5e-10"}, {123456789.0, "123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

// ValidUTF8 holds a text valid exactly when LossyUTF8 leaves it as it is,
// past the first 64 bytes as well as in them.
TEST(LossyUTF8, EachMaximalInvalidSequenceBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  const std::string run(100, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n"},
      {"a\xFFz", "a" + R + "z"},
      {"\xC3\x28", R + "("},
      {"\xE2\x82", R},                  // a cut three-byte character
      {"\xF0\x9F\x98", R},              // a cut four-byte character
      {"\xED\xA0\x80", R + R + R},      // a surrogate
      {"\xE0\x80\x80", R + R + R},      // an overlong form
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xC0\xAF", R + R},
      {run + "\xF0\x9F\x98\x80" + run, run + "\xF0\x9F\x98\x80" + run},
      {run + "\xED\xA0\x80" + run, run + R + R + R + run},
      {run + "\xE0\x80\x80", run + R + R + R},
      {run + "\xF0\x9F\x98", run + R},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(LossyUTF8(in), want) << testing::PrintToString(in);
    EXPECT_EQ(ValidUTF8(in), in == want) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace orvane::strfmt
