// The device key: one P-256 private key per machine, kept in the keyring
// (service "orvane-quillet", user "device-key") or, while the keyring refuses
// it, in ~/.quillet/device-key; and the signing of requests with it, so that
// every request a holder sends carries a device proof.
//
// A key that exists but cannot be read or reached is reported and never
// replaced: a new key would no longer match the one the platform enrolled.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/deviceproof/deviceproof.h"
#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/jwtauth/jwtauth.h"

namespace quillet::deviceauth {

using PrivateKey = orvane::jwtauth::Key;

inline constexpr const char* kKeyringService = "orvane-quillet";
inline constexpr const char* kKeyringUser = "device-key";

// The kind of Store::Load's error when no key is stored anywhere (the
// keyring answered, but without a key).
extern const orvane::errors::Kind kNoDeviceKeyFound;

// ~/.quillet/device-key; fails with "get home directory: ...", and when that
// file or ~/.quillet belongs to another user (fsutil::CheckOwnFile). It
// keeps both to this user (auth::KeepPrivate). A key file is read up to
// fsutil::kMaxOwnFileSize; a larger one is unreadable.
orvane::errors::Result<std::string> KeyPath();

// The stored text of a key: standard base64 of its SEC1 DER form (RFC 5915).
orvane::errors::Result<std::string> EncodeKey(const PrivateKey& key);
// The reverse of EncodeKey. Its errors never hold the text.
orvane::errors::Result<PrivateKey> DecodeKey(std::string_view text);

// The public key as compact JWK text {"kty":"EC","crv":"P-256","x":…,"y":…},
// members in that order.
orvane::errors::Result<std::string> PublicKeyJWK(const PrivateKey& key);

// Where the device key is kept: the keyring of keyring::Default(), else the
// key file. Not safe for concurrent use; a Signer serialises its calls.
// Notices about the key file go to standard error, one line each.
class Store {
 public:
  // The one way the program obtains the device key: the stored key, or a new
  // one, saved, when none is stored anywhere.
  orvane::errors::Result<PrivateKey> LoadOrCreate();

  // The stored key: the key file's when it holds a readable key (white
  // space around the text ignored), else the keyring's; an unreadable key
  // file beside the keyring's key costs a notice. Fails with
  // kNoDeviceKeyFound only when there is no key file and the keyring
  // answered that it holds no key, or the machine has no keyring.
  orvane::errors::Result<PrivateKey> Load();
  // Stores the key in the keyring and removes a leftover key file; writes
  // the key file (mode 0600, directory 0700) when the keyring refuses it.
  orvane::errors::Result<void> Save(const PrivateKey& key);
  // Deletes the keyring entry and the key file.
  orvane::errors::Result<void> Reset();

  // True when the key in use came from the key file or had to be written
  // there because the keyring refused it.
  bool UsedFallback() const { return used_fallback_; }

 private:
  bool used_fallback_ = false;
};

// Signs requests with the device key, obtained once through the Store and
// then kept for the life of the Signer. Any thread may call it.
class Signer {
 public:
  // The device key. A failure is not kept: the next call tries again.
  orvane::errors::Result<PrivateKey> Key();
  // A proof of a request with this method, full URL and body, signed now.
  // Once the key is held, takes no lock.
  orvane::errors::Result<std::string> Proof(std::string_view method, std::string_view url, std::string_view body);
  // Sets the request's device-proof header (replacing any) to the Proof of
  // its method, URL and body.
  orvane::errors::Result<void> Sign(orvane::http::Request& request);
  // The store's UsedFallback.
  bool UsedFallback();

 private:
  orvane::errors::Result<const orvane::deviceproof::Prover*> prover();

  std::mutex mu_;
  PrivateKey key_;
  std::unique_ptr<const orvane::deviceproof::Prover> prover_;  // made at the first signing with key_, then kept
  std::atomic<const orvane::deviceproof::Prover*> ready_{nullptr};  // prover_, once made
  Store store_;
};

// A transport that signs every request and then hands it to its base
// transport (http::DefaultTransport() when none is given). A request that
// cannot be signed is not sent; the signing error is the result.
class RoundTripper : public orvane::http::Transport {
 public:
  explicit RoundTripper(std::shared_ptr<Signer> signer, std::shared_ptr<orvane::http::Transport> base = nullptr);
  orvane::errors::Result<orvane::http::Response> RoundTrip(orvane::http::Request& request) override;

 private:
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<orvane::http::Transport> base_;
};

}  // namespace quillet::deviceauth
