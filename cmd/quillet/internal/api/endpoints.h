// The organisation's built-in addresses, which flags and environment
// variables can replace.
#pragma once

namespace quillet::api {

// The gateway: an HTTPS origin with no path. The registry lies under it at
// /registry unless QUILLET_REGISTRY_URL names another.
inline constexpr const char* kDefaultMcpGatewayURL = "https://gateway.orvane.dev";
// The platform's identity API.
inline constexpr const char* kDefaultPlatformURL = "https://platform.orvane.dev/api";

}  // namespace quillet::api
