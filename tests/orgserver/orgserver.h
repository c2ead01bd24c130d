// A local organisation for the end-to-end tests, on 127.0.0.1 over plain HTTP
// or TLS, served by threads of the test's own process: the platform's
// identity API (sign-in, device keys, second factor) under /api, and the
// gateway's MCP servers at /<name>/mcp with its registry API under
// /registry. The test steers it and
// reads what it received through this object; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "tests/orgserver/crypto.h"
#include "tests/orgserver/devices.h"
#include "tests/orgserver/gateway.h"
#include "tests/orgserver/http_server.h"
#include "tests/orgserver/identity.h"
#include "tests/orgserver/registry.h"

namespace orvane::orgserver {

// Where the platform API and the registry API live under the server's root.
inline constexpr std::string_view kPlatformBase = "/api";
inline constexpr std::string_view kRegistryBase = "/registry";

struct Options {
  uint16_t port = 0;               // 0: any free port
  std::optional<TlsIdentity> tls{};  // serve HTTPS with this certificate and key
  int threads = 2;
  // Keep every request and every proof check for Requests() and
  // ProofChecks(). A benchmark that sends millions turns it off, so that the
  // server's memory stays flat; CountOf still counts.
  bool record = true;
};

class OrgServer {
 public:
  // Listens on 127.0.0.1 and serves until Stop or destruction.
  static errors::Result<std::unique_ptr<OrgServer>> Start(const Options& options = {});
  ~OrgServer();  // Stop
  OrgServer(const OrgServer&) = delete;
  OrgServer& operator=(const OrgServer&) = delete;

  uint16_t Port() const;
  // The connections accepted so far, the platform's and the gateway's alike.
  uint64_t AcceptedConnections() const;
  // "http://127.0.0.1:PORT", or https with TLS: quillet's gateway URL.
  const std::string& Url() const { return url_; }
  // Url() + "/registry", where quillet finds the registry beside the gateway.
  std::string RegistryUrl() const { return url_ + std::string(kRegistryBase); }
  // "/" + server + "/mcp": the path where the gateway serves that MCP server
  // (a name that needs no escaping in a path segment).
  static std::string McpPath(std::string_view server) { return "/" + std::string(server) + "/mcp"; }
  // Url() + McpPath(server).
  std::string McpUrl(std::string_view server) const { return url_ + McpPath(server); }
  // Url() + "/api", quillet's platform URL.
  std::string PlatformUrl() const { return url_ + std::string(kPlatformBase); }
  // The key that verifies every access token, as SubjectPublicKeyInfo PEM.
  std::string TokenPublicKeyPem() const { return signer_->PublicKeyPem(); }

  IdentityService& Identity() { return *identity_; }
  DeviceService& Devices() { return *devices_; }
  RegistryService& Registry() { return *registry_; }
  GatewayService& Gateway() { return *gateway_; }

  // From now on every request to path (the full path, without the query)
  // is answered with status and body (sent as application/json, whatever it
  // holds) and any further headers before any check or handler; replaces an
  // earlier choice for path.
  void ForceReply(std::string path, int status, std::string body, Headers headers = {});
  // From now on every request to path is answered 200 with a JSON body
  // that never ends: blanks, a mebibyte a chunk, as fast as the client
  // takes them, until it goes away.
  void ForceEndless(std::string path);
  // From now on requests to path get no answer: their connection stays open
  // until ReleaseHeld (which answers them 503) or Stop.
  void Hang(std::string path);
  // Ends every ForceReply and Hang; requests held already stay held.
  void ClearForcedReplies();
  // Answers every request held so far.
  void ReleaseHeld();

  // Every request received, in the order their handlers finished (a delayed
  // reply counts when its handler ran, before it goes out); paths are full
  // paths such as "/api/v1/identity/device".
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(std::string_view path) const;
  size_t CountOf(std::string_view path) const;
  void ClearRequests();

  // Waits until at least n requests to path have been received; false when
  // the tests' patience (tests/support/shared.h) passed first.
  bool WaitForRequests(std::string_view path, size_t n) const;

  // Closes the listener and every connection and joins the threads.
  // Idempotent.
  void Stop();

 private:
  OrgServer() = default;
  Response handle(const Request& request);

  std::unique_ptr<HttpServer> http_;
  std::string url_;
  std::unique_ptr<TokenSigner> signer_;
  std::unique_ptr<IdentityService> identity_;
  std::unique_ptr<DeviceService> devices_;
  std::unique_ptr<RegistryService> registry_;
  std::unique_ptr<GatewayService> gateway_;
  Router router_;
  bool record_ = true;

  mutable std::mutex mu_;
  std::vector<Request> log_;
  std::map<std::string, size_t, std::less<>> counts_;
  std::map<std::string, Response, std::less<>> forced_;  // path → its reply
  std::shared_ptr<ReplyGate> held_ = std::make_shared<ReplyGate>();
};

// A certificate authority made for one test run, and a server certificate
// it signed for 127.0.0.1 and localhost.
struct TestCa {
  std::string ca_file;    // <dir>/ca.pem, the CA certificate: for SSL_CERT_FILE
  std::string cert_file;  // <dir>/server.pem
  std::string key_file;   // <dir>/server-key.pem (mode 0600)
  TlsIdentity server;     // the contents of the last two, for Options::tls
};

// Makes fresh P-256 keys and the two certificates and writes the three files
// into dir, which must exist.
errors::Result<TestCa> MakeTestCa(const std::string& dir);

}  // namespace orvane::orgserver
