// The session the proxy forwards with: the credentials held in memory,
// their scheduled and on-demand refreshes, and the recovery after a gateway
// rejects the token. Every method may be called from any thread; those
// that refresh or read the credentials file block.
#pragma once

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "cmd/quillet/internal/auth/auth.h"
#include "pkg/errors/errors.h"

namespace quillet::proxy {

class Tokens {
 public:
  Tokens(std::string platform, std::chrono::milliseconds refresh_lead, std::chrono::milliseconds min_refresh,
         std::chrono::milliseconds reload_poll);

  // Takes the first credentials, before any other method is called.
  void Hold(auth::Credentials creds);

  // Whether credentials are held and less than 30 s remain of them; a token
  // that came with less than that left counts so only once half of what it
  // had left has passed, so that short-lived tokens are not renewed at
  // every request.
  bool Expiring();

  struct Session {
    std::string token;  // the access token
    std::string org;    // the organisation id
  };
  Session Current();

  // Refreshes when Expiring, once for all the callers that find it so at
  // the same time; a failure is logged and the held token stays.
  void RefreshOnDemand(std::stop_token st);

  // After the gateway rejected a request that carried sent_authorization:
  // whether the session is now one a retry may pass with (newer
  // credentials adopted from disk, or refreshed here or by another
  // request since).
  bool Recover(std::stop_token st, const std::string& sent_authorization);

  // Refreshes ahead of expiry until st is stopped; a token that another
  // refresh brought meanwhile is not refreshed at once again. After a
  // refused refresh, waits for new credentials on disk.
  void RefreshLoop(std::stop_token st);

 private:
  orvane::errors::Result<void> refreshOnce(std::stop_token st);
  bool reloadFromDisk();
  bool waitForNewCredentials(std::stop_token st);
  // Takes creds as the held ones, noting when they came; under creds_mu_.
  void adopt(auth::Credentials creds);

  const std::string platform_;
  const std::chrono::milliseconds refresh_lead_;
  const std::chrono::milliseconds min_refresh_;
  const std::chrono::milliseconds reload_poll_;

  std::shared_mutex creds_mu_;
  auth::Credentials creds_;
  bool have_creds_ = false;
  // When the held token came by a refresh or from disk, and how long it had
  // left then; a zero life for those held from the start.
  std::chrono::steady_clock::time_point came_{};
  std::chrono::nanoseconds life_{0};
  std::mutex refresh_mu_;  // taken before creds_mu_, never after
};

}  // namespace quillet::proxy
