// End-to-end tests against the local organisation: the server running on
// this machine, quillet's platform and gateway addresses pointing at it, and
// a way to start signed in.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/orgserver/orgserver.h"

namespace orvane::testing {

class OrgTest : public ::testing::Test {
 protected:
  // Starts the server and sets QUILLET_PLATFORM_URL and QUILLET_GATEWAY_URL
  // for quillet. A fixture that overrides SetUp calls this first.
  void SetUp() override;

  // Signs the default person in as `quillet login` would leave it, the
  // access token good for `seconds`; returns the tokens the server issued.
  orgserver::TokenPair SignIn(int seconds = 3600);
  // Writes the default person's credentials file with these tokens.
  void WriteCredentials(const std::string& access_token, const std::string& refresh_token, int seconds);

  std::unique_ptr<orgserver::OrgServer> org_;
  Sandbox home_;
};

}  // namespace orvane::testing
