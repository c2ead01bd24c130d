// JSON Web Tokens in compact form (RFC 7515): signing with ES256 and reading
// a token's claims without verifying it. Keys are OpenSSL keys held by Key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include "pkg/errors/errors.h"

namespace orvane::jwtauth {

// An OpenSSL key, shared by reference count: copies name the same key, which
// is never changed once made, so any number of threads may use it at once.
class Key {
 public:
  Key() = default;
  // Takes over the caller's reference; nullptr gives an empty Key.
  static Key Adopt(EVP_PKEY* pkey);

  EVP_PKEY* get() const { return pkey_.get(); }
  explicit operator bool() const { return pkey_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

// A new elliptic-curve private key on the named curve ("P-256", "P-384"),
// drawn from the system's secure random source.
errors::Result<Key> GenerateEC(const char* curve);

// True for an elliptic-curve key on P-256.
bool IsP256(const Key& key);

// The reason of the calling thread's latest OpenSSL failure as an error
// (`fallback` when OpenSSL queued none); empties the thread's error queue.
errors::Error CryptoError(std::string_view fallback);

// "header.claims.signature": the two texts as given in unpadded base64url,
// and the ES256 signature of "header.claims" (r and s, 32 bytes each,
// big-endian). The key must be a P-256 private key.
errors::Result<std::string> SignES256(const Key& key, std::string_view header, std::string_view claims);
// The same for a signing input already encoded ("header.claims" in
// base64url), which is returned with ".signature" appended.
errors::Result<std::string> SignES256Encoded(const Key& key, std::string signing_input);

// Signs with one P-256 private key as SignES256Encoded does, keeping
// OpenSSL's prepared signing state between signatures: each thread that
// signs holds one of its own. Copies share it. Any number of threads may
// sign with one ES256Signer at once.
class ES256Signer {
 public:
  // Fails with "ES256 needs a P-256 key" for any other key.
  static errors::Result<ES256Signer> New(const Key& key);
  // The same as SignES256Encoded with this signer's key.
  errors::Result<std::string> SignEncoded(std::string signing_input) const;

 private:
  Key key_;
  uint64_t id_ = 0;  // names this signer's state in each thread
};

// The claims object of a token, read WITHOUT verifying the signature: the
// token must have three parts separated by ".", its header and claims must be
// unpadded base64url of JSON objects, and the header must name a known
// algorithm in "alg"; anything else fails.
errors::Result<nlohmann::json> ClaimsUnverified(std::string_view token);

}  // namespace orvane::jwtauth
