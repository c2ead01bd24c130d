/*
 * Runs the path lookup and decompression against a small table built in memory, so the results do
 * not depend on the real built page. The fixture compresses each file with brotli and keeps the
 * bytes; each test then makes a PageTable over the fixture's entries. The free functions for
 * decoding and media types are tested without it.
 */
#include "apps/desktop/shell/pages/pages.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop::pages {
namespace {

// A small page: its document, a script, a stylesheet and a nested index.
class PageTableTest : public ::testing::Test {
 protected:
  PageTableTest() {
    add("/index.html", "<!doctype html><div id=root></div>");
    add("/assets/app.js", "console.log('app')");
    add("/assets/app.css", "body{}");
    add("/docs/index.html", "docs");
    add("/about.html", "about");
    // Entries are made only after the last add: they point into keys_ and packed_, and a growing
    // vector would move its strings and leave those pointers dangling.
    for (size_t i = 0; i < keys_.size(); ++i)
      files_.push_back({keys_[i], reinterpret_cast<const unsigned char*>(packed_[i].data()), packed_[i].size(),
                        raw_sizes_[i]});
  }

  void add(std::string key, const std::string& raw) {
    std::string packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
    // `n` goes in as the room available and comes back as the compressed size, to which the buffer
    // is then cut.
    size_t n = packed.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                          reinterpret_cast<const uint8_t*>(raw.data()), &n, reinterpret_cast<uint8_t*>(packed.data()));
    packed.resize(n);
    keys_.push_back(std::move(key));
    packed_.push_back(std::move(packed));
    raw_sizes_.push_back(raw.size());
  }

  // These own the bytes that files_ points to, so they must stay unchanged while a table is in
  // use.
  std::vector<std::string> keys_, packed_;
  std::vector<size_t> raw_sizes_;
  std::vector<PageFile> files_;
};

TEST_F(PageTableTest, EveryPathIsAnsweredByItsFileOrTheDocument) {
  PageTable table(files_);
  struct Case {
    std::string path;
    std::string key;
  };
  // Keys are compared as plain text. "//index.html" loses one slash and gets one back, matches
  // nothing and falls to the document; "/../index.html" gets there likewise, with no folder step
  // taken.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.css", "/assets/app.css"},
      {"/assets/app.css/", "/assets/app.css"},   // one trailing slash goes
      {"/assets/app.css//", "/index.html"},      // only one
      {"/assets/app%2Ejs", "/assets/app.js"},    // decoded before the lookup
      {"/assets%2fapp.js", "/assets/app.js"},
      {"/about", "/about.html"},                 // p.html
      {"/docs", "/docs/index.html"},             // p/index.html
      {"/docs/", "/docs/index.html"},
      {"/settings", "/index.html"},              // a route of the page
      {"/settings/", "/index.html"},
      {"/logo.png", "/index.html"},              // a missing picture, not an error
      {"/assets/%ZZ", "/index.html"},            // a broken escape stays as it is
      {"/%ff%fe", "/index.html"},                // invalid UTF-8
      {"//index.html", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.Resolve(c.path), c.key) << "path " << c.path;
}

TEST_F(PageTableTest, ServesTheFileDecompressedWithItsMediaType) {
  PageTable table(files_);
  auto js = table.Serve("/assets/app%2Ejs");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "console.log('app')");
  EXPECT_EQ(js->media_type, "text/javascript");
  // The type must follow the file that answers, not the path asked for, which has no extension
  // here.
  auto doc = table.Serve("/nowhere");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->media_type, "text/html");
  EXPECT_EQ(doc->body, "<!doctype html><div id=root></div>");
  EXPECT_EQ(table.Serve("/assets/app.css")->media_type, "text/css");
}

TEST_F(PageTableTest, ATableWithoutItsDocumentAnswersNothing) {
  // Removes "/index.html", the first file added. It comes before the table is made because the
  // table only views files_, with the size it had then.
  files_.erase(files_.begin());
  PageTable table(files_);
  EXPECT_EQ(table.Resolve("/settings"), "");
  EXPECT_FALSE(table.Serve("/"));
}

TEST(PercentDecode, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(PercentDecode("/a%20b"), "/a b");
  EXPECT_EQ(PercentDecode("/%C3%A9"), "/\u00e9");
  EXPECT_EQ(PercentDecode("/%ff"), "/\ufffd");
  EXPECT_EQ(PercentDecode("/100%"), "/100%");
}

TEST(MediaType, ByExtension) {
  // ".woff" must not match here, because the whole ending is compared.
  EXPECT_EQ(MediaType("/a/font.woff2"), "font/woff2");
  EXPECT_EQ(MediaType("/favicon.svg"), "image/svg+xml");
  EXPECT_EQ(MediaType("/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace desktop::pages
