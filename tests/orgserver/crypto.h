// The organisation's own cryptography, on OpenSSL: P-256 keys and their JWK
// form, ES256 signatures, the signer of its access tokens, SHA-256, random
// texts and base64url.
#pragma once

#include <memory>
#include <optional>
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
// RFC 4648 base32 of bytes without padding, the form authenticator apps take.
std::string Base32(std::string_view bytes);
// The bytes of unpadded base64url text; nullopt for any other text (padding,
// other letters, a length that no encoding has, stray bits in the last one).
std::optional<std::string> Base64UrlDecode(std::string_view text);
// The 32-byte SHA-256 digest of bytes.
std::string Sha256(std::string_view bytes);

// An ES256 signature of input under key: the 64-byte big-endian r||s of JWS;
// throws std::runtime_error when OpenSSL fails.
std::string SignEs256(EVP_PKEY* key, std::string_view input);
// Whether signature (64-byte r||s) is key's ES256 signature of input.
bool VerifyEs256(EVP_PKEY* key, std::string_view input, std::string_view signature);

// The public half of a P-256 key as a JWK {"crv","kty","x","y"}; null when
// the key is not on P-256.
nlohmann::json PublicJwk(EVP_PKEY* key);
// The public key a JWK describes: kty "EC", crv "P-256", x and y 32 bytes of
// base64url each, a point on the curve; what is wrong otherwise.
errors::Result<Pkey> KeyFromJwk(const nlohmann::json& jwk);
// The RFC 7638 thumbprint of an EC JWK: base64url SHA-256 of
// {"crv":..,"kty":..,"x":..,"y":..}; "" when one of the four is missing.
std::string JwkThumbprint(const nlohmann::json& jwk);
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
