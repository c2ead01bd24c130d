/*
 * Both operations only return a fixed error, so a caller sees a failure and not a silent success.
 */
#include "cmd/quillet/internal/launchagent/launchagent.h"

namespace quillet::launchagent {

orvane::errors::Result<void> Install() {
  return orvane::errors::Fail("--install is only supported on macOS (Linux/Windows support coming)");
}

orvane::errors::Result<void> Uninstall() { return orvane::errors::Fail("--uninstall is only supported on macOS"); }

}  // namespace quillet::launchagent
