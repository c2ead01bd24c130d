#include "pkg/keyring/keyring.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace orvane::keyring {
namespace {

// A machine without a session bus: no address, an empty runtime directory,
// and no display through which GLib could start a bus of its own.
class NoSessionBus : public ::testing::Test {
 protected:
  testutil::TempDir runtime_{"keyring-runtime"};
  testutil::ScopedEnv address_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  testutil::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.Path().c_str()};
  testutil::ScopedEnv display_{"DISPLAY", nullptr};
  // A bound longer than any test: a call that waited for it, rather than
  // being told at once, would hang.
  std::unique_ptr<Keyring> keyring_ = NewSystem(std::chrono::hours(1));
};

using Op = std::function<errors::Result<void>(Keyring&)>;

const std::pair<const char*, Op> kOps[] = {
    {"get",
     [](Keyring& k) -> errors::Result<void> {
       auto r = k.Get("orvane-test", "nobody");
       if (!r) return errors::Fail(r.error());
       return {};
     }},
    {"set", [](Keyring& k) { return k.Set("orvane-test", "nobody", "secret"); }},
    {"delete", [](Keyring& k) { return k.Delete("orvane-test", "nobody"); }},
};

// The keyring says at once that there is none, with GLib's reason, rather
// than timing out.
TEST_F(NoSessionBus, EveryCallFailsFast) {
  for (const auto& [name, op] : kOps) {
    SCOPED_TRACE(name);
    auto r = op(*keyring_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kNoKeyring)) << r.error().Message();
    EXPECT_FALSE(r.error().Is(kTimeout) || r.error().Is(kNotFound) || r.error().Is(kLocked));
    EXPECT_THAT(r.error().Message(), testing::StartsWith("no keyring on this machine: "));
  }
}

TEST_F(NoSessionBus, CallsFromManyThreadsEachFailFast) {
  std::vector<std::thread> threads;
  std::vector<int> failed(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (const auto& op : kOps) failed[i] += !op.second(*keyring_) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failed) EXPECT_EQ(f, 3);
}

// Text that the keyring would cut short or garble is refused before any call.
TEST_F(NoSessionBus, RefusesWhatIsNotText) {
  for (const std::string& bad : {std::string("ab\0cd", 5), std::string("\xff\xfe"), std::string("\xc3")}) {
    auto r = keyring_->Set("orvane-test", "nobody", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "the keyring secret is not UTF-8 text");
    EXPECT_EQ(keyring_->Get("orvane-test", bad).error().Message(), "the keyring user is not UTF-8 text");
  }
}

}  // namespace
}  // namespace orvane::keyring
