/*
 * Talks to the platform's identity endpoints and turns their JSON replies into token structures or
 * Credentials. A person's sign-in goes from RequestDeviceCode through repeated PollOnce calls,
 * paced by PollUntilDone, to FromTokenResponse; renewals use RefreshAccessToken or
 * ExchangeAgentCredentials. Requests are built by post on top of ServiceRequest, so they share one
 * timeout and one reply limit. Nothing is stored here; error kinds tell callers whether to poll
 * again, keep the session or give up.
 */
#include "cmd/quillet/internal/auth/identity.h"

#include <charconv>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/httpclient/httpclient.h"
#include "pkg/jsonread/jsonread.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::auth {
const orvane::errors::Kind kPlatformFailed{"platform failed"};

namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::strfmt::Sprintf;
using nlohmann::json;
namespace jsonread = orvane::jsonread;

constexpr const char* kProductSlug = "orvane";
// The grant type that the OAuth device flow (RFC 8628) defines for polling.
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A compact JSON object of text members, written in the order given (the
// callers give them sorted).
std::string body(std::initializer_list<std::pair<const char*, std::string>> members) {
  // For example, the single pair client_id and quillet-cli gives {"client_id":"quillet-cli"}.
  orvane::json::Writer w(orvane::json::Style::kCompact);
  w.BeginObject();
  for (const auto& [k, v] : members) w.Member(k, v);
  w.EndObject();
  return *std::move(w).Finish();
}

// product_header is true for the device and refresh requests and false for the agent exchange.
orvane::http::Request post(const std::string& url, std::string payload, bool product_header) {
  orvane::http::Request r = ServiceRequest("POST", url);
  r.body = std::move(payload);
  r.SetHeader("Content-Type", "application/json");
  if (product_header) r.SetHeader("X-Product-Slug", kProductSlug);
  return r;
}

// An error here means that no usable reply came; a reply with a failing status is a success at
// this level, so each caller must test the status itself.
Result<orvane::http::Response> send(orvane::http::Request& r) { return orvane::http::DefaultTransport()->RoundTrip(r); }

// A renewal's round trip that brought no reply: the platform's failure,
// unless the caller stopped it.
Error noReply(Error e, std::string_view context) {
  // A stop must be told apart first: marked as kPlatformFailed, it would be reported as the
  // platform's fault.
  if (e.Is(orvane::http::kStopped)) return Wrap(std::move(e), context);
  // The cause stays inside the wrapped error, so platformFailure can still recognise a timeout.
  return Wrap(kPlatformFailed, std::move(e), context);
}

// Shared by the poll and the refresh. It does not judge empty tokens, because the two callers
// require different ones.
Result<TokenResponse> readToken(const std::string& payload) {
  json o = TRY(jsonread::Object(payload));
  TokenResponse t;
  TRY(jsonread::Text(o, "access_token", t.access_token));
  TRY(jsonread::Text(o, "refresh_token", t.refresh_token));
  TRY(jsonread::Int(o, "expires_in", t.expires_in));
  TRY(jsonread::Text(o, "token_type", t.token_type));
  TRY(jsonread::Text(o, "user_email", t.user_email));
  TRY(jsonread::Text(o, "user_id", t.user_id));
  TRY(jsonread::Text(o, "org_id", t.org_id));
  TRY(jsonread::Text(o, "org_name", t.org_name));
  // An absent name and an empty one both leave org_name empty; this flag keeps the difference.
  t.has_org_name = jsonread::Has(o, "org_name");
  return t;
}

struct ErrorResponse {
  std::string error;
  std::string description;
};

Result<ErrorResponse> readError(const std::string& payload) {
  json o = TRY(jsonread::Object(payload));
  ErrorResponse e;
  TRY(jsonread::Text(o, "error", e.error));
  TRY(jsonread::Text(o, "error_description", e.description));
  return e;
}

// Turns a lifetime in seconds into a point in time: 3600 adds 3,600,000,000,000 ns. The zone
// offset of now is kept.
orvane::timeutil::Time after(const orvane::timeutil::Time& now, int64_t seconds) {
  return orvane::timeutil::Time{now.unix_nanos + seconds * 1'000'000'000, now.offset_seconds};
}

}  // namespace

// The variable counts only as a whole positive number: "250" gives 250 ms, while "0", "-5",
// "250ms" or a number too large for long long gives the default 30 s.
std::chrono::milliseconds RequestTimeout() {
  constexpr std::chrono::milliseconds kDefault = std::chrono::seconds(30);
  const char* v = std::getenv("QUILLET_TEST_REQUEST_TIMEOUT_MS");
  if (v == nullptr || *v == '\0') return kDefault;
  long long ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::char_traits<char>::length(v), ms);
  // from_chars stops at the first character that is not a digit and reports success, so the end
  // has to be checked to turn down "250ms".
  if (ec != std::errc() || *end != '\0' || ms <= 0) return kDefault;
  return std::chrono::milliseconds(ms);
}

