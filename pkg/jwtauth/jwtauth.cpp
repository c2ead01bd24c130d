/*
 * Makes ES256 tokens and reads the claims of tokens without verifying them. Signing hashes
 * "header.claims" with SHA-256, lets OpenSSL make a DER signature, turns that into the fixed
 * 64-byte form and appends it in base64url. SignES256Encoded sets up a context for each call,
 * while ES256Signer keeps a prepared one per thread; both take only P-256 keys. Reading splits the
 * text at its two dots and decodes the first two parts, never the third. OpenSSL failures become
 * errors through CryptoError, which empties the thread's error queue.
 */
#include "pkg/jwtauth/jwtauth.h"

#include <array>
#include <atomic>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "pkg/base64/base64.h"
#include "pkg/digest/digest.h"
#include "pkg/strfmt/strfmt.h"

namespace orvane::jwtauth {
namespace {

// Bytes in each of r and s: both are below the P-256 group order, a 256-bit number.
constexpr size_t kCoordSize = 32;

// The names ClaimsUnverified accepts in "alg", compared exactly, so "es256" is refused.
constexpr std::string_view kKnownAlgs[] = {
    "ES256", "ES384", "ES512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "HS256", "HS384", "HS512", "EdDSA", "none",
};

errors::Error malformed(std::string_view what) { return errors::Error("token is malformed: " + std::string(what)); }

// One base64url part of a token as a JSON object.
errors::Result<nlohmann::json> decodePart(std::string_view part, std::string_view name) {
  auto bytes = base64::DecodeURL(part);
  if (!bytes) return errors::Fail(errors::Wrap(std::move(bytes).error(), "token is malformed: could not base64 decode " + std::string(name)));
  // The last argument turns exceptions off: bad JSON gives a discarded value. Valid JSON that is
  // not an object, such as [1], fails with the same message.
  nlohmann::json v = nlohmann::json::parse(*bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return errors::Fail(malformed("could not JSON decode " + std::string(name)));
  return v;
}

// The 64-byte r||s form of a DER ECDSA signature.
errors::Result<std::string> rawSignature(const unsigned char* der, size_t len) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it has read, so it gets a copy.
  const unsigned char* p = der;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            ECDSA_SIG_free);
  if (!sig) return errors::Fail(CryptoError("unreadable ECDSA signature"));
  std::array<unsigned char, 2 * kCoordSize> out{};
  // DER drops leading zeros, so r or s may be shorter than 32 bytes. BN_bn2binpad puts the zeros
  // back on the left, which keeps s at offset 32, and returns -1 for a number that is too long.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), kCoordSize) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + kCoordSize, kCoordSize) < 0)
    return errors::Fail("ECDSA signature does not fit 64 bytes");
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

Key Key::Adopt(EVP_PKEY* pkey) {
  Key k;
  // The deleter gives the adopted reference back when the last copy of the Key goes.
  if (pkey != nullptr) k.pkey_.reset(pkey, EVP_PKEY_free);
  return k;
}

errors::Result<Key> GenerateEC(const char* curve) {
  Key key = Key::Adopt(EVP_EC_gen(curve));
  if (!key) return errors::Fail(CryptoError("key generation failed"));
  return key;
}

bool IsP256(const Key& key) {
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return false;
  char group[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return false;
  // OpenSSL names the P-256 group "prime256v1", also for a key generated as "P-256".
  return std::strcmp(group, "prime256v1") == 0;
}

errors::Error CryptoError(std::string_view fallback) {
  // Takes the newest entry and then clears the queue, so that older entries cannot turn up as the
  // reason of a later failure.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return errors::Error(std::string(fallback));
  const char* reason = ERR_reason_error_string(code);
  return errors::Error(reason != nullptr ? reason : strfmt::Sprintf("OpenSSL error %d", code));
}

errors::Result<std::string> SignES256(const Key& key, std::string_view header, std::string_view claims) {
  return SignES256Encoded(key, base64::EncodeURL(header) + "." + base64::EncodeURL(claims));
}

errors::Result<std::string> SignES256Encoded(const Key& key, std::string token) {
  // A P-384 key could sign a SHA-256 digest too, but its r and s take up to 48 bytes each, which
  // ES256 has no room for.
  if (!IsP256(key)) return errors::Fail("ES256 needs a P-256 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return errors::Fail(CryptoError("cannot start signing"));
  // Points into token, which must therefore stay unchanged until the signature is made; the
  // appending comes last.
  const auto* signed_text = reinterpret_cast<const unsigned char*>(token.data());
  size_t der_len = 0;
  // With no output buffer this only gives the largest size the signature may take. The second call
  // sets der_len to the bytes really written, often fewer, so the signature is read by der_len and
  // not by der.size().
  if (EVP_DigestSign(ctx.get(), nullptr, &der_len, signed_text, token.size()) != 1)
    return errors::Fail(CryptoError("cannot size the signature"));
  std::string der(der_len, '\0');
  auto* der_out = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(ctx.get(), der_out, &der_len, signed_text, token.size()) != 1)
    return errors::Fail(CryptoError("signing failed"));
  std::string raw = TRY(rawSignature(der_out, der_len));
  token += '.';
  token += base64::EncodeURL(raw);
  return token;
}

namespace {

// Starts at 1 because 0 stands for no signer in ThreadSigning. Ids are not handed out again, so
// state left by a destroyed signer cannot match a new one. Relaxed order is enough, as only
// uniqueness matters.
std::atomic<uint64_t> next_signer_id{1};

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The signing state of the signer that this thread used last. Preparing it
// (the provider's lookups and the key's export) costs as much as a fifth
// of a signature, and takes locks that every signing thread contends for.
struct ThreadSigning {
  uint64_t signer = 0;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx;
};
thread_local ThreadSigning thread_signing;

}  // namespace

errors::Result<ES256Signer> ES256Signer::New(const Key& key) {
  if (!IsP256(key)) return errors::Fail("ES256 needs a P-256 key");
  ES256Signer s;
  s.key_ = key;
  // Copies carry this id along with the key, so they can use the same prepared state in a thread.
  s.id_ = next_signer_id.fetch_add(1, std::memory_order_relaxed);
  return s;
}

errors::Result<std::string> ES256Signer::SignEncoded(std::string token) const {
  auto& state = thread_signing;
  // A thread has one slot: going back and forth between two signers prepares the state anew at
  // each change.
  if (state.signer != id_ || !state.ctx) {
    // Cleared first, so that a failure below leaves a slot that matches no signer.
    state.signer = 0;
    state.ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!state.ctx || EVP_PKEY_sign_init(state.ctx.get()) != 1) {
      state.ctx.reset();
      return errors::Fail(CryptoError("cannot start signing"));
    }
    state.signer = id_;
  }
  // EVP_PKEY_sign takes a finished digest, not the text, so the hash is made here.
  auto digest = digest::SHA256(token);
  std::array<unsigned char, 80> der{};  // a DER P-256 signature takes at most 72 bytes
  size_t der_len = der.size();
  // der_len goes in as the room in der and comes back as the signature's length.
  if (EVP_PKEY_sign(state.ctx.get(), der.data(), &der_len, digest.data(), digest.size()) != 1) {
    // The slot keeps this signer's id, but the empty ctx makes the next call prepare a new one.
    state.ctx.reset();
    return errors::Fail(CryptoError("signing failed"));
  }
  std::string raw = TRY(rawSignature(der.data(), der_len));
  token += '.';
  token += base64::EncodeURL(raw);
  return token;
}

errors::Result<nlohmann::json> ClaimsUnverified(std::string_view token) {
  size_t first = token.find('.');
  // Without a first dot the search stops here, since npos + 1 would wrap to 0. For "a.b.c", first
  // is 1 and second is 3, so the header is "a" and the claims are the one character from index 2.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return errors::Fail(malformed("token contains an invalid number of segments"));
  nlohmann::json header = TRY(decodePart(token.substr(0, first), "header"));
  // Decoded before "alg" is looked at, so unreadable claims are reported ahead of an unknown
  // algorithm.
  nlohmann::json claims = TRY(decodePart(token.substr(first + 1, second - first - 1), "claims"));
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return errors::Fail("token is unverifiable: signing method (alg) is unspecified");
  const std::string& name = alg->get_ref<const std::string&>();
  for (std::string_view known : kKnownAlgs)
    if (name == known) return claims;
  return errors::Fail(strfmt::Sprintf("token is unverifiable: signing method %q is unavailable", name));
}

}  // namespace orvane::jwtauth
