#include "pkg/lazyssl/lazyssl.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <string>

namespace orvane::lazyssl {
namespace {

// Each test runs in a process of its own, so each starts with nothing open.
TEST(LazySslTest, OpensEachLibraryOnItsFirstCallOnly) {
  EXPECT_FALSE(CryptoLoaded());
  EXPECT_FALSE(SslLoaded());

  unsigned char md[SHA256_DIGEST_LENGTH];
  const std::string abc = "abc";
  SHA256(reinterpret_cast<const unsigned char*>(abc.data()), abc.size(), md);
  EXPECT_EQ(md[0], 0xba);
  EXPECT_EQ(md[31], 0xad);
  EXPECT_TRUE(CryptoLoaded());
  EXPECT_FALSE(SslLoaded());

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
  EXPECT_TRUE(SslLoaded());
}

// The variable argument list reaches the library whole for each kind of key.
TEST(LazySslTest, QuickKeyGenerationPassesEachKindsArgument) {
  struct Case {
    const char* name;
    EVP_PKEY* key;
    const char* group;  // the curve the key must be on, if any
  };
  const Case cases[] = {
      {"EC P-256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "prime256v1"},
      {"EC P-384", EVP_EC_gen("P-384"), "secp384r1"},
      {"RSA", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), nullptr},
      {"X25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.key, nullptr);
    if (c.group != nullptr) {
      char group[64] = {};
      size_t len = 0;
      ASSERT_EQ(EVP_PKEY_get_utf8_string_param(c.key, "group", group, sizeof group, &len), 1);
      EXPECT_STREQ(group, c.group);
    }
    EVP_PKEY_free(c.key);
  }
}

}  // namespace
}  // namespace orvane::lazyssl
