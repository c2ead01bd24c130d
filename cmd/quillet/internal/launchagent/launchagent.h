// Installing `quillet serve` as a background service that starts at login.
// Only macOS has one; here both operations fail, saying so.
#pragma once

#include "pkg/errors/errors.h"

namespace quillet::launchagent {

// Fails with "--install is only supported on macOS (Linux/Windows support coming)".
orvane::errors::Result<void> Install();
// Fails with "--uninstall is only supported on macOS".
orvane::errors::Result<void> Uninstall();

}  // namespace quillet::launchagent
