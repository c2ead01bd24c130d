/*
 * Turns a P-256 key and one request into a signed token, and converts such keys to and from their
 * JWK form. Making a prover derives the public JWK and encodes the token's header once; each proof
 * then adds fresh claims and signs both parts. Claims bind the request through the body's hash,
 * the upper-cased method and the canonical URL, with the time and a random nonce beside them.
 * Nonces come from a pool per thread, so the state that threads share is a fork counter and the
 * one-time registration that feeds it.
 */
#include "pkg/deviceproof/deviceproof.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cctype>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "pkg/base64/base64.h"
#include "pkg/digest/digest.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/url/url.h"

namespace orvane::deviceproof {
namespace {

using errors::Error;
using errors::Fail;
using errors::Result;
using errors::Wrap;
using strfmt::Sprintf;

constexpr size_t kCoordSize = 32;
constexpr size_t kPointSize = 1 + 2 * kCoordSize;  // 0x04, X, Y
constexpr size_t kNonceSize = 16;
constexpr const char* kCurve = "P-256";
// OpenSSL's group name for the curve that a JWK calls P-256.
constexpr const char* kCurveGroup = "prime256v1";

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a byte
  // above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Thumbprint hashes exactly this text, so adding, dropping or reordering a member changes every
// thumbprint. The order is the alphabetical one RFC 7638 asks for.
void JWK::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Member("crv", crv);
  w.Member("kty", kty);
  w.Member("x", x);
  w.Member("y", y);
  w.EndObject();
}

// Works on the encoded public point, so a private key serves as well as a public one. The curve is
// checked before the export, as the buffer and the slices below fit P-256 alone.
Result<JWK> PublicJWK(const Key& key) {
  if (!key) return Fail("public key is nil");
  if (!jwtauth::IsP256(key)) return Fail("unsupported curve: only P-256 is accepted");
  std::array<unsigned char, kPointSize + 1> point{};
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &len) != 1)
    return Fail(Wrap(jwtauth::CryptoError("no public point"), "encoding public key"));
  // An uncompressed point is 65 bytes. A compressed one would be 33 and hold no Y, so it is
  // refused here instead of being sliced wrongly.
  if (len != kPointSize) return Fail(Sprintf("public key encoded to %d bytes, expected %d", len, kPointSize));
  std::span<const uint8_t> bytes(point.data(), len);
  // Byte 0 is the 0x04 tag, bytes 1 to 32 are X and 33 to 64 are Y. The fixed width keeps leading
  // zero bytes, so each coordinate encodes to 43 characters.
  return JWK{.crv = kCurve,
             .kty = "EC",
             .x = base64::EncodeURL(bytes.subspan(1, kCoordSize)),
             .y = base64::EncodeURL(bytes.subspan(1 + kCoordSize, kCoordSize))};
}

std::string HashBody(std::string_view body) { return base64::EncodeURL(digest::SHA256(body)); }

Result<std::string> CanonicalURL(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return Fail(Wrap(std::move(u).error(), "parsing request url"));
  // The host as the request line names it: an IPv6 literal in brackets.
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) host += ":" + u->port;
  if (u->scheme.empty() || host.empty())
    return Fail(Error("request url must be absolute", {{"url", std::string(text)}}));
  // Only scheme and host ignore case; the path keeps its own, so /MCP and /mcp give different
  // proofs.
  return lower(u->scheme) + "://" + lower(host) + u->path;
}

namespace {

// Nonces are cut from larger draws of the secure random source: each draw
// costs a lock and a system call, which one per request would pay again
// and again. Every thread has its own bytes, and a child made by fork
// draws afresh rather than repeat its parent's.
constexpr size_t kNoncesPerDraw = 64;
// Raised in the child after each fork; a pool whose recorded count differs was filled before that
// fork.
std::atomic<uint64_t> forks{0};

struct NoncePool {
  uint64_t fork = 0;
  size_t used = kNoncesPerDraw * kNonceSize;  // all used: the next nonce draws
  std::array<uint8_t, kNoncesPerDraw * kNonceSize> bytes{};
};
thread_local NoncePool nonce_pool;

}  // namespace

Result<std::string> NewNonce() {
  // The static makes the registration happen once per process, on the first call from any thread.
  // Only the child handler is set, so the parent's count and pool stay as they are.
  static const bool watching_forks = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  // Without the handler a fork would go unnoticed and a child could repeat its parent's nonces, so
  // each nonce is then drawn on its own.
  if (!watching_forks) {
    std::array<uint8_t, kNonceSize> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      return Fail(jwtauth::CryptoError("secure random source failed"));
    return base64::EncodeURL(bytes);
  }
  auto& pool = nonce_pool;
  // Relaxed order is enough: the child starts with only the thread that forked, and that thread
  // ran the handler itself.
  uint64_t fork = forks.load(std::memory_order_relaxed);
  // A draw gives 64 × 16 = 1024 bytes. The offset runs 0, 16, up to 1008, and at 1024 the pool is
  // spent. A pool filled at count 0 is also dropped when a child reads count 1.
  if (pool.used == pool.bytes.size() || pool.fork != fork) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1)
      return Fail(jwtauth::CryptoError("secure random source failed"));
    // Set only after the draw succeeded, so a failed draw leaves the pool marked as before and the
    // next call draws again.
    pool.used = 0;
    pool.fork = fork;
  }
  std::span<const uint8_t> nonce(pool.bytes.data() + pool.used, kNonceSize);
  pool.used += kNonceSize;
  return base64::EncodeURL(nonce);
}

