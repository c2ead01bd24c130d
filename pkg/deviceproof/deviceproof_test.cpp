/*
 * Exercises proofs from the outside: tokens are split, decoded and compared member by member, then
 * verified with the key found in their own header. The helpers keep JSON members in written order,
 * because that order is part of what is tested. Further tests pin the body hash, the canonical URL
 * and the thumbprint to known values. Failures are matched by message, which also fixes the order
 * in which the checks run.
 */
#include "pkg/deviceproof/deviceproof.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "pkg/base64/base64.h"
#include "pkg/jwtauth/jwtauth_testing.h"

namespace orvane::deviceproof {
namespace {

using nlohmann::ordered_json;

// 2026-03-01T12:00:00.75Z
constexpr timeutil::Time kAt{.unix_nanos = 1'772'366'400'750'000'000};
// SHA-256 of zero bytes, unpadded base64url.
constexpr const char* kEmptyHash = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";

// A failed generation is recorded and an empty key returned, so the test goes on to fail on its
// own checks instead of reading a missing value.
Key mustGenerate(const char* curve) {
  auto key = jwtauth::GenerateEC(curve);
  EXPECT_TRUE(key) << key.error().Message();
  return key ? *key : Key();
}

// One part of a token, decoded with its members in the order written.
ordered_json tokenPart(const std::string& token, int index) {
  size_t begin = 0;
  // Each turn moves past one dot: index 0 stays at the header, index 1 starts at the claims.
  for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  // For the last part find gives npos, and substr cuts the oversized length at the token's end.
  auto bytes = base64::DecodeURL(token.substr(begin, token.find('.', begin) - begin));
  EXPECT_TRUE(bytes) << token;
  return ordered_json::parse(bytes.value_or("null"));
}

// Relies on ordered_json; the library's default object type would sort the names and hide a wrong
// order.
std::vector<std::string> memberNames(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

TEST(Generate, TokenVerifiesWithTheKeyInItsHeader) {
  Key key = mustGenerate("P-256");
  // The lower-case method and the query are there to be changed: the claims below must show POST
  // and a URL without "?x=1".
  auto first = Generate(key, "post", "https://gw.example/mcp?x=1", R"({"a":1})", kAt);
  auto second = Generate(key, "post", "https://gw.example/mcp?x=1", R"({"a":1})", kAt);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();

  ordered_json header = tokenPart(*first, 0);
  EXPECT_EQ(memberNames(header), (std::vector<std::string>{"alg", "jwk", "typ"}));
  EXPECT_EQ(memberNames(header["jwk"]), (std::vector<std::string>{"crv", "kty", "x", "y"}));
  EXPECT_EQ(header["alg"], "ES256");
  EXPECT_EQ(header["typ"], "orvane-proof+jwt");
  // Rebuilt from the token alone, as a receiver would have to do it.
  JWK jwk{header["jwk"]["crv"], header["jwk"]["kty"], header["jwk"]["x"], header["jwk"]["y"]};
  auto expected_jwk = PublicJWK(key);
  ASSERT_TRUE(expected_jwk);
  // The thumbprint covers all four members, so one comparison checks the whole key.
  EXPECT_EQ(Thumbprint(jwk), Thumbprint(*expected_jwk));

  ordered_json claims = tokenPart(*first, 1);
  EXPECT_EQ(memberNames(claims), (std::vector<std::string>{"bh", "htm", "htu", "iat", "jti"}));
  EXPECT_EQ(claims["bh"], HashBody(R"({"a":1})"));
  EXPECT_EQ(claims["htm"], "POST");
  EXPECT_EQ(claims["htu"], "https://gw.example/mcp");
  // The time is 1772366400.75 s; the fraction is dropped.
  EXPECT_EQ(claims["iat"], 1'772'366'400);
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 22u);
  // Both tokens have the same inputs and time, so only the nonce can make their claims differ.
  EXPECT_NE(claims["jti"], tokenPart(*second, 1)["jti"]);

  auto header_key = PublicKey(jwk);
  ASSERT_TRUE(header_key) << header_key.error().Message();
  // The key from the header and the original key must both accept each token, which shows that
  // they are the same key.
  for (const auto& token : {*first, *second}) {
    EXPECT_TRUE(jwtauth::VerifyES256(*header_key, token));
    EXPECT_TRUE(jwtauth::VerifyES256(key, token));
  }
}

// One input is wrong in each case. The key's faults surface while the prover is made, the URL's
// only when the proof is built, and that last error passes up without added context.
TEST(Generate, Fails) {
  auto nil = Generate(Key(), "GET", "https://gw.example/", "", kAt);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "device private key is nil");

  auto p384 = Generate(mustGenerate("P-384"), "GET", "https://gw.example/", "", kAt);
  ASSERT_FALSE(p384);
  EXPECT_EQ(p384.error().Message(), "deriving public jwk: unsupported curve: only P-256 is accepted");

  auto relative = Generate(mustGenerate("P-256"), "GET", "/mcp", "", kAt);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "request url must be absolute");
}

TEST(HashBody, EmptyIsZeroBytes) {
  EXPECT_EQ(HashBody(""), kEmptyHash);
  // A default string_view has a null data pointer, unlike "", and must hash the same.
  EXPECT_EQ(HashBody(std::string_view()), kEmptyHash);
  EXPECT_EQ(HashBody("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

// Covers dropped user information, query and fragment, a path whose case is kept, and IPv6
// brackets. Decoding turns %2F into a plain slash, and an empty path stays different from "/".
TEST(CanonicalURL, Forms) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"HTTPS://User:Pw@GW.Example.COM:8443/MCP/Path?q=1&r=2#Frag", "https://gw.example.com:8443/MCP/Path"},
      {"http://127.0.0.1:7777/a%20b/c%2Fd", "http://127.0.0.1:7777/a b/c/d"},
      {"https://gw.example", "https://gw.example"},
      {"https://gw.example/", "https://gw.example/"},
      {"http://[::1]:7777/mcp", "http://[::1]:7777/mcp"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalURL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  // In turn: neither scheme nor host, a host that reads as a path for want of a scheme, a scheme
  // without a host, and an empty host.
  for (const char* relative : {"/mcp", "gw.example/mcp", "mailto:someone", "file:///etc/passwd"}) {
    auto got = CanonicalURL(relative);
    ASSERT_FALSE(got) << relative;
    EXPECT_EQ(got.error().Message(), "request url must be absolute");
    ASSERT_EQ(got.error().Attrs().size(), 1u);
    EXPECT_EQ(got.error().Attrs()[0].key, "url");
    // The attribute holds the text as given, not a canonical form.
    EXPECT_EQ(std::get<std::string>(got.error().Attrs()[0].value), relative);
  }
  // A broken escape fails in the parser, so the message has the parsing context and not the one
  // for relative URLs.
  auto bad = CanonicalURL("https://gw.example/%zz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parsing request url: ")) << bad.error().Message();
}

TEST(JWK, RoundTripAndThumbprint) {
  Key key = mustGenerate("P-256");
  auto jwk = PublicJWK(key);
  ASSERT_TRUE(jwk) << jwk.error().Message();
  EXPECT_EQ(jwk->crv, "P-256");
  EXPECT_EQ(jwk->kty, "EC");
  EXPECT_EQ(jwk->x.size(), 43u);
  EXPECT_EQ(jwk->y.size(), 43u);
  auto back = PublicKey(*jwk);
  ASSERT_TRUE(back) << back.error().Message();
  // EVP_PKEY_eq can also return negative values for keys it cannot compare, so the result must be
  // exactly 1.
  EXPECT_EQ(EVP_PKEY_eq(back->get(), key.get()), 1);
  auto again = PublicJWK(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->x, jwk->x);
  EXPECT_EQ(again->y, jwk->y);

  // The example key of RFC 9449, section 6.1.
  JWK example{.crv = "P-256",
              .kty = "EC",
              .x = "l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs",
              .y = "9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA"};
  // A fixed value catches a change of member order or spacing that a round trip would miss.
  EXPECT_EQ(Thumbprint(example), "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I");
  EXPECT_TRUE(PublicKey(example));

  auto nil = PublicJWK(Key());
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "public key is nil");
}

TEST(JWK, PublicKeyRefuses) {
  const std::string x = "l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs";
  const std::string y = "9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA";
  // The number 1 as a full coordinate: 31 zero bytes and a final 1. It passes the length check, so
  // the refusal below comes from the curve.
  const std::string one = base64::EncodeURL(std::string(31, '\0') + "\x01");
  // Each row gets one check further than the last. The added "=" sits at index 43, just after the
  // 43 valid characters; 42 characters carry 252 bits, which is 31 whole bytes.
  struct Case { JWK jwk; std::string message; } cases[] = {
      {{"P-256", "RSA", x, y}, R"(unsupported key type "RSA": only EC is accepted)"},
      {{"P-384", "EC", x, y}, R"(unsupported curve "P-384": only P-256 is accepted)"},
      {{"P-256", "EC", x + "=", y}, "decoding x coordinate: coordinate is not base64url: illegal base64 data at input byte 43"},
      {{"P-256", "EC", x, y.substr(0, 42)}, "decoding y coordinate: coordinate is 31 bytes, expected 32"},
  };
  for (const auto& c : cases) {
    auto r = PublicKey(c.jwk);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  auto off_curve = PublicKey({"P-256", "EC", one, one});
  ASSERT_FALSE(off_curve);
  // Only the prefix is compared, as the rest is OpenSSL's own text.
  EXPECT_TRUE(off_curve.error().Message().starts_with("public key is not a point on P-256: "))
      << off_curve.error().Message();
}

}  // namespace
}  // namespace orvane::deviceproof
