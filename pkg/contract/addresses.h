// The built-in addresses that more than one program shows.
#pragma once

namespace orvane::contract {

// The web dashboard: quillet's messages name it, the desktop's tray and its
// page open it.
inline constexpr char kDashboardURL[] = "https://app.orvane.dev/dashboard";
// The platform API that the desktop's gateway_url setting names by default.
inline constexpr char kDefaultPlatformAPIURL[] = "https://platform.orvane.dev/api";

}  // namespace orvane::contract
