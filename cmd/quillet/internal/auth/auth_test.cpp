/*
 * Checks how credentials are judged, saved, loaded and renewed. Tests that touch files use the
 * Home fixture, so ~/.quillet lies in a temporary home. Renewals go through LoadValid and
 * RefreshShared with loopback platform addresses that give no useful reply, so each outcome comes
 * from local state or from the failed request itself. The agent tests put a fake keyring in place
 * of the default one, and the lock tests hold credentials.lock themselves, as another process
 * would, while the call under test runs on a second thread.
 */
#include "cmd/quillet/internal/auth/auth.h"

#include <sys/stat.h>

#include <filesystem>

#include <thread>

#include <gtest/gtest.h>

#include "cmd/quillet/internal/auth/identity.h"
#include "cmd/quillet/internal/auth/lock.h"
#include "pkg/base64/base64.h"
#include "pkg/filelock/filelock.h"
#include "pkg/keyring/fake_keyring.h"
#include "tests/support/testutil.h"

namespace quillet::auth {
namespace {

using orvane::timeutil::Time;

// Time counts in nanoseconds, so every offset in seconds is multiplied by this; 1'800'000'000 s
// becomes 1.8e18, still within int64_t.
constexpr int64_t kSecond = 1'000'000'000;

// Gives each test a home of its own, so that saving and clearing do not touch the credentials of
// whoever runs the tests.
class Home : public orvane::testutil::TempHome {
 protected:
  Home() : TempHome("auth-test") {}
};

// Due and valid are separate answers: with 119 s or even 0 s left the token still counts as valid
// although its renewal is due. The cases of 121 and 119 s lie on either side of the 120 s limit,
// and an empty token is due and invalid even with an hour left.
TEST(Credentials, RenewalIsDueWithinTwoMinutes) {
  const Time now{1'800'000'000 * kSecond, 0};
  struct Case { const char* token; int64_t left_seconds; bool due; bool valid; } cases[] = {
      {"t", 121, false, true}, {"t", 119, true, true}, {"t", 0, true, true},
      {"t", -1, true, false},  {"", 3600, true, false},
  };
  for (const auto& c : cases) {
    Credentials cr;
    cr.access_token = c.token;
    cr.expires_at = {now.unix_nanos + c.left_seconds * kSecond, 0};
    EXPECT_EQ(cr.NeedsRefresh(now), c.due) << c.left_seconds;
    EXPECT_EQ(cr.IsValid(now), c.valid) << c.left_seconds;
  }
}

TEST_F(Home, SaveWritesTheFileInOrderAndLoadReadsItBack) {
  Credentials c;
  c.access_token = "at";
  c.refresh_token = "";
  // The instant is 08:00:00 UTC on 2027-01-15; the offset of 2 h makes it print as 10:00:00+02:00,
  // and the 250'000'000 ns as .25.
  c.expires_at = {1'800'000'000 * kSecond + 250'000'000, 2 * 3600};
  c.user_email = "ada@example.com";
  c.user_id = "u1";
  c.org_id = "o1";
  ASSERT_TRUE(Save(c));
  // Compared as exact text to fix the order of the keys. The empty refresh_token is written, while
  // the empty org_name, agent_id and client_id leave no line.
  EXPECT_EQ(home_dir_.Read(".quillet/credentials"),
            "access_token: \"at\"\nrefresh_token: \"\"\nexpires_at: 2027-01-15T10:00:00.25+02:00\n"
            "user_email: \"ada@example.com\"\nuser_id: \"u1\"\norg_id: \"o1\"\n");
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/.quillet/credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/.quillet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A colon and quotes inside a value would upset the file's syntax if written unescaped, so
  // reading the name back unchanged shows that it was escaped.
  c.org_name = "Acme: \"quoted\"";
  c.agent_id = "a1";
  c.client_id = "c1";
  ASSERT_TRUE(Save(c));
  auto back = Load();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->org_name, c.org_name);
  EXPECT_EQ(back->client_id, "c1");
  EXPECT_EQ(back->expires_at.unix_nanos, c.expires_at.unix_nanos);
  // The offset is checked apart from the instant, since an expiry converted to UTC would pass the
  // check above and still lose it.
  EXPECT_EQ(back->expires_at.offset_seconds, 7200);
  EXPECT_TRUE(back->IsAgent());
}

TEST_F(Home, LoadAndClearErrors) {
  auto missing = Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("not logged in — run 'quillet login' first: "));
  // The cause's kind must survive the friendlier message, so callers can tell a missing file from
  // an unreadable one.
  EXPECT_TRUE(missing.error().Is(orvane::errors::kNotExist));
  EXPECT_TRUE(Clear());  // nothing to remove
  home_dir_.Write(".quillet/credentials", "access_token: [unclosed");
  EXPECT_TRUE(Load().error().Message().starts_with("parse credentials: "));
  // Here the syntax is sound and only the time cannot be read; it fails with the same prefix as
  // broken syntax.
  home_dir_.Write(".quillet/credentials", "expires_at: tomorrow\n");
  EXPECT_TRUE(Load().error().Message().starts_with("parse credentials: "));
  // Nested far too deep: a parse error, not a stack overflow.
  home_dir_.Write(".quillet/credentials", "access_token: " + std::string(100000, '{') + "\n");
  EXPECT_TRUE(Load().error().Message().starts_with("parse credentials: "));
  // A FIFO is not waited on.
  std::filesystem::remove(home_ + "/.quillet/credentials");
  ASSERT_EQ(::mkfifo((home_ + "/.quillet/credentials").c_str(), 0600), 0);
  EXPECT_EQ(Load().error().Message(),
            "read credentials: read " + home_ + "/.quillet/credentials: not a regular file (a FIFO)");
  // Clear removes the FIFO too, without reading it; the next Load finding nothing proves that it
  // went.
  ASSERT_TRUE(Clear());
  EXPECT_TRUE(Load().error().Is(orvane::errors::kNotExist));
}

// Joins header, claims and signature with dots, as a JWT is laid out. The signature can be a fixed
// text because IdentityFromToken does not verify it.
std::string token(const std::string& claims) {
  return orvane::base64::EncodeURL(R"({"alg":"ES256","typ":"JWT"})") + "." + orvane::base64::EncodeURL(claims) + ".c2ln";
}

TEST(IdentityFromToken, AgentAndFirstOrganisation) {
  // With two organisations the first wins. Readable claims that lack a field and tokens that
  // cannot be read both give empty texts, not an error.
  struct Case { std::string token; std::string agent, org; } cases[] = {
      {token(R"({"agentId":"ag","organizations":[{"organizationId":"o1"},{"organizationId":"o2"}]})"), "ag", "o1"},
      {token(R"({"sub":"u"})"), "", ""},
      {token(R"({"organizations":[]})"), "", ""},
      {"not.a.jwt", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [agent, org] = IdentityFromToken(c.token);
    EXPECT_EQ(agent, c.agent) << c.token;
    EXPECT_EQ(org, c.org) << c.token;
  }
}

TEST(RequestTimeout, ThirtySecondsUnlessATestShortensIt) {
  // Zero, a negative number and digits followed by other characters all fall back to 30000 ms, so
  // a bad value cannot remove the bound.
  struct Case { const char* value; int64_t ms; } cases[] = {
      {nullptr, 30000}, {"", 30000}, {"250", 250}, {"0", 30000}, {"-5", 30000}, {"12x", 30000},
  };
  for (const auto& c : cases) {
    orvane::testutil::ScopedEnv env("QUILLET_TEST_REQUEST_TIMEOUT_MS", c.value);
    EXPECT_EQ(RequestTimeout().count(), c.ms) << (c.value ? c.value : "unset");
  }
}

// The first argument is the interval in seconds and the second the number of slow-downs: 3 is
// raised to the minimum of 5, 7 stays, and 5 with two slow-downs gives 5 + 2 * 5 = 15.
TEST(PollWait, AtLeastFiveSecondsAndFiveMorePerSlowDown) {
  EXPECT_EQ(PollWait(0, 0).count(), 5);
  EXPECT_EQ(PollWait(3, 0).count(), 5);
  EXPECT_EQ(PollWait(7, 0).count(), 7);
  EXPECT_EQ(PollWait(5, 1).count(), 10);
  EXPECT_EQ(PollWait(5, 2).count(), 15);
}

TEST_F(Home, AgentRenewalReportsAKeyringThatDoesNotAnswer) {
  orvane::keyring::FakeKeyring keyring(std::chrono::milliseconds(50));
  orvane::keyring::SetDefaultForTest(&keyring);
  keyring.SetBehaviour(orvane::keyring::FakeKeyring::Call::kGet, orvane::keyring::FakeKeyring::Behaviour::kHang);
  Credentials agent;
  agent.access_token = "old";
  agent.client_id = "c1";
  // Zero is the start of 1970, not kNoExpiry, so this is an expiry long past and LoadValid has to
  // renew.
  agent.expires_at = {0, 0};
  ASSERT_TRUE(Save(agent));
  auto renewed = LoadValid({}, "http://127.0.0.1:1/api");
  // Put back before the first assertion that can leave the test, or the default would go on
  // pointing at a destroyed local.
  orvane::keyring::SetDefaultForTest(nullptr);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().Message(),
            "could not read this agent's client secret from the keychain: keychain did not respond — run 'quillet "
            "agent login' to store it again");
}

// An agent's renewal that the platform failed (the connection refused or
// reset) keeps the agent signed in and says so.
TEST_F(Home, AgentRenewalThePlatformFailedIsNoRefusal) {
  orvane::keyring::FakeKeyring keyring;
  orvane::keyring::ScopedDefault scoped(keyring);
  keyring.Put("quillet-agent", "c1", "secret");
  orvane::testutil::SilentServer resetting(orvane::testutil::SilentServer::Then::kReset);
  // One address is expected to refuse the connection and the other to reset it; both must give the
  // same message up to the transport's own words.
  for (const std::string& platform : {std::string("http://127.0.0.1:1/api"), resetting.Url() + "/api"}) {
    SCOPED_TRACE(platform);
    Credentials agent;
    agent.access_token = "old";
    agent.client_id = "c1";
    agent.expires_at = {0, 0};
    ASSERT_TRUE(Save(agent));
    auto renewed = LoadValid({}, platform);
    ASSERT_FALSE(renewed);
    EXPECT_TRUE(renewed.error().Message().starts_with(
        "renewing the session failed on the platform's side — you are still signed in, try again: exchanging agent "
        "credentials: Post \"" + platform + "/v1/identity/agent-credentials\": "))
        << renewed.error().Message();
    // The failed renewal must leave the saved token in place for another try.
    EXPECT_EQ(Load()->access_token, "old");
  }
}

// Another process rotated the tokens: the holder adopts the file and makes
// no request (the platform address here answers nothing).
TEST_F(Home, SharedRenewalAdoptsRotatedCredentials) {
  Credentials on_disk;
  on_disk.access_token = "new-access";
  on_disk.refresh_token = "new-refresh";
  on_disk.expires_at = {orvane::timeutil::NowLocal().unix_nanos + 3600 * kSecond, 0};
  ASSERT_TRUE(Save(on_disk));
  Credentials held = on_disk;
  // The refresh token is the only difference between what is held and what is on disk, as after a
  // rotation elsewhere.
  held.refresh_token = "old-refresh";
  auto adopted = RefreshShared({}, "http://127.0.0.1:1/api", held);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ(adopted->access_token, "new-access");
}

TEST_F(Home, PersonWithoutRefreshTokenMustSignInAgain) {
  Credentials c;
  // With no expiry, no refresh token and no client_id, the renewal is due but there is nothing to
  // renew with.
  c.access_token = "old";
  ASSERT_TRUE(Save(c));
  auto renewed = LoadValid({}, "http://127.0.0.1:1/api");
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().Message(), "session expired — run 'quillet login' to re-authenticate");
  // A shared renewal with the file gone is a sign-out.
  ASSERT_TRUE(Clear());
  // The credentials held in memory do not outweigh the missing file, so a sign-out in one process
  // also reaches a holder such as the proxy.
  auto shared = RefreshShared({}, "http://127.0.0.1:1/api", c);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(shared.error().Is(kSignedOut));
  EXPECT_EQ(shared.error().Message(), "signed out — run 'quillet login' to sign in again");
}

// A renewal for the previous user holds the lock while a sign-in saves the
// new user: the sign-in's save waits for the renewal's, so the new user stays.
TEST_F(Home, ASignInSavedDuringARenewalIsKept) {
  Credentials previous;
  previous.access_token = "old-access";
  previous.refresh_token = "old-refresh";
  previous.user_email = "ada@example.com";
  ASSERT_TRUE(Save(previous));
  const std::string dir = home_ + "/.quillet";

  // The renewal, as another process runs it: under the lock, it writes the
  // tokens it obtained for the previous user.
  auto renewal = orvane::filelock::FileLock::Open(dir + "/credentials.lock");
  ASSERT_TRUE(renewal);
  ASSERT_TRUE(renewal->Lock());
  orvane::testutil::DirWatch watch(dir);
  Credentials signed_in;
  signed_in.access_token = "grace-access";
  signed_in.refresh_token = "grace-refresh";
  signed_in.user_email = "grace@example.com";
  // Written by the sign-in thread and read only after join, so it needs no lock of its own.
  orvane::errors::Result<void> saved;
  std::thread sign_in([&] { saved = Save(signed_in); });
  // The sign-in has reached the lock file, or (without the lock) written.
  using orvane::testutil::FileEvent;
  // Either event will do, so the test goes on whether the save is waiting for the lock or has
  // already replaced the file.
  EXPECT_GE(watch.Wait({{"credentials.lock", FileEvent::kOpened}, {"credentials", FileEvent::kReplaced}}), 0);
  Credentials renewed = previous;
  renewed.access_token = "renewed-access";
  renewed.refresh_token = "renewed-refresh";
  // SaveLocked, because this thread already holds the lock; Save would wait for it and fail after
  // 10 s.
  ASSERT_TRUE(detail::SaveLocked(renewed));
  { auto released = std::move(*renewal); }
  // The block above has let the lock go by moving it into a local that ends there. Joining any
  // earlier would make the sign-in wait for a lock this thread still held.
  sign_in.join();
  ASSERT_TRUE(saved) << saved.error().Message();
  auto now = Load();
  ASSERT_TRUE(now);
  // The sign-in's save comes second and writes the file whole, so both its email and its refresh
  // token must be there.
  EXPECT_EQ(now->user_email, "grace@example.com");
  EXPECT_EQ(now->refresh_token, "grace-refresh");
}

// Another process that holds the lock makes a renewal wait, not for ever:
// a stop ends the wait at once, and an error names the lock file.
TEST_F(Home, TheLockWaitEndsWithTheStop) {
  Credentials due;
  due.access_token = "tok";
  due.refresh_token = "refresh";
  // Long past, so that LoadValid needs a renewal and with it the lock.
  due.expires_at = {0, 0};
  ASSERT_TRUE(Save(due));
  const std::string lock_path = home_ + "/.quillet/credentials.lock";
  auto other = orvane::filelock::FileLock::Open(lock_path);
  ASSERT_TRUE(other);
  // Held until the test ends, so the renewal can never get the lock and only the stop can end its
  // wait in this way.
  ASSERT_TRUE(other->Lock());
  std::stop_source stop;
  orvane::errors::Result<Credentials> renewed;
  std::thread renewal([&] { renewed = LoadValid(stop.get_token(), "http://127.0.0.1:1/api"); });
  // This may come before the thread has reached the lock. A stop token remembers the request, so
  // the error is the same in either order.
  stop.request_stop();
  renewal.join();
  ASSERT_FALSE(renewed);
  EXPECT_TRUE(renewed.error().Is(orvane::filelock::kStopped));
  EXPECT_EQ(renewed.error().Message(), "lock credentials: stopped while waiting for the lock on " + lock_path);
}

}  // namespace
}  // namespace quillet::auth
