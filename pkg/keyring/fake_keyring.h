// An in-memory keyring for tests of the code that uses a keyring. Each kind
// of call does what the test set for it: answer from memory (the default),
// fail as not found, refuse with an error, fail as locked or as no keyring,
// or hang until the bound passes and then fail with kTimeout, as the system
// keyring does with a keyring daemon that never answers. Any thread may call it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/keyring/keyring.h"

namespace orvane::keyring {

class FakeKeyring : public Keyring {
 public:
  enum class Call { kGet, kSet, kDelete };
  enum class Behaviour {
    kAnswer,    // as a keyring: from the entries held in memory
    kMissing,   // fails with kNotFound
    kRefuse,    // fails with the refusal's message
    kWhileLocked,     // fails with kLocked
    kWithoutKeyring,  // fails with kNoKeyring, as on a machine without a keyring
    kHang,      // waits for the bound, then fails with kTimeout
  };

  // `bound`: how long a hanging call waits; give a short one to test a
  // caller's time-out path quickly.
  explicit FakeKeyring(std::chrono::milliseconds bound = kDefaultBound);
  // Wakes the calls still hanging (they fail with kTimeout) and waits for
  // every call to return, so that a caller's abandoned call never outlives it.
  ~FakeKeyring() override;
  FakeKeyring(const FakeKeyring&) = delete;
  FakeKeyring& operator=(const FakeKeyring&) = delete;

  // What calls of that kind do from now on.
  void SetBehaviour(Call call, Behaviour behaviour, std::string refusal = "the keyring refused the call");

  // Puts an entry in place, as if it had been stored earlier.
  void Put(const std::string& service, const std::string& user, const std::string& secret);
  // The entry's secret; nullopt when there is none.
  std::optional<std::string> Entry(const std::string& service, const std::string& user) const;
  // How many calls of that kind were made, whatever they did.
  int Calls(Call call) const;

  errors::Result<std::string> Get(const std::string& service, const std::string& user) override;
  errors::Result<void> Set(const std::string& service, const std::string& user, const std::string& secret) override;
  errors::Result<void> Delete(const std::string& service, const std::string& user) override;

 private:
  struct Rule {
    Behaviour behaviour = Behaviour::kAnswer;
    std::string refusal;
    int calls = 0;
  };
  using Key = std::pair<std::string, std::string>;

  // Counts the call and does what its rule says: `answer` (run under the
  // lock) for kAnswer, else the rule's error, after the wait for kHang.
  template <class T, class Answer>
  errors::Result<T> Do(Call call, Answer answer);

  const std::chrono::milliseconds bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::string> entries_;
  Rule rules_[3];
  int active_ = 0;
  bool closing_ = false;
};

// Installs a keyring as Default() for the life of the object.
class ScopedDefault {
 public:
  explicit ScopedDefault(Keyring& keyring) { SetDefaultForTest(&keyring); }
  ~ScopedDefault() { SetDefaultForTest(nullptr); }
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;
};

}  // namespace orvane::keyring
