/*
 * Signs data with fresh key pairs, then alters one part of the signature file at a time and checks
 * that verification fails with the message for that part. A second test writes key files, reads
 * them back, uses the keys that result, and offers damaged key files. The helpers change a single
 * line and leave the others as signed, so that a case fails for the reason it names.
 */
#include "apps/desktop/shell/updater/minisign.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base64/base64.h"

namespace desktop::updater::minisign {
namespace {

using ::testing::HasSubstr;

// The line of a signature file, by number.
std::string line(const std::string& file, int n) {
  // Lines count from 0, so 1 is the signature and 3 the global signature. Line n must exist: when
  // no newline is found, npos + 1 wraps to 0 and the search starts again at the first line.
  size_t at = 0;
  for (int i = 0; i < n; ++i) at = file.find('\n', at) + 1;
  return file.substr(at, file.find('\n', at) - at);
}

std::string withLine(const std::string& file, int n, const std::string& replacement) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) at = file.find('\n', at) + 1;
  std::string out = file;
  out.replace(at, file.find('\n', at) - at, replacement);
  return out;
}

// The base64 line with one bit of its decoded byte at `index` flipped.
std::string flipped(const std::string& b64, size_t index) {
  std::string raw = *orvane::base64::Decode(b64);
  // Changes the content but not the length, so the result passes the size check and fails only
  // where the bytes are verified.
  raw[index] = static_cast<char>(raw[index] ^ 1);
  return orvane::base64::Encode(raw);
}

TEST(Minisign, VerifiesOnlyTheSignatureOfTheDataByTheKey) {
  const KeyPair pair = GenerateKeyPair();
  const KeyPair other = GenerateKeyPair();
  const std::string data = "the release package\0with a NUL";
  const std::string good = *Sign(pair.secret_key, data, "timestamp:1700000000\tfile:orvane.tar.br");
  const std::string by_other = *Sign(other.secret_key, data, "timestamp:1700000000\tfile:orvane.tar.br");
  // The other key's signature under our key's id: only the signature fails.
  std::string raw = *orvane::base64::Decode(line(by_other, 1));
  // Offset 2 skips the algorithm bytes. With the id matching, verifyHash gets past its id
  // comparison and has to refuse the signature itself.
  std::memcpy(raw.data() + 2, pair.public_key.id.data(), 8);
  const std::string forged_id = withLine(by_other, 1, orvane::base64::Encode(raw));
  std::string legacy = *orvane::base64::Decode(line(good, 1));
  // Turns "ED" into "Ed", the algorithm without pre-hashing, and leaves id and signature as they
  // were.
  legacy[1] = 'd';

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"good", good, data, nullptr},
      {"good, with CRLF line ends", [&] {
         std::string crlf;
         // Sign covered the comment without a "\r", so this case verifies only because the reader
         // drops it from the end of each line.
         for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(), data, nullptr},
      {"other data", good, data + "x", "signature does not verify"},
      {"a signature bit flipped", withLine(good, 1, flipped(line(good, 1), 20)), data, "signature does not verify"},
      {"made with another key", by_other, data, "signed with another key"},
      {"another key under our id", forged_id, data, "signature does not verify"},
      {"trusted comment changed", withLine(good, 2, "trusted comment: timestamp:1800000000\tfile:orvane.tar.br"), data,
       "trusted comment does not verify"},
      {"global signature flipped", withLine(good, 3, flipped(line(good, 3), 5)), data,
       "trusted comment does not verify"},
      {"not pre-hashed", withLine(good, 1, orvane::base64::Encode(legacy)), data, "not a pre-hashed"},
      {"empty", "", data, "malformed signature"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), data, "malformed signature"},
      {"no trusted comment", withLine(good, 2, "comment: x"), data, "malformed signature"},
      {"signature not base64", withLine(good, 1, "not*base64"), data, "malformed signature"},
      {"signature too short", withLine(good, 1, orvane::base64::Encode("EDshort")), data, "malformed signature"},
      {"global signature missing", withLine(good, 3, ""), data, "malformed signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Verify(pair.public_key, c.signature, c.data);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST(Minisign, KeyFilesReadBack) {
  const KeyPair pair = GenerateKeyPair();
  const std::string pub_file = PublicKeyFile(pair.public_key);
  // Goes through both readers, since ReadEncodedPublicKey decodes the text and passes it to
  // ReadPublicKey.
  auto pub = ReadEncodedPublicKey(orvane::base64::Encode(pub_file));
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(pub->id, pair.public_key.id);
  EXPECT_EQ(pub->key, pair.public_key.key);
  auto secret = ReadSecretKey(SecretKeyFile(pair.secret_key));
  ASSERT_TRUE(secret) << secret.error().Message();
  // Signs with the secret key read back and verifies with the public key read back, which shows
  // that the two still belong together.
  EXPECT_TRUE(Verify(*pub, *Sign(*secret, "data", "c"), "data"));

  const std::string secret_line = line(SecretKeyFile(pair.secret_key), 1);
  std::string encrypted = *orvane::base64::Decode(secret_line);
  // Bytes 2 and 3 are the key-derivation field. The checksum does not cover them, so only the
  // check for zeros there can refuse this key.
  encrypted[2] = 'S';
  encrypted[3] = 'c';
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } secrets[] = {
      {"encrypted", "untrusted comment: k\n" + orvane::base64::Encode(encrypted) + "\n", "encrypted"},
      {"checksum off", "untrusted comment: k\n" + flipped(secret_line, 60) + "\n", "checksum"},
      {"one line", secret_line + "\n", "malformed secret key"},
      {"a public key", pub_file, "malformed secret key"},
  };
  // The "checksum off" case flips byte 60, which lies in the id (54 to 61): a damaged id is caught
  // just as a damaged key is.
  for (const auto& c : secrets) {
    SCOPED_TRACE(c.name);
    auto r = ReadSecretKey(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldR"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadEncodedPublicKey(bad));
  }
  // A comment of two lines would make a signature file of five.
  EXPECT_FALSE(Sign(pair.secret_key, "data", "two\nlines"));
}

}  // namespace
}  // namespace desktop::updater::minisign
