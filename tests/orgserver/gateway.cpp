/*
 * Plays the MCP gateway in front of the registry's servers. Each request passes through serve,
 * which checks the token, organisation, device proof, server access, protocol version and session
 * in that order, then opens an event stream for a GET or hands a POST to post. That method runs
 * each JSON-RPC message through answer and sends the replies as JSON or as events. One mutex
 * guards the sessions, recorded proofs and the settings tests steer with; it is not recursive, so
 * serve releases it before calling methods that lock it themselves.
 */
#include "tests/orgserver/gateway.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "tests/orgserver/crypto.h"

namespace orvane::orgserver {

namespace {

using json = nlohmann::json;

// The gateway's refusals carry their reason in `message`.
Response refusal(int status, std::string_view message) { return Response::Json(status, {{"message", message}}); }

// Callers pass a null id where the message's own id cannot be relied on, such as for a body that
// does not parse.
json rpcErrorBody(const json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// A JSON-RPC error reply.
Response rpcError(int status, const json& id, int code, std::string_view message) {
  return Response::Json(status, rpcErrorBody(id, code, message));
}

// The reply to a POST that held nothing to answer, only notifications or responses.
Response accepted() { return Response{202, {}, "", {}, {}, {}}; }

// What a request's Accept takes: JSON replies, event streams. A missing
// Accept, */* and application/* take JSON.
struct Accepts {
  bool json = false;
  bool stream = false;
};

// An Accept that is present but empty takes neither form, unlike a missing one. The header
// "application/json, text/event-stream" sets both flags.
Accepts accepts(const Request& r) {
  auto accept = r.Header("Accept");
  if (!accept) return {true, false};
  Accepts out;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    // Parameters are dropped, so a q weight has no effect on the choice.
    item = item.substr(0, item.find(';'));
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    std::string type(item);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == "application/json" || type == "application/*" || type == "*/*") out.json = true;
    if (type == "text/event-stream" || type == "text/*" || type == "*/*") out.stream = true;
  }
  return out;
}

bool knownVersion(std::string_view v) {
  return std::ranges::find(kProtocolVersions, v) != std::end(kProtocolVersions);
}

// The server's name in a path /<name>/mcp, escapes resolved; nullopt for
// any other path.
std::optional<std::string> serverOfPath(std::string_view path) {
  constexpr std::string_view kSuffix = "/mcp";
  // The length check demands at least one character of name and keeps the subtraction below from
  // wrapping: "/github/mcp" has 11 characters, and 11 - 1 - 4 leaves the 6 of github.
  if (!path.starts_with('/') || !path.ends_with(kSuffix) || path.size() <= kSuffix.size() + 1) return std::nullopt;
  std::string_view segment = path.substr(1, path.size() - 1 - kSuffix.size());
  // Looked for before the escapes are resolved, so only a literal slash splits the path into more
  // segments.
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return PercentDecode(segment, false);
}

json toolsOf(const McpServer& server) {
  json tools = json::array();
  for (const auto& t : server.tools) {
    // A tool without a schema is listed as taking any object.
    json schema = t.input_schema.is_null() ? json{{"type", "object"}} : t.input_schema;
    tools.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", schema}});
  }
  return tools;
}

// Gives either a tool result or a JSON-RPC error object; answer tells them apart by the key
// "code", which a result must therefore never have at its top level.
json callTool(const McpServer& server, const json& params) {
  std::string name = params.is_object() ? JsonText(params, "name") : "";
  auto tool = std::ranges::find(server.tools, name, &Tool::name);
  if (tool == server.tools.end()) return {{"code", -32602}, {"message", "unknown tool: " + name}};
  json args = params.contains("arguments") ? params["arguments"] : json::object();
  if (!args.is_object()) return {{"code", -32602}, {"message", "arguments must be an object"}};
  if (tool->input_schema.is_object() && tool->input_schema.contains("required")) {
    // Only the presence of required arguments is checked, not their types: search_code without
    // query gives "missing argument query".
    for (const auto& key : tool->input_schema["required"]) {
      if (!args.contains(key.get<std::string>()))
        return {{"code", -32602}, {"message", "missing argument " + key.get<std::string>()}};
    }
  }
  std::string title = server.display_name.empty() ? server.name : server.display_name;
  std::string text = title + " ran " + name + " with " + args.dump();
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}};
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The three services are kept by reference and must outlive the gateway.
GatewayService::GatewayService(std::string base_url, const IdentityService& identity, DeviceService& devices,
                               const RegistryService& registry)
    : identity_(identity), devices_(devices), registry_(registry), proofs_(std::move(base_url)) {}

void GatewayService::AddRoutes(Router& router) {
  // One catch-all route for every method, so that serve itself decides between 404 and 405.
  router.AddPrefix(std::string(kAnyMethod), "/", [this](const Request& r) { return serve(r); });
}

