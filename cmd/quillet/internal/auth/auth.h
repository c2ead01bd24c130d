// Who this machine is to the platform: a person signed in by the device
// authorization grant, or an agent by client credentials. The credentials
// live in ~/.quillet/credentials; every renewal, and every write of the
// file, is serialised between quillet processes (and within one) by an
// exclusive lock on ~/.quillet/credentials.lock.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/timeutil/timeutil.h"

namespace quillet::auth {

// An expiry that was never set (the file holds the zero time, or none).
inline constexpr int64_t kNoExpiry = INT64_MIN;

struct Credentials {
  std::string access_token;
  std::string refresh_token;  // a person's; always empty for an agent
  orvane::timeutil::Time expires_at{kNoExpiry, 0};
  std::string user_email;
  std::string user_id;
  std::string org_id;
  std::string org_name;
  std::string agent_id;
  std::string client_id;  // non-empty marks an agent's credentials

  bool IsAgent() const { return !client_id.empty(); }
  bool HasExpiry() const { return expires_at.unix_nanos != kNoExpiry; }
  bool IsExpired(const orvane::timeutil::Time& now) const;
  bool IsValid(const orvane::timeutil::Time& now) const;
  // Renewal is due: no access token, or less than 120 s left.
  bool NeedsRefresh(const orvane::timeutil::Time& now) const;
};

// The kinds callers test for; each error carries the Part's message.
extern const orvane::errors::Kind kAuthorizationPending;  // "authorization_pending"
extern const orvane::errors::Kind kSlowDown;              // "slow_down"
extern const orvane::errors::Kind kDeviceCodeExpired;     // "device code expired — please try again"
extern const orvane::errors::Kind kAccessDenied;          // "authentication denied by user"
extern const orvane::errors::Kind kSignedOut;             // "signed out — run 'quillet login' to sign in again"
extern const orvane::errors::Kind kKeychainTimeout;       // "keychain did not respond"

// The bound of every request to the platform and the registry, from the
// connection to the last byte of the reply: 30 s. QUILLET_TEST_REQUEST_TIMEOUT_MS,
// which only tests set, shortens it.
std::chrono::milliseconds RequestTimeout();

// The longest reply of the platform or the registry that is read: 64 MiB,
// far above any real one. A longer reply, or one that never ends, fails its
// request ("... reply larger than 67108864 bytes") once that much has come.
inline constexpr size_t kMaxReply = size_t{64} << 20;

// A request to the platform or the registry, with both bounds set.
orvane::http::Request ServiceRequest(std::string method, std::string url);

// ~/.quillet and ~/.quillet/credentials; "get home directory: ..." without a
// home. CredentialsPath fails too when the file or ~/.quillet belongs to
// another user (fsutil::CheckOwnFile): nothing of theirs is read or written.
// It keeps both to this user (KeepPrivate).
orvane::errors::Result<std::string> ConfigDir();
orvane::errors::Result<std::string> CredentialsPath();
// fsutil::MakePrivate, its sentence, when there is one, a line on standard
// error ("quillet: ..."): a secret, or ~/.quillet, that other users could
// reach is theirs no longer, and its user is told once.
orvane::errors::Result<void> KeepPrivate(const std::string& path);
// What a sign-in will save its credentials in, checked before it begins:
// ~/.quillet and its credentials each missing, or of this user and a folder
// and a regular file, judged where links lead. Fails as CredentialsPath, or
// with "refusing to use PATH: not a folder" ("... not a regular file").
orvane::errors::Result<void> CheckCredentialsStore();

// Writes the file whole (mode 0600, directory 0700); never half-written.
// Like every write of the file, it holds the credentials lock, waiting up to
// 10 s for a renewal in progress ("lock credentials: ..." after that).
orvane::errors::Result<void> Save(const Credentials& c);
// For the request that uses up a grant that cannot be asked again (the
// device code's poll that the platform answers with tokens): runs obtain
// under the credentials lock, once CheckCredentialsStore passes and the
// folder the file is written in takes a new file, and saves what obtain gives
// before the lock is let go. When the lock is not had within 10 s, or the
// file could not be written, obtain is never run, and the error begins "the
// sign-in was not completed, as its credentials could not be saved: ".
// obtain's own error is returned as it is, with nothing saved.
orvane::errors::Result<Credentials> SaveObtained(const std::function<orvane::errors::Result<Credentials>()>& obtain);
// A missing file fails with "not logged in — run 'quillet login' first: ...",
// its cause of kind errors::kNotExist; one larger than
// fsutil::kMaxOwnFileSize with "read credentials: read PATH: larger than
// 4 MiB", before anything of it is read.
orvane::errors::Result<Credentials> Load();
// Removes the credentials file only, under the lock; a missing file is
// success.
orvane::errors::Result<void> Clear();

// The credentials of every command that calls the platform or the registry,
// renewed first (under the lock) when they are due. The wait for the lock
// ends when stop is asked, with an error of kind filelock::kStopped. A failed
// renewal leaves the file as it was; one the platform never answered says
// "renewing the session timed out — ...", and one it failed (no reply, or a
// status of 500 and above) "renewing the session failed on the platform's
// side — ...", not that the session expired.
orvane::errors::Result<Credentials> LoadValid(std::stop_token stop, const std::string& platform);

// Renewal for a holder that keeps credentials in memory (the proxy): adopts
// the file's credentials when another process rotated them, else renews.
// A missing file fails with kind kSignedOut; the lock's wait ends as in
// LoadValid.
orvane::errors::Result<Credentials> RefreshShared(std::stop_token stop, const std::string& platform,
                                                  const Credentials& held);

// The agent id and the first organisation id in an access token's claims,
// read without verifying it; two empty texts for a token that cannot be read.
std::pair<std::string, std::string> IdentityFromToken(const std::string& access_token);

// The agent's client secret in the keyring (service "quillet-agent"),
// bounded by 3 s; a time-out fails with kind kKeychainTimeout.
orvane::errors::Result<std::string> AgentSecretGet(const std::string& client_id);
orvane::errors::Result<void> AgentSecretSet(const std::string& client_id, const std::string& secret);

}  // namespace quillet::auth
