/*
 * Reads and writes minisign text files, and makes and checks their signatures with libsodium. A
 * file is split into lines, its base64 is decoded to an exact length, and the fields are then
 * taken at fixed offsets: two algorithm bytes, eight id bytes, then the key or signature. Verify
 * and VerifyFile differ only in how they hash the data, and both hand the 64-byte hash to
 * verifyHash. Sign writes the four lines that verifyHash takes apart, so the two must change
 * together.
 */
#include "apps/desktop/shell/updater/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/base64/base64.h"

namespace desktop::updater::minisign {
namespace {

using orvane::errors::Fail;
using orvane::errors::Result;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// That is 2 + 8 + 64 = 74 bytes for a signature, and 2 + 8 + 32 = 42 for a public key below.
constexpr size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;
constexpr size_t kPublicKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
// "Ed", KDF "\0\0", checksum "B2", salt, opslimit, memlimit, then the id,
// the key and a BLAKE2b-256 checksum of algorithm, id and key.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + crypto_sign_SECRETKEYBYTES + 32;

// libsodium fails to start only without a source of random bytes, where no
// key can be made nor trusted.
void init() {
  // A local static is initialised once even when several threads arrive together, so later calls
  // only read the result.
  static const bool ok = sodium_init() >= 0;
  if (!ok) {
    std::fputs("orvane: libsodium cannot start (no random source)\n", stderr);
    std::abort();
  }
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The lines of a small text file: "\n" ends a line, a "\r" before it is
// dropped, and a last line needs no end.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb" gives "a" and "b"; "a\n" gives
  // one line, with no empty one after it; an empty text gives none.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string hexId(const std::array<uint8_t, 8>& id) {
  // Written as minisign writes it: the little-endian number in upper case.
  std::string out;
  char buf[3];
  // Runs from the last byte to the first: the id bytes 01 02 03 04 05 06 07 08 are written
  // "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", id[static_cast<size_t>(i)]);
    out += buf;
  }
  return out;
}

Result<std::string> decodeLine(std::string_view line, size_t size, std::string_view what) {
  auto decoded = orvane::base64::Decode(line);
  // Callers copy from fixed offsets with no bounds checks of their own, so any other length must
  // be refused here.
  if (!decoded || decoded->size() != size) return Fail(std::string(what) + " is not " + std::to_string(size) + " bytes of base64");
  return *decoded;
}

std::array<uint8_t, 64> blake2b512(std::string_view data) {
  std::array<uint8_t, 64> out{};
  crypto_generichash(out.data(), out.size(), bytes(data), data.size(), nullptr, 0);
  return out;
}

std::array<uint8_t, 32> secretChecksum(const SecretKey& key) {
  // The checksum covers the algorithm, id and key, but neither the key-derivation field nor the
  // salt and limits.
  std::string input = "Ed";
  input.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
  input.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  std::array<uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), bytes(input), input.size(), nullptr, 0);
  // input holds a copy of the secret key, so it is wiped before its memory is given back.
  sodium_memzero(input.data(), input.size());
  return out;
}

}  // namespace

Result<PublicKey> ReadPublicKey(std::string_view file_text) {
  auto l = lines(file_text);
  // A newline at the end adds no line, but a blank line after the key makes three and is refused.
  if (l.size() != 2 || !l[0].starts_with(kUntrusted)) return Fail("malformed public key: expected a comment line and a key line");
  std::string raw = TRY_CTX(decodeLine(l[1], kPublicKeyBytes, "the key line"), "malformed public key");
  if (raw.compare(0, 2, "Ed") != 0) return Fail("malformed public key: not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.id.data(), raw.data() + 2, key.id.size());
  std::memcpy(key.key.data(), raw.data() + 10, key.key.size());
  return key;
}

Result<PublicKey> ReadEncodedPublicKey(std::string_view base64_text) {
  auto text = orvane::base64::Decode(base64_text);
  if (!text) return Fail("malformed public key: not base64");
  // The parser's views point into this local text, which is fine because the PublicKey returned
  // holds its own copies.
  return ReadPublicKey(*text);
}

namespace {

// Verify over the hash of the signed bytes.
Result<std::string> verifyHash(const PublicKey& key, std::string_view signature_file,
                               const std::array<uint8_t, 64>& hash) {
  auto l = lines(signature_file);
  if (l.size() != 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted))
    return Fail("malformed signature: expected four lines (comment, signature, trusted comment, global signature)");
  std::string sig = TRY_CTX(decodeLine(l[1], kSignatureBytes, "the signature line"), "malformed signature");
  std::string global = TRY_CTX(decodeLine(l[3], crypto_sign_BYTES, "the global signature line"), "malformed signature");
  // Case matters: "Ed" marks a signature over the data itself, which could not be checked against
  // the hash passed in here.
  if (sig.compare(0, 2, "ED") != 0) return Fail("malformed signature: not a pre-hashed Ed25519 signature");
  // Neither signature covers the id, so a match proves nothing about the key. Comparing it first
  // only gives a clearer error than a failed signature would.
  if (std::memcmp(sig.data() + 2, key.id.data(), key.id.size()) != 0) {
    std::array<uint8_t, 8> id{};
    std::memcpy(id.data(), sig.data() + 2, id.size());
    return Fail("signed with another key (id " + hexId(id) + ", expected " + hexId(key.id) + ")");
  }
  const unsigned char* signature = bytes(sig) + 10;
  if (crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data()) != 0)
    return Fail("signature does not verify");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This ties the comment to this one signature: a comment moved over from another file
  // signed by the same key fails.
  std::string covered(sig.substr(10));
  covered += l[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(bytes(global), bytes(covered), covered.size(), key.key.data()) != 0)
    return Fail("trusted comment does not verify");
  return std::string(l[2].substr(kTrusted.size()));
}

}  // namespace