Response GatewayService::serve(const Request& r) {
  auto name = serverOfPath(r.path);
  if (!name) return Response::Error(404, "not_found");
  auto who = identity_.BearerPrincipal(r);
  ProofCheck check;
  // The proof is checked only once the organisation header matches the token. Otherwise check
  // stays empty, and the refusals further down name the earlier problem first.
  if (who && !who->org_id.empty() && r.Header("X-Organization-Id") == who->org_id) check = proofs_.Check(r);
  std::optional<Response> refused;
  {
    std::lock_guard lock(mu_);
    // An empty method marks a check that did not run. Recording comes before the steered refusal,
    // so a request refused on purpose still leaves its proof in the list.
    if (record_checks_ && !check.method.empty()) proof_checks_.push_back(check);
    if (refuse_left_ != 0) {
      // A positive count runs down to zero; a negative one is left alone and refuses until
      // RefuseNext is called again.
      if (refuse_left_ > 0) --refuse_left_;
      refused = refusal(401, refuse_message_);
    }
  }
  if (refused) return std::move(*refused);
  if (!who) return refusal(401, "a current access token is required");
  if (who->org_id.empty() || r.Header("X-Organization-Id") != who->org_id)
    return refusal(403, "X-Organization-Id is not the token's organization");
  if (!check.ok) return refusal(401, "invalid device proof: " + check.reason);
  // The key counts as used from here on, even when the server turns out to be unknown or closed.
  devices_.MarkUsed(check.jkt);

  auto server = registry_.FindServer(*name);
  if (!server) return refusal(404, "no MCP server named " + json(*name).dump());
  if (!server->access) return refusal(403, "you have no access to the MCP server " + json(*name).dump());

  // A request without the header passes; only a version that is given and unknown is refused.
  if (auto version = r.Header("MCP-Protocol-Version"); version && !knownVersion(*version))
    return rpcError(400, nullptr, -32600, "unsupported MCP-Protocol-Version " + json(*version).dump());
  auto session = r.Header("Mcp-Session-Id");
  if (session) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(*session);
    // A session belongs to the server that opened it, so its id is unknown under another server's
    // path.
    if (it == sessions_.end() || it->second.server != server->name)
      return rpcError(404, nullptr, -32001, "no such session");
    if (r.method == "DELETE") {
      sessions_.erase(it);
      return Response{200, {}, "", {}, {}, {}};
    }
  }
  if (r.method == "GET") {
    if (!accepts(r).stream) return refusal(406, "a GET must accept text/event-stream");
    return eventStream(server->name, {}, true);
  }
  if (r.method == "POST") return post(r, *server);
  // Reached only without a session id, since a DELETE that names a session has returned above.
  if (r.method == "DELETE") return rpcError(400, nullptr, -32600, "DELETE needs an Mcp-Session-Id");
  Response out = refusal(405, "the gateway takes GET, POST and DELETE");
  out.headers.emplace_back("Allow", "GET, POST, DELETE");
  return out;
}

Response GatewayService::post(const Request& r, const McpServer& server) {
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return rpcError(400, nullptr, -32700, "the body is not JSON");
  const bool batch = body.is_array();
  // A single message becomes a list of one so that both forms share the loop; batch is remembered
  // for the shape of the reply.
  std::vector<json> messages = batch ? body.get<std::vector<json>>() : std::vector<json>{body};
  if (messages.empty()) return rpcError(400, nullptr, -32600, "an empty batch");

  const Accepts a = accepts(r);
  // Settled before any message is handled, so a client that can take no reply does not run a tool
  // or open a session first.
  const bool asks =
      std::ranges::any_of(messages, [](const json& m) { return m.is_object() && m.contains("id") && m.contains("method"); });
  if (asks && !a.json && !a.stream) return refusal(406, "Accept must take application/json or text/event-stream");

  std::vector<json> replies;
  std::string opened;  // the session an initialize opened
  bool calls_tool = false;
  for (const json& m : messages) {
    if (!m.is_object() || !m.contains("jsonrpc") || m["jsonrpc"] != "2.0") {
      replies.push_back(rpcErrorBody(nullptr, -32600, "not a JSON-RPC 2.0 message"));
      continue;
    }
    // Carries no method, so there is nothing to run and no reply.
    if (!m.contains("method")) continue;  // a response to a request of ours
    calls_tool = calls_tool || m["method"] == "tools/call";
    if (auto reply = answer(m, server, &opened)) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return accepted();

  // Still needed after the check above: a malformed message does not count as asking, yet it
  // produces an error reply.
  if (!a.json && !a.stream) return refusal(406, "Accept must take application/json or text/event-stream");
  Response out;
  // Events are used when the client takes no JSON, or when it takes streams and the POST calls a
  // tool. Only in the first case do the notifications, pacing and drops set by tests apply,
  // because the last argument is !a.json.
  if (!a.json || (calls_tool && a.stream)) {
    std::vector<std::string> events;
    for (const auto& reply : replies) events.push_back(reply.dump());
    out = eventStream(server.name, std::move(events), !a.json);
  } else {
    // A batch gets an array even when it holds a single reply.
    out = Response::Json(200, batch ? json(replies) : replies.front());
  }
  if (!opened.empty()) out.headers.emplace_back("Mcp-Session-Id", opened);
  return out;
}

// The message must be an object that has a method, as post makes sure; indexing a const json by a
// missing key is undefined. On initialize the new session's id is written to session_id.
std::optional<json> GatewayService::answer(const json& message, const McpServer& server, std::string* session_id) {
  if (!message["method"].is_string()) return rpcErrorBody(nullptr, -32600, "method must be a text");
  if (!message.contains("id")) return std::nullopt;  // a notification
  const json& id = message["id"];
  const std::string method = message["method"];
  const json params = message.value("params", json::object());
  auto result = [&](json value) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}; };

  if (method == "initialize") {
    std::string asked = params.is_object() ? JsonText(params, "protocolVersion") : "";
    // A version that is not known is answered with the last one in kProtocolVersions instead of an
    // error.
    std::string version = knownVersion(asked) ? asked : std::string(std::end(kProtocolVersions)[-1]);
    *session_id = RandomHex(16);
    {
      // The session is stored before the reply is built, so the client can use its id as soon as
      // it arrives.
      std::lock_guard lock(mu_);
      sessions_[*session_id] = Session{server.name, version};
    }
    json info = {{"name", server.name}, {"version", "1.0.0"}};
    if (!server.display_name.empty()) info["title"] = server.display_name;
    json init = {{"protocolVersion", version},
                 {"capabilities", {{"tools", {{"listChanged", false}}}, {"logging", json::object()}}},
                 {"serverInfo", info}};
    if (!server.description.empty()) init["instructions"] = server.description;
    return result(std::move(init));
  }
  if (method == "ping" || method == "logging/setLevel") return result(json::object());
  if (method == "tools/list") return result({{"tools", toolsOf(server)}});
  if (method == "tools/call") {
    json out = callTool(server, params);
    if (out.contains("code")) return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", out}};
    return result(std::move(out));
  }
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "method not found: " + method}}}};
}

