/*
 * Checks how the device key is decoded, stored, minted and used for signing. The fixture's fake
 * keyring can answer, refuse, hang, be locked or be absent, and these are the situations a Store
 * has to tell apart. A second Store in the same home plays a later run of the program, and the
 * count of kSet calls tells a loaded key from a newly minted one. The signing tests go on through
 * Signer and RoundTripper, with a recording transport in place of the network.
 */
#include "cmd/quillet/internal/deviceauth/deviceauth.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pkg/deviceproof/deviceproof.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jwtauth/jwtauth_testing.h"
#include "pkg/keyring/fake_keyring.h"
#include "tests/support/testutil.h"

namespace quillet::deviceauth {
namespace {

using orvane::keyring::FakeKeyring;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using Call = FakeKeyring::Call;
using Behaviour = FakeKeyring::Behaviour;

// SEC1 DER keys written by the openssl command-line tool, in stored form.
constexpr const char* kP256Stored =
    "MHcCAQEEICBmzJiAD7ng5osOzd99p6rfG6VjstmLJkNa4FDbWwmeoAoGCCqGSM49AwEHoUQDQgAEfd9J6GL6jtY3RJtuWtVf4tGhCbv6y1PWAj"
    "rAKuKzhgvwWVDTeGr+5c3dvnwSmLr6VUXIdSSfaLs6qKoVMz5pjA==";
constexpr const char* kP256JWK =
    R"({"kty":"EC","crv":"P-256","x":"fd9J6GL6jtY3RJtuWtVf4tGhCbv6y1PWAjrAKuKzhgs",)"
    R"("y":"8FlQ03hq_uXN3b58Epi6-lVFyHUkn2i7OqiqFTM-aYw"})";
constexpr const char* kP384Stored =
    "MIGkAgEBBDCosSPUOg88dPR/J7BEYTOuuKAf3SQW3e1SqwLD+bEyBY/FxX/VP4LTCNSN5OqC7DqgBwYFK4EEACKhZANiAASkYeL4G8wyTIJ0x1TO"
    "2W3o/gnGq23wKW8NdzSDRH2f6pB673k116njxOuFa8yaEEJMQ/ErVvDxaK6pxxO51a8GQAn+reVAqzP86mKYpw5u14c2J56BXt0WtJ5zLmHTpEM=";

// Uses EXPECT because ASSERT needs a function that returns void. A bad text yields an empty key,
// which sameKey counts as unequal, so a comparison with it fails too.
PrivateKey mustDecode(const char* stored) {
  auto key = DecodeKey(stored);
  EXPECT_TRUE(key) << key.error().Message();
  return key ? *key : PrivateKey();
}

// Compares what the keys hold, not the pointers, since one stored text decoded twice may give two
// objects. Two empty keys are not the same, and == 1 keeps EVP_PKEY_eq's negative results for
// incomparable keys from counting as a match.
bool sameKey(const PrivateKey& a, const PrivateKey& b) { return a && b && EVP_PKEY_eq(a.get(), b.get()) == 1; }

// Masks off the file type bits, so that a regular file of mode 0600 gives exactly 0600; set-id and
// sticky bits stay in and would show as a difference.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StoredKey, SEC1RoundTripAndPublicJWK) {
  PrivateKey key = mustDecode(kP256Stored);
  auto again = EncodeKey(key);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, kP256Stored);
  auto jwk = PublicKeyJWK(key);
  ASSERT_TRUE(jwk) << jwk.error().Message();
  EXPECT_EQ(*jwk, kP256JWK);
  // Decoding takes P-384 too; the curve is refused later, when a proof is to be made.
  EXPECT_TRUE(DecodeKey(kP384Stored));
}

