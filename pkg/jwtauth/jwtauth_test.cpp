/*
 * Tests token signing with freshly generated keys and claim reading with hand-built tokens. A
 * signed token must start with the encoded texts, carry a 64-byte signature and pass VerifyES256
 * under its own key alone. The reading tests encode JSON text with part and put arbitrary text
 * where the signature goes, because ClaimsUnverified does not check it; refusals are compared by
 * their full message.
 */
#include "pkg/jwtauth/jwtauth.h"

#include <gtest/gtest.h>

#include "pkg/base64/base64.h"
#include "pkg/jwtauth/jwtauth_testing.h"

namespace orvane::jwtauth {
namespace {

Key mustGenerate(const char* curve) {
  auto key = GenerateEC(curve);
  EXPECT_TRUE(key) << key.error().Message();
  // A failed generation marks the test as failed but does not stop it; the empty Key keeps the
  // caller from reading a missing value.
  return key ? *key : Key();
}

TEST(SignES256, PartsAndSignature) {
  Key key = mustGenerate("P-256");
  const std::string header = R"({"alg":"ES256","typ":"JWT"})";
  const std::string claims = R"({"sub":"a/b?c","n":1})";
  auto token = SignES256(key, header, claims);
  ASSERT_TRUE(token) << token.error().Message();

  std::string prefix = base64::EncodeURL(header) + "." + base64::EncodeURL(claims) + ".";
  // Must hold before going on, as the signature is cut out at prefix.size().
  ASSERT_TRUE(token->starts_with(prefix)) << *token;
  auto sig = base64::DecodeURL(token->substr(prefix.size()));
  ASSERT_TRUE(sig);
  // r and s at 32 bytes each, whatever length the DER form had.
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(VerifyES256(key, *token));

  EXPECT_FALSE(VerifyES256(mustGenerate("P-256"), *token));
  // The header and the old signature, dot included, are kept and only the claims differ, so the
  // refusal comes from the signed text.
  std::string tampered = base64::EncodeURL(header) + "." + base64::EncodeURL(R"({"sub":"x"})") +
                         token->substr(token->rfind('.'));
  EXPECT_FALSE(VerifyES256(key, tampered));
}

TEST(SignES256, NeedsAP256Key) {
  EXPECT_FALSE(SignES256(Key(), "{}", "{}"));
  EXPECT_FALSE(SignES256(mustGenerate("P-384"), "{}", "{}"));
  EXPECT_TRUE(IsP256(mustGenerate("P-256")));
  EXPECT_FALSE(IsP256(mustGenerate("P-384")));
}

std::string part(std::string_view json) { return base64::EncodeURL(json); }

TEST(ClaimsUnverified, ReadsClaimsOfAnySignature) {
  // RS256 is a known name that this package does not sign with; the claims are read all the same.
  std::string token = part(R"({"alg":"RS256","typ":"JWT"})") + "." +
                      part(R"({"agentId":"ag-1","organizations":[{"organizationId":"org-9"}]})") + ".not-checked";
  auto claims = ClaimsUnverified(token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ((*claims)["agentId"], "ag-1");
  EXPECT_EQ((*claims)["organizations"][0]["organizationId"], "org-9");
}

TEST(ClaimsUnverified, Refuses) {
  // These 15 bytes encode to 20 characters without padding, so a "=" added behind them is the
  // illegal byte at offset 20.
  const std::string good_header = part(R"({"alg":"ES256"})");
  const std::string good_claims = part(R"({"sub":"x"})");
  // The cases follow the order of the checks: the number of dots (none, one, three), the header,
  // the claims, then "alg" absent, not a string, or unknown.
  struct Case { std::string token; const char* message; } cases[] = {
      {"", "token is malformed: token contains an invalid number of segments"},
      {good_header + "." + good_claims, "token is malformed: token contains an invalid number of segments"},
      {good_header + "." + good_claims + ".s.t", "token is malformed: token contains an invalid number of segments"},
      {good_header + "=." + good_claims + ".s",
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 20"},
      {part("not json") + "." + good_claims + ".s", "token is malformed: could not JSON decode header"},
      {part(R"(["alg"])") + "." + good_claims + ".s", "token is malformed: could not JSON decode header"},
      {good_header + "." + part("[1]") + ".s", "token is malformed: could not JSON decode claims"},
      {good_header + ".***.s", "token is malformed: could not base64 decode claims: illegal base64 data at input byte 0"},
      {part(R"({"typ":"JWT"})") + "." + good_claims + ".s", "token is unverifiable: signing method (alg) is unspecified"},
      {part(R"({"alg":7})") + "." + good_claims + ".s", "token is unverifiable: signing method (alg) is unspecified"},
      {part(R"({"alg":"XS1"})") + "." + good_claims + ".s", R"(token is unverifiable: signing method "XS1" is unavailable)"},
  };
  for (const auto& c : cases) {
    auto r = ClaimsUnverified(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().Message(), c.message) << c.token;
  }
}

}  // namespace
}  // namespace orvane::jwtauth
