/*
 * Checks edits to JSON text by comparing whole output strings, so a stray blank, line break or
 * comma fails a case. Two helpers parse a text, build a patch for its mcpServers member and return
 * the patched text; the tables supply originals and the wanted results. The tests for setting also
 * pass some results to the removal helper, to show that taking out an added member restores the
 * original byte for byte. The last test drives Patch alone, without a document.
 */
#include <gtest/gtest.h>

#include "pkg/jsonc/jsonc.h"

namespace orvane::jsonc {
namespace {

using nlohmann::json;

const json kEntry = {{"type", "http"}, {"url", "u"}};

// Uses EXPECT with an early return because ASSERT macros cannot stand in a function that returns a
// value. The text is built while doc is still alive, since the patch holds a view of the original.
std::string set(const std::string& text, Dialect d, const std::vector<NewMember>& members) {
  auto doc = Parse(text, d);
  EXPECT_TRUE(doc) << doc.error().Message();
  if (!doc) return "";
  auto patch = SetMembers(*doc, "mcpServers", members);
  EXPECT_TRUE(patch) << patch.error().Message();
  return patch ? patch->Text() : "";
}

// Removes the named members of mcpServers.
std::string removeNamed(const std::string& text, Dialect d, const std::vector<std::string>& names, bool drop = true) {
  auto doc = Parse(text, d);
  EXPECT_TRUE(doc) << doc.error().Message() << "\n" << text;
  if (!doc) return "";
  const Member* top = doc->Find("mcpServers");
  EXPECT_NE(top, nullptr);
  if (top == nullptr) return "";
  auto members = Members(*doc, top->value);
  std::vector<size_t> indices;
  // RemoveMembers takes positions, not names, so each match is collected: removing "a" from
  // members a, b, a gives the indices 0 and 2.
  for (size_t i = 0; i < members->size(); ++i)
    for (const auto& n : names)
      if ((*members)[i].name == n) indices.push_back(i);
  auto patch = RemoveMembers(*doc, "mcpServers", indices, drop);
  EXPECT_TRUE(patch) << patch.error().Message();
  return patch ? patch->Text() : "";
}

TEST(SetMembers, SplicesInTheLayoutOfTheFile) {
  struct Case {
    const char* what;
    Dialect dialect;
    std::string original;
    std::string want;
    bool undone_by_remove;  // removing "s" again gives the original back
  };
  // The wanted texts show where each part of the layout comes from. After "mine":1 the new key
  // copies the colon without a blank, while the keys nested in its value keep the writer's ": ".
  // With tabs, the map's line has one and its member two, so one level is a tab and "type" gets
  // three. Where "s" stands at six blanks and "t" at four, the replaced value follows its own line
  // and nests at eight.
  const Case cases[] = {
      {"after the last member, two-space indent", Dialect::kStrict,
       "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"mine\": {\n      \"command\": \"x\"\n    }\n  }\n}\n",
       "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"mine\": {\n      \"command\": \"x\"\n    },\n"
       "    \"s\": {\n      \"type\": \"http\",\n      \"url\": \"u\"\n    }\n  }\n}\n",
       true},
      {"four spaces, no space before the colon", Dialect::kStrict,
       "{\n    \"mcpServers\": {\n        \"mine\":1\n    }\n}",
       "{\n    \"mcpServers\": {\n        \"mine\":1,\n        \"s\":{\n            \"type\": \"http\",\n"
       "            \"url\": \"u\"\n        }\n    }\n}",
       true},
      {"tabs and CRLF", Dialect::kStrict, "{\r\n\t\"mcpServers\": {\r\n\t\t\"x\": 1\r\n\t}\r\n}\r\n",
       "{\r\n\t\"mcpServers\": {\r\n\t\t\"x\": 1,\r\n\t\t\"s\": {\r\n\t\t\t\"type\": \"http\",\r\n\t\t\t\"url\": \"u\"\r\n"
       "\t\t}\r\n\t}\r\n}\r\n",
       true},
      {"an empty object is expanded", Dialect::kStrict, "{\n  \"mcpServers\": {}\n}",
       "{\n  \"mcpServers\": {\n    \"s\": {\n      \"type\": \"http\",\n      \"url\": \"u\"\n    }\n  }\n}", true},
      {"one line", Dialect::kStrict, R"({"a":1,"mcpServers":{"x":{}}})",
       R"({"a":1,"mcpServers":{"x":{},"s":{"type":"http","url":"u"}}})", true},
      {"one line with blanks", Dialect::kStrict, R"({"mcpServers": {"x": 1, "y": 2}})",
       R"({"mcpServers": {"x": 1, "y": 2, "s": {"type":"http","url":"u"}}})", true},
      {"an empty object on one line", Dialect::kStrict, R"({"a":1,"mcpServers":{}})",
       R"({"a":1,"mcpServers":{"s":{"type":"http","url":"u"}}})", true},
      {"the top-level member is added, after a trailing comma and a comment", Dialect::kCommented,
       "// Zed settings\n{\n  \"theme\": \"One Dark\", // mine\n  \"vim_mode\": true, // too\n}\n",
       "// Zed settings\n{\n  \"theme\": \"One Dark\", // mine\n  \"vim_mode\": true, // too\n  \"mcpServers\": {\n"
       "    \"s\": {\n      \"type\": \"http\",\n      \"url\": \"u\"\n    }\n  },\n}\n",
       true},
      {"the top-level member is added after a commented last member", Dialect::kCommented,
       "{\n  \"theme\": \"x\" /* c */ // d\n}",
       "{\n  \"theme\": \"x\", /* c */ // d\n  \"mcpServers\": {\n    \"s\": {\n      \"type\": \"http\",\n"
       "      \"url\": \"u\"\n    }\n  }\n}",
       true},
      {"a member whose line ends in a comment", Dialect::kCommented,
       "{\n  \"mcpServers\": {\n    \"x\": 1 // note\n  }\n}",
       "{\n  \"mcpServers\": {\n    \"x\": 1, // note\n    \"s\": {\n      \"type\": \"http\",\n      \"url\": \"u\"\n"
       "    }\n  }\n}",
       true},
      {"an empty object holding a comment", Dialect::kCommented, "{\n  \"mcpServers\": { /* none yet */ }\n}",
       "{\n  \"mcpServers\": {\n    \"s\": {\n      \"type\": \"http\",\n      \"url\": \"u\"\n    } /* none yet */ }\n}",
       true},
      {"a value that is not an object is replaced", Dialect::kStrict, "{\n  \"mcpServers\": null\n}",
       "{\n  \"mcpServers\": {\n    \"s\": {\n      \"type\": \"http\",\n      \"url\": \"u\"\n    }\n  }\n}", false},
      {"an empty document", Dialect::kStrict, "{}",
       "{\n  \"mcpServers\": {\n    \"s\": {\n      \"type\": \"http\",\n      \"url\": \"u\"\n    }\n  }\n}", false},
      {"a value is replaced in place, the last of a repeated name", Dialect::kStrict,
       R"({"mcpServers": {"s": 1, "s": {"url": "old"}, "t": 2}})",
       R"({"mcpServers": {"s": 1, "s": {"type":"http","url":"u"}, "t": 2}})", false},
      {"a value is replaced at its own indentation", Dialect::kStrict,
       "{\n  \"mcpServers\": {\n      \"s\": [1],\n    \"t\": 2\n  }\n}",
       "{\n  \"mcpServers\": {\n      \"s\": {\n        \"type\": \"http\",\n        \"url\": \"u\"\n      },\n"
       "    \"t\": 2\n  }\n}",
       false},
  };
  for (const auto& c : cases) {
    // Names the case in failures raised inside the helpers too, which would otherwise show only
    // the helper's line.
    SCOPED_TRACE(c.what);
    const std::string got = set(c.original, c.dialect, {{"s", kEntry}});
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(Parse(got, c.dialect)) << got;
    // A map that was there stays, if only as {}; one that was added goes again.
    const bool added = c.original.find("\"mcpServers\"") == std::string::npos;
    // Cases that replace a value cannot be undone, as the old value is gone. Nor can "{}": there
    // mcpServers becomes the only top-level member, which removal empties but does not drop.
    if (c.undone_by_remove) {
      EXPECT_EQ(removeNamed(got, c.dialect, {"s"}, added), c.original);
    }
  }
}

TEST(SetMembers, SeveralAtOnceAndNothingToSet) {
  const std::string original = "{\n  \"mcpServers\": {\n    \"mine\": 1,\n  }\n}";
  // The new members pass through a JSON object, which sorts its keys, so "a" lands before "b"
  // though given after it. "mine" exists and is replaced where it stands. Since the last member
  // had a trailing comma, each added one brings its own.
  const std::string got = set(original, Dialect::kCommented, {{"b", 2}, {"a", {{"k", "é<&>"}}}, {"mine", 3}});
  EXPECT_EQ(got, "{\n  \"mcpServers\": {\n    \"mine\": 3,\n    \"a\": {\n      \"k\": \"é\\u003c\\u0026\\u003e\"\n    },\n"
                 "    \"b\": 2,\n  }\n}");
  EXPECT_EQ(removeNamed(set(original, Dialect::kCommented, {{"b", 2}, {"a", 1}}), Dialect::kCommented, {"a", "b"}),
            original);

  auto doc = Parse(original, Dialect::kCommented);
  // An empty list is no error: the patch has no changes and its text is the original.
  auto none = SetMembers(*doc, "mcpServers", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Empty());
  EXPECT_EQ(none->Text(), original);
  // Parses well, but the root is an array, so there is no object to hold the member.
  auto array = Parse("[]", Dialect::kStrict);
  EXPECT_FALSE(SetMembers(*array, "mcpServers", std::vector<NewMember>{{"s", 1}}));
}

TEST(RemoveMembers, TakesTheMemberItsLeadAndOneComma) {
  struct Case {
    const char* what;
    std::string original;
    std::vector<std::string> names;
    bool drop;
    std::string want;
  };
  // In "the last two", "c" has no comma of its own, so the search goes back past the removed "b"
  // and takes the comma after "a". In "around a kept one", the blank before "b" belongs to its own
  // lead and stays, hence "{ ". Dropping an emptied map needs another top-level member beside it;
  // otherwise it stays as {}.
  const Case cases[] = {
      {"the first", "{\"mcpServers\": {\n  \"a\": 1,\n  \"b\": 2\n}}", {"a"}, true, "{\"mcpServers\": {\n  \"b\": 2\n}}"},
      {"the middle", "{\"mcpServers\": {\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}}", {"b"}, true,
       "{\"mcpServers\": {\n  \"a\": 1,\n  \"c\": 3\n}}"},
      {"the last two", "{\"mcpServers\": {\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}}", {"b", "c"}, true,
       "{\"mcpServers\": {\n  \"a\": 1\n}}"},
      {"around a kept one", "{\"mcpServers\": {\"a\": 1, \"b\": 2, \"c\": 3}}", {"a", "c"}, true,
       "{\"mcpServers\": { \"b\": 2}}"},
      {"a repeated name, every time", "{\"mcpServers\": {\"a\": 1, \"b\": 2, \"a\": 3}}", {"a"}, true,
       "{\"mcpServers\": { \"b\": 2}}"},
      {"comments stay", "{\"mcpServers\": {\n  // mine\n  \"a\": 1, // about a\n  \"b\": 2 // about b\n}}", {"b"}, true,
       "{\"mcpServers\": {\n  // mine\n  \"a\": 1 // about a // about b\n}}"},
      {"the only member, the file's only member: {}", "{\n  \"mcpServers\": {\n    \"a\": {\n      \"x\": 1\n    }\n  }\n}\n",
       {"a"}, true, "{\n  \"mcpServers\": {}\n}\n"},
      {"all of them, beside other members", "{\n  \"z\": 1,\n  \"mcpServers\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}",
       {"a", "b"}, true, "{\n  \"z\": 1\n}"},
      {"all of them, kept as {} without drop", "{\n  \"z\": 1,\n  \"mcpServers\": {\n    \"a\": 1\n  }\n}", {"a"},
       false, "{\n  \"z\": 1,\n  \"mcpServers\": {}\n}"},
      {"all of them, with a comment left inside", "{\"mcpServers\": {\n  \"a\": 1 // gone\n}}", {"a"}, false,
       "{\"mcpServers\": { // gone\n}}"},
      {"none of them", "{\"mcpServers\": {\"a\": 1}}", {}, true, "{\"mcpServers\": {\"a\": 1}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = removeNamed(c.original, Dialect::kCommented, c.names, c.drop);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(Parse(got, Dialect::kCommented)) << got;
  }
}

TEST(Patch, PiecesAreViewsInOrder) {
  const std::string original = "0123456789";
  Patch p(original);
  // The changes are given out of order on purpose, as Pieces sorts them by start. The two
  // insertions at 2 must keep the order of their calls: appending a member relies on this when the
  // comma and the new text go in at the same offset.
  p.Replace({8, 10}, "");
  p.Replace({2, 2}, "a");
  p.Replace({2, 2}, "b");
  p.Replace({4, 6}, "XY");
  // Some of these views point into the replacement strings held by p, so p must outlive them and
  // take no further Replace while they are used. The deletion of 8 to 10 adds no piece.
  std::vector<std::string_view> pieces = p.Pieces();
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"01", "a", "b", "23", "XY", "67"}));
  // Compares addresses, not bytes, to prove that unchanged text is not copied.
  EXPECT_EQ(pieces[0].data(), original.data());
  EXPECT_EQ(p.Text(), "01ab23XY67");
  EXPECT_EQ(Patch(original).Text(), original);
}

}  // namespace
}  // namespace orvane::jsonc
