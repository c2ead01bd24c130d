/*
 * Holds the access credentials that requests are sent with and replaces them as they age or are
 * rejected. RefreshLoop renews ahead of expiry, RefreshOnDemand renews close to it, and Recover
 * acts after a rejection; the three meet in refreshOnce, while reloadFromDisk takes newer
 * credentials from the file instead. Both ways end in adopt, which records the arrival time and
 * remaining life that Expiring judges by. creds_mu_ is held only to read or swap the credentials,
 * never across a refresh.
 */
#include "cmd/quillet/internal/proxy/tokens.h"

#include "pkg/logging/logging.h"
#include "pkg/timeutil/timeutil.h"

namespace quillet::proxy {

namespace logging = orvane::logging;
using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::timeutil::SleepFor;
using std::chrono::milliseconds;

namespace {

constexpr auto kOnDemandWindow = std::chrono::seconds(30);

// Judges by the error's text, so the wording "status 400", "status 401" or "status 403" must
// survive in the message. "status 503" matches none of them and is retried.
bool IsFatalRefresh(const Error& e) {
  if (e.Is(auth::kSignedOut)) return true;
  const auto& m = e.Message();
  return m.find("status 400") != std::string::npos || m.find("status 401") != std::string::npos ||
         m.find("status 403") != std::string::npos;
}

}  // namespace

Tokens::Tokens(std::string platform, milliseconds refresh_lead, milliseconds min_refresh, milliseconds reload_poll)
    : platform_(std::move(platform)),
      refresh_lead_(refresh_lead),
      min_refresh_(min_refresh),
      reload_poll_(reload_poll) {}

// Leaves came_ and life_ at their defaults, so the half-life test in Expiring passes and the 30 s
// window alone decides for these credentials.
void Tokens::Hold(auth::Credentials creds) {
  std::unique_lock lock(creds_mu_);
  creds_ = std::move(creds);
  have_creds_ = true;
}

void Tokens::adopt(auth::Credentials creds) {
  creds_ = std::move(creds);
  have_creds_ = true;
  came_ = std::chrono::steady_clock::now();
  // Negative for a token that arrives already expired, which makes Expiring true at once.
  life_ = creds_.HasExpiry()
              ? std::chrono::nanoseconds(creds_.expires_at.unix_nanos - orvane::timeutil::NowUTC().unix_nanos)
              : std::chrono::nanoseconds(0);
}

bool Tokens::Expiring() {
  std::shared_lock lock(creds_mu_);
  if (!have_creds_) return false;
  if (!creds_.HasExpiry()) return true;
  auto left = creds_.expires_at.unix_nanos - orvane::timeutil::NowUTC().unix_nanos;
  if (left >= std::chrono::nanoseconds(kOnDemandWindow).count()) return false;
  // A token that came with 20 s left counts as expiring after 10 s; one that came with an hour
  // left is long past its half when the window opens.
  return std::chrono::steady_clock::now() - came_ >= life_ / 2;
}

Tokens::Session Tokens::Current() {
  std::shared_lock lock(creds_mu_);
  return {creds_.access_token, creds_.org_id};
}

Result<void> Tokens::refreshOnce(std::stop_token st) {
  auth::Credentials held;
  {
    // Works on a copy, so that Current keeps serving the old token while the refresh runs.
    std::shared_lock lock(creds_mu_);
    held = creds_;
  }
  auto fresh = auth::RefreshShared(st, platform_, held);
  if (!fresh) return Fail(fresh.error());
  auto expires = fresh->expires_at;
  {
    std::unique_lock lock(creds_mu_);
    adopt(std::move(*fresh));
  }
  logging::Info("rotated access token", {{"expires_at", expires}});
  return {};
}

bool Tokens::reloadFromDisk() {
  auto disk = auth::Load();
  if (!disk) return false;
  std::unique_lock lock(creds_mu_);
  if (disk->access_token == creds_.access_token) return false;
  // The expiry must be strictly later: a different token with an equal expiry is ignored too.
  if (have_creds_ && !(disk->expires_at.unix_nanos > creds_.expires_at.unix_nanos)) {
    logging::Debug("ignoring credentials on disk: not newer than the ones in memory",
                   {{"on_disk_expires", disk->expires_at}, {"in_memory_expires", creds_.expires_at}});
    return false;
  }
  auto user = disk->user_email;
  adopt(std::move(*disk));
  logging::Info("adopted refreshed credentials from disk", {{"user", user}});
  return true;
}

// True when new credentials were adopted, false when stopped first.
bool Tokens::waitForNewCredentials(std::stop_token st) {
  while (SleepFor(st, reload_poll_))
    if (reloadFromDisk()) return true;
  return false;
}

void Tokens::RefreshLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    std::chrono::nanoseconds wait = min_refresh_;
    std::string scheduled;  // the token this wait is for
    {
      std::shared_lock lock(creds_mu_);
      scheduled = creds_.access_token;
      if (creds_.HasExpiry()) {
        auto left = std::chrono::nanoseconds(creds_.expires_at.unix_nanos - orvane::timeutil::NowUTC().unix_nanos);
        // With 3600 s left and a lead of 300 s the wait is 3300 s; with 100 s left the difference
        // is negative and min_refresh_ applies.
        wait = std::max(left - refresh_lead_, wait);
      }
    }
    logging::Debug("scheduling next token refresh", {{"wait", wait}});
    if (!SleepFor(st, std::chrono::ceil<milliseconds>(wait))) return;
    // Renewed meanwhile (on demand, after a rejection, or from disk): the
    // new token gets a wait of its own.
    if (Current().token != scheduled) continue;
    auto r = refreshOnce(st);
    if (r) continue;
    if (IsFatalRefresh(r.error())) {
      logging::Error("refresh token rejected — run `quillet login`; the proxy will pick up the new credentials "
                     "automatically",
                     {r.error()});
      if (!waitForNewCredentials(st)) return;
    } else {
      // The held token is unchanged, so the next pass computes its wait again; inside the lead
      // that is min_refresh_, which thus spaces the retries.
      logging::Warn("refresh failed (transient) — will retry", {r.error()});
    }
  }
}

void Tokens::RefreshOnDemand(std::stop_token st) {
  if (!Expiring()) return;
  std::lock_guard lock(refresh_mu_);
  // A caller that waited here during another's refresh finds the new token and leaves. If that
  // refresh failed, the token is still expiring and this caller tries itself.
  if (!Expiring()) return;
  if (auto r = refreshOnce(st); !r) logging::Warn("token expired and an on-demand refresh failed", {r.error()});
}

// sent_authorization is the whole header value, "Bearer " included, since it is compared in that
// form.
bool Tokens::Recover(std::stop_token st, const std::string& sent_authorization) {
  if (reloadFromDisk()) {
    logging::Info("gateway rejected the token; adopted newer credentials from disk");
    return true;
  }
  std::lock_guard lock(refresh_mu_);
  // The request left before another one's refresh ended: that refresh
  // serves it too. Refreshing again would retire the token that the
  // requests sent since then carry, and each of their 401s would refresh
  // once more.
  if (auto token = Current().token; !token.empty() && "Bearer " + token != sent_authorization) {
    logging::Info("gateway rejected the token; refreshed the session");
    return true;
  }
  if (auto r = refreshOnce(st); !r) {
    logging::Warn("gateway rejected the token and refreshing failed — sign in again", {r.error()});
    return false;
  }
  logging::Info("gateway rejected the token; refreshed the session");
  return true;
}

}  // namespace quillet::proxy