TEST(StoredKey, ErrorsNeverHoldTheText) {
  // The second case shows that DecodeKey tolerates no trailing newline; the trimming is the
  // Store's. In the last, 40 characters are ten whole base64 groups, so the text decodes to 30
  // bytes and fails only as cut-off DER.
  struct Case { std::string text; const char* message; } cases[] = {
      {"SECRET-key-material", "stored device key is not valid base64: "},
      {std::string(kP256Stored) + "\n", "stored device key is not valid base64: "},
      {"U0VDUkVULWtleS1tYXRlcmlhbA==", "stored device key is unreadable: "},  // base64, not DER
      {std::string(kP256Stored).substr(0, 40), "stored device key is unreadable: "},
  };
  for (const auto& c : cases) {
    auto key = DecodeKey(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_THAT(key.error().Message(), StartsWith(c.message));
    EXPECT_THAT(key.error().Message(), Not(HasSubstr(c.text)));
    EXPECT_THAT(key.error().Message(), Not(HasSubstr("SECRET")));
  }
}

// Each test with a fresh home and a fake keyring installed as the default.
class DeviceKeyTest : public orvane::testutil::TempHome {
 protected:
  DeviceKeyTest() : TempHome("deviceauth"), keyring_(std::chrono::milliseconds(50)), installed_(keyring_) {}

  std::string keyPath() const { return home_ + "/.quillet/device-key"; }
  // As the Store keeps it: its user's alone.
  void writeKeyFile(std::string_view text) {
    home_dir_.Write(".quillet/device-key", text);
    ::chmod(keyPath().c_str(), 0600);
  }
  std::optional<std::string> keyringEntry() const { return keyring_.Entry(kKeyringService, kKeyringUser); }
  void putKeyringEntry(const std::string& text) { keyring_.Put(kKeyringService, kKeyringUser, text); }

  // Declared before installed_, which is built from it and must be destroyed first.
  FakeKeyring keyring_;
  orvane::keyring::ScopedDefault installed_;
};

TEST_F(DeviceKeyTest, MintsIntoTheKeyringWhenNoneIsStored) {
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_FALSE(store.UsedFallback());
  EXPECT_EQ(keyringEntry(), EncodeKey(*key).value());
  EXPECT_THAT(keyringEntry().value_or(""), StartsWith("MHcCAQEE"));  // SEC1: version 1, 32-byte scalar
  EXPECT_FALSE(orvane::fsutil::ReadFile(keyPath()));

  Store later;
  auto loaded = later.LoadOrCreate();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(sameKey(*loaded, *key));
  EXPECT_EQ(keyring_.Calls(Call::kSet), 1);
}

TEST_F(DeviceKeyTest, KeyFileWhileTheKeyringRefuses) {
  // Writes are refused, but lookups still answer that no key is stored, which is what allows
  // minting. Were lookups refused as well, LoadOrCreate would fail, as NoMintTest shows.
  keyring_.SetBehaviour(Call::kSet, Behaviour::kRefuse);
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(store.UsedFallback());
  EXPECT_EQ(home_dir_.Read(".quillet/device-key"), EncodeKey(*key).value());
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(modeOf(home_ + "/.quillet"), 0700u);

  Store later;
  auto loaded = later.LoadOrCreate();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(sameKey(*loaded, *key));
  EXPECT_TRUE(later.UsedFallback());

  // Once the keyring takes the key, the leftover file goes.
  keyring_.SetBehaviour(Call::kSet, Behaviour::kAnswer);
  ASSERT_TRUE(later.Save(*loaded));
  EXPECT_FALSE(later.UsedFallback());
  EXPECT_FALSE(orvane::fsutil::ReadFile(keyPath()));
  EXPECT_EQ(keyringEntry(), EncodeKey(*key).value());
}

// A machine without a keyring keeps its key in the file from the start.
TEST_F(DeviceKeyTest, MintsIntoTheKeyFileWithoutAKeyring) {
  // Having no keyring counts as having no key there, unlike a keyring that refuses, hangs or is
  // locked; so minting may go ahead.
  for (Call call : {Call::kGet, Call::kSet}) keyring_.SetBehaviour(call, Behaviour::kWithoutKeyring);
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(store.UsedFallback());
  EXPECT_EQ(home_dir_.Read(".quillet/device-key"), EncodeKey(*key).value());
  Store later;
  auto loaded = later.LoadOrCreate();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(sameKey(*loaded, *key));
  // The mint tries the keyring once before it falls back to the file; the later Store finds the
  // file and writes nothing.
  EXPECT_EQ(keyring_.Calls(Call::kSet), 1);
}

// The white space an editor leaves around the text is not part of the key.
TEST_F(DeviceKeyTest, KeyFileWithWhiteSpaceAroundTheKey) {
  for (std::string text : {std::string(kP256Stored) + "\n", "  " + std::string(kP256Stored) + " \r\n\n"}) {
    writeKeyFile(text);
    Store store;
    testing::internal::CaptureStderr();
    auto key = store.LoadOrCreate();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_TRUE(sameKey(*key, mustDecode(kP256Stored)));
    EXPECT_TRUE(store.UsedFallback());
    EXPECT_EQ(home_dir_.Read(".quillet/device-key"), text);
  }
  EXPECT_EQ(keyring_.Calls(Call::kSet), 0);
}

TEST_F(DeviceKeyTest, KeyFileServesWhileTheKeyringDoesNotAnswer) {
  keyring_.SetBehaviour(Call::kGet, Behaviour::kHang);
  writeKeyFile(kP256Stored);
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(sameKey(*key, mustDecode(kP256Stored)));
  EXPECT_TRUE(store.UsedFallback());
}

// The keyring's key wins over a file that cannot be decoded, with a one-line notice that gives the
// reason but none of the file's text. This does not count as fallback, and nothing is written to
// the keyring.
TEST_F(DeviceKeyTest, UnreadableKeyFileBesideTheKeyringsKey) {
  putKeyringEntry(kP256Stored);
  struct Case { const char* file; const char* reason; } cases[] = {
      {"SECRET-key-material", "stored device key is not valid base64: illegal base64 data at input byte 16"},
      {"U0VDUkVULWtleS1tYXRlcmlhbA==", "stored device key is unreadable: "},
  };
  for (const auto& c : cases) {
    writeKeyFile(c.file);
    Store store;
    testing::internal::CaptureStderr();
    auto key = store.LoadOrCreate();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_TRUE(sameKey(*key, mustDecode(kP256Stored)));
    EXPECT_FALSE(store.UsedFallback());
    EXPECT_THAT(err, StartsWith("quillet: ignoring unreadable device key file " + keyPath() + ": " + c.reason));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, Not(HasSubstr("SECRET")));
    EXPECT_THAT(err, Not(HasSubstr(c.file)));
  }
  EXPECT_EQ(keyring_.Calls(Call::kSet), 0);
}

