// The platform's identity API: device authorization, its poll, the token
// refresh and the agent exchange. Request bodies are compact JSON with sorted
// keys; each request ends within RequestTimeout().
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "cmd/quillet/internal/auth/auth.h"
#include "pkg/errors/errors.h"

namespace quillet::auth {

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  std::string token_type;
  std::string user_email;
  std::string user_id;
  std::string org_id;
  std::string org_name;
  bool has_org_name = false;  // the reply carried org_name (possibly empty)
};

orvane::errors::Result<DeviceCodeResponse> RequestDeviceCode(const std::string& platform);

// One poll; kAuthorizationPending, kSlowDown, kDeviceCodeExpired and
// kAccessDenied for the platform's answers. A reply of 200 without an access
// token is an error. Empty device fields are left out.
orvane::errors::Result<TokenResponse> PollOnce(const std::string& platform, const std::string& device_code,
                                               const std::string& device_id, const std::string& device_jwk,
                                               const std::string& device_name);

// Runs poll (one PollOnce and what follows it) every max(interval, 5 s), 5 s
// more after each slow_down, until it gives credentials or fails otherwise
// than with kAuthorizationPending or kSlowDown.
orvane::errors::Result<Credentials> PollUntilDone(int64_t interval,
                                                  const std::function<orvane::errors::Result<Credentials>()>& poll);
// The waits PollUntilDone uses, for an interval and a number of slow_downs.
std::chrono::seconds PollWait(int64_t interval, int slow_downs);

// The kind of a refresh or an agent exchange that the platform failed
// without refusing it: no reply came (the connection refused, reset or timed
// out) or the reply's status was 500 or above.
extern const orvane::errors::Kind kPlatformFailed;

// Any other status but 200 is a refusal: "token refresh failed with status
// N — run 'quillet login' to re-authenticate".
orvane::errors::Result<TokenResponse> RefreshAccessToken(std::stop_token stop, const std::string& platform,
                                                         const std::string& refresh_token);

orvane::errors::Result<Credentials> ExchangeAgentCredentials(std::stop_token stop, const std::string& platform,
                                                             const std::string& client_id,
                                                             const std::string& client_secret);

// Credentials from a device-flow token reply (a person's).
Credentials FromTokenResponse(const TokenResponse& t, const orvane::timeutil::Time& now);

}  // namespace quillet::auth