Result<std::string> Verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
  init();
  return verifyHash(key, signature_file, blake2b512(data));
}

Result<std::string> VerifyFile(const PublicKey& key, std::string_view signature_file, int fd) {
  init();
  crypto_generichash_state state;
  // The length of 64 must agree with the final call and with blake2b512, or the same bytes would
  // hash differently in Verify and VerifyFile. The null key means a plain, unkeyed hash.
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buf(size_t{1} << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read that a signal interrupts has taken no bytes, so trying again skips nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(orvane::errors::FromErrno(errno, "read", "the file to verify"));
    // The descriptor is left at the end of the file: a caller that wants to read the content
    // afterwards must seek back first.
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  std::array<uint8_t, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return verifyHash(key, signature_file, hash);
}

std::string ReleaseComment(std::string_view version, std::string_view platform) {
  return "orvane " + std::string(version) + " " + std::string(platform);
}

KeyPair GenerateKeyPair() {
  init();
  KeyPair pair;
  randombytes_buf(pair.public_key.id.data(), pair.public_key.id.size());
  // Both halves carry the same id, because Sign copies it from the secret key and verifyHash
  // compares it with the public key's.
  pair.secret_key.id = pair.public_key.id;
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
  return pair;
}

std::string PublicKeyFile(const PublicKey& key) {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
  raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  // The id in the comment is for people to read; ReadPublicKey takes it from the decoded bytes
  // instead.
  return std::string(kUntrusted) + "minisign public key " + hexId(key.id) + "\n" + orvane::base64::Encode(raw) +
         "\n";
}

std::string SecretKeyFile(const SecretKey& key) {
  init();
  std::string raw = "Ed";
  raw.append(2, '\0');  // no key derivation: the key is not encrypted
  raw += "B2";
  // Salt and both limits stay zero as no password is used, but they must be present: they put the
  // id at offset 54, where ReadSecretKey looks for it.
  raw.append(32 + 8 + 8, '\0');
  raw.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
  raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  const auto sum = secretChecksum(key);
  raw.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  std::string out = std::string(kUntrusted) + "orvane update secret key\n" + orvane::base64::Encode(raw) + "\n";
  sodium_memzero(raw.data(), raw.size());
  return out;
}

Result<SecretKey> ReadSecretKey(std::string_view file_text) {
  init();
  auto l = lines(file_text);
  if (l.size() != 2 || !l[0].starts_with(kUntrusted)) return Fail("malformed secret key: expected a comment line and a key line");
  std::string raw = TRY_CTX(decodeLine(l[1], kSecretKeyBytes, "the key line"), "malformed secret key");
  if (raw.compare(0, 2, "Ed") != 0 || raw.compare(4, 2, "B2") != 0)
    return Fail("malformed secret key: not an Ed25519 key with a BLAKE2b checksum");
  // Tested before the checksum, so that an encrypted key gets this message and not one about a
  // checksum mismatch.
  if (raw[2] != '\0' || raw[3] != '\0') return Fail("the secret key is encrypted: only a key without a password is taken");
  SecretKey key;
  // at is 54, so the id takes bytes 54 to 61, the key 62 to 125 and the checksum 126 to 157, which
  // fills the 158 bytes of kSecretKeyBytes.
  const size_t at = 2 + 2 + 2 + 32 + 8 + 8;
  std::memcpy(key.id.data(), raw.data() + at, key.id.size());
  std::memcpy(key.key.data(), raw.data() + at + 8, key.key.size());
  const auto sum = secretChecksum(key);
  // The outcome is kept in ok so that raw is wiped whether or not the checksum matches.
  const bool ok = std::memcmp(sum.data(), raw.data() + at + 8 + key.key.size(), sum.size()) == 0;
  sodium_memzero(raw.data(), raw.size());
  if (!ok) return Fail("malformed secret key: its checksum does not match");
  return key;
}

Result<std::string> Sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment) {
  init();
  // A "\n" would add a line, and verifyHash takes exactly four. A "\r" at the end would be dropped
  // on reading, so the comment checked would differ from the one signed.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos)
    return Fail("the trusted comment must be one line");
  const auto hash = blake2b512(data);
  std::string sig = "ED";
  sig.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
  std::array<unsigned char, crypto_sign_BYTES> s{};
  crypto_sign_detached(s.data(), nullptr, hash.data(), hash.size(), key.key.data());
  sig.append(reinterpret_cast<const char*>(s.data()), s.size());
  // Must match byte for byte what verifyHash rebuilds: the signature without algorithm and id,
  // then the comment without its prefix.
  std::string covered(reinterpret_cast<const char*>(s.data()), s.size());
  covered += trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> g{};
  crypto_sign_detached(g.data(), nullptr, bytes(covered), covered.size(), key.key.data());
  return std::string(kUntrusted) + "signature from orvane update secret key\n" + orvane::base64::Encode(sig) + "\n" +
         std::string(kTrusted) + std::string(trusted_comment) + "\n" +
         orvane::base64::Encode(std::string_view(reinterpret_cast<const char*>(g.data()), g.size())) + "\n";
}

}  // namespace desktop::updater::minisign
