// Signatures in the minisign format: Ed25519 over the BLAKE2b-512 hash of
// the file (the pre-hashed form, algorithm "ED"), with a trusted comment
// that a second, global signature covers. The desktop only verifies; the
// release tooling and the tests also make keys and sign. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace desktop::updater::minisign {

struct PublicKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

struct SecretKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 64> key{};  // libsodium's form: seed, then public key
};

// The key of a public-key file's text: an untrusted comment line, then the
// base64 of "Ed", the key id and the key.
orvane::errors::Result<PublicKey> ReadPublicKey(std::string_view file_text);
// The same from the base64 of that file's whole text (the form a manifest
// carries).
orvane::errors::Result<PublicKey> ReadEncodedPublicKey(std::string_view base64_text);

// Succeeds only when signature_file (the four lines of a signature file)
// is a pre-hashed signature of data by key, with a global signature over
// the signature and its trusted comment that verifies too; gives that
// trusted comment, which the key's holder vouches for as much as for the
// data. The error says which: "malformed signature: ...", "signed with
// another key (id ...)", "signature does not verify", "trusted comment does
// not verify".
orvane::errors::Result<std::string> Verify(const PublicKey& key, std::string_view signature_file,
                                           std::string_view data);
// The same for the bytes of the file open at fd, from its current offset to
// its end, read a piece at a time.
orvane::errors::Result<std::string> VerifyFile(const PublicKey& key, std::string_view signature_file, int fd);

// The trusted comment that a release package of that version for that
// platform ("linux-x86_64") is signed with: "orvane 0.4.8 linux-x86_64".
// The updater installs a package only under the comment of the version it
// was offered and of its own platform.
std::string ReleaseComment(std::string_view version, std::string_view platform);

// --- for the release tooling and the tests

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

// A new pair with a random id.
KeyPair GenerateKeyPair();

// The two-line public-key file.
std::string PublicKeyFile(const PublicKey& key);
// A secret-key file of the minisign layout, not encrypted (no password):
// keep it out of any repository.
std::string SecretKeyFile(const SecretKey& key);
// The key of a secret-key file; an encrypted one is refused.
orvane::errors::Result<SecretKey> ReadSecretKey(std::string_view file_text);

// The four-line signature file of data; the trusted comment is one line.
orvane::errors::Result<std::string> Sign(const SecretKey& key, std::string_view data, std::string_view trusted_comment);

}  // namespace desktop::updater::minisign
