/*
 * Tests the in-memory keyring that other tests rely on: plain storage, each failing behaviour, the
 * length of a hang, destruction during a hang, and its installation as the default. Failures are
 * told apart by error kind, and Entry looks at the stored secrets without adding to the call
 * counts.
 */
#include "pkg/keyring/fake_keyring.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace orvane::keyring {
namespace {

using Behaviour = FakeKeyring::Behaviour;
using Call = FakeKeyring::Call;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(FakeKeyring, AnswersAsAKeyring) {
  FakeKeyring k;
  EXPECT_TRUE(k.Get("svc", "u").error().Is(kNotFound));
  ASSERT_TRUE(k.Set("svc", "u", "one"));
  ASSERT_TRUE(k.Set("svc", "u", "two"));
  k.Put("svc", "other", "three");
  EXPECT_EQ(k.Get("svc", "u").value(), "two");
  EXPECT_EQ(k.Get("svc", "other").value(), "three");
  ASSERT_TRUE(k.Delete("svc", "u"));
  EXPECT_EQ(k.Entry("svc", "u"), std::nullopt);
  EXPECT_TRUE(k.Delete("svc", "u").error().Is(kNotFound));
  EXPECT_EQ(k.Entry("svc", "other"), "three");
  // The Get and the Delete that found nothing count as well; Put and Entry do not.
  EXPECT_EQ(k.Calls(Call::kGet), 3);
  EXPECT_EQ(k.Calls(Call::kSet), 2);
  EXPECT_EQ(k.Calls(Call::kDelete), 2);
}

// Every kind of call fails as its behaviour says and leaves the entries alone.
TEST(FakeKeyring, FailingBehavioursLeaveTheEntries) {
  struct Case {
    Behaviour behaviour;
    const errors::Kind* kind;  // null: a plain refusal
  };
  for (Case c : {Case{Behaviour::kMissing, &kNotFound}, Case{Behaviour::kRefuse, nullptr},
                 Case{Behaviour::kWhileLocked, &kLocked}, Case{Behaviour::kWithoutKeyring, &kNoKeyring},
                 Case{Behaviour::kHang, &kTimeout}}) {
    // A bound of 1 ms, because the hanging case waits it out three times, once per kind of call.
    FakeKeyring k(milliseconds(1));
    k.Put("svc", "u", "kept");
    for (Call call : {Call::kGet, Call::kSet, Call::kDelete}) k.SetBehaviour(call, c.behaviour, "refused");
    const errors::Error errs[] = {k.Get("svc", "u").error(), k.Set("svc", "u", "new").error(),
                                  k.Delete("svc", "u").error()};
    for (const errors::Error& e : errs) {
      SCOPED_TRACE(e.Message());
      if (c.kind) {
        EXPECT_TRUE(e.Is(*c.kind));
      } else {
        EXPECT_EQ(e.Message(), "refused");
        // A refusal must not pass for one of the kinds that callers may handle specially.
        EXPECT_FALSE(e.Is(kNotFound) || e.Is(kTimeout) || e.Is(kLocked) || e.Is(kNoKeyring));
      }
    }
    // Neither the failed Set, which carried "new", nor the failed Delete touched the entry.
    EXPECT_EQ(k.Entry("svc", "u"), "kept");
  }
}

TEST(FakeKeyring, BehaviourIsPerCallKind) {
  FakeKeyring k;
  k.SetBehaviour(Call::kSet, Behaviour::kRefuse);
  k.Put("svc", "u", "s");
  EXPECT_FALSE(k.Set("svc", "u", "t"));
  // Get still answers, and the old value shows that the refused Set stored nothing.
  EXPECT_EQ(k.Get("svc", "u").value(), "s");
  k.SetBehaviour(Call::kSet, Behaviour::kAnswer);
  EXPECT_TRUE(k.Set("svc", "u", "t"));
  EXPECT_EQ(k.Entry("svc", "u"), "t");
}

TEST(FakeKeyring, HangLastsTheBound) {
  FakeKeyring k(milliseconds(150));
  k.SetBehaviour(Call::kGet, Behaviour::kHang);
  auto start = Clock::now();
  auto r = k.Get("svc", "u");
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.error().Is(kTimeout));
  // Only the lower limit is checked, since a busy machine may take longer to wake the call.
  EXPECT_GE(took, milliseconds(150));
}

// A caller that gave up on a hanging call may destroy the keyring while the
// call still waits: the call ends then, instead of touching freed memory.
TEST(FakeKeyring, DestructionEndsHangingCalls) {
  // A bound longer than any test: only the destruction can end the call.
  auto k = std::make_unique<FakeKeyring>(std::chrono::hours(1));
  k->SetBehaviour(Call::kGet, Behaviour::kHang);
  bool timed_out = false;
  // The raw pointer is copied on this thread, before the caller starts, so the caller never reads
  // k while it is being reset.
  std::thread caller([&, keyring = k.get()] { timed_out = keyring->Get("svc", "u").error().Is(kTimeout); });
  // Do counts the call and begins its wait without releasing the lock in between, so once the
  // count is visible the call is really hanging.
  EXPECT_TRUE(testutil::WaitUntil([&] { return k->Calls(Call::kGet) > 0; }));
  // Returns only after the hanging call has counted itself out.
  k.reset();
  // The join also makes timed_out, written by the other thread, ready to be read here.
  caller.join();
  EXPECT_TRUE(timed_out);
}

TEST(DefaultKeyring, ATestCanReplaceIt) {
  // Kept only to compare addresses; no call is made on it.
  Keyring& system = Default();
  FakeKeyring fake;
  {
    ScopedDefault installed(fake);
    EXPECT_EQ(&Default(), &fake);
  }
  EXPECT_EQ(&Default(), &system);
}

}  // namespace
}  // namespace orvane::keyring