Result<std::string> Generate(const Key& private_key, std::string_view method, std::string_view url,
                             std::string_view body, const timeutil::Time& at) {
  Prover prover = TRY(Prover::New(private_key));
  return prover.Generate(method, url, body, at);
}

// The null check comes first so that the error speaks of the device's private key and not of
// PublicJWK's public one.
Result<Prover> Prover::New(const Key& private_key) {
  if (!private_key) return Fail("device private key is nil");
  JWK jwk = TRY_CTX(PublicJWK(private_key), "deriving public jwk");
  json::Writer header(json::Style::kCompact);
  header.BeginObject();
  header.Member("alg", "ES256");
  header.Key("jwk");
  jwk.WriteJSON(header);
  header.Member("typ", "orvane-proof+jwt");
  header.EndObject();
  std::string header_text = TRY_CTX(std::move(header).Finish(), "signing device proof");
  Prover p;
  p.signer_ = TRY_CTX(jwtauth::ES256Signer::New(private_key), "signing device proof");
  // The dot is stored with the header, so Generate only has to append the encoded claims.
  p.header_ = base64::EncodeURL(header_text) + ".";
  return p;
}

Result<std::string> Prover::Generate(std::string_view method, std::string_view url, std::string_view body,
                                     const timeutil::Time& at) const {
  std::string jti = TRY_CTX(NewNonce(), "generating proof nonce");
  std::string htu = TRY(CanonicalURL(url));

  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t iat = at.unix_nanos / kNanosPerSecond;
  // Division truncates toward zero, so times before 1970 need the correction: -1.5 s gives -1 with
  // a negative remainder and becomes -2.
  if (at.unix_nanos % kNanosPerSecond < 0) --iat;  // whole seconds, rounded down
  json::Writer claims(json::Style::kCompact);
  claims.BeginObject();
  claims.Member("bh", HashBody(body));
  claims.Member("htm", upper(method));
  claims.Member("htu", htu);
  claims.Member("iat", iat);
  claims.Member("jti", jti);
  claims.EndObject();

  std::string claims_text = TRY_CTX(std::move(claims).Finish(), "signing device proof");
  return TRY_CTX(signer_.SignEncoded(header_ + base64::EncodeURL(claims_text)), "signing device proof");
}

// Type and curve are checked before the coordinates are decoded, so a key of another kind is
// reported as such and not as a bad length.
Result<Key> PublicKey(const JWK& jwk) {
  if (jwk.kty != "EC") return Fail(Sprintf("unsupported key type %q: only EC is accepted", jwk.kty));
  if (jwk.crv != kCurve) return Fail(Sprintf("unsupported curve %q: only P-256 is accepted", jwk.crv));
  std::string x = TRY_CTX(DecodeCoord(jwk.x), "decoding x coordinate");
  std::string y = TRY_CTX(DecodeCoord(jwk.y), "decoding y coordinate");
  // Rebuilds the 65-byte uncompressed point that PublicJWK took apart. Both coordinates carry
  // their length, so zero bytes inside them survive.
  std::string point = "\x04" + x + y;

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The parameters point into the text above without copying it, so it must live until the key is
  // built. Length 0 lets OpenSSL measure the group name.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurveGroup), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  // Coordinates of the right length may still name no point on the curve; building the key is the
  // step that refuses them.
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return Fail(Wrap(jwtauth::CryptoError("invalid point"), "public key is not a point on P-256"));
  return Key::Adopt(pkey);
}

std::string Thumbprint(const JWK& jwk) {
  // Texts alone cannot make the compact writer fail.
  std::string text = json::Marshal(jwk, json::Style::kCompact).value_or("");
  return base64::EncodeURL(digest::SHA256(text));
}

// Requires the full width, so a coordinate whose leading zero bytes were stripped is refused and
// not padded.
Result<std::string> DecodeCoord(std::string_view text) {
  std::string bytes = TRY_CTX(base64::DecodeURL(text), "coordinate is not base64url");
  if (bytes.size() != kCoordSize) return Fail(Sprintf("coordinate is %d bytes, expected %d", bytes.size(), kCoordSize));
  return bytes;
}

}  // namespace orvane::deviceproof