// Sets the limits on time and reply size, so a request built elsewhere should start from this one
// to be bounded as well.
orvane::http::Request ServiceRequest(std::string method, std::string url) {
  orvane::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = RequestTimeout();
  r.max_body = kMaxReply;
  return r;
}

Result<DeviceCodeResponse> RequestDeviceCode(const std::string& platform) {
  auto req = post(platform + "/v1/identity/device", body({{"client_id", "quillet-cli"}}), true);
  auto resp = TRY_CTX(send(req), "request device code");
  if (resp.status != 200) {
    // The platform's own description is preferred; a body that is not such an error, for instance
    // a proxy's page, is shown raw with the status.
    if (auto e = readError(resp.body); e && !e->error.empty())
      return Fail(Sprintf("device code request failed: %s", e->description));
    return Fail(Sprintf("device code request failed with status %d: %s", resp.status, resp.body));
  }
  // The lambda gathers the failures of all the reads, so that a single context can be put on them
  // below.
  auto parsed = [&]() -> Result<DeviceCodeResponse> {
    json o = TRY(jsonread::Object(resp.body));
    DeviceCodeResponse d;
    TRY(jsonread::Text(o, "device_code", d.device_code));
    TRY(jsonread::Text(o, "user_code", d.user_code));
    TRY(jsonread::Text(o, "verification_uri", d.verification_uri));
    TRY(jsonread::Text(o, "verification_uri_complete", d.verification_uri_complete));
    TRY(jsonread::Int(o, "expires_in", d.expires_in));
    TRY(jsonread::Int(o, "interval", d.interval));
    return d;
  }();
  return TRY_CTX(std::move(parsed), "parse device code response");
}

Result<TokenResponse> PollOnce(const std::string& platform, const std::string& device_code,
                               const std::string& device_id, const std::string& device_jwk,
                               const std::string& device_name) {
  orvane::json::Writer w(orvane::json::Style::kCompact);
  w.BeginObject();
  // Written by hand because three members are optional. The calls are in alphabetical order, and a
  // new member belongs in its alphabetical place.
  w.Member("device_code", device_code);
  if (!device_id.empty()) w.Member("device_id", device_id);
  if (!device_name.empty()) w.Member("device_name", device_name);
  if (!device_jwk.empty()) w.Member("device_public_key_jwk", device_jwk);
  w.Member("grant_type", kDeviceGrant);
  w.EndObject();
  auto req = post(platform + "/v1/identity/device/poll", *std::move(w).Finish(), true);
  auto resp = TRY_CTX(send(req), "poll for token");
  if (resp.status == 200) {
    TokenResponse t = TRY_CTX(readToken(resp.body), "parse token response");
    // Saved, an empty token would read as signed in and fail at every use.
    if (t.access_token.empty())
      return Fail("token response missing access token (body may have been stripped by a proxy or middleware)");
    return t;
  }
  // Any other status must carry a JSON error body. One that does not parse gives an error of
  // neither waiting kind, which ends PollUntilDone.
  ErrorResponse e = TRY_CTX(readError(resp.body), "parse error response");
  // These two kinds mean that the user has not finished yet, and PollUntilDone goes on after them;
  // the kinds below end it.
  if (e.error == "authorization_pending") return Fail(Error(kAuthorizationPending, "authorization_pending"));
  if (e.error == "slow_down") return Fail(Error(kSlowDown, "slow_down"));
  if (e.error == "access_denied") return Fail(Error(kAccessDenied, "authentication denied by user"));
  if (e.error == "expired_token") return Fail(Error(kDeviceCodeExpired, "device code expired — please try again"));
  return Fail(Sprintf("authentication failed: %s", e.description));
}

// An interval of 3 with two slow_downs gives 5 + 10 = 15 s; an interval of 10 with one gives 10 +
// 5 = 15 s.
std::chrono::seconds PollWait(int64_t interval, int slow_downs) {
  int64_t wait = interval < 5 ? 5 : interval;
  return std::chrono::seconds(wait + 5LL * slow_downs);
}

