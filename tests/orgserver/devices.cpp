/*
 * Serves the second factor and device keys over HTTP, with all state in memory. A client enrols a
 * factor, opens a challenge on it, and spends that challenge together with the authenticator code
 * to enrol a public key, which it can then list and revoke. The routes share a wrapper that
 * resolves the bearer token first, so handlers always get a known principal. Factors, challenges,
 * keys and the expected code are guarded by one mutex, while request bodies are parsed before it
 * is taken.
 */
#include "tests/orgserver/devices.h"

#include <algorithm>

#include "pkg/timeutil/timeutil.h"
#include "tests/orgserver/crypto.h"

namespace orvane::orgserver {

namespace {

using json = nlohmann::json;
using std::chrono::steady_clock;

// Sets both the deadline that is enforced and the expires_at told to the client.
constexpr std::chrono::minutes kChallengeLifetime{5};

std::string now() { return timeutil::FormatRFC3339Nano(timeutil::NowUTC()); }

// A key that was never used goes out with an empty last_used_at, not with null.
json toJson(const DeviceKey& k) {
  return {{"id", k.id}, {"device_id", k.device_id}, {"jkt", k.jkt}, {"name", k.name},
          {"status", k.status}, {"last_used_at", k.last_used_at}, {"created_at", k.created_at}};
}

}  // namespace

DeviceService::DeviceService(const IdentityService& identity) : identity_(identity) {}

void DeviceService::AddRoutes(Router& router, const std::string& base_path) {
  using Endpoint = Response (DeviceService::*)(const Request&, const Principal&);
  // Wraps a handler so that a request without a valid token gets 401 and never reaches it. The
  // wrapper keeps this, so the service must outlive the router's use of the routes.
  auto guarded = [this](Endpoint h) {
    return [this, h](const Request& r) {
      auto who = identity_.BearerPrincipal(r);
      return who ? (this->*h)(r, *who) : Response::Error(401, "invalid_token");
    };
  };
  // Ends in a slash so that what follows it is the key id; revokeDevice cuts off exactly this
  // length.
  devices_path_ = base_path + "/v1/identity/devices/";
  router.Add("POST", base_path + "/v1/identity/mfa/enroll", guarded(&DeviceService::enrollFactor));
  router.Add("POST", base_path + "/v1/identity/mfa/challenge", guarded(&DeviceService::challenge));
  router.Add("POST", base_path + "/v1/identity/devices", guarded(&DeviceService::enrollDevice));
  router.Add("GET", base_path + "/v1/identity/devices", guarded(&DeviceService::listDevices));
  router.AddPrefix("DELETE", devices_path_, guarded(&DeviceService::revokeDevice));
}

// --- factors and challenges ---------------------------------------------------

void DeviceService::SetCode(std::string code) {
  // The code is compared when a device is enrolled, so a change also applies to challenges already
  // open.
  std::lock_guard lock(mu_);
  code_ = std::move(code);
}

MfaFactor DeviceService::addFactorLocked(std::string_view account) {
  MfaFactor f;
  f.factor_id = "fac_" + RandomHex(8);
  // 20 bytes are 160 bits, which base32 writes as 32 letters without needing padding.
  f.secret = Base32(RandomBytes(20));
  f.uri = "otpauth://totp/Orvane:" + std::string(account) + "?secret=" + f.secret + "&issuer=Orvane";
  f.qr_code = "qr:" + f.uri;
  factors_.push_back(f);
  return f;
}

MfaFactor DeviceService::AddFactor() {
  std::lock_guard lock(mu_);
  return addFactorLocked("test");
}

std::vector<MfaFactor> DeviceService::Factors() const {
  std::lock_guard lock(mu_);
  return factors_;
}

Response DeviceService::enrollFactor(const Request&, const Principal& who) {
  std::lock_guard lock(mu_);
  // The account only labels the URI; a principal without an email is shown by its subject.
  MfaFactor f = addFactorLocked(who.email.empty() ? who.subject : who.email);
  return Response::Json(200,
                        {{"factor_id", f.factor_id}, {"secret", f.secret}, {"qr_code", f.qr_code}, {"uri", f.uri}});
}

Response DeviceService::challenge(const Request& r, const Principal&) {
  auto body = r.JsonObject({"factor_id"});
  if (!body || JsonText(*body, "factor_id").empty()) return BadBody();
  std::lock_guard lock(mu_);
  std::string factor_id = JsonText(*body, "factor_id");
  if (std::none_of(factors_.begin(), factors_.end(), [&](const MfaFactor& f) { return f.factor_id == factor_id; }))
    return Response::Error(404, "not_found", "unknown factor");
  // The deadline uses the steady clock, so a change of the system time neither extends nor ends a
  // challenge. The expires_at below is worked out separately from wall-clock time, for the client
  // to read.
  Challenge c{"ch_" + RandomHex(8), factor_id, steady_clock::now() + kChallengeLifetime, false};
  challenges_.push_back(c);
  auto expires = timeutil::NowUTC().unix_nanos + std::chrono::nanoseconds(kChallengeLifetime).count();
  return Response::Json(200, {{"challenge_id", c.id}, {"expires_at", timeutil::FormatRFC3339({expires, 0})}});
}

// --- device keys ------------------------------------------------------------

Response DeviceService::enrollDevice(const Request& r, const Principal& who) {
  auto body = r.JsonObject({"challenge_id", "code", "device_id", "name", "public_key_jwk"});
  if (!body || JsonText(*body, "device_id").empty()) return BadBody();
  // The JWK arrives as a text holding JSON. With exceptions off, a malformed text gives a
  // discarded value, which KeyFromJwk then has to turn down.
  json jwk = json::parse(JsonText(*body, "public_key_jwk"), nullptr, false);
  if (auto key = KeyFromJwk(jwk); !key) return Response::Error(400, "invalid_key", key.error().Message());

  std::lock_guard lock(mu_);
  auto c = std::find_if(challenges_.begin(), challenges_.end(),
                        [&](const Challenge& ch) { return ch.id == JsonText(*body, "challenge_id"); });
  if (c == challenges_.end() || c->used || steady_clock::now() >= c->expires)
    return Response::Error(400, "invalid_challenge", "unknown, used or expired challenge");
  // A wrong code leaves the challenge unused, so the client may try again until it expires.
  if (JsonText(*body, "code") != code_) return Response::Error(400, "invalid_code", "wrong authenticator code");
  // Set under the same lock as the check above, so two enrolments at once cannot both spend one
  // challenge.
  c->used = true;
  DeviceKey key{.id = "dk_" + RandomHex(8),
                .device_id = JsonText(*body, "device_id"),
                .jkt = JwkThumbprint(jwk),
                .name = JsonText(*body, "name"),
                .created_at = now(),
                .user_id = who.subject,
                .public_key_jwk = JsonText(*body, "public_key_jwk")};
  keys_.push_back(key);
  return Response::Json(201, toJson(key));
}

// The thumbprint is not derived from public_key_jwk here; MarkUsed finds the key only if the
// caller filled in jkt.
DeviceKey DeviceService::SeedDeviceKey(DeviceKey key) {
  std::lock_guard lock(mu_);
  if (key.id.empty()) key.id = "dk_" + RandomHex(8);
  keys_.push_back(key);
  return key;
}

std::vector<DeviceKey> DeviceService::DeviceKeys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

void DeviceService::MarkUsed(std::string_view jkt) {
  std::lock_guard lock(mu_);
  // Every active key with the thumbprint is marked; when none matches, nothing happens.
  for (auto& k : keys_)
    if (k.jkt == jkt && k.status == "active") k.last_used_at = now();
}

Response DeviceService::listDevices(const Request&, const Principal& who) {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& k : keys_)
    if (k.user_id == who.subject && k.status == "active") list.push_back(toJson(k));
  return Response::Json(200, {{"devices", list}});
}

Response DeviceService::revokeDevice(const Request& r, const Principal& who) {
  std::string id = PercentDecode(std::string_view(r.path).substr(devices_path_.size()), false);
  std::lock_guard lock(mu_);
  for (auto& k : keys_)
    if (k.id == id && k.user_id == who.subject && k.status == "active") {
      // The key stays in the list with its new status, so a second revoke gets the same 404 as an
      // unknown id or another person's key.
      k.status = "revoked";
      return Response{204, {}, "", {}, {}};
    }
  return Response::Error(404, "not_found", "no such device key");
}

}  // namespace orvane::orgserver
