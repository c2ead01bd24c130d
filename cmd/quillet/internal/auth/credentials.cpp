/*
 * Keeps the signed-in user's or agent's credentials in one YAML file under ~/.quillet, and an
 * agent's client secret in the system keyring. Every path to the file comes from CredentialsPath,
 * which checks and tightens permissions before handing it out. Changes to the file run under a
 * lock on a neighbouring .lock file, while Load reads without it and relies on the writer
 * replacing the file by rename. Code that already holds the lock must go through the detail
 * functions, since Save, SaveObtained and Clear each take it themselves.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/auth/lock.h"
#include "pkg/filelock/filelock.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/jwtauth/jwtauth.h"
#include "pkg/keyring/keyring.h"
#include "pkg/platform/platform.h"

namespace quillet::auth {
namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;

// 120 s in nanoseconds: a token that expires at 10:02:00 is due for renewal just after 10:00:00,
// so it does not run out in the middle of a command.
constexpr int64_t kRefreshMarginNanos = 120LL * 1'000'000'000;
constexpr const char* kAgentService = "quillet-agent";
// How a file says that the expiry was never set.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Ties a YAML key to the Credentials member it fills, so encode and decode share one table and
// cannot drift apart.
struct Key {
  const char* yaml;
  std::string Credentials::*field;
  // Matters to encode only, which leaves the key out when the value is empty; decode accepts the
  // absence of any key.
  bool optional;
};

// The file's keys in their order (expires_at comes third).
constexpr Key kTextKeys[] = {
    {"access_token", &Credentials::access_token, false}, {"refresh_token", &Credentials::refresh_token, false},
    {"user_email", &Credentials::user_email, false},     {"user_id", &Credentials::user_id, false},
    {"org_id", &Credentials::org_id, false},             {"org_name", &Credentials::org_name, true},
    {"agent_id", &Credentials::agent_id, true},          {"client_id", &Credentials::client_id, true},
};

// Writes the keys in table order, so equal credentials give equal text. A required key is written
// even when its value is empty.
Result<std::string> encode(const Credentials& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (size_t i = 0; i < std::size(kTextKeys); ++i) {
    // expires_at is not a string member and so is not in the table; it is slipped in before index
    // 2, after refresh_token. Inserting a table entry ahead of that point moves it.
    if (i == 2)
      out << YAML::Key << "expires_at" << YAML::Value
          << (c.HasExpiry() ? orvane::timeutil::FormatRFC3339Nano(c.expires_at) : std::string(kZeroTime));
    const Key& k = kTextKeys[i];
    const std::string& v = c.*k.field;
    if (k.optional && v.empty()) continue;
    // The quotes keep values such as "123", "true" or "null" as text; a plain null would be read
    // back as no value.
    out << YAML::Key << k.yaml << YAML::Value << YAML::DoubleQuoted << v;
  }
  out << YAML::EndMap;
  // The emitter records a failure in its state instead of throwing, so it has to be asked before
  // the text is used.
  if (!out.good()) return Fail(out.GetLastError());
  return std::string(out.c_str(), out.size()) + "\n";
}

// An empty document gives default Credentials, and a missing or null key leaves its member at the
// default. Keys outside the table, other than expires_at, are ignored.
Result<Credentials> decode(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    Credentials c;
    if (root.IsNull()) return c;
    if (!root.IsMap()) return Fail("the document is not a mapping");
    for (const auto& k : kTextKeys) {
      YAML::Node v = root[k.yaml];
      if (!v || v.IsNull()) continue;
      if (!v.IsScalar()) return Fail(std::string(k.yaml) + " is not a text");
      c.*k.field = v.Scalar();
    }
    // The zero time that encode writes is skipped, leaving expires_at at its default, so an unset
    // expiry survives a round trip. A list or mapping here becomes nullopt and fails like an
    // unreadable time.
    if (YAML::Node v = root["expires_at"]; v && !v.IsNull() && !(v.IsScalar() && v.Scalar() == kZeroTime)) {
      auto t = v.IsScalar() ? orvane::timeutil::ParseRFC3339(v.Scalar()) : std::nullopt;
      if (!t) return Fail("expires_at is not an RFC 3339 time");
      c.expires_at = *t;
    }
    return c;
  } catch (const YAML::Exception& e) {
    // yaml-cpp reports bad syntax by throwing; turning it into a Result here keeps exceptions away
    // from callers.
    return Fail(e.what());
  }
}

// Runs fn while holding the exclusive lock on credentials.lock; the wait
// for another holder is bounded, and ends when stop is asked.
template <class Fn>
auto withCredentialLock(std::stop_token stop, Fn fn) -> decltype(fn()) {
  std::string path = TRY(CredentialsPath());
  // The lock file lives in this folder, which may not exist before the first sign-in.
  TRY_CTX(orvane::fsutil::MkdirAll(orvane::fsutil::Dir(path), 0700), "create config directory");
  TRY_CTX(orvane::fsutil::CheckOwnFile(path + ".lock"), "open credentials lock");
  // The lock is on a separate file because a save replaces credentials by rename, and a lock on
  // the replaced file would not hold back a process opening the new one. The local object lives
  // until fn has returned.
  auto lock = TRY_CTX(orvane::filelock::FileLock::Open(path + ".lock"), "open credentials lock");
  TRY_CTX(lock.Lock(std::move(stop)), "lock credentials");
  return fn();
}

// The caller must hold the lock. The text is built in full before anything is written, so a failed
// encode leaves the previous file in place.
Result<void> saveUnlocked(const Credentials& c) {
  std::string path = TRY(CredentialsPath());
  TRY_CTX(orvane::fsutil::MkdirAll(orvane::fsutil::Dir(path), 0700), "create config directory");
  std::string text = TRY_CTX(encode(c), "marshal credentials");
  TRY_CTX(orvane::fsutil::WriteFile(path, text, 0600), "write credentials");
  return {};
}

// The writer makes its temporary beside the file's final target and renames
// it over the file: that folder must take a new file.
Result<void> checkWritable(const std::string& path) {
  std::string target = path;
  // Follows links: if credentials points to /data/creds, the folder tested is /data. When the file
  // does not exist yet, realpath gives null and the path is used as it stands.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  const std::string dir = orvane::fsutil::Dir(target);
  // Creating an entry in a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return Fail(orvane::errors::FromErrno(errno, "write in", dir));
  return {};
}

}  // namespace

const orvane::errors::Kind kAuthorizationPending{"authorization pending"};
const orvane::errors::Kind kSlowDown{"slow down"};
const orvane::errors::Kind kDeviceCodeExpired{"device code expired"};
const orvane::errors::Kind kAccessDenied{"access denied"};
const orvane::errors::Kind kSignedOut{"signed out"};
const orvane::errors::Kind kKeychainTimeout{"keychain timeout"};

bool Credentials::IsExpired(const orvane::timeutil::Time& now) const { return now.unix_nanos > expires_at.unix_nanos; }

// No margin here: a token with 90 s left is valid, yet NeedsRefresh is already true for it because
// 90 is less than 120.
bool Credentials::IsValid(const orvane::timeutil::Time& now) const { return !access_token.empty() && !IsExpired(now); }

bool Credentials::NeedsRefresh(const orvane::timeutil::Time& now) const {
  return access_token.empty() || now.unix_nanos + kRefreshMarginNanos > expires_at.unix_nanos;
}

Result<std::string> ConfigDir() {
  std::string home = TRY_CTX(orvane::platform::HomeDir(), "get home directory");
  return orvane::fsutil::Join({home, ".quillet"});
}

// The path is returned only after the ownership check and after folder and file have been made
// private, so each use of the file repeats these steps.
Result<std::string> CredentialsPath() {
  std::string path = orvane::fsutil::Join({TRY(ConfigDir()), "credentials"});
  TRY(orvane::fsutil::CheckOwnFile(path));
  TRY(KeepPrivate(orvane::fsutil::Dir(path)));
  TRY(KeepPrivate(path));
  return path;
}

Result<void> KeepPrivate(const std::string& path) {
  std::string said = TRY(orvane::fsutil::MakePrivate(path));
  // What MakePrivate has to say is a notice, not a failure; it goes to stderr so that a command's
  // standard output stays unmixed.
  if (!said.empty()) std::fputs(("quillet: " + said + "\n").c_str(), stderr);
  return {};
}

// A failed stat passes, since nothing exists before the first sign-in. stat follows links, so a
// link to a regular file is accepted.
Result<void> CheckCredentialsStore() {
  const std::string path = TRY(CredentialsPath());
  const std::string dir = orvane::fsutil::Dir(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Fail("refusing to use " + dir + ": not a folder");
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Fail("refusing to use " + path + ": not a regular file");
  return {};
}

// A save waits for a renewal in progress, which would otherwise write the
// tokens it obtained over these.
Result<void> Save(const Credentials& c) {
  // The empty stop token can never be triggered, so only getting the lock or reaching the time
  // bound ends the wait.
  return withCredentialLock({}, [&] { return saveUnlocked(c); });
}

// Tests the store before calling obtain, so a sign-in is not spent on credentials that cannot be
// kept. The lock is held throughout obtain, which therefore must not call Save or Clear.
Result<Credentials> SaveObtained(const std::function<Result<Credentials>()>& obtain) {
  constexpr const char* kNotSaved = "the sign-in was not completed, as its credentials could not be saved";
  // The obtained credentials' error passes as it is; only the store's own
  // failures are worded as such.
  std::optional<Error> obtain_failed;
  auto saved = [&]() -> Result<Credentials> {
    TRY(CheckCredentialsStore());
    return withCredentialLock({}, [&]() -> Result<Credentials> {
      const std::string path = TRY(CredentialsPath());
      TRY(checkWritable(path));
      auto obtained = obtain();
      if (!obtained) {
        // Both kinds of failure leave through the same return value; this copy outside the lambda
        // tells them apart afterwards.
        obtain_failed = obtained.error();
        return obtained;
      }
      TRY(saveUnlocked(*obtained));
      return obtained;
    });
  }();
  if (obtain_failed) return Fail(*std::move(obtain_failed));
  if (!saved) return Fail(Wrap(std::move(saved).error(), kNotSaved));
  return saved;
}

// The wrapped error still answers to kNotExist, which RefreshShared uses to recognise a sign-out.
Result<Credentials> Load() {
  std::string path = TRY(CredentialsPath());
  auto text = orvane::fsutil::ReadFile(path, 0, 0, orvane::fsutil::kMaxOwnFileSize);
  if (!text) {
    if (text.error().Is(orvane::errors::kNotExist))
      return Fail(Wrap(text.error(), "not logged in — run 'quillet login' first"));
    return Fail(Wrap(text.error(), "read credentials"));
  }
  return TRY_CTX(decode(*text), "parse credentials");
}

// Under the lock too, so that a renewal in progress cannot sign the user in
// again just after they signed out.
Result<void> Clear() {
  std::string path = TRY(CredentialsPath());
  struct stat st;
  // lstat looks at the link itself, so a link whose target is gone still counts as present and
  // gets removed.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};  // signed out already: nothing to make
  return withCredentialLock({}, [&]() -> Result<void> {
    // Another process may have removed the file during the wait for the lock; that is the wanted
    // outcome, so it counts as success.
    if (auto removed = orvane::fsutil::Remove(path); !removed && !removed.error().Is(orvane::errors::kNotExist))
      return Fail(Wrap(removed.error(), "remove credentials"));
    return {};
  });
}

// Returns the agent id and the first organization's id:
// {"agentId":"a1","organizations":[{"organizationId":"o1"}]} gives {"a1","o1"}. The claims are
// read without verification. A part that is absent or of another type stays empty, and the type
// tests come first because the JSON library throws on a wrong conversion.
std::pair<std::string, std::string> IdentityFromToken(const std::string& access_token) {
  auto claims = orvane::jwtauth::ClaimsUnverified(access_token);
  if (!claims) return {};
  std::string agent, org;
  if (claims->contains("agentId") && (*claims)["agentId"].is_string()) agent = (*claims)["agentId"];
  if (claims->contains("organizations") && (*claims)["organizations"].is_array() &&
      !(*claims)["organizations"].empty()) {
    const auto& first = (*claims)["organizations"][0];
    if (first.is_object() && first.contains("organizationId") && first["organizationId"].is_string())
      org = first["organizationId"];
  }
  return {agent, org};
}

// Secrets are filed by client id. A keyring timeout is restated as kKeychainTimeout, so callers
// need not know the keyring's own kinds; other errors pass unchanged.
Result<std::string> AgentSecretGet(const std::string& client_id) {
  auto secret = orvane::keyring::Default().Get(kAgentService, client_id);
  if (!secret && secret.error().Is(orvane::keyring::kTimeout))
    return Fail(Error(kKeychainTimeout, "keychain did not respond"));
  return secret;
}

Result<void> AgentSecretSet(const std::string& client_id, const std::string& secret) {
  auto stored = orvane::keyring::Default().Set(kAgentService, client_id, secret);
  if (!stored && stored.error().Is(orvane::keyring::kTimeout))
    return Fail(Error(kKeychainTimeout, "keychain did not respond"));
  return stored;
}

namespace detail {
Result<Credentials> UnderCredentialLock(std::stop_token stop, const std::function<Result<Credentials>()>& fn) {
  return withCredentialLock(std::move(stop), fn);
}

Result<void> SaveLocked(const Credentials& c) { return saveUnlocked(c); }
}  // namespace detail

}  // namespace quillet::auth
