#include "pkg/url/url.h"

#include <gtest/gtest.h>

namespace orvane::url {
namespace {

TEST(URL, Parts) {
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
  for (const char* bad : {"http://host:77x/", "http://[::1/mcp", "http://h/%zz", "://x", "http://h/%4"})
    EXPECT_FALSE(Parse(bad)) << bad;
}

}  // namespace
}  // namespace orvane::url
