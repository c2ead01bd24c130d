#include "tests/orgserver/orgserver.h"

namespace orvane::orgserver {

errors::Result<std::unique_ptr<OrgServer>> OrgServer::Start(const Options& options) {
  std::unique_ptr<OrgServer> s(new OrgServer());
  s->http_ = TRY_CTX(HttpServer::Listen("127.0.0.1", options.port, options.tls), "start organisation server");
  s->url_ = std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s->http_->Port());
  s->signer_ = TRY_CTX(TokenSigner::Create(), "start organisation server");
  s->identity_ = std::make_unique<IdentityService>(s->url_, *s->signer_);
  s->identity_->AddRoutes(s->router_, std::string(kPlatformBase));
  s->http_->Serve([self = s.get()](const Request& r) { return self->handle(r); }, options.threads);
  return s;
}

OrgServer::~OrgServer() { Stop(); }

void OrgServer::Stop() {
  if (http_) http_->Stop();
}

uint16_t OrgServer::Port() const { return http_->Port(); }

Response OrgServer::handle(const Request& request) {
  Response reply = router_(request);
  {
    std::lock_guard lock(mu_);
    log_.push_back(request);
    counts_[request.path]++;
    ++generation_;
  }
  arrived_.notify_all();
  return reply;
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

bool OrgServer::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = generation_;
    }
    if (condition()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(mu_);
    arrived_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)),
                        [&] { return generation_ != seen; });
  }
}

bool OrgServer::WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return CountOf(path) >= n; }, timeout);
}

}  // namespace orvane::orgserver
