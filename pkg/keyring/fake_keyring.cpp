/*
 * Holds entries and one rule per kind of call, all guarded by mu_. Get, Set and Delete pass their
 * work to Do, which counts the call and runs that work only if the rule says to answer. Put and
 * Entry go straight to the entries, uncounted and whatever the rules say.
 */
#include "pkg/keyring/fake_keyring.h"

namespace orvane::keyring {

FakeKeyring::FakeKeyring(std::chrono::milliseconds bound) : bound_(bound) {}

FakeKeyring::~FakeKeyring() {
  std::unique_lock lock(mu_);
  closing_ = true;
  cv_.notify_all();
  // Waiting releases the lock, which the woken calls need in order to finish.
  cv_.wait(lock, [&] { return active_ == 0; });
}

void FakeKeyring::SetBehaviour(Call call, Behaviour behaviour, std::string refusal) {
  std::lock_guard lock(mu_);
  // The enum's value is the index: kGet 0, kSet 1, kDelete 2. The call count is left alone when
  // the behaviour changes.
  Rule& rule = rules_[static_cast<int>(call)];
  rule.behaviour = behaviour;
  rule.refusal = std::move(refusal);
}

void FakeKeyring::Put(const std::string& service, const std::string& user, const std::string& secret) {
  std::lock_guard lock(mu_);
  entries_[{service, user}] = secret;
}

std::optional<std::string> FakeKeyring::Entry(const std::string& service, const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({service, user});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

int FakeKeyring::Calls(Call call) const {
  std::lock_guard lock(mu_);
  return rules_[static_cast<int>(call)].calls;
}

template <class T, class Answer>
errors::Result<T> FakeKeyring::Do(Call call, Answer answer) {
  std::unique_lock lock(mu_);
  Rule& rule = rules_[static_cast<int>(call)];
  // Counted before the behaviour runs, so Calls already shows a call that is still hanging.
  ++rule.calls;
  ++active_;
  std::optional<errors::Error> failure;
  switch (rule.behaviour) {
    case Behaviour::kAnswer:
      break;
    case Behaviour::kMissing:
      failure = NotFoundError();
      break;
    case Behaviour::kRefuse:
      failure = errors::Error(rule.refusal);
      break;
    case Behaviour::kWhileLocked:
      failure = LockedError();
      break;
    case Behaviour::kWithoutKeyring:
      failure = NoKeyringError("no session bus");
      break;
    case Behaviour::kHang:
      // The lock is free during the wait, so other calls go on. Their notify_all wakes this one
      // too, and the predicate sends it back to waiting.
      cv_.wait_for(lock, bound_, [&] { return closing_; });
      failure = TimeoutError(bound_);
      break;
  }
  errors::Result<T> result = failure ? errors::Fail(*std::move(failure)) : answer();
  // Done under the lock, so the destructor cannot get past its wait before this call lets go of
  // mu_.
  --active_;
  cv_.notify_all();
  return result;
}

errors::Result<std::string> FakeKeyring::Get(const std::string& service, const std::string& user) {
  // Runs with mu_ held, so it must use entries_ directly: Entry would lock the same mutex again.
  return Do<std::string>(Call::kGet, [&]() -> errors::Result<std::string> {
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return errors::Fail(NotFoundError());
    return it->second;
  });
}

errors::Result<void> FakeKeyring::Set(const std::string& service, const std::string& user, const std::string& secret) {
  return Do<void>(Call::kSet, [&]() -> errors::Result<void> {
    entries_[{service, user}] = secret;
    return {};
  });
}

errors::Result<void> FakeKeyring::Delete(const std::string& service, const std::string& user) {
  return Do<void>(Call::kDelete, [&]() -> errors::Result<void> {
    if (entries_.erase({service, user}) == 0) return errors::Fail(NotFoundError());
    return {};
  });
}

}  // namespace orvane::keyring
