// Inside the auth component: the cross-process lock around a reload and a
// renewal of the credentials.
#pragma once

#include <functional>

#include "cmd/quillet/internal/auth/auth.h"

namespace quillet::auth::detail {

// Runs fn while holding the exclusive lock on ~/.quillet/credentials.lock,
// waiting as long as another process holds it.
orvane::errors::Result<Credentials> UnderCredentialLock(const std::function<orvane::errors::Result<Credentials>()>& fn);

}  // namespace quillet::auth::detail
