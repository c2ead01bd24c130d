// What the network tells about a request that came through other hands.
#pragma once

#include <string>
#include <string_view>

namespace orvane::iputil {

// The scheme the client used: the first comma-separated item of the
// X-Forwarded-Proto value, blanks trimmed and lower-cased, when that is
// "http" or "https"; else "https" for a TLS connection and "http" otherwise.
std::string ForwardedScheme(std::string_view x_forwarded_proto, bool tls);

}  // namespace orvane::iputil
