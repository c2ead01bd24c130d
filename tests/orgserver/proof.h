// The organisation's check of a device proof: the compact ES256 JWS that a
// person's registry request carries in X-Orvane-Device-Proof, binding the
// request's method, URL and body to the device key named in its header.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tests/orgserver/http_server.h"

namespace orvane::orgserver {

inline constexpr std::string_view kProofHeader = "X-Orvane-Device-Proof";
inline constexpr std::string_view kProofType = "orvane-proof+jwt";

// What the check of one request's proof found.
struct ProofCheck {
  std::string method;
  std::string path;
  bool ok = false;
  std::string reason;  // the check that failed, as the 401 names it; empty when ok
  std::string jkt;     // RFC 7638 thumbprint of the header's key, once that key verified the signature
};

// Thread-safe; remembers every jti it accepted, so each proof passes once.
class ProofVerifier {
 public:
  // base_url: scheme://host:port that requests are sent to; a proof's htu
  // must be it followed by the request's path, escapes resolved.
  explicit ProofVerifier(std::string base_url);

  // Checks the request's proof: the signature under the header's own jwk,
  // typ and alg, then htm, htu, bh (base64url SHA-256 of the body received),
  // iat within 5 minutes of now, a jti never accepted before.
  ProofCheck Check(const Request& r);

 private:
  const std::string base_url_;
  std::mutex mu_;
  std::set<std::string, std::less<>> seen_jti_;
};

}  // namespace orvane::orgserver
