/*
 * Checks both Base64 forms in both directions against fixed texts, then the texts that each
 * decoder must refuse.
 */
#include "pkg/base64/base64.h"

#include <gtest/gtest.h>

namespace orvane::base64 {
namespace {

// RFC 4648 section 10, and bytes that differ between the two alphabets.
TEST(Base64, Vectors) {
  // data is a std::string because the last case holds zero bytes, which need an explicit length; a
  // plain literal would end at the first one.
  struct Case { std::string data; const char* std; const char* url; } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.data), c.std);
    EXPECT_EQ(EncodeURL(c.data), c.url);
    auto std_back = Decode(c.std);
    // ASSERT leaves the test here on failure, before the result is dereferenced below.
    ASSERT_TRUE(std_back) << c.std << ": " << std_back.error().Message();
    EXPECT_EQ(*std_back, c.data);
    auto url_back = DecodeURL(c.url);
    ASSERT_TRUE(url_back) << c.url << ": " << url_back.error().Message();
    EXPECT_EQ(*url_back, c.data);
  }
}

TEST(Base64, StandardRefuses) {
  for (const char* bad : {"Zg", "Zg=", "Zm8", "Z===", "====", "Zg==Zg==", "Zm=v", "-_-_", "Zm9v\n", "Zm9 v", "Zm9v===="}) {
    auto r = Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("illegal base64 data at input byte ")) << r.error().Message();
  }
  // The text ends in "v", so no padding is stripped and the "=" at index 2 is reported as a
  // foreign character.
  EXPECT_EQ(Decode("Zm=v").error().Message(), "illegal base64 data at input byte 2");
}

TEST(Base64, URLRefuses) {
  // "Z" and "Zm9vY" fail by length alone, as 1 and 5 both leave one character over.
  for (const char* bad : {"Zg==", "Zm8=", "+/+/", "Z", "Zm9vY", "Zm9v\n", "Zm 9v"}) EXPECT_FALSE(DecodeURL(bad)) << bad;
}

}  // namespace
}  // namespace orvane::base64
