#include "pkg/jwtauth/jwtauth.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/jwtauth/jwtauth_testing.h"

namespace orvane::jwtauth {
namespace {

Key mustGenerate(const char* curve) {
  auto key = GenerateEC(curve);
  EXPECT_TRUE(key) << key.error().Message();
  return key ? *key : Key();
}

TEST(SignES256, PartsAndSignature) {
  Key key = mustGenerate("P-256");
  const std::string header = R"({"alg":"ES256","typ":"JWT"})";
  const std::string claims = R"({"sub":"a/b?c","n":1})";
  auto token = SignES256(key, header, claims);
  ASSERT_TRUE(token) << token.error().Message();

  std::string prefix = base64::EncodeURL(header) + "." + base64::EncodeURL(claims) + ".";
  ASSERT_TRUE(token->starts_with(prefix)) << *token;
  auto sig = base64::DecodeURL(token->substr(prefix.size()));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(VerifyES256(key, *token));

  EXPECT_FALSE(VerifyES256(mustGenerate("P-256"), *token));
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

// A signer's tokens verify whether or not a nonce was prepared for them,
// from one thread or several, across two signers on one thread, and no two
// share a nonce (equal r halves would give the key away).
TEST(ES256Signer, PreparedNoncesVerifyAndAreUsedOnce) {
  Key key = mustGenerate("P-256"), other = mustGenerate("P-256");
  auto signer = ES256Signer::New(key), second = ES256Signer::New(other);
  ASSERT_TRUE(signer && second);
  const std::string input = base64::EncodeURL(R"({"alg":"ES256"})") + "." + base64::EncodeURL(R"({"n":1})");
  std::vector<std::string> rs;
  auto sign = [&](const ES256Signer& s, const Key& k) {
    auto token = s.SignEncoded(input);
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_TRUE(VerifyES256(k, *token)) << *token;
    auto sig = base64::DecodeURL(token->substr(token->rfind('.') + 1));
    ASSERT_TRUE(sig && sig->size() == 64u);
    rs.push_back(sig->substr(0, 32));
  };
  sign(*signer, key);         // none prepared
  signer->Prepare();
  signer->Prepare();          // one is ready: nothing more
  sign(*signer, key);         // the prepared one
  sign(*signer, key);         // none left
  signer->Prepare();
  second->Prepare();          // another signer's state replaces it
  sign(*signer, key);
  second->Prepare();
  sign(*second, other);
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        signer->Prepare();
        auto token = signer->SignEncoded(input);
        std::lock_guard lock(mu);
        ASSERT_TRUE(token && VerifyES256(key, *token));
        rs.push_back(base64::DecodeURL(token->substr(token->rfind('.') + 1))->substr(0, 32));
      }
    });
  for (auto& t : threads) t.join();
  std::sort(rs.begin(), rs.end());
  EXPECT_EQ(std::adjacent_find(rs.begin(), rs.end()), rs.end()) << "a nonce was used twice";
  EXPECT_EQ(rs.size(), 85u);
}

// A nonce prepared before a fork stays the parent's: the child signs with
// one of its own, since two signatures with one nonce give the key away.
TEST(ES256Signer, ForkedChildDropsThePreparedNonce) {
  Key key = mustGenerate("P-256");
  auto signer = ES256Signer::New(key);
  ASSERT_TRUE(signer);
  const std::string input = base64::EncodeURL(R"({"alg":"ES256"})") + "." + base64::EncodeURL(R"({"n":1})");
  auto r_of = [&]() -> std::string {
    auto token = signer->SignEncoded(input);
    if (!token || !VerifyES256(key, *token)) return "";
    auto sig = base64::DecodeURL(token->substr(token->rfind('.') + 1));
    return sig && sig->size() == 64u ? sig->substr(0, 32) : "";
  };
  signer->Prepare();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string r = r_of();
    bool written = !r.empty() && ::write(out[1], r.data(), r.size()) == static_cast<ssize_t>(r.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string childs;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) childs.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not sign";
  std::string parents = r_of();
  ASSERT_EQ(parents.size(), 32u);
  EXPECT_NE(childs, parents) << "parent and child signed with one nonce";
}

std::string part(std::string_view json) { return base64::EncodeURL(json); }

TEST(ClaimsUnverified, ReadsClaimsOfAnySignature) {
  std::string token = part(R"({"alg":"RS256","typ":"JWT"})") + "." +
                      part(R"({"agentId":"ag-1","organizations":[{"organizationId":"org-9"}]})") + ".not-checked";
  auto claims = ClaimsUnverified(token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ((*claims)["agentId"], "ag-1");
  EXPECT_EQ((*claims)["organizations"][0]["organizationId"], "org-9");
}

TEST(ClaimsUnverified, Refuses) {
  const std::string good_header = part(R"({"alg":"ES256"})");
  const std::string good_claims = part(R"({"sub":"x"})");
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
