// Keeping credentials fresh: a person's by the refresh-token grant, an
// agent's by exchanging the stored client secret again; every renewal under
// the cross-process lock, after reloading the file.
#include <functional>
#include <optional>

#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/auth/identity.h"
#include "cmd/quillet/internal/auth/lock.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/logging/logging.h"

namespace quillet::auth {

namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;

constexpr const char* kSessionExpired = "session expired — run 'quillet login' to re-authenticate";
constexpr const char* kRenewalTimedOut =
    "renewing the session timed out — the platform did not answer; you are still signed in, try again";
constexpr const char* kRenewalFailed =
    "renewing the session failed on the platform's side — you are still signed in, try again";

// A renewal the platform failed, rather than refused, leaves the session as
// it was: the next command tries again.
std::optional<Error> platformFailure(const Error& e) {
  // Must come before the next test: noReply marks a timeout as kPlatformFailed too, so the other
  // order would hide the timeout message.
  if (e.Is(orvane::http::kTimedOut)) return Wrap(e, kRenewalTimedOut);
  if (e.Is(kPlatformFailed)) return Wrap(e, kRenewalFailed);
  return std::nullopt;
}

// The caller holds the lock. Gets a new token with the secret stored under the old client id.
Result<Credentials> reExchangeAgent(std::stop_token stop, const std::string& platform, const Credentials& old) {
  auto secret = AgentSecretGet(old.client_id);
  if (!secret)
    return Fail("could not read this agent's client secret from the keychain: " + secret.error().Message() +
                " — run 'quillet agent login' to store it again");
  auto exchanged = ExchangeAgentCredentials(std::move(stop), platform, old.client_id, *secret);
  // A failure that is not the platform's keeps its own wording, such as the refusal that names the
  // client id and secret.
  if (!exchanged) return Fail(platformFailure(exchanged.error()).value_or(exchanged.error()));
  Credentials fresh = *std::move(exchanged);
  if (fresh.agent_id.empty()) fresh.agent_id = old.agent_id;
  // Id and name move together, so an old name is never put beside a different organization's id.
  if (fresh.org_id.empty()) {
    fresh.org_id = old.org_id;
    fresh.org_name = old.org_name;
  }
  // Only a warning, because the secret is still in the keyring and can buy another token; the
  // fresh token serves this command.
  if (auto saved = detail::SaveLocked(fresh); !saved)
    orvane::logging::Warn("could not cache the refreshed agent token; the next command will re-exchange",
                          {orvane::logging::Field(saved.error()), {"agent_id", fresh.agent_id}});
  return fresh;
}

// Renews the given credentials; the caller holds the lock.
Result<Credentials> refreshLocked(std::stop_token stop, const std::string& platform, const Credentials& c) {
  // Agents go first, since their credentials carry no refresh token and would otherwise be
  // reported as expired.
  if (c.IsAgent()) return reExchangeAgent(std::move(stop), platform, c);
  if (c.refresh_token.empty()) return Fail(kSessionExpired);
  auto reply = RefreshAccessToken(std::move(stop), platform, c.refresh_token);
  if (!reply) return Fail(platformFailure(reply.error()).value_or(Wrap(reply.error(), kSessionExpired)));
  // Starts from the old credentials, so whatever the reply leaves out, such as user_email, is
  // kept.
  Credentials fresh = c;
  fresh.access_token = reply->access_token;
  fresh.refresh_token = reply->refresh_token;
  auto now = orvane::timeutil::NowLocal();
  // With expires_in 3600 received at 12:00:00, the expiry is 13:00:00 and NeedsRefresh turns true
  // just after 12:58:00.
  fresh.expires_at = {now.unix_nanos + reply->expires_in * 1'000'000'000, now.offset_seconds};
  if (!reply->user_email.empty()) fresh.user_email = reply->user_email;
  if (!reply->user_id.empty()) fresh.user_id = reply->user_id;
  if (!reply->org_id.empty()) {
    fresh.org_id = reply->org_id;
    fresh.org_name = reply->org_name;
  }
  // The platform has retired the old refresh token: losing the new one would
  // lose the session.
  if (auto saved = detail::SaveLocked(fresh); !saved)
    return Fail("could not save refreshed credentials, so the session would be lost on the next command: " +
                saved.error().Message() + " — fix the problem or run 'quillet login' to re-authenticate");
  return fresh;
}

}  // namespace

// Takes the lock only when a renewal looks due, so the usual call costs one file read.
Result<Credentials> LoadValid(std::stop_token stop, const std::string& platform) {
  Credentials c = TRY(Load());
  if (!c.NeedsRefresh(orvane::timeutil::NowLocal())) return c;
  return detail::UnderCredentialLock(stop, [&]() -> Result<Credentials> {
    Credentials again = TRY(Load());
    // Checked again on the reloaded file. If two commands start with 60 s left, the first renews
    // while the second waits; the second then finds the new expiry and returns without a request.
    // Without this it would spend a second renewal.
    if (!again.NeedsRefresh(orvane::timeutil::NowLocal())) return again;
    return refreshLocked(stop, platform, again);
  });
}

// Renews without looking at the expiry, for a caller whose held credentials no longer serve.
Result<Credentials> RefreshShared(std::stop_token stop, const std::string& platform, const Credentials& held) {
  return detail::UnderCredentialLock(stop, [&]() -> Result<Credentials> {
    auto on_disk = Load();
    if (!on_disk) {
      if (on_disk.error().Is(orvane::errors::kNotExist))
        return Fail(Error(kSignedOut, "signed out — run 'quillet login' to sign in again"));
      return on_disk;
    }
    // An equal refresh token means that nobody has renewed since held was loaded. With R1 held and
    // R2 on disk, another process has, and its result is returned; sending R1 would present a
    // retired token. Agents have empty tokens on both sides, so they exchange again.
    if (on_disk->refresh_token == held.refresh_token) return refreshLocked(stop, platform, *on_disk);
    return on_disk;
  });
}

}  // namespace quillet::auth
