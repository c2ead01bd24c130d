// The organisation's own cryptography, on OpenSSL: P-256 keys, the ES256
// signer of its access tokens, random texts and base64url.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "pkg/errors/errors.h"

namespace orvane::orgserver {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh P-256 key pair.
errors::Result<Pkey> NewP256Key();
// PEM texts: a PKCS#8 private key, a SubjectPublicKeyInfo, a certificate;
// "" when OpenSSL fails.
std::string PrivateKeyPem(EVP_PKEY* key);
std::string PublicKeyPem(EVP_PKEY* key);
std::string CertificatePem(X509* cert);

// Unpadded base64url of bytes.
std::string Base64Url(std::string_view bytes);
// n random bytes, and their lower-case hex; both throw std::runtime_error
// when the random source fails.
std::string RandomBytes(size_t n);
std::string RandomHex(size_t n);

// Signs JWTs with the header {"alg":"ES256","typ":"JWT"} under a key of its
// own. Thread-safe.
class TokenSigner {
 public:
  static errors::Result<std::unique_ptr<TokenSigner>> Create();

  // header.payload.signature, the signature being the 64-byte r||s form;
  // throws std::runtime_error when OpenSSL fails.
  std::string Sign(const nlohmann::json& claims) const;
  std::string PublicKeyPem() const { return public_pem_; }

 private:
  explicit TokenSigner(Pkey key);
  Pkey key_;
  std::string public_pem_;
};

}  // namespace orvane::orgserver