// A key that is stored, or may be, but cannot be read or reached is never
// replaced.
struct NoMintCase {
  const char* name;
  Behaviour keyring_get;     // how the keyring answers a lookup
  const char* entry;         // the keyring's entry; nullptr for none
  const char* key_file;      // the key file's text; nullptr for none
  bool key_file_unreadable;  // something that is not a readable file stands at the key file's path
  const char* reason;        // "%s" stands for the key file's path
};

class NoMintTest : public DeviceKeyTest, public testing::WithParamInterface<NoMintCase> {};

TEST_P(NoMintTest, LoadFailsAndNothingIsWritten) {
  const NoMintCase& c = GetParam();
  keyring_.SetBehaviour(Call::kGet, c.keyring_get);
  if (c.entry != nullptr) putKeyringEntry(c.entry);
  if (c.key_file != nullptr) writeKeyFile(c.key_file);
  // Writing x below the path makes device-key a directory: something stands there, so it is not a
  // missing file, yet it cannot be read as one.
  if (c.key_file_unreadable) home_dir_.Write(".quillet/device-key/x", "");
  std::string reason = c.reason;
  // The home directory is known only at run time, so the table holds %s, two characters, and the
  // path is put in here.
  if (size_t at = reason.find("%s"); at != std::string::npos) reason.replace(at, 2, keyPath());
  Store store;
  auto key = store.LoadOrCreate();
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().Message(),
              StartsWith("could not read this device's key, and minting a new one would de-enroll the device: " +
                         reason));
  EXPECT_THAT(key.error().Message(), Not(HasSubstr("SECRET")));
  EXPECT_EQ(keyring_.Calls(Call::kSet), 0);
  if (c.key_file != nullptr) {
    EXPECT_EQ(home_dir_.Read(".quillet/device-key"), c.key_file);
  } else {
    EXPECT_FALSE(orvane::fsutil::ReadFile(keyPath()));
  }
}

