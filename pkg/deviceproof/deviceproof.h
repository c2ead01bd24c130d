// The device proof: a short ES256 token, signed with the device's private
// key, that binds one request's method, URL and body to that key. Also the
// key's public form (JWK, RFC 7517) and its thumbprint (RFC 7638). Nothing
// here stores a key. Every function is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/jwtauth/jwtauth.h"
#include "pkg/timeutil/timeutil.h"

namespace orvane::deviceproof {

using jwtauth::Key;

// The request header that carries the proof.
inline constexpr std::string_view kHeaderName = "X-Orvane-Device-Proof";

// A P-256 public key in JSON Web Key form.
struct JWK {
  std::string crv;  // "P-256"
  std::string kty;  // "EC"
  std::string x;    // the affine coordinates: 32 bytes each, big-endian,
  std::string y;    // unpadded base64url (43 characters)

  // The object with members crv, kty, x, y in that order.
  void WriteJSON(json::Writer& w) const;
};

// The public half of a P-256 key (private or public) in JWK form. Fails for
// an empty key and for any other curve ("unsupported curve: only P-256 is
// accepted").
errors::Result<JWK> PublicJWK(const Key& key);

// Unpadded base64url of the body's SHA-256 digest; no body hashes as zero bytes.
std::string HashBody(std::string_view body);

// The URL as the proof names it: lower-case scheme, "://", the lower-case
// host with its port as written, and the percent-decoded path; user
// information, query and fragment dropped. A URL without scheme or host
// fails with "request url must be absolute" (attribute "url").
errors::Result<std::string> CanonicalURL(std::string_view url);

// 16 bytes from the secure random source, unpadded base64url (22 characters).
errors::Result<std::string> NewNonce();

// The proof token for one request, signed at `at`: header {alg, jwk, typ},
// claims {bh, htm, htu, iat, jti}, compact JSON in that member order.
errors::Result<std::string> Generate(const Key& private_key, std::string_view method, std::string_view url,
                                     std::string_view body, const timeutil::Time& at);

// Proofs made with one key, whose header is encoded once. Any number of
// threads may call Generate on one Prover.
class Prover {
 public:
  // Fails as Generate does for a nil key or one whose public JWK cannot be
  // derived.
  static errors::Result<Prover> New(const Key& private_key);
  // The same token as the free Generate with this key.
  errors::Result<std::string> Generate(std::string_view method, std::string_view url, std::string_view body,
                                       const timeutil::Time& at) const;

 private:
  jwtauth::ES256Signer signer_;
  std::string header_;  // the encoded header and its "."
};

// The key a JWK describes (the reverse of PublicJWK); EC keys on P-256 only.
errors::Result<Key> PublicKey(const JWK& jwk);

// The RFC 7638 thumbprint: unpadded base64url of the SHA-256 digest of
// {"crv":…,"kty":…,"x":…,"y":…} written compactly.
std::string Thumbprint(const JWK& jwk);

// A JWK coordinate: unpadded base64url of exactly 32 bytes.
errors::Result<std::string> DecodeCoord(std::string_view text);

}  // namespace orvane::deviceproof
