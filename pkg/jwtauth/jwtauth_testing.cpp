/*
 * Checks an ES256 token by undoing the signer's last steps: it splits at the last dot, decodes the
 * 64 bytes and rebuilds the DER form that OpenSSL's verifier reads.
 */
#include "pkg/jwtauth/jwtauth_testing.h"

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "pkg/base64/base64.h"

namespace orvane::jwtauth {

bool VerifyES256(const Key& key, std::string_view token) {
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto raw = base64::DecodeURL(token.substr(dot + 1));
  if (!raw || raw->size() != 64) return false;
  const auto* rs = reinterpret_cast<const unsigned char*>(raw->data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // Hands both numbers over to sig, which frees them with itself.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  auto free_der = [](unsigned char* p) { OPENSSL_free(p); };
  std::unique_ptr<unsigned char, decltype(free_der)> der_owner(der, free_der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string_view signed_text = token.substr(0, dot);
  // Only 1 means valid: a mismatch gives 0 and other errors may be negative.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len),
                          reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
}

}  // namespace orvane::jwtauth