// With a bad key file the reason depends on the keyring: if it answers without a key, or there is
// none, the file is blamed; if it is locked, the keyring is, since the key may still be inside.
// The case's name becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Stored, NoMintTest,
    testing::Values(
        NoMintCase{"KeyringDoesNotAnswer", Behaviour::kHang, nullptr, nullptr, false,
                   "device key store is unavailable: "},
        NoMintCase{"KeyringLocked", Behaviour::kWhileLocked, nullptr, nullptr, false,
                   "device key store is unavailable: the keyring is locked — unlock it and run the command again"},
        NoMintCase{"KeyringRefuses", Behaviour::kRefuse, nullptr, nullptr, false,
                   "device key store is unavailable: the keyring refused the call"},
        NoMintCase{"EntryNotBase64", Behaviour::kAnswer, "SECRET-key-material", nullptr, false,
                   "stored device key is not valid base64: "},
        NoMintCase{"EntryNotAKey", Behaviour::kAnswer, "U0VDUkVULWtleS1tYXRlcmlhbA==", nullptr, false,
                   "stored device key is unreadable: "},
        NoMintCase{"KeyFileNotAKey", Behaviour::kAnswer, nullptr, "SECRET-key-material", false,
                   "device key file %s holds no readable key: stored device key is not valid base64: "},
        NoMintCase{"KeyFileNotAKeyAndNoKeyring", Behaviour::kWithoutKeyring, nullptr, "U0VDUkVULWtleS1tYXRlcmlhbA==\n",
                   false, "device key file %s holds no readable key: stored device key is unreadable: "},
        NoMintCase{"KeyFileNotAKeyAndKeyringLocked", Behaviour::kWhileLocked, nullptr, "SECRET-key-material", false,
                   "device key store is unavailable: the keyring is locked"},
        NoMintCase{"KeyFileUnreadable", Behaviour::kAnswer, nullptr, nullptr, true, "reading device key file: "}),
    [](const testing::TestParamInfo<NoMintCase>& param) { return std::string(param.param.name); });

// The directory is not empty, so removing it fails. Save still succeeds, because the keyring
// already has the key and the leftover costs just a notice.
TEST_F(DeviceKeyTest, LeftoverThatCannotBeRemoved) {
  home_dir_.Write(".quillet/device-key/x", "");  // a directory stands where the file would
  Store store;
  testing::internal::CaptureStderr();
  auto saved = store.Save(mustDecode(kP256Stored));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(keyringEntry(), kP256Stored);
  EXPECT_THAT(err, StartsWith("quillet: could not remove superseded device key file " + keyPath() + ": remove "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  auto reset = store.Reset();
  ASSERT_FALSE(reset);
  EXPECT_THAT(reset.error().Message(), StartsWith("removing device key file: "));
  // Reset reports the file it could not remove, but that does not keep the keyring entry from
  // being deleted.
  EXPECT_EQ(keyringEntry(), std::nullopt);
}

TEST_F(DeviceKeyTest, ResetRemovesBothCopies) {
  putKeyringEntry(kP256Stored);
  writeKeyFile(kP256Stored);
  Store store;
  ASSERT_TRUE(store.Reset());
  EXPECT_EQ(keyringEntry(), std::nullopt);
  EXPECT_FALSE(orvane::fsutil::ReadFile(keyPath()));
  // With nothing left to delete, a second Reset succeeds: absence is not an error.
  EXPECT_TRUE(store.Reset());
}

TEST_F(DeviceKeyTest, SignerRetriesAfterAFailedLoad) {
  keyring_.SetBehaviour(Call::kGet, Behaviour::kHang);
  Signer signer;
  auto first = signer.Key();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), HasSubstr("device key store is unavailable: "));

  keyring_.SetBehaviour(Call::kGet, Behaviour::kAnswer);
  putKeyringEntry(kP256Stored);
  auto second = signer.Key();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(sameKey(*second, mustDecode(kP256Stored)));
  EXPECT_EQ(keyring_.Calls(Call::kSet), 0);
  // One lookup for the failed call and one for the successful one; the third Key below is served
  // from memory, so the count stays at 2.
  EXPECT_EQ(keyring_.Calls(Call::kGet), 2);
  ASSERT_TRUE(signer.Key());
  EXPECT_EQ(keyring_.Calls(Call::kGet), 2);
}

TEST_F(DeviceKeyTest, SignerMintsOneKeyForManyThreads) {
  constexpr int kThreads = 16;
  Signer signer;
  // Holds the threads until all 16 have arrived, so that they call Key at about the same time and
  // a race to mint would show as more than one kSet call.
  std::barrier start(kThreads);
  std::vector<PrivateKey> keys(kThreads);
  {
    // jthread joins in its destructor, so the block's end guarantees that the slots of keys are
    // written before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        keys[i] = signer.Key().value_or(PrivateKey());
      });
  }
  EXPECT_EQ(keyring_.Calls(Call::kSet), 1);
  // Pointer equality is stricter than sameKey: the Signer hands out one key object.
  for (const auto& key : keys) EXPECT_EQ(key.get(), keys[0].get());
  // Failed calls leave empty keys, and 16 of them would pass the comparison above; this rules that
  // out.
  EXPECT_TRUE(keys[0]);
}

