/*
 * Turns P-256 keys, hashes and signatures into the text forms that JSON Web Tokens use, and back,
 * with OpenSSL doing the cryptography. Byte strings travel as std::string, and one bit packer
 * serves both base64url and base32. A token goes from claims to base64url text, is signed as
 * ES256, and gets the signature appended. Keys go out as PEM or JWK and come back in from a JWK
 * after validation. Failures surface differently: key creation and import return an error Result,
 * signing and random bytes throw, and the PEM, JWK and thumbprint writers return an empty or null
 * value.
 */
#include "tests/orgserver/crypto.h"

#include "tests/orgserver/http_server.h"

#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace orvane::orgserver {

errors::Result<Pkey> NewP256Key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return errors::Fail("generate P-256 key");
  return key;
}

namespace {

// `write` gets a memory BIO and must return 1 on success, as the PEM_write_bio functions do; any
// other result gives "".
template <class Write>
std::string pemOf(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  // BIO_get_mem_data points `data` into the BIO's own buffer, so the bytes are copied into the
  // string before `bio` frees it.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// The null cipher and passphrase arguments leave the PEM unencrypted.
std::string PrivateKeyPem(EVP_PKEY* key) {
  return pemOf([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string PublicKeyPem(EVP_PKEY* key) {
  return pemOf([key](BIO* b) { return PEM_write_bio_PUBKEY(b, key); });
}

std::string CertificatePem(X509* cert) {
  return pemOf([cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

namespace {

// Bytes as letters of an alphabet of 2^bits_per_letter, most significant
// bits first, the last letter padded with zero bits; no padding letters.
std::string encodeBits(std::string_view bytes, std::string_view alphabet, int bits_per_letter) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t mask = (1u << bits_per_letter) - 1;
  for (unsigned char c : bytes) {
    // Older bits may shift out of the top of `acc` on long input. That is harmless, because fewer
    // than `bits_per_letter` + 8 low bits are still waiting to be written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= bits_per_letter) {
      bits -= bits_per_letter;
      out.push_back(alphabet[(acc >> bits) & mask]);
    }
  }
  // The byte 0xFF in 6-bit letters: the loop writes 255 >> 2 = 63, '_', and leaves 2 bits; these
  // shift up by 4 to give 48, 'w', so the result is "_w".
  if (bits > 0) out.push_back(alphabet[(acc << (bits_per_letter - bits)) & mask]);
  return out;
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  return encodeBits(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6);
}

std::string Base32(std::string_view bytes) { return encodeBits(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5); }

// Strict inverse of Base64Url: '=' padding, whitespace and the '+' and '/' of plain base64 give
// nullopt, while empty text decodes to an empty string.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // One letter beyond a group of four carries 6 bits, too few for a byte, so no encoder produces
  // such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The leftover bits must be zero, so that a byte string has just one accepted spelling. "_w"
  // leaves 0000 and decodes to 0xFF; "_x" leaves 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Returns the 32 raw digest bytes, not hex; JwkThumbprint encodes them itself.
std::string Sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string RandomBytes(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random bytes");
  return raw;
}

// `n` counts random bytes, not letters: 16 gives 32 hex digits.
std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside kHex.
  for (unsigned char c : RandomBytes(n)) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string SignEs256(EVP_PKEY* key, std::string_view input) {
  MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t der_len = 0;
  // With a null output buffer EVP_DigestSign only reports the largest size the signature can take.
  // The second call writes it and sets `der_len` to the real length, which may be shorter, so the
  // parse below uses `der_len` and not der.size().
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len, bytesOf(input), input.size()) != 1)
    throw std::runtime_error("sign ES256");
  std::vector<unsigned char> der(der_len);
  if (EVP_DigestSign(md.get(), der.data(), &der_len, bytesOf(input), input.size()) != 1)
    throw std::runtime_error("sign ES256");

  // JWS wants the two 32-byte integers side by side, not OpenSSL's DER.
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)), ECDSA_SIG_free);
  unsigned char raw[64];
  // DER integers drop leading zero bytes, so each number is padded on the left to its full 32
  // bytes; otherwise the fixed split at byte 32 would not hold.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
    throw std::runtime_error("sign ES256");
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

// Takes the 64-byte form that SignEs256 returns and rebuilds the DER that OpenSSL verifies.
// Malformed input and a failing OpenSSL call give false, just as a wrong signature does.
bool VerifyEs256(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  if (key == nullptr || signature.size() != 64) return false;
  EcdsaSig sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(bytesOf(signature), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytesOf(signature) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of `r` and `s` only when it succeeds, so they are freed here on
  // failure and by `sig` afterwards. BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // Because `der` starts null, OpenSSL allocates the buffer, which must be released with
  // OPENSSL_free. An encoding error gives a length of zero or less, which the test below catches
  // before the cast.
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = der_len > 0 && md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len), bytesOf(input), input.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Returns JSON null unless the key is on P-256 and its public point comes uncompressed: one prefix
// byte, then x at bytes 1 to 32 and y at 33 to 64, 65 in all.
nlohmann::json PublicJwk(EVP_PKEY* key) {
  char group[32] = {};
  unsigned char point[65];
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1" ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n) != 1 || n != 65)
    return nullptr;
  auto coord = [&](size_t at) { return Base64Url(std::string_view(reinterpret_cast<const char*>(point) + at, 32)); };
  return {{"crv", "P-256"}, {"kty", "EC"}, {"x", coord(1)}, {"y", coord(33)}};
}

// Reads just kty, crv, x and y, so other members have no effect and the result holds a public key
// alone.
errors::Result<Pkey> KeyFromJwk(const nlohmann::json& jwk) {
  auto text = [&](const char* key) { return JsonText(jwk, key); };
  if (text("kty") != "EC") return errors::Fail("kty is not EC");
  if (text("crv") != "P-256") return errors::Fail("crv is not P-256");
  auto x = Base64UrlDecode(text("x")), y = Base64UrlDecode(text("y"));
  if (!x || x->size() != 32 || !y || y->size() != 32) return errors::Fail("x and y must be 32 bytes of base64url");
  // The prefix 0x04 marks an uncompressed point, the same 65-byte layout that PublicJwk takes
  // apart.
  std::string point = "\x04" + *x + *y;

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return errors::Fail("build key parameters");
  // The builder refers to `point` without copying it until this call, so `point` has to stay alive
  // and unchanged up to here.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return errors::Fail("x and y are not a point on P-256");
  // Owned from here on, so the failing return below frees the key too.
  Pkey key(raw);
  // fromdata takes the point as given; the check confirms it is on the curve.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return errors::Fail("x and y are not a point on P-256");
  return key;
}

// Hashes a fresh object with the four required members, so extras such as "kid" do not change the
// thumbprint. A member that reads as empty gives "" instead of the hash of an incomplete key; a
// full result is 43 letters for 32 bytes.
std::string JwkThumbprint(const nlohmann::json& jwk) {
  nlohmann::json members = nlohmann::json::object();
  for (const char* key : {"crv", "kty", "x", "y"}) {
    std::string value = JsonText(jwk, key);
    if (value.empty()) return "";
    members[key] = value;
  }
  // nlohmann's objects keep their keys sorted, which is the order RFC 7638 wants.
  return Base64Url(Sha256(members.dump()));
}

errors::Result<std::unique_ptr<TokenSigner>> TokenSigner::Create() {
  auto key = TRY_CTX(NewP256Key(), "token signer");
  return std::unique_ptr<TokenSigner>(new TokenSigner(std::move(key)));
}

// `public_pem_` is derived from `key_`, since the parameter has been moved from by then. Members
// initialise in declaration order, so `key_` must stay declared before `public_pem_`.
TokenSigner::TokenSigner(Pkey key) : key_(std::move(key)), public_pem_(orgserver::PublicKeyPem(key_.get())) {}

std::string TokenSigner::Sign(const nlohmann::json& claims) const {
  static const std::string kHeader = Base64Url(R"({"alg":"ES256","typ":"JWT"})");
  // The signature covers this encoded text, not the JSON behind it, so the same string must be
  // both signed and sent.
  std::string input = kHeader + "." + Base64Url(claims.dump());
  return input + "." + Base64Url(SignEs256(key_.get(), input));
}

}  // namespace orvane::orgserver
