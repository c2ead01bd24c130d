#include "tests/orgserver/crypto.h"

#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace orvane::orgserver {

errors::Result<Pkey> NewP256Key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return errors::Fail("generate P-256 key");
  return key;
}

namespace {

template <class Write>
std::string pemOf(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

std::string PrivateKeyPem(EVP_PKEY* key) {
  return pemOf([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string PublicKeyPem(EVP_PKEY* key) {
  return pemOf([key](BIO* b) { return PEM_write_bio_PUBKEY(b, key); });
}

std::string CertificatePem(X509* cert) {
  return pemOf([cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string RandomBytes(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random bytes");
  return raw;
}

std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : RandomBytes(n)) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

errors::Result<std::unique_ptr<TokenSigner>> TokenSigner::Create() {
  auto key = TRY_CTX(NewP256Key(), "token signer");
  return std::unique_ptr<TokenSigner>(new TokenSigner(std::move(key)));
}

TokenSigner::TokenSigner(Pkey key) : key_(std::move(key)), public_pem_(orgserver::PublicKeyPem(key_.get())) {}

std::string TokenSigner::Sign(const nlohmann::json& claims) const {
  static const std::string kHeader = Base64Url(R"({"alg":"ES256","typ":"JWT"})");
  std::string input = kHeader + "." + Base64Url(claims.dump());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t der_len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("sign token");
  std::vector<unsigned char> der(der_len);
  if (EVP_DigestSign(md.get(), der.data(), &der_len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("sign token");

  // JWS wants the two 32-byte integers side by side, not OpenSSL's DER.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)),
                                                            ECDSA_SIG_free);
  unsigned char raw[64];
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
    throw std::runtime_error("sign token");
  return input + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace orvane::orgserver
