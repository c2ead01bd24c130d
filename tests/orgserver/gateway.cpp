#include "tests/orgserver/gateway.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvane::orgserver {

namespace {

using json = nlohmann::json;

// The gateway's refusals carry their reason in `message`.
Response refusal(int status, std::string_view message) { return Response::Json(status, {{"message", message}}); }

// A JSON-RPC error reply.
Response rpcError(int status, const json& id, int code, std::string_view message) {
  return Response::Json(status, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// Whether the request asks for an event stream: a GET, or a POST whose
// Accept names text/event-stream and not application/json.
bool wantsStream(const Request& r) {
  if (r.method == "GET") return true;
  std::string accept = r.Header("Accept").value_or("");
  return accept.find("text/event-stream") != std::string::npos && accept.find("application/json") == std::string::npos;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

GatewayService::GatewayService(std::string base_url, const IdentityService& identity, DeviceService& devices)
    : identity_(identity), devices_(devices), proofs_(std::move(base_url)) {}

void GatewayService::AddRoutes(Router& router, const std::string& base_path) {
  router.AddPrefix(std::string(kAnyMethod), base_path + "/",
                   [this, base_path](const Request& r) { return serve(r, base_path); });
}

Response GatewayService::serve(const Request& r, const std::string& base_path) {
  auto who = identity_.BearerPrincipal(r);
  ProofCheck check;
  if (who && !who->org_id.empty() && r.Header("X-Organization-Id") == who->org_id) check = proofs_.Check(r);
  std::optional<Response> refused;
  {
    std::lock_guard lock(mu_);
    if (record_checks_ && !check.method.empty()) proof_checks_.push_back(check);
    if (refuse_left_ != 0) {
      if (refuse_left_ > 0) --refuse_left_;
      refused = refusal(401, refuse_message_);
    }
  }
  if (refused) return std::move(*refused);
  if (!who) return refusal(401, "a current access token is required");
  if (who->org_id.empty() || r.Header("X-Organization-Id") != who->org_id)
    return refusal(403, "X-Organization-Id is not the token's organization");
  if (!check.ok) return refusal(401, "invalid device proof: " + check.reason);
  devices_.MarkUsed(check.jkt);

  std::string server = r.path.substr(base_path.size() + 1);
  if (r.method != "GET" && r.method != "POST") return refusal(405, "the gateway takes GET and POST");
  if (r.method == "POST") {
    json message = json::parse(r.body, nullptr, false);
    if (!message.is_object() || !message.contains("method") || !message["method"].is_string())
      return rpcError(400, nullptr, -32700, "the body is not a JSON-RPC message");
    if (!message.contains("id")) return Response{202, {}, "", {}, {}, {}};  // a notification
    if (!wantsStream(r))
      return Response::Json(200, {{"jsonrpc", "2.0"},
                                  {"id", message["id"]},
                                  {"result", {{"server", server}, {"method", message["method"]}}}});
  }
  return eventStream(server);
}

Response GatewayService::eventStream(const std::string& server) {
  auto body = std::make_shared<BodyStream>();
  {
    std::lock_guard lock(mu_);
    body->pieces = shape_.events;
    body->interval = shape_.interval;
    body->drop_after = drop_after_;
    if (shape_.paced) body->gate = [this](int i) { return eventGate(i); };
  }
  body->piece = [server](int i) {
    return "data: " + json({{"index", i}, {"sentAtMs", nowMillis()}, {"server", server}}).dump() + "\n\n";
  };
  body->on_begin = [this] {
    std::lock_guard lock(mu_);
    ++open_streams_;
  };
  body->on_end = [this] {
    std::lock_guard lock(mu_);
    --open_streams_;
  };
  Response out{200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, "", {}, {}, {}};
  out.stream = std::move(body);
  return out;
}

void GatewayService::SetStream(StreamShape shape) {
  std::lock_guard lock(mu_);
  shape_ = shape;
  event_gates_.clear();
}

std::shared_ptr<ReplyGate> GatewayService::eventGate(int index) {
  std::lock_guard lock(mu_);
  auto& gate = event_gates_[index];
  if (!gate) gate = std::make_shared<ReplyGate>();
  return gate;
}

void GatewayService::ReleaseEvent(int index) { eventGate(index)->Open(); }

void GatewayService::DropStreamsAfter(int events) {
  std::lock_guard lock(mu_);
  drop_after_ = events < 0 ? -1 : events;
}

void GatewayService::RefuseNext(int n, std::string message) {
  std::lock_guard lock(mu_);
  refuse_left_ = n;
  refuse_message_ = std::move(message);
}

void GatewayService::RecordProofChecks(bool on) {
  std::lock_guard lock(mu_);
  record_checks_ = on;
}

int GatewayService::OpenStreams() const {
  std::lock_guard lock(mu_);
  return open_streams_;
}

std::vector<ProofCheck> GatewayService::ProofChecks() const {
  std::lock_guard lock(mu_);
  return proof_checks_;
}

size_t GatewayService::ValidProofs() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : proof_checks_) n += c.ok ? 1 : 0;
  return n;
}

std::string GatewayService::LastProofKey() const {
  std::lock_guard lock(mu_);
  for (auto it = proof_checks_.rbegin(); it != proof_checks_.rend(); ++it)
    if (it->ok) return it->jkt;
  return "";
}

}  // namespace orvane::orgserver
