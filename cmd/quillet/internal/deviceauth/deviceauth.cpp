#include "cmd/quillet/internal/deviceauth/deviceauth.h"

#include <cstdio>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cmd/quillet/internal/auth/auth.h"
#include "pkg/base64/base64.h"
#include "pkg/deviceproof/deviceproof.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/keyring/keyring.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/timeutil/timeutil.h"

namespace quillet::deviceauth {

const orvane::errors::Kind kNoDeviceKeyFound{"no device key found"};

namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::strfmt::Sprintf;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// One line on standard error, written in one piece.
void notice(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// The text without the white space around it.
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Removes the key file; a missing one is fine.
Result<void> removeKeyFile(const std::string& path) {
  auto removed = orvane::fsutil::Remove(path);
  if (!removed && !removed.error().Is(orvane::errors::kNotExist)) return removed;
  return {};
}

}  // namespace

Result<std::string> KeyPath() {
  std::string home = TRY_CTX(orvane::platform::HomeDir(), "get home directory");
  std::string path = orvane::fsutil::Join({home, ".quillet", "device-key"});
  TRY(orvane::fsutil::CheckOwnFile(path));
  TRY(auth::KeepPrivate(orvane::fsutil::Dir(path)));
  TRY(auth::KeepPrivate(path));
  return path;
}

Result<std::string> EncodeKey(const PrivateKey& key) {
  if (!key) return Fail("device private key is nil");
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) return Fail(orvane::jwtauth::CryptoError("the key has no SEC1 form"));
  std::string text = orvane::base64::Encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return text;
}

Result<PrivateKey> DecodeKey(std::string_view text) {
  std::string der = TRY_CTX(orvane::base64::Decode(text), "stored device key is not valid base64");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PrivateKey key = PrivateKey::Adopt(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) return Fail(Wrap(orvane::jwtauth::CryptoError("not an EC private key"), "stored device key is unreadable"));
  return key;
}

Result<std::string> PublicKeyJWK(const PrivateKey& key) {
  orvane::deviceproof::JWK jwk = TRY(orvane::deviceproof::PublicJWK(key));
  orvane::json::Writer w(orvane::json::Style::kCompact);
  w.BeginObject();
  w.Member("kty", jwk.kty);
  w.Member("crv", jwk.crv);
  w.Member("x", jwk.x);
  w.Member("y", jwk.y);
  w.EndObject();
  return std::move(w).Finish();
}

Result<PrivateKey> Store::Load() {
  std::string path = TRY(KeyPath());
  // A key file that exists but cannot be read or decoded may hold the
  // enrolled key: without a key in the keyring, that must stop a new one
  // being minted.
  std::optional<Error> unreadable_file;
  std::optional<Error> undecodable;  // the decoder's reason
  if (auto text = orvane::fsutil::ReadFile(path, 0, 0, orvane::fsutil::kMaxOwnFileSize)) {
    // An editor's line end, or blanks around the text, are not part of it.
    auto key = DecodeKey(trimSpace(*text));
    if (key) {
      used_fallback_ = true;
      return key;
    }
    undecodable = key.error();
    unreadable_file = Wrap(key.error(), Sprintf("device key file %s holds no readable key", path));
  } else if (!text.error().Is(orvane::errors::kNotExist)) {
    unreadable_file = Wrap(std::move(text).error(), "reading device key file");
  }

  auto secret = orvane::keyring::Default().Get(kKeyringService, kKeyringUser);
  if (secret) {
    if (undecodable) notice(Sprintf("quillet: ignoring unreadable device key file %s: %v", path, *undecodable));
    return DecodeKey(*secret);
  }
  // Only a keyring that answered, or a machine that has none, says that no
  // key is stored; a locked keyring, one that does not answer and one that
  // refuses may hold it.
  const bool answered = secret.error().Is(orvane::keyring::kNotFound) || secret.error().Is(orvane::keyring::kNoKeyring);
  if (!answered) return Fail(Wrap(std::move(secret).error(), "device key store is unavailable"));
  if (unreadable_file) return Fail(*std::move(unreadable_file));
  return Fail(Error(kNoDeviceKeyFound, "no device key found: " + secret.error().Message()));
}

