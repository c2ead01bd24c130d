// `quillet serve` while another quillet process holds the credentials lock:
// a renewal waits for it, and the terminate signal still ends serve within
// its grace, whichever of serve's parts is waiting.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/filelock/filelock.h"
#include "tests/serve/serve_fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(ServeTest, TerminateEndsServeWhileAnotherProcessHoldsTheCredentialsLock) {
  struct Case {
    const char* name;
    int seconds_left;  // of the access token
    bool configured;   // a client for the re-sync loop
    bool request;      // a tool's request, which refreshes on demand
  } cases[] = {
      {"a tool's request renews on demand", 20, false, true},
      {"the re-sync loop renews", 100, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = FreePort();
    SignIn(c.seconds_left);
    if (c.configured) home_.WriteFile(".quillet/settings.yaml", "configured_clients:\n  - cursor\n");
    // The other process: a renewal of its own in progress.
    auto other = filelock::FileLock::Open(home_.Path(".quillet/credentials.lock"));
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Lock());
    testutil::DirWatch watch(home_.Path(".quillet"));

    auto serve = StartServe();
    ASSERT_TRUE(serve);
    ASSERT_TRUE(WaitListening(*serve));
    std::thread tool;
    if (c.request) tool = std::thread([this] { Call("github"); });
    // serve has reached the lock, and waits for it.
    ASSERT_EQ(watch.Wait({{"credentials.lock", testutil::FileEvent::kOpened}}), 0) << serve->Err();
    const auto reached = Clock::now();

    // serve ends while the lock is still held: the stop, not the lock's
    // release, ended the wait.
    serve->Signal(SIGTERM);
    auto done = serve->Wait();
    { auto released = std::move(*other); }
    if (tool.joinable()) tool.join();
    EXPECT_EQ(done.exit_code, 0) << "signal " << done.signal << "\n" << done.err;
    EXPECT_EQ(done.out, "proxy stopped\n");
    // Nor did the wait run out: a renewal that gives up says so, and the
    // re-sync's, which says nothing, would have kept serve past the wait.
    EXPECT_EQ(done.err.find("gave up waiting"), std::string::npos) << done.err;
    if (!c.request) {
      EXPECT_LT(Clock::now() - reached, filelock::kDefaultWait) << "serve waited out the lock";
    }
  }
}

// A command whose credentials are due waits for the lock only so long, then
// says which lock file held it up.
TEST_F(ServeTest, ACommandGivesUpOnTheCredentialsLockAfterTenSeconds) {
  SignIn(60);
  const std::string lock_path = home_.Path(".quillet/credentials.lock");
  auto other = filelock::FileLock::Open(lock_path);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Lock());
  Outcome r = home_.Quillet({"servers"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lock credentials: another process held the lock on " + lock_path +
                       " for 10 s; gave up waiting"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(org_->CountOf("/api/v1/identity/token/refresh"), 0u);
}

}  // namespace
}  // namespace orvane::testing
