/*
 * Puts one listener, one token signer and four services together into a server and answers its
 * requests. Start builds the services in order of their dependencies, registers their routes in
 * one router and begins to serve last. Serving threads then enter through handle, which prefers a
 * forced reply for the path over the router and logs and counts the request afterwards. The forced
 * replies, the log, the counts and the current gate are shared with the test's threads under mu_.
 */
#include "tests/orgserver/orgserver.h"

#include <limits>
#include <utility>

#include "tests/support/shared.h"

namespace orvane::orgserver {

errors::Result<std::unique_ptr<OrgServer>> OrgServer::Start(const Options& options) {
  std::unique_ptr<OrgServer> s(new OrgServer());
  s->http_ = TRY_CTX(HttpServer::Listen("127.0.0.1", options.port, options.tls), "start organisation server");
  // Port() is read back from the listener because options.port may be 0; the services below need
  // the finished URL.
  s->url_ = std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s->http_->Port());
  s->signer_ = TRY_CTX(TokenSigner::Create(), "start organisation server");
  s->identity_ = std::make_unique<IdentityService>(s->url_, *s->signer_);
  s->identity_->AddRoutes(s->router_, std::string(kPlatformBase));
  s->devices_ = std::make_unique<DeviceService>(*s->identity_);
  s->devices_->AddRoutes(s->router_, std::string(kPlatformBase));
  s->registry_ = std::make_unique<RegistryService>(s->url_, *s->identity_, *s->devices_);
  s->registry_->AddRoutes(s->router_, std::string(kRegistryBase));
  s->gateway_ = std::make_unique<GatewayService>(s->url_, *s->identity_, *s->devices_, *s->registry_);
  s->gateway_->AddRoutes(s->router_);
  s->record_ = options.record;
  s->gateway_->RecordProofChecks(options.record);
  // Handlers can run from here on, reading router_ and record_ without the lock, so both must be
  // complete.
  s->http_->Serve([self = s.get()](const Request& r) { return self->handle(r); }, options.threads);
  return s;
}

OrgServer::~OrgServer() { Stop(); }

void OrgServer::Stop() {
  if (http_) http_->Stop();
}

uint16_t OrgServer::Port() const { return http_->Port(); }

uint64_t OrgServer::AcceptedConnections() const { return http_->Accepted(); }

Response OrgServer::handle(const Request& request) {
  std::optional<Response> forced;
  {
    // The reply is copied out and the lock dropped, so that a slow handler blocks neither other
    // requests nor the test.
    std::lock_guard lock(mu_);
    if (auto it = forced_.find(request.path); it != forced_.end()) forced = it->second;
  }
  Response reply = forced ? std::move(*forced) : router_(request);
  {
    // Counted after the handler, so WaitForRequests returns only once the handler's effects are
    // there.
    std::lock_guard lock(mu_);
    if (record_) log_.push_back(request);
    counts_[request.path]++;
  }
  return reply;
}

void OrgServer::ForceReply(std::string path, int status, std::string body, Headers headers) {
  Response reply = Response::Body(status, "application/json", std::move(body));
  reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
  std::lock_guard lock(mu_);
  forced_.insert_or_assign(std::move(path), std::move(reply));
}

void OrgServer::ForceEndless(std::string path) {
  Response reply = Response::Body(200, "application/json", "");
  reply.stream = std::make_shared<BodyStream>();
  reply.stream->pieces = std::numeric_limits<int>::max();
  reply.stream->piece = [](int) { return std::string(size_t{1} << 20, ' '); };
  std::lock_guard lock(mu_);
  forced_.insert_or_assign(std::move(path), std::move(reply));
}

void OrgServer::Hang(std::string path) {
  Response held = Response::Error(503, "released");
  std::lock_guard lock(mu_);
  held.gate = held_;
  forced_.insert_or_assign(std::move(path), std::move(held));
}

void OrgServer::ClearForcedReplies() {
  std::lock_guard lock(mu_);
  forced_.clear();
}

void OrgServer::ReleaseHeld() {
  std::shared_ptr<ReplyGate> gate;
  {
    std::lock_guard lock(mu_);
    // Replies already handed out keep the old gate. Hung paths must get the new one, or their next
    // request would find its gate open and be answered at once.
    gate = std::exchange(held_, std::make_shared<ReplyGate>());
    for (auto& [path, reply] : forced_)
      if (reply.gate) reply.gate = held_;
  }
  gate->Open();
}

std::vector<Request> OrgServer::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Request> OrgServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t OrgServer::CountOf(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void OrgServer::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
  counts_.clear();
}

bool OrgServer::WaitForRequests(std::string_view path, size_t n) const {
  return orvane::testutil::WaitUntil([&] { return CountOf(path) >= n; });
}

}  // namespace orvane::orgserver
