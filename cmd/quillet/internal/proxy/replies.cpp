/*
 * Builds ready-to-send HTTP/1.1 responses from a status and a few strings, keeping no state
 * between calls. The plain-text and simple JSON replies are assembled in Reply, some with a body
 * from LocalJSON. Rejection assembles its own response because it begins with the gateway's header
 * fields, and takes its reason as a string such as RejectionReason extracts. In both places the
 * body is set before prepare_payload, which computes the length from it.
 */
#include "cmd/quillet/internal/proxy/replies.h"

#include <nlohmann/json.hpp>

#include "cmd/quillet/internal/proxy/rewrite.h"
#include "pkg/jsonwriter/jsonwriter.h"

namespace quillet::proxy {

namespace {

// Stands in when the writer yields no document, so the body is still a valid JSON-RPC error. Its
// code is written out here and again in RPCErrorReply; the two must be changed together.
constexpr std::string_view kFallbackReply =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Orvane could not authorize this request"}})";

std::string RPCErrorReply(const std::string& message) {
  orvane::json::Writer w(orvane::json::Style::kCompact);
  w.BeginObject();
  w.Member("jsonrpc", "2.0");
  // No request id is passed in, and JSON-RPC 2.0 uses null for an error that cannot be tied to
  // one.
  w.Key("id");
  w.Null();
  w.Key("error");
  w.BeginObject();
  w.Member("code", -32001);
  w.Member("message", message);
  w.EndObject();
  w.EndObject();
  auto doc = std::move(w).Finish();
  return doc ? *doc : std::string(kFallbackReply);
}

}  // namespace

LocalReply Reply(bhttp::status status, std::string_view content_type, std::string body, bool keep_alive) {
  LocalReply res{status, 11};
  res.set(bhttp::field::content_type, boost::beast::string_view(content_type.data(), content_type.size()));
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string LocalJSON(std::string_view error, std::string_view message) {
  orvane::json::Writer w(orvane::json::Style::kCompact);
  w.BeginObject();
  w.Member("error", error);
  w.Member("message", message);
  w.EndObject();
  auto doc = std::move(w).Finish();
  return (doc ? *doc : std::string("{}")) + "\n";
}

LocalReply Health(bool keep_alive) { return Reply(bhttp::status::ok, "text/plain; charset=utf-8", "ok", keep_alive); }

LocalReply NoOAuthHere(bool keep_alive) {
  return Reply(bhttp::status::not_found, "application/json",
               LocalJSON("not_found", "the Orvane proxy handles authentication; no OAuth is needed here"), keep_alive);
}

LocalReply NotAddressedHere(bool keep_alive) {
  return Reply(bhttp::status::forbidden, "application/json",
               LocalJSON("forbidden", "requests must be addressed to the Orvane proxy itself"), keep_alive);
}

LocalReply Refusal(bhttp::status status, bool keep_alive) {
  // For status 400 the body becomes "400 Bad Request".
  auto reason = bhttp::obsolete_reason(status);
  return Reply(status, "text/plain; charset=utf-8",
               std::to_string(static_cast<unsigned>(status)) + " " + std::string(reason.data(), reason.size()),
               keep_alive);
}

LocalReply Overloaded() {
  auto res = Refusal(bhttp::status::service_unavailable, false);
  res.set(bhttp::field::retry_after, "1");
  return res;
}

LocalReply BadGateway(const orvane::errors::Error& e, bool keep_alive) {
  return Reply(bhttp::status::bad_gateway, "text/plain; charset=utf-8",
               "upstream gateway unreachable: " + e.Message() + "\n", keep_alive);
}

std::string RejectionReason(const std::string& body) {
  // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
  // it ends in "unauthorized" like an absent, empty or non-string message.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object())
    if (auto it = parsed.find("message"); it != parsed.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  return "unauthorized";
}

LocalReply Rejection(const bhttp::fields& gateway_fields, const std::string& reason, bool recovered, bool keep_alive) {
  std::string message = "Orvane could not authorize this request (" + reason + "). " +
                        (recovered ? "Orvane has refreshed the session; retry." : "Sign out of Orvane and sign in again.");
  LocalReply res{bhttp::status::service_unavailable, 11};
  // Copied first, so that the fields set below have the last word. The gateway's Content fields
  // describe a body that is replaced here, and its Connection is dropped as hop-by-hop, leaving
  // keep_alive to decide.
  CopyEndToEnd(gateway_fields, res.base(), [](std::string_view name) {
    return EqualFold(name, "WWW-Authenticate") || EqualFold(name, "Content-Encoding") ||
           EqualFold(name, "Content-Length") || EqualFold(name, "Content-Type");
  });
  res.set(bhttp::field::content_type, "application/json");
  res.keep_alive(keep_alive);
  res.body() = RPCErrorReply(message);
  res.prepare_payload();
  return res;
}

}  // namespace quillet::proxy
