#include "pkg/digest/digest.h"

#include <openssl/evp.h>

namespace orvane::digest {

namespace {

// The provider's SHA-256, looked up once: EVP_sha256() has it looked up,
// under a lock, at every digest.
const EVP_MD* Sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::array<uint8_t, 32> SHA256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, Sha256(), nullptr);
  return out;
}

std::string SHA256Hex(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : SHA256(data)) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace orvane::digest
