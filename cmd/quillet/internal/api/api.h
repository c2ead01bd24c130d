// The client of the organisation's registry API (beside the gateway) and of
// the platform's device and second-factor calls, for one command run, bound
// to the credentials LoadValid returned. A person's registry requests carry
// the device proof; an agent's carry none. Every request ends within 30 s,
// and no reply is read past auth::kMaxReply.
// A Client is used by one thread at a time.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/quillet/internal/api/types.h"
#include "cmd/quillet/internal/auth/auth.h"
#include "cmd/quillet/internal/deviceauth/deviceauth.h"
#include "pkg/contract/addresses.h"
#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"

namespace quillet::api {

// "unauthorized — run 'quillet login' to re-authenticate"
extern const orvane::errors::Kind kUnauthorized;
// "your login has no Orvane organization — finish setup at <dashboard>, then
// run 'quillet login' again"
extern const orvane::errors::Kind kNoOrganization;

// The web dashboard's address (built in).
using orvane::contract::kDashboardURL;

class Client {
 public:
  // The registry base: QUILLET_REGISTRY_URL when set and not empty, else the
  // gateway without trailing "/" followed by "/registry"; the platform base:
  // `platform` when not empty, else QUILLET_PLATFORM_URL, else the built-in
  // address; trailing "/" removed from both. Contacts nothing.
  Client(const std::string& gateway, const std::string& platform, const auth::Credentials& creds,
         std::shared_ptr<orvane::http::Transport> transport = nullptr);

  const std::string& RegistryURL() const { return registry_url_; }
  const std::string& PlatformURL() const { return platform_url_; }
  // Requests from now on also end when stop is requested.
  void StopOn(std::stop_token stop) { stop_ = std::move(stop); }
  // True when the device key came from (or went to) the key file.
  bool UsedFallback() const;

  // Registry operations.
  orvane::errors::Result<std::vector<Server>> ListServers();
  // The servers with the signed-in user's access; every server, each with
  // access, from a registry that has no per-user list (404).
  orvane::errors::Result<std::vector<Server>> MyServers();
  orvane::errors::Result<std::vector<Server>> UsableServers();
  orvane::errors::Result<InventoryReportResult> ReportInventory(const std::string& device_id,
                                                                const std::string& hostname,
                                                                const std::vector<InventoryItem>& items);
  orvane::errors::Result<FleetList> ListFleet(const std::string& item_type, const std::string& status);
  orvane::errors::Result<UsageBreakdownResponse> GetUsageBreakdown(const std::string& group_by);

  // Platform operations.
  orvane::errors::Result<MFAFactor> EnrollMFA();
  orvane::errors::Result<MFAChallenge> ChallengeMFA(const std::string& factor_id);
  orvane::errors::Result<DeviceKey> EnrollDevice(const std::string& device_id, const std::string& public_key_jwk,
                                                 const std::string& challenge_id, const std::string& code,
                                                 const std::string& name);
  orvane::errors::Result<DeviceList> ListDevices();
  orvane::errors::Result<void> RevokeDevice(const std::string& device_key_id);

 private:
  orvane::errors::Result<orvane::http::Response> registry(const std::string& method, const std::string& path,
                                                          const std::string* body);
  orvane::errors::Result<void> platform(const std::string& method, const std::string& path, const std::string* body,
                                        std::string* reply);

  std::string registry_url_;
  std::string platform_url_;
  auth::Credentials creds_;
  std::shared_ptr<deviceauth::Signer> signer_;
  std::shared_ptr<orvane::http::Transport> transport_;
  std::stop_token stop_;
};

}  // namespace quillet::api
