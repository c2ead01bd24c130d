/*
 * Decides whether a request's device proof holds and names the check that refused it. The token is
 * split and decoded, its signature verified under the key it carries, and its claims then compared
 * with the request; the first failure ends the work. Calls share the set of accepted jti values,
 * guarded by a mutex.
 */
#include "tests/orgserver/proof.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "tests/orgserver/crypto.h"

namespace orvane::orgserver {

namespace {

using json = nlohmann::json;

constexpr int64_t kIatSkewSeconds = 300;

// A JSON object from a base64url part of the token; null when it is none.
json objectPart(std::string_view part) {
  auto raw = Base64UrlDecode(part);
  json out = raw ? json::parse(*raw, nullptr, false) : json();
  return out.is_object() ? out : json();
}

}  // namespace

ProofVerifier::ProofVerifier(std::string base_url) : base_url_(std::move(base_url)) {}

ProofCheck ProofVerifier::Check(const Request& r) {
  ProofCheck out{r.method, r.path, false, "", ""};
  // Returns a copy of out as filled so far, so a refusal after the signature check still carries
  // the jkt.
  auto fail = [&](std::string reason) {
    out.reason = std::move(reason);
    return out;
  };
  auto token = r.Header(kProofHeader);
  if (!token || token->empty()) return fail("missing device proof");
  // A single dot makes both positions equal: a.b gives 1 and 1 and is refused, while a.b.c gives 1
  // and 3.
  auto dot1 = token->find('.'), dot2 = token->rfind('.');
  if (dot1 == std::string::npos || dot1 == dot2) return fail("proof is not a compact JWS");
  std::string_view t(*token);
  json header = objectPart(t.substr(0, dot1));
  json claims = objectPart(t.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = Base64UrlDecode(t.substr(dot2 + 1));
  if (header.is_null() || claims.is_null() || !signature) return fail("proof is not a compact JWS");

  if (JsonText(header, "typ") != kProofType) return fail("typ is not " + std::string(kProofType));
  if (JsonText(header, "alg") != "ES256") return fail("alg is not ES256");
  auto jwk = header.find("jwk");
  if (jwk == header.end()) return fail("header has no jwk");
  auto key = KeyFromJwk(*jwk);
  if (!key) return fail("jwk: " + key.error().Message());
  // The signature covers the encoded text before the last dot, so that text is used as received
  // and not rebuilt from the parsed JSON.
  if (!VerifyEs256(key->get(), t.substr(0, dot2), *signature)) return fail("signature does not verify");
  out.jkt = JwkThumbprint(*jwk);

  if (JsonText(claims, "htm") != r.method) return fail("htm is not the request method");
  if (JsonText(claims, "htu") != base_url_ + PercentDecode(r.path, false)) return fail("htu is not the request URL");
  if (JsonText(claims, "bh") != Base64Url(Sha256(r.body))) return fail("bh is not the hash of the body");
  auto iat = claims.find("iat");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The claim's presence and type are tested before it is read. A difference of 300 seconds either
  // way passes, 301 does not.
  if (iat == claims.end() || !iat->is_number_integer() || std::abs(iat->get<int64_t>() - now.count()) > kIatSkewSeconds)
    return fail("iat is not within 5 minutes of now");
  std::string jti = JsonText(claims, "jti");
  if (jti.empty()) return fail("jti is missing");
  std::lock_guard lock(mu_);
  // One insert under the lock both looks up and records, so two simultaneous uses cannot both
  // pass. It comes last so that a proof refused earlier does not use up its jti.
  if (!seen_jti_.insert(jti).second) return fail("jti was used before");
  out.ok = true;
  return out;
}

}  // namespace orvane::orgserver
