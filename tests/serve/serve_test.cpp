#include <csignal>

#include <gtest/gtest.h>

#include "tests/serve/serve_fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ServeTest, SignedInServeForwardsAndStopsOnTerminate) {
  SignIn();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  ASSERT_TRUE(WaitListening(*serve));
  HttpReply r = Call("github");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  serve->Signal(SIGTERM);
  auto done = serve->Wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "proxy stopped\n");
}

}  // namespace
}  // namespace orvane::testing
