/*
 * Prepares a test's organisation server and the credentials file quillet reads from the sandbox
 * home. SetUp must succeed first, since SignIn takes its tokens from org_. WriteCredentials needs
 * only the home, so a test can also store tokens of its own choosing.
 */
#include "tests/harness/org.h"

#include <chrono>
#include <ctime>
#include <filesystem>

namespace orvane::testing {

void OrgTest::SetUp() {
  auto server = orgserver::OrgServer::Start();
  // The assertion leaves SetUp on failure, before the missing server is used.
  ASSERT_TRUE(server) << server.error().Message();
  org_ = std::move(*server);
  home_.SetEnv("QUILLET_PLATFORM_URL", org_->PlatformUrl());
  home_.SetEnv("QUILLET_GATEWAY_URL", org_->Url());
}

orgserver::TokenPair OrgTest::SignIn(int seconds) {
  auto tokens = org_->Identity().SignIn();
  WriteCredentials(tokens.access_token, tokens.refresh_token, seconds);
  return tokens;
}

void OrgTest::WriteCredentials(const std::string& access_token, const std::string& refresh_token, int seconds) {
  // The expiry is written in UTC: 3600 seconds at 10:00:00Z gives 11:00:00Z, and a negative value
  // gives a token already expired.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + seconds;
  char expiry[32];
  std::strftime(expiry, sizeof expiry, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  home_.WriteFile(".quillet/credentials", "access_token: \"" + access_token + "\"\nrefresh_token: \"" +
                                              refresh_token + "\"\nexpires_at: " + expiry +
                                              "\nuser_email: \"ada@example.com\"\nuser_id: \"user-ada\"\n"
                                              "org_id: \"org-example\"\norg_name: \"Example Org\"\n");
  // As quillet keeps them: its user's alone.
  std::filesystem::permissions(home_.Path(".quillet/credentials"), std::filesystem::perms::owner_read |
                                                                       std::filesystem::perms::owner_write);
}

}  // namespace orvane::testing
