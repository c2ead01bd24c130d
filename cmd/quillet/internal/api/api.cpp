/*
 * Turns typed calls into HTTP requests to two services and their replies into typed results.
 * Registry operations go through registry(), which requires an organisation and signs a person's
 * requests, and then through registryReply, which judges the status and parses. Platform
 * operations go through platform(), which does its own status check, needs no organisation and
 * adds no proof. Enrolling a device follows a chain: EnrollMFA yields a factor_id, ChallengeMFA
 * turns it into a challenge_id, and EnrollDevice sends that with the code.
 */
#include "cmd/quillet/internal/api/api.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/api/endpoints.h"
#include "cmd/quillet/internal/api/records.h"
#include "pkg/deviceproof/deviceproof.h"
#include "pkg/jsonwriter/jsonwriter.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/url/url.h"

namespace quillet::api {

// Lets callers recognise these two failures with Is() and not by their text. Both arise on the
// registry side; a 401 from the platform carries neither.
const orvane::errors::Kind kUnauthorized{"unauthorized"};
const orvane::errors::Kind kNoOrganization{"no organization"};

namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::http::Response;
using orvane::strfmt::Sprintf;

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An unset variable and an empty one give the same result, so callers need to test for empty
// alone.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A value inside a URL's query.
std::string queryEscape(std::string_view s) { return orvane::url::Escape(s, "", true); }

Error unauthorized() { return Error(kUnauthorized, "unauthorized — run 'quillet login' to re-authenticate"); }

Error noOrganization() {
  return Error(kNoOrganization, Sprintf("your login has no Orvane organization — finish setup at %s, then run "
                                        "'quillet login' again",
                                        kDashboardURL));
}

// A request with the bearer token, the body (a JSON text) when given, and
// the services' bounds.
orvane::http::Request request(const std::string& method, std::string url, const std::string* body,
                              const std::string& token) {
  orvane::http::Request req = auth::ServiceRequest(method, std::move(url));
  req.SetHeader("Authorization", "Bearer " + token);
  if (body) {
    req.body = *body;
    req.SetHeader("Content-Type", "application/json");
  }
  return req;
}

// The result of a registry reply: parsed (its bad texts Mended) on 200,
// kUnauthorized on 401, the operation's status message otherwise.
template <class T, class Parse>
Result<T> registryReply(const Response& resp, const char* status_format, const char* parse_context, Parse parse) {
  // Tested before the general case so that the error keeps its kind. Any other status than 200
  // fails, 201 included.
  if (resp.status == 401) return Fail(unauthorized());
  if (resp.status != 200) return Fail(Sprintf(status_format, resp.status));
  // Declared outside the call so that the storage given to Mended lives until the parse is done.
  std::string mended;
  return TRY_CTX(parse(Mended(resp.body, mended)), parse_context);
}

// The compact JSON of a platform body: an object of texts, keys sorted.
Result<std::string> platformBody(const nlohmann::json& members, const char* context) {
  return TRY_CTX(orvane::json::Marshal(members, orvane::json::Style::kCompact), context);
}

}  // namespace

// Reads the environment once, so later changes to the variables do not affect this client. The
// credentials are copied, while a copy of the client shares its signer and transport.
Client::Client(const std::string& gateway, const std::string& platform, const auth::Credentials& creds,
               std::shared_ptr<orvane::http::Transport> transport)
    : creds_(creds),
      signer_(std::make_shared<deviceauth::Signer>()),
      transport_(transport ? std::move(transport) : orvane::http::DefaultTransport()) {
  std::string registry = env("QUILLET_REGISTRY_URL");
  registry_url_ = trimSlashes(registry.empty() ? trimSlashes(gateway) + "/registry" : registry);
  std::string base = platform;
  if (base.empty()) base = env("QUILLET_PLATFORM_URL");
  if (base.empty()) base = kDefaultPlatformURL;
  platform_url_ = trimSlashes(base);
}

bool Client::UsedFallback() const { return signer_->UsedFallback(); }

// Returns the reply whatever its status, because MyServers must see a 404 before registryReply
// would turn it into an error.
Result<Response> Client::registry(const std::string& method, const std::string& path, const std::string* body) {
  // Fails before the request is built or the device key is needed, so a login without an
  // organisation sends nothing.
  if (creds_.org_id.empty()) return Fail(noOrganization());
  orvane::http::Request req = request(method, registry_url_ + path, body, creds_.access_token);
  req.stop = stop_;
  req.SetHeader("X-Organization-Id", creds_.org_id);
  // A person's requests prove the device; nothing goes out unsigned.
  if (creds_.client_id.empty()) TRY(signer_->Sign(req));
  // Like the token, they are for the registry alone, not for wherever it
  // redirects.
  req.origin_bound = {"X-Organization-Id", std::string(orvane::deviceproof::kHeaderName)};
  return TRY_CTX(transport_->RoundTrip(req), "execute request");
}

// Statuses below 400 succeed, so a 201 or 204 passes. The rest give one plain error naming the
// method and path, without the kUnauthorized kind even for a 401.
Result<void> Client::platform(const std::string& method, const std::string& path, const std::string* body,
                              std::string* reply) {
  orvane::http::Request req = request(method, platform_url_ + path, body, creds_.access_token);
  req.stop = stop_;
  Response resp = TRY_CTX(transport_->RoundTrip(req), "execute request");
  if (resp.status >= 400) return Fail(Sprintf("%s %s failed with status %d", method, path, resp.status));
  // A null reply means the caller has no use for the body, as in RevokeDevice.
  if (reply) *reply = std::move(resp.body);
  return {};
}