Result<PrivateKey> Store::LoadOrCreate() {
  auto key = Load();
  if (key) return key;
  if (!key.error().Is(kNoDeviceKeyFound))
    return Fail(Wrap(std::move(key).error(),
                     "could not read this device's key, and minting a new one would de-enroll the device"));
  PrivateKey fresh = TRY_CTX(orvane::jwtauth::GenerateEC("P-256"), "generating device key");
  TRY(Save(fresh));
  return fresh;
}

Result<void> Store::Save(const PrivateKey& key) {
  std::string text = TRY_CTX(EncodeKey(key), "encoding device key");
  if (!orvane::keyring::Default().Set(kKeyringService, kKeyringUser, text)) {
    // The keyring's refusal itself is not reported: the file serves.
    std::string path = TRY(KeyPath());
    TRY_CTX(orvane::fsutil::MkdirAll(orvane::fsutil::Dir(path), kDirMode), "creating config directory");
    TRY_CTX(orvane::fsutil::WriteFile(path, text, kFileMode), "saving device key");
    used_fallback_ = true;
    return {};
  }
  used_fallback_ = false;
  // Without a home directory there is no key file to leave behind.
  auto path = KeyPath();
  if (!path) return {};
  if (auto removed = removeKeyFile(*path); !removed)
    notice(Sprintf("quillet: could not remove superseded device key file %s: %v", *path, removed.error()));
  return {};
}

Result<void> Store::Reset() {
  std::string path = TRY(KeyPath());
  // No entry, or a keyring that refuses, still leaves the file to remove.
  (void)orvane::keyring::Default().Delete(kKeyringService, kKeyringUser);
  TRY_CTX(removeKeyFile(path), "removing device key file");
  return {};
}

Result<PrivateKey> Signer::Key() {
  std::lock_guard lock(mu_);
  if (!key_) key_ = TRY(store_.LoadOrCreate());
  return key_;
}

Result<const orvane::deviceproof::Prover*> Signer::prover() {
  if (const auto* ready = ready_.load(std::memory_order_acquire)) return ready;
  PrivateKey key = TRY(Key());
  std::lock_guard lock(mu_);
  if (!prover_) {
    prover_ = std::make_unique<const orvane::deviceproof::Prover>(
        TRY_CTX(orvane::deviceproof::Prover::New(key), "signing request"));
    ready_.store(prover_.get(), std::memory_order_release);
  }
  return prover_.get();
}

Result<std::string> Signer::Proof(std::string_view method, std::string_view url, std::string_view body) {
  const auto* p = TRY(prover());
  return TRY_CTX(p->Generate(method, url, body, orvane::timeutil::NowUTC()), "signing request");
}

Result<void> Signer::Sign(orvane::http::Request& request) {
  std::string proof = TRY(Proof(request.method, request.url, request.body));
  request.SetHeader(orvane::deviceproof::kHeaderName, std::move(proof));
  return {};
}

bool Signer::UsedFallback() {
  std::lock_guard lock(mu_);
  return store_.UsedFallback();
}

RoundTripper::RoundTripper(std::shared_ptr<Signer> signer, std::shared_ptr<orvane::http::Transport> base)
    : signer_(std::move(signer)), base_(std::move(base)) {}

Result<orvane::http::Response> RoundTripper::RoundTrip(orvane::http::Request& request) {
  TRY(signer_->Sign(request));
  std::shared_ptr<orvane::http::Transport> base = base_ ? base_ : orvane::http::DefaultTransport();
  return base->RoundTrip(request);
}

}  // namespace quillet::deviceauth
