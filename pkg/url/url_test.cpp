/*
 * Runs Parse on whole and malformed URLs, checks that escaped path segments survive a trip through
 * it, and tries HasDotSegment on paths with and without dot segments.
 */
#include "pkg/url/url.h"

#include <gtest/gtest.h>

namespace orvane::url {
namespace {

TEST(URL, Parts) {
  // The second case shows that the scheme keeps its case and that "%2F" is decoded in the path.
  // The last two have no scheme: command words and file paths are parsed as bare paths.
  struct Case { const char* in; const char* scheme; const char* host; const char* port; const char* path; const char* query; } cases[] = {
      {"http://127.0.0.1:7777/github/mcp", "http", "127.0.0.1", "7777", "/github/mcp", ""},
      {"HTTP://user:pw@localhost:80/a%2Fb?x=1&y#frag", "HTTP", "localhost", "80", "/a/b", "x=1&y"},
      {"http://[::1]:7777/mcp", "http", "::1", "7777", "/mcp", ""},
      {"http://[::1]/mcp", "http", "::1", "", "/mcp", ""},
      {"https://gw.example/api", "https", "gw.example", "", "/api", ""},
      {"http://host:/x", "http", "host", "", "/x", ""},
      {"npx", "", "", "", "npx", ""},
      {"/usr/bin/node", "", "", "", "/usr/bin/node", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
  }
}

TEST(URL, Malformed) {
  // In order: a letter in the port, an unclosed bracket, digits that are not hexadecimal, a colon
  // with no scheme before it, and an escape cut short.
  for (const char* bad : {"http://host:77x/", "http://[::1/mcp", "http://h/%zz", "://x", "http://h/%4"})
    EXPECT_FALSE(Parse(bad)) << bad;
}

// A segment comes back whole from the parser: it stays one segment and
// decodes to the text it was made from.
TEST(URL, PathSegmentEscape) {
  // std::string rather than const char*, because the last input contains a zero byte and needs its
  // explicit length of 3.
  struct Case { std::string in, want; } cases[] = {
      {"github", "github"},
      {"my-server_2.v~1", "my-server_2.v~1"},
      {"a&b=c+d:e@f!$'()*", "a&b=c+d:e@f!$'()*"},
      {"../../etc/x", "..%2F..%2Fetc%2Fx"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"q\"\x1b\r\n<>", "q%22%1B%0D%0A%3C%3E"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    std::string escaped = EscapePathSegment(c.in);
    EXPECT_EQ(escaped, c.want) << c.in;
    // The fixed "/mcp" behind the segment reveals a leak: an unescaped "?" or "#" would move it
    // into the query or fragment.
    auto u = Parse("http://h/" + escaped + "/mcp");
    ASSERT_TRUE(u) << escaped;
    EXPECT_EQ(u->raw_path, "/" + escaped + "/mcp");
    EXPECT_EQ(u->path, "/" + c.in + "/mcp");
    EXPECT_EQ(u->fragment, "");
    EXPECT_EQ(u->raw_query, "");
  }
  // With an empty keep "&" is encoded, while the space becomes "+" instead of "%20".
  EXPECT_EQ(Escape("a b&c", "", true), "a+b%26c");
}

TEST(URL, DotSegments) {
  // Dot segments at the start, in the middle and at the end, with and without surrounding slashes.
  for (const char* p : {"/..", "/.", "/a/../b", "/a/./b", "..", "/a/..", "/a/.", "./x", "//..//"})
    EXPECT_TRUE(HasDotSegment(p)) << p;
  // Dots that are only part of a longer name, three dots, and empty segments do not match.
  for (const char* p : {"", "/", "/a/b", "/a..b/mcp", "/.../x", "/.well-known/x", "/a./.b", "//"})
    EXPECT_FALSE(HasDotSegment(p)) << p;
}

}  // namespace
}  // namespace orvane::url