Result<std::vector<Server>> Client::ListServers() {
  Response resp = TRY_CTX(registry("GET", "/servers", nullptr), "list servers");
  return registryReply<std::vector<Server>>(resp, "list servers failed with status %d", "parse servers response",
                                            ParseServers);
}

// After a 404 the outcome is that of ListServers, so a second failure reads "list servers failed
// with status 500", not "list my servers".
Result<std::vector<Server>> Client::MyServers() {
  Response resp = TRY_CTX(registry("GET", "/me/servers", nullptr), "list my servers");
  if (resp.status == 404) {
    // A registry without per-user access: every server is usable.
    std::vector<Server> all = TRY(ListServers());
    // The plain list is not per user, so access is set here; without it UsableServers would drop
    // these servers.
    for (Server& s : all) s.access = true;
    return all;
  }
  return registryReply<std::vector<Server>>(resp, "list my servers failed with status %d", "parse my servers",
                                              ParseMyServers);
}

// Filters the result of MyServers, whose errors pass through unchanged. No server left is an empty
// list, not an error.
Result<std::vector<Server>> Client::UsableServers() {
  std::vector<Server> usable = TRY(MyServers());
  std::erase_if(usable, [](const Server& s) { return !s.access; });
  return usable;
}

Result<InventoryReportResult> Client::ReportInventory(const std::string& device_id, const std::string& hostname,
                                                      const std::vector<InventoryItem>& items) {
  // The body is made first, so items that cannot be marshalled stop the call before anything is
  // sent.
  std::string body = TRY_CTX(InventoryReportBody(device_id, hostname, items), "marshal inventory report");
  Response resp = TRY_CTX(registry("POST", "/audit/inventory", &body), "report inventory");
  return registryReply<InventoryReportResult>(resp, "report inventory failed with status %d",
                                              "parse inventory response", ParseInventoryResult);
}

Result<FleetList> Client::ListFleet(const std::string& item_type, const std::string& status) {
  // The path already has its "?", so the filters are joined with "&". An empty filter is left out,
  // and a value such as "a&b=c" goes as "a%26b%3Dc" and cannot add a parameter.
  std::string path = "/audit/inventory?limit=200";
  if (!item_type.empty()) path += "&itemType=" + queryEscape(item_type);
  if (!status.empty()) path += "&status=" + queryEscape(status);
  Response resp = TRY_CTX(registry("GET", path, nullptr), "list fleet");
  return registryReply<FleetList>(resp, "list fleet failed with status %d", "parse fleet response", ParseFleet);
}

Result<UsageBreakdownResponse> Client::GetUsageBreakdown(const std::string& group_by) {
  // An empty group_by asks for "server". In the query a space becomes "+", so "tool name/x" is
  // sent as "tool+name%2Fx".
  std::string path = "/usage/breakdown?groupBy=" + queryEscape(group_by.empty() ? "server" : group_by);
  Response resp = TRY_CTX(registry("GET", path, nullptr), "get usage breakdown");
  return registryReply<UsageBreakdownResponse>(resp, "get usage breakdown failed with status %d",
                                               "parse usage breakdown", ParseUsage);
}

// Sends a POST without a body, and so without a Content-Type.
Result<MFAFactor> Client::EnrollMFA() {
  std::string reply;
  TRY(platform("POST", "/v1/identity/mfa/enroll", nullptr, &reply));
  return TRY_CTX(ParseMFAFactor(reply), "decode response");
}

Result<MFAChallenge> Client::ChallengeMFA(const std::string& factor_id) {
  std::string body = TRY(platformBody({{"factor_id", factor_id}}, "marshal challenge request"));
  std::string reply;
  TRY(platform("POST", "/v1/identity/mfa/challenge", &body, &reply));
  return TRY_CTX(ParseMFAChallenge(reply), "decode response");
}

// The public key travels as a JSON text inside a string, with its quotes escaped, not as a nested
// object.
Result<DeviceKey> Client::EnrollDevice(const std::string& device_id, const std::string& public_key_jwk,
                                       const std::string& challenge_id, const std::string& code,
                                       const std::string& name) {
  std::string body = TRY(platformBody({{"challenge_id", challenge_id},
                                       {"code", code},
                                       {"device_id", device_id},
                                       {"name", name},
                                       {"public_key_jwk", public_key_jwk}},
                                      "marshal enrollment request"));
  std::string reply;
  TRY(platform("POST", "/v1/identity/devices", &body, &reply));
  return TRY_CTX(ParseDeviceKey(reply), "decode response");
}

Result<DeviceList> Client::ListDevices() {
  std::string reply;
  TRY(platform("GET", "/v1/identity/devices", nullptr, &reply));
  return TRY_CTX(ParseDevices(reply), "decode response");
}

// The id is escaped as one path segment: "a/b c;d" becomes "a%2Fb%20c%3Bd", so a slash in it
// cannot address another path.
Result<void> Client::RevokeDevice(const std::string& device_key_id) {
  return platform("DELETE", "/v1/identity/devices/" + orvane::url::EscapePathSegment(device_key_id), nullptr, nullptr);
}

}  // namespace quillet::api