Response GatewayService::eventStream(const std::string& server, std::vector<std::string> replies, bool steered) {
  auto body = std::make_shared<BodyStream>();
  int notifications = 0;
  {
    std::lock_guard lock(mu_);
    // The settings are copied when the stream is made, so later changes to the event count,
    // interval or drop point leave it as it is.
    notifications = steered ? shape_.events : 0;
    body->interval = steered ? shape_.interval : std::chrono::milliseconds(0);
    body->drop_after = steered ? drop_after_ : -1;
    // Gates are looked up piece by piece, and eventGate locks mu_, so the callback must not run
    // with the mutex held.
    if (steered && shape_.paced) body->gate = [this](int i) { return eventGate(i); };
  }
  body->pieces = notifications + static_cast<int>(replies.size());
  // Notifications come first, then the replies: with 3 notifications and 1 reply, pieces 0 to 2
  // are notes and piece 3 is replies[0]. The values are captured by copy or move because the
  // stream outlives this call, and sentAtMs is read when the piece is made.
  body->piece = [server, notifications, replies = std::move(replies)](int i) {
    if (i >= notifications) return "data: " + replies[static_cast<size_t>(i - notifications)] + "\n\n";
    json note = {{"jsonrpc", "2.0"},
                 {"method", "notifications/message"},
                 {"params",
                  {{"level", "info"},
                   {"logger", server},
                   {"data", {{"index", i}, {"sentAtMs", nowMillis()}, {"server", server}}}}}};
    return "data: " + note.dump() + "\n\n";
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
  // Gates opened for the previous shape are dropped, so they cannot let events of the new one
  // through early.
  event_gates_.clear();
}

// Whichever side asks first, the stream or ReleaseEvent, creates the gate, and the other finds the
// same one. Gates go by index alone, so paced streams open at the same time share them.
std::shared_ptr<ReplyGate> GatewayService::eventGate(int index) {
  std::lock_guard lock(mu_);
  auto& gate = event_gates_[index];
  if (!gate) gate = std::make_shared<ReplyGate>();
  return gate;
}

void GatewayService::ReleaseEvent(int index) { eventGate(index)->Open(); }

void GatewayService::DropStreamsAfter(int events) {
  std::lock_guard lock(mu_);
  // Any negative number is stored as -1, the value eventStream also uses for streams that are not
  // steered.
  drop_after_ = events < 0 ? -1 : events;
}

void GatewayService::RefuseNext(int n, std::string message) {
  std::lock_guard lock(mu_);
  refuse_left_ = n;
  refuse_message_ = std::move(message);
}

void GatewayService::RecordProofChecks(bool on) {
  std::lock_guard lock(mu_);
  // Switching off stops new entries but keeps those already recorded.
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
  // Counts recorded checks only, so proofs seen while recording was off are missing.
  for (const auto& c : proof_checks_) n += c.ok ? 1 : 0;
  return n;
}

size_t GatewayService::OpenSessions() const {
  std::lock_guard lock(mu_);
  // A session leaves the map only by a DELETE; none expires.
  return sessions_.size();
}

std::string GatewayService::LastProofKey() const {
  std::lock_guard lock(mu_);
  // Walks from the newest check back and skips failed ones, so a bad proof does not hide the last
  // good key.
  for (auto it = proof_checks_.rbegin(); it != proof_checks_.rend(); ++it)
    if (it->ok) return it->jkt;
  return "";
}

}  // namespace orvane::orgserver