TEST_F(DeviceKeyTest, SignerRefusesAKeyOfAnotherCurve) {
  putKeyringEntry(kP384Stored);
  Signer signer;
  orvane::http::Request request{.method = "GET", .url = "https://gw.example/"};
  auto signed_ = signer.Sign(request);
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().Message(), "signing request: deriving public jwk: unsupported curve: only P-256 is accepted");
  EXPECT_EQ(request.GetHeader(orvane::deviceproof::kHeaderName), std::nullopt);
}

// Keeps what it was handed and answers 204.
class RecordingTransport : public orvane::http::Transport {
 public:
  orvane::errors::Result<orvane::http::Response> RoundTrip(orvane::http::Request& request) override {
    // Takes a copy, since the request is passed by reference and the caller's object may change or
    // go.
    seen.push_back(request);
    return orvane::http::Response{.status = 204};
  }
  std::vector<orvane::http::Request> seen;
};

TEST_F(DeviceKeyTest, RoundTripperSignsEveryRequest) {
  putKeyringEntry(kP256Stored);
  auto base = std::make_shared<RecordingTransport>();
  RoundTripper transport(std::make_shared<Signer>(), base);

  // htm and htu are the method and URL as the proof must state them. In the first case post
  // becomes POST, scheme and host go to lower case, port 8443 stays, %20 becomes a blank, and the
  // query ?x=1 and the fragment #f are dropped. The second is in that form already and covers the
  // empty body.
  struct Case { const char* method; const char* url; std::string body; const char* htm; const char* htu; } cases[] = {
      {"post", "HTTPS://GW.Example:8443/mcp/a%20b?x=1#f", R"({"jsonrpc":"2.0"})", "POST", "https://gw.example:8443/mcp/a b"},
      {"GET", "https://gw.example/registry/servers", "", "GET", "https://gw.example/registry/servers"},
  };
  for (const auto& c : cases) {
    orvane::http::Request request{.method = c.method, .url = c.url, .body = c.body};
    // A leftover proof under a lower-case name must be replaced, since header names ignore case.
    request.headers.push_back({"x-orvane-device-proof", "stale"});
    auto response = transport.RoundTrip(request);
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, 204);

    const orvane::http::Request& sent = base->seen.back();
    EXPECT_EQ(sent.body, c.body);
    // Counts instead of looking the header up, as a lookup returns one value and would hide a
    // second; appending instead of replacing would give 2.
    int proofs = 0;
    for (const auto& h : sent.headers) proofs += strcasecmp(h.name.c_str(), "X-Orvane-Device-Proof") == 0;
    EXPECT_EQ(proofs, 1);
    std::string token = sent.GetHeader(orvane::deviceproof::kHeaderName).value_or("");
    EXPECT_TRUE(orvane::jwtauth::VerifyES256(mustDecode(kP256Stored), token)) << token;
    auto claims = orvane::jwtauth::ClaimsUnverified(token);
    ASSERT_TRUE(claims) << claims.error().Message();
    EXPECT_EQ((*claims)["htm"], c.htm);
    EXPECT_EQ((*claims)["htu"], c.htu);
    EXPECT_EQ((*claims)["bh"], orvane::deviceproof::HashBody(c.body));
  }
}

// Signing fails first for want of a key, then, with the key within reach, because the URL is not
// absolute. The same transport serves both, so its Signer must recover from the failed lookup.
TEST_F(DeviceKeyTest, RoundTripperSendsNothingUnsigned) {
  keyring_.SetBehaviour(Call::kGet, Behaviour::kHang);
  auto base = std::make_shared<RecordingTransport>();
  RoundTripper transport(std::make_shared<Signer>(), base);
  orvane::http::Request request{.method = "GET", .url = "https://gw.example/"};
  auto response = transport.RoundTrip(request);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().Message(), HasSubstr("device key store is unavailable: "));

  keyring_.SetBehaviour(Call::kGet, Behaviour::kAnswer);
  putKeyringEntry(kP256Stored);
  orvane::http::Request relative{.method = "GET", .url = "/registry/servers"};
  response = transport.RoundTrip(relative);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), "signing request: request url must be absolute");
  EXPECT_TRUE(base->seen.empty());
}

}  // namespace
}  // namespace quillet::deviceauth
