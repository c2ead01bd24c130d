// Inside the auth component: the cross-process lock around a reload and a
// renewal of the credentials.
#pragma once

#include <functional>
#include <stop_token>

#include "cmd/quillet/internal/auth/auth.h"

namespace quillet::auth::detail {

// Runs fn while holding the exclusive lock on ~/.quillet/credentials.lock.
// Waits up to 10 s for another holder, then fails with "lock credentials:
// ..." naming the lock file; a stop asked meanwhile ends the wait at once
// with an error of kind filelock::kStopped.
orvane::errors::Result<Credentials> UnderCredentialLock(std::stop_token stop,
                                                        const std::function<orvane::errors::Result<Credentials>()>& fn);

// Save, for a caller that holds the lock already.
orvane::errors::Result<void> SaveLocked(const Credentials& c);

}  // namespace quillet::auth::detail
