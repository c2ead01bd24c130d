// The platform's device keys and second factor, under the platform base
// path: enrol an authenticator factor, open a challenge on it, enrol a
// device key with the challenge and the factor's code, list and revoke the
// caller's keys. Every request needs a current access token. Tests steer it
// through the methods below; every method is thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/orgserver/http_server.h"
#include "tests/orgserver/identity.h"

namespace orvane::orgserver {

struct MfaFactor {
  std::string factor_id;
  std::string secret;
  std::string qr_code;
  std::string uri;
};

// A device key as the platform lists it to its owner; user_id and
// public_key_jwk are not part of the JSON.
struct DeviceKey {
  std::string id{};
  std::string device_id{};
  std::string jkt{};  // RFC 7638 thumbprint of the enrolled public key
  std::string name{};
  std::string status = "active";  // "revoked" once deleted
  std::string last_used_at{};     // set when a registry proof is signed with it
  std::string created_at{};
  std::string user_id = "user-ada";  // whose key it is; the default Person's
  std::string public_key_jwk{};      // as enrolled
};

class DeviceService {
 public:
  // The identity service, which must outlive this one, names the tokens'
  // principals.
  explicit DeviceService(const IdentityService& identity);

  // Adds the routes under base_path ("/api").
  void AddRoutes(Router& router, const std::string& base_path);

  // The authenticator code that enrolments must carry; "123456" until set.
  void SetCode(std::string code);
  // A factor as if enrolled through the API, for runs that name one.
  MfaFactor AddFactor();
  // Every factor, oldest first.
  std::vector<MfaFactor> Factors() const;

  // Adds a key as given, as if enrolled; an empty id gets one.
  DeviceKey SeedDeviceKey(DeviceKey key);
  // Every key enrolled or seeded, oldest first, revoked ones included.
  std::vector<DeviceKey> DeviceKeys() const;
  // Sets last_used_at of the active keys with that thumbprint to now.
  void MarkUsed(std::string_view jkt);

 private:
  struct Challenge {
    std::string id;
    std::string factor_id;
    std::chrono::steady_clock::time_point expires;
    bool used = false;
  };

  Response enrollFactor(const Request& r, const Principal& who);
  Response challenge(const Request& r, const Principal& who);
  Response enrollDevice(const Request& r, const Principal& who);
  Response listDevices(const Request& r, const Principal& who);
  Response revokeDevice(const Request& r, const Principal& who);

  // Needs mu_ held.
  MfaFactor addFactorLocked(std::string_view account);

  const IdentityService& identity_;
  std::string devices_path_;  // where the key of a revoke starts

  mutable std::mutex mu_;
  std::string code_ = "123456";
  std::vector<MfaFactor> factors_;
  std::vector<Challenge> challenges_;
  std::vector<DeviceKey> keys_;
};

}  // namespace orvane::orgserver
