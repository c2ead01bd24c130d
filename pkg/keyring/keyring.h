// The operating system's keyring: secrets stored by service and user name.
// On this platform it is the Secret Service (through libsecret). Every call
// gives up after its bound; a machine without a Secret Service (no session
// bus, no keyring daemon) behaves as a keyring that refuses every call, and
// says so at once rather than after the bound.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace orvane::keyring {

// The keyring answered that the entry does not exist, and nothing locked
// could be hiding it.
extern const errors::Kind kNotFound;
// The keyring holds the entry, or may, but is locked: it cannot say.
extern const errors::Kind kLocked;
// There is no keyring to ask: no session bus, or no Secret Service on it.
extern const errors::Kind kNoKeyring;
// The keyring did not answer within the bound.
extern const errors::Kind kTimeout;

// Any thread may call these; each call is independent. Service, user and
// secret are UTF-8 text; anything else is refused, never stored cut short.
// Errors of no kind above are the keyring's refusals, carrying its own
// message.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The secret stored for the entry; kNotFound when there is none, kLocked
  // when a locked entry matches or the default collection is locked.
  virtual errors::Result<std::string> Get(const std::string& service, const std::string& user) = 0;
  // Creates the entry or replaces its secret.
  virtual errors::Result<void> Set(const std::string& service, const std::string& user, const std::string& secret) = 0;
  // Removes the entry; kNotFound when there was none.
  virtual errors::Result<void> Delete(const std::string& service, const std::string& user) = 0;
};

inline constexpr std::chrono::milliseconds kDefaultBound{3000};

// The system keyring, each call bounded by `bound`: a call still running
// then is cancelled and fails with kTimeout.
std::unique_ptr<Keyring> NewSystem(std::chrono::milliseconds bound = kDefaultBound);

// The keyring the program uses: the system's, unless a test installed another.
Keyring& Default();
// For tests: replaces what Default returns (null restores the system's).
void SetDefaultForTest(Keyring* keyring);

// The errors every keyring gives for a missing entry, a locked keyring, no
// keyring (with the reason), and a call that its bound cut short.
errors::Error NotFoundError();
errors::Error LockedError();
errors::Error NoKeyringError(std::string_view reason);
errors::Error TimeoutError(std::chrono::milliseconds bound);

}  // namespace orvane::keyring
