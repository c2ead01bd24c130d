// The replies the proxy writes itself rather than passing on the
// gateway's: the health check, the OAuth paths, refusals, the gateway
// unreachable, and the JSON-RPC error that replaces a gateway 401. Each is
// whole, its length set. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "pkg/errors/errors.h"

namespace quillet::proxy {

namespace bhttp = boost::beast::http;
using LocalReply = bhttp::response<bhttp::string_body>;

// status with that body; keep_alive false closes the connection after it.
LocalReply Reply(bhttp::status status, std::string_view content_type, std::string body, bool keep_alive);

// {"error":...,"message":...} and a newline, as the local JSON replies are
// written.
std::string LocalJSON(std::string_view error, std::string_view message);

LocalReply Health(bool keep_alive);
LocalReply NoOAuthHere(bool keep_alive);
// A request not addressed to the proxy itself.
LocalReply NotAddressedHere(bool keep_alive);
// A request refused before it reached the gateway: the status and its
// reason as the body.
LocalReply Refusal(bhttp::status status, bool keep_alive);
// 503 with Retry-After, closing the connection: the proxy sheds load.
LocalReply Overloaded();
// 502 "upstream gateway unreachable: " and the error.
LocalReply BadGateway(const orvane::errors::Error& e, bool keep_alive);

// The reason of a gateway 401: the `message` of its JSON body when there
// is one, else "unauthorized".
std::string RejectionReason(const std::string& body);
// The 503 that replaces a gateway 401: the gateway's headers but those of
// authentication, encoding and framing, and a JSON-RPC error whose message
// says whether the session was recovered.
LocalReply Rejection(const bhttp::fields& gateway_fields, const std::string& reason, bool recovered, bool keep_alive);

}  // namespace quillet::proxy