// Sets no limit on the total time: the loop ends when poll succeeds or returns another error, such
// as kDeviceCodeExpired.
Result<Credentials> PollUntilDone(int64_t interval, const std::function<Result<Credentials>()>& poll) {
  int slow_downs = 0;
  for (;;) {
    // Sleeps before the first poll too, as the user needs time to enter the code.
    std::this_thread::sleep_for(PollWait(interval, slow_downs));
    auto done = poll();
    if (done) return done;
    if (done.error().Is(kAuthorizationPending)) continue;
    if (done.error().Is(kSlowDown)) {
      // The count is never reset, so each slow_down lengthens all the later waits, as the device
      // flow demands.
      ++slow_downs;
      continue;
    }
    return done;
  }
}

Result<TokenResponse> RefreshAccessToken(std::stop_token stop, const std::string& platform,
                                         const std::string& refresh_token) {
  auto req = post(platform + "/v1/identity/token/refresh", body({{"refresh_token", refresh_token}}), true);
  req.stop = std::move(stop);
  auto resp = send(req);
  if (!resp) return Fail(noReply(std::move(resp).error(), "refresh token"));
  // A status of 500 or more says nothing about the refresh token, so it gets the kind that leaves
  // the session standing; other statuses count as a refusal.
  if (resp->status >= 500)
    return Fail(Error(kPlatformFailed, Sprintf("token refresh failed with status %d", resp->status)));
  if (resp->status != 200)
    return Fail(Sprintf("token refresh failed with status %d — run 'quillet login' to re-authenticate", resp->status));
  TokenResponse t = TRY_CTX(readToken(resp->body), "parse refresh response");
  // Both are needed: the caller replaces its refresh token with this one, and an empty one would
  // make the next renewal impossible.
  if (t.access_token.empty() || t.refresh_token.empty())
    return Fail("refresh response missing tokens (body may have been stripped by a proxy or middleware)");
  return t;
}

// The result has no refresh token. It keeps client_id, with which a renewal finds the secret in
// the keyring and makes this exchange again.
Result<Credentials> ExchangeAgentCredentials(std::stop_token stop, const std::string& platform,
                                             const std::string& client_id, const std::string& client_secret) {
  auto req = post(platform + "/v1/identity/agent-credentials",
                  body({{"client_id", client_id}, {"client_secret", client_secret}}), false);
  req.stop = std::move(stop);
  auto sent = send(req);
  if (!sent) return Fail(noReply(std::move(sent).error(), "exchanging agent credentials"));
  const orvane::http::Response& resp = *sent;
  if (resp.status >= 500)
    return Fail(Error(kPlatformFailed, Sprintf("exchanging agent credentials failed with status %d", resp.status)));
  if (resp.status != 200)
    return Fail("agent credentials were refused — check the client id and secret, and that the agent has not been "
                "revoked");
  auto reply = [&]() -> Result<std::pair<std::string, int64_t>> {
    json o = TRY(jsonread::Object(resp.body));
    std::string token, type;
    int64_t expires_in = 0;
    TRY(jsonread::Text(o, "access_token", token));
    TRY(jsonread::Int(o, "expires_in", expires_in));
    // The type is not used further, but reading it makes a reply with a malformed token_type fail.
    TRY(jsonread::Text(o, "token_type", type));
    return std::pair{token, expires_in};
  }();
  auto [token, expires_in] = TRY_CTX(std::move(reply), "decoding agent token response");
  if (token.empty()) return Fail("the platform returned no access token for these agent credentials");
  Credentials c;
  c.access_token = token;
  c.expires_at = after(orvane::timeutil::NowLocal(), expires_in);
  c.client_id = client_id;
  // The reply's ids are taken from the token's claims and may be empty; reExchangeAgent then falls
  // back on the earlier ones.
  std::tie(c.agent_id, c.org_id) = IdentityFromToken(token);
  return c;
}

// Leaves agent_id and client_id empty. The lifetime counts from the caller's now, so with now at
// 12:00:00 an expires_in of 3600 gives 13:00:00.
Credentials FromTokenResponse(const TokenResponse& t, const orvane::timeutil::Time& now) {
  Credentials c;
  c.access_token = t.access_token;
  c.refresh_token = t.refresh_token;
  c.expires_at = after(now, t.expires_in);
  c.user_email = t.user_email;
  c.user_id = t.user_id;
  c.org_id = t.org_id;
  c.org_name = t.org_name;
  return c;
}

}  // namespace quillet::auth
