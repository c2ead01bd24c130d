// Signing in as users and the desktop do, against the local organisation.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/filelock/filelock.h"
#include "tests/support/testutil.h"
#include "tests/harness/org.h"

namespace {

using orvane::orgserver::OrgServer;
using orvane::testing::Outcome;
using orvane::testing::Sandbox;
using nlohmann::json;

// The request counts are taken by these paths. kRefresh is also joined to a host and port in the
// expected text of a failed renewal, so it has to keep its leading /api.
constexpr const char* kPoll = "/api/v1/identity/device/poll";
constexpr const char* kRefresh = "/api/v1/identity/token/refresh";

// The tests share two things from the base fixture: home_, where quillet runs with its own files,
// and org_, the organisation that answers it. A test steers org_ directly and then judges quillet
// by its exit status, its output, its stored files and the requests that arrived. GoogleTest
// builds a new fixture object for each test.
class SignIn : public orvane::testing::OrgTest {
 protected:
  // Credentials as a signed-in person's, expiring in `seconds`.
  orvane::orgserver::TokenPair writeCredentials(int seconds) { return OrgTest::SignIn(seconds); }

  // The third argument turns nlohmann's parse exception into a discarded value, so bad output is
  // reported together with stderr and the test goes on. A caller that then indexes the discarded
  // value by key still gets an exception.
  static json parse(const Outcome& r) {
    json v = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << r.out << r.err;
    return v;
  }
};

// Walks one device code through its whole life: pending, slow_down, approved, redeemed, then
// whoami and logout on the credentials it left. The steps depend on each other, since every poll
// uses the code that the first command printed.
TEST_F(SignIn, TheDesktopsTwoStepFlow) {
  Outcome start = home_.Quillet({"auth", "start", "--json"});
  ASSERT_EQ(start.status, 0) << start.err;
  json code = parse(start);
  std::vector<std::string> keys;
  for (auto& [k, v] : code.items()) keys.push_back(k);
  // Sorting keeps the comparison independent of the order in which the JSON object hands out its
  // keys. Comparing the full list also fails on an additional field, not just on a missing one.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_code", "expires_in", "interval", "user_code", "verification_uri"}));
  EXPECT_EQ(start.out.find("verification_uri_complete"), std::string::npos);
  const std::string device_code = code["device_code"];

  auto poll = [&] { return home_.Quillet({"auth", "poll", "--device-code", device_code, "--json"}); };
  Outcome pending = poll();
  EXPECT_EQ(pending.status, 0);
  // The raw text is compared here, not the parsed value, so the two-space indent and the final
  // newline are part of what is checked.
  EXPECT_EQ(pending.out, "{\n  \"status\": \"pending\"\n}\n");
  // Acts on this one code before it is polled again. The approval further down still succeeds, so
  // being told to slow down does not spend the code.
  ASSERT_TRUE(org_->Identity().SlowDown(device_code));
  EXPECT_EQ(poll().out, "{\n  \"status\": \"slow_down\"\n}\n");

  // With an empty organisation name, both the poll's reply and whoami must leave org_name out
  // rather than show it empty. The exact text below and the contains check after whoami cover the
  // two.
  orvane::orgserver::Person ada;
  ada.org_name = "";
  ASSERT_TRUE(org_->Identity().Approve(device_code, ada));
  Outcome done = poll();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out,
            "{\n  \"status\": \"complete\",\n  \"user_email\": \"ada@example.com\",\n  \"user_id\": \"user-ada\",\n"
            "  \"org_id\": \"org-example\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(home_.Path(".quillet/credentials").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The poll told the platform which device this is.
  auto seen = org_->Identity().FindDeviceCode(device_code);
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_TRUE(seen);
  EXPECT_NE(home_.ReadFile(".quillet/settings.yaml").find("device_id: " + seen->device_id), std::string::npos);
  EXPECT_EQ(seen->device_id.size(), 36u);
  EXPECT_FALSE(seen->device_name.empty());
  json jwk = json::parse(seen->device_public_key_jwk);
  // The dump of a parsed object lists its keys in sorted order, so crv comes before kty, and the
  // first 25 characters end just after "EC". The next check reads the untouched string, where kty
  // must come first: together they pin both the content and the order as sent.
  EXPECT_EQ(jwk.dump().substr(0, 25), R"({"crv":"P-256","kty":"EC")");
  EXPECT_TRUE(seen->device_public_key_jwk.starts_with(R"({"kty":"EC","crv":"P-256","x":")"));

  Outcome who = home_.Quillet({"whoami", "--json"});
  EXPECT_EQ(who.status, 0);
  json w = parse(who);
  EXPECT_EQ(w["authenticated"], true);
  EXPECT_EQ(w["email"], "ada@example.com");
  // For live credentials the field is absent, not false. It appears only in the expired state that
  // WhoamiStates checks.
  EXPECT_FALSE(w.contains("expired"));
  EXPECT_FALSE(w.contains("org_name"));

  EXPECT_EQ(home_.Quillet({"logout"}).out, "\033[1;32m✓ Logged out — credentials removed\033[0m\n");
  // Nothing is left to remove the second time, and that still counts as success.
  Outcome again = home_.Quillet({"logout"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(home_.Quillet({"whoami", "--json"}).out, "{\n  \"authenticated\": false\n}\n");
}

// Each ending of a flow gets a code of its own, so one outcome can't disturb another. Failures of
// the flow are reported as JSON on stdout, whereas a missing flag is a usage error with nothing on
// stdout.
TEST_F(SignIn, PollOutcomes) {
  // Neither lambda passes --json, so a successful parse also shows that these two commands print
  // JSON without it.
  auto code = [&] { return parse(home_.Quillet({"auth", "start"}))["device_code"].get<std::string>(); };
  auto poll = [&](const std::string& c) { return parse(home_.Quillet({"auth", "poll", "--device-code", c})); };
  std::string denied = code(), expired = code(), stripped = code();
  org_->Identity().Deny(denied);
  org_->Identity().Expire(expired);
  org_->Identity().Approve(stripped);
  org_->Identity().StripTokens(stripped);
  // Whole objects are compared, so a field beyond status and message would fail the check as well.
  EXPECT_EQ(poll(denied), json({{"status", "denied"}, {"message", "authentication denied by user"}}));
  EXPECT_EQ(poll(expired), json({{"status", "expired"}, {"message", "device code expired — please try again"}}));
  // A 200 that lost its tokens on the way signs nobody in.
  EXPECT_EQ(poll(stripped),
            json({{"status", "error"},
                  {"message", "token response missing access token (body may have been stripped by a proxy or "
                              "middleware)"}}));
  EXPECT_FALSE(std::filesystem::exists(home_.Path(".quillet/credentials")));
  json unknown = poll("no-such-code");
  EXPECT_EQ(unknown["status"], "error");
  EXPECT_EQ(unknown["message"], "authentication failed: unknown device code");

  Outcome missing = home_.Quillet({"auth", "poll"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("Error: --device-code is required\nUsage:\n  quillet auth poll [flags]"));
}

// Writes the credentials file by hand to reach states that a sign-in would not easily leave:
// expired, without an access token, and not valid YAML.
TEST_F(SignIn, WhoamiStates) {
  Outcome none = home_.Quillet({"whoami"});
  EXPECT_EQ(none.out, "\033[90mNot logged in. Run: quillet login\033[0m\n");
  home_.WriteFile(".quillet/credentials",
                  "access_token: \"t\"\nrefresh_token: \"r\"\nexpires_at: 2020-01-02T03:04:05.5+02:00\n"
                  "user_email: \"ada@example.com\"\nuser_id: \"u\"\norg_id: \"o\"\n");
  // The time is shown in the offset it was stored with and loses its fraction: 03:04:05.5+02:00
  // becomes 03:04:05+02:00, not 01:04:05Z. An expired session still names its user, although
  // authenticated is false.
  EXPECT_EQ(home_.Quillet({"whoami", "--json"}).out,
            "{\n  \"authenticated\": false,\n  \"email\": \"ada@example.com\",\n  \"user_id\": \"u\",\n"
            "  \"org_id\": \"o\",\n  \"expires_at\": \"2020-01-02T03:04:05+02:00\",\n  \"expired\": true\n}\n");
  EXPECT_EQ(home_.Quillet({"whoami"}).out,
            "\033[1;33m⚠ Session expired for ada@example.com\033[0m\n\033[90mRun: quillet login\033[0m\n");
  // The expiry lies far ahead, but without an access token nobody is signed in. As the time has
  // not passed, expired is left out, and so are the empty email and user id, while the agent's
  // fields are shown.
  home_.WriteFile(".quillet/credentials",
                  "access_token: \"\"\nrefresh_token: \"\"\nexpires_at: 2200-01-01T00:00:00Z\nuser_email: \"\"\n"
                  "user_id: \"\"\norg_id: \"o\"\nagent_id: \"agent-1\"\nclient_id: \"client-1\"\n");
  EXPECT_EQ(home_.Quillet({"whoami", "--json"}).out,
            "{\n  \"authenticated\": false,\n  \"org_id\": \"o\",\n  \"expires_at\": \"2200-01-01T00:00:00Z\",\n"
            "  \"agent_id\": \"agent-1\",\n  \"client_id\": \"client-1\"\n}\n");
  // The bracket is never closed, so the YAML can't be parsed. whoami treats that as signed out and
  // exits with 0, unlike a file it refuses to use, for which the next test expects 1.
  home_.WriteFile(".quillet/credentials", "not: [yaml");
  Outcome broken = home_.Quillet({"whoami", "--json"});
  EXPECT_EQ(broken.out, "{\n  \"authenticated\": false\n}\n");
  EXPECT_EQ(broken.status, 0);
}

// A ~/.quillet, or credentials in it, that is another user's or no folder
// or file of ours is refused at once: whoami says so (its JSON still reads
// as signed out), and a sign-in asks nothing of the platform that it could
// not keep.
TEST_F(SignIn, CredentialsThatCannotBeOursAreRefusedAtOnce) {
  orvane::testutil::TempDir browser_dir("browser");
  home_.RecordBrowser(browser_dir);
  org_->Identity().SetDeviceTiming(1, 1);  // a flow that did begin ends at its first poll
  home_.SetEnv("AGENT_SECRET", "s");
  const bool root = ::geteuid() == 0;
  // An ASSERT inside a lambda leaves only the lambda, so a failed chown or mkfifo is recorded and
  // the loop below carries on with the command.
  auto theirs = [&](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); };
  // Opening a FIFO for reading normally blocks until a writer turns up, and none does here.
  // quillet therefore has to recognise it without an ordinary blocking open, or the run would hang
  // instead of being refused.
  auto fifo = [&](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  // chown needs something that exists, so those settings start from full credentials. mkfifo fails
  // if its path is taken, so a FIFO in place of the folder starts from nothing, and one in place
  // of the credentials starts from an empty folder.
  enum Before { kNothing, kFolder, kCredentials };
  struct Setting {
    const char* what;
    std::string path;
    Before before;  // what there is before the path is made
    std::function<void(const std::string&)> make;
    std::string why;
  } settings[] = {
      {"their folder", home_.Path(".quillet"), kCredentials, theirs, "it belongs to another user (uid 65534)"},
      {"their credentials", home_.Path(".quillet/credentials"), kCredentials, theirs,
       "it belongs to another user (uid 65534)"},
      {"a FIFO for the folder", home_.Path(".quillet"), kNothing, fifo, "not a folder"},
      {"a FIFO for the credentials", home_.Path(".quillet/credentials"), kFolder, fifo, "not a regular file"},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.what);
    if (setting.why.starts_with("it belongs") && !root) continue;  // files of another user need root
    // context is what the command puts between "Error: " and the refusal; whoami puts nothing
    // there. With --json, whoami still prints its signed-out object even though it exits with 1.
    struct Run {
      std::vector<std::string> args;
      std::string context;
      std::string out;
    } runs[] = {
        {{"whoami"}, "", ""},
        {{"whoami", "--json"}, "", "{\n  \"authenticated\": false\n}\n"},
        {{"login"}, "failed to start login: ", ""},
        {{"auth", "start", "--json"}, "start device flow: ", ""},
        {{"agent", "login", "--client-id", "c", "--client-secret-env", "AGENT_SECRET"},
         "could not save agent credentials: ", ""},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(run.args[0] + (run.args.size() > 1 ? " " + run.args[1] : ""));
      // The state is rebuilt for every command, because the FIFO or the changed owner from the run
      // before would make the setup itself fail or start from the wrong place.
      std::filesystem::remove_all(home_.Path(".quillet"));
      if (setting.before == kCredentials) writeCredentials(3600);
      if (setting.before == kFolder) std::filesystem::create_directory(home_.Path(".quillet"));
      setting.make(setting.path);
      // Cleared after the setup and just before the command, so the zero counts below speak for
      // this command alone.
      org_->ClearRequests();
      Outcome r = home_.Quillet(run.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, run.out);
      EXPECT_NE(r.err.find("Error: " + run.context + "refusing to use " + setting.path + ": " + setting.why + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(org_->CountOf("/api/v1/identity/device"), 0u);
      EXPECT_EQ(org_->CountOf(kPoll), 0u);
      EXPECT_EQ(org_->CountOf("/api/v1/identity/agent-credentials"), 0u);
    }
  }
  // Takes away the FIFO that the last setting left, so the home ends without a special file in it.
  std::filesystem::remove_all(home_.Path(".quillet"));
}

// The poll that brings the tokens uses the device code up, so it is sent
// only once they can be saved. While another process holds the credentials
// lock (a renewal against a slow platform), or the credentials cannot be
// written, `auth poll` and `login` fail without asking for them, and the same
// codes still sign in once that has passed. `logout` waits on the same lock
// and fails rather than report credentials removed that are not.
TEST_F(SignIn, ASignInIsAskedForOnlyWhenItCanBeSaved) {
  orvane::testutil::TempDir browser_dir("browser");
  home_.RecordBrowser(browser_dir);
  // The codes must outlive the obstacle. With 900 s to live they survive the 10 s that the
  // commands wait for the lock and can still be redeemed afterwards, while the interval of 1 s
  // keeps login polling quickly.
  org_->Identity().SetDeviceTiming(900, 1);
  // Codes become approved without a call from the test. Polls would therefore succeed at once, and
  // only the obstacle can explain why they don't.
  org_->Identity().SetSelfApproval(orvane::orgserver::Person{});
  const std::string credentials = home_.Path(".quillet/credentials");
  const std::string lock_path = credentials + ".lock";
  // The test process itself plays the other process. The lock lives out here because it has to
  // stay held after set() returns, until clear() resets it.
  std::optional<orvane::filelock::FileLock> other;
  // set() raises the obstacle while login is already running and clear() takes it away again.
  // error is the tail of the message that the poll and login must both report.
  struct Obstacle {
    const char* what;
    std::function<void()> set, clear;
    std::string error;
    bool lock = false;   // logout meets it too
    bool non_root = false;  // root writes in any folder
  } obstacles[] = {
      {"another process holds the lock",
       [&] {
         auto lock = orvane::filelock::FileLock::Open(lock_path);
         ASSERT_TRUE(lock);
         ASSERT_TRUE(lock->Lock());
         // Without this move the lock would end with the local variable, and the commands would
         // find it free.
         other = std::move(*lock);
       },
       [&] { other.reset(); },
       "lock credentials: another process held the lock on " + lock_path + " for 10 s; gave up waiting", true},
      {"the credentials are a folder", [&] {
         // A folder can't be created over an existing file, so the file goes first. clear() can
         // use plain remove because the folder stays empty.
         std::filesystem::remove(credentials);
         std::filesystem::create_directory(credentials);
       },
       [&] { std::filesystem::remove(credentials); }, "refusing to use " + credentials + ": not a regular file"},
      {"~/.quillet takes no new file",
       [&] {
         // The lock file is made in advance, since a folder with mode 0500 takes no new entries.
         // Otherwise the commands could already fail at creating the lock, and not at the write
         // that this case is about.
         home_.WriteFile(".quillet/credentials.lock", "");
         std::filesystem::permissions(home_.Path(".quillet"), std::filesystem::perms(0500));
       },
       [&] { std::filesystem::permissions(home_.Path(".quillet"), std::filesystem::perms(0700)); },
       "write in " + home_.Path(".quillet") + ": Permission denied", false, true},
  };
  const std::string not_saved = "the sign-in was not completed, as its credentials could not be saved: ";
  for (const auto& o : obstacles) {
    SCOPED_TRACE(o.what);
    if (o.non_root && ::geteuid() == 0) continue;
    std::filesystem::remove_all(home_.Path(".quillet"));
    // Gives logout something to remove, and gives the lock case a regular file that must still be
    // there afterwards.
    writeCredentials(3600);
    const std::string polled = parse(home_.Quillet({"auth", "start"}))["device_code"];
    // Counted after `auth start` has made its code and before login makes another, so the first
    // increase beyond this number is login's code.
    const size_t codes_before = org_->Identity().DeviceCodes().size();
    Outcome poll, login, logout;
    std::thread login_run([&] { login = home_.Quillet({"login"}); });
    // login has begun (the obstacle arises while it waits for the approval).
    ASSERT_TRUE(orvane::testutil::WaitUntil([&] { return org_->Identity().DeviceCodes().size() > codes_before; }));
    o.set();
    // The three commands overlap, so in the lock case their 10 s waits run side by side instead of
    // adding up. Both threads are joined before any result is read.
    std::thread logout_run([&] { logout = home_.Quillet({"logout"}); });
    poll = home_.Quillet({"auth", "poll", "--device-code", polled});
    login_run.join();
    logout_run.join();
    // The same failure takes two shapes: the poll reports it as a JSON status on stdout, while
    // login writes it to stderr and exits with 1.
    EXPECT_EQ(parse(poll), json({{"status", "error"}, {"message", not_saved + o.error}}));
    EXPECT_EQ(login.status, 1);
    EXPECT_NE(login.err.find("Error: authentication failed: " + not_saved + o.error + "\n"), std::string::npos)
        << login.err;
    // Only the lock has a fixed result for logout. In the other cases its outcome is left open, so
    // nothing is asserted about it.
    if (o.lock) {
      EXPECT_EQ(logout.status, 1);
      EXPECT_NE(logout.err.find("Error: " + o.error + "\n"), std::string::npos) << logout.err;
      EXPECT_TRUE(std::filesystem::is_regular_file(credentials));
    }
    o.clear();

    // Neither code was asked for: each signs in now.
    auto codes = org_->Identity().DeviceCodes();
    // One new code and no more shows that login did not start a second flow when it failed. That
    // makes the last entry login's own code.
    ASSERT_EQ(codes.size(), codes_before + 1);
    for (const std::string& code : {polled, codes.back().device_code}) {
      // The state has to be read before the poll below, because that poll redeems the code.
      EXPECT_EQ(org_->Identity().FindDeviceCode(code)->state, orvane::orgserver::DeviceCodeState::kApproved);
      EXPECT_EQ(parse(home_.Quillet({"auth", "poll", "--device-code", code}))["status"], "complete");
    }
    EXPECT_EQ(parse(home_.Quillet({"whoami", "--json"}))["authenticated"], true);
  }
}

// Credentials or a device key that other users could read, or a ~/.quillet
// in which they could replace them, are made their user's alone before they
// are used, and quillet says so once; modes that keep others out stay.
TEST_F(SignIn, SecretsOpenToOthersAreMadePrivate) {
  const std::string dir = home_.Path(".quillet"), credentials = dir + "/credentials", key = dir + "/device-key";
  // The mask 07777 keeps the setgid bit, which the 02770 case depends on. A path that can't be
  // examined gives 0, which matches no expected mode in the table.
  auto mode = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Four octal digits, as the message prints them: 0644 gives "0644" and 02770 gives "2770". With
  // the closing null that fits the buffer of 8.
  auto octal = [](unsigned m) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", m);
    return std::string(text);
  };
  // given is the mode set by the test and kept the mode expected afterwards. A file loses all bits
  // for group and others, so 0640 becomes 0600, but 0400 is not widened. The folder is changed
  // only if others may write to it: 0755 stays, 0777 becomes 0700, and 02770 becomes 02700 with
  // its setgid bit intact.
  struct Case {
    const char* what;
    std::string path;
    unsigned given, kept;
  } cases[] = {
      {"credentials anyone may read", credentials, 0644, 0600},
      {"credentials anyone may write", credentials, 0666, 0600},
      {"credentials their group may read", credentials, 0640, 0600},
      {"credentials only their user may read", credentials, 0400, 0400},
      {"~/.quillet anyone may change", dir, 0777, 0700},
      {"~/.quillet their group may change", dir, 02770, 02700},
      {"~/.quillet anyone may list", dir, 0755, 0755},
      {"a device key anyone may read", key, 0644, 0600},
  };
  // Reads the credentials and the device key.
  const std::vector<std::string> poll = {"auth", "poll", "--device-code", "no-such-code"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    writeCredentials(3600);
    // This first poll runs with untouched modes and creates the device key if it is kept in a
    // file, so that the last case has something to open up.
    ASSERT_EQ(home_.Quillet(poll).status, 0);
    // GTEST_SKIP leaves the whole test, not just this round. The device key stands last in the
    // table, so the cases before it have already run by then.
    if (!std::filesystem::exists(c.path)) GTEST_SKIP() << c.path << " was not made: the device key is in a keyring";
    std::filesystem::permissions(c.path, std::filesystem::perms(c.given));
    // The first run repairs the mode and says so; the second finds nothing to repair and must be
    // silent. The notice goes to stderr, so the JSON on stdout still parses.
    Outcome first = home_.Quillet(poll);
    Outcome again = home_.Quillet(poll);
    EXPECT_EQ(parse(first)["message"], "authentication failed: unknown device code");
    EXPECT_EQ(mode(c.path), c.kept);
    const std::string said = "quillet: " + c.path + " was open to other users (mode " + octal(c.given) +
                             "); it is now " + octal(c.kept) + "\n";
    EXPECT_EQ(first.err, c.given == c.kept ? "" : said);
    EXPECT_EQ(again.err, "");
  }
  EXPECT_EQ(parse(home_.Quillet({"whoami", "--json"}))["authenticated"], true);
}

// quillet's own files are read only up to a few MiB, far above any real one:
// a larger one is refused before anything of it is read.
TEST_F(SignIn, OwnFilesPastTheirBoundAreRefused) {
  writeCredentials(3600);
  ASSERT_EQ(home_.Quillet({"auth", "poll", "--device-code", "no-such-code"}).status, 0);  // makes the device key
  // 5 << 20 is 5,242,880 bytes, which is over the bound of 4 MiB (4,194,304) whatever the file
  // held before.
  const std::string padding((size_t{5} << 20), ' ');
  // The three commands each read a different file, and error is the wording that leads up to the
  // shared "larger than 4 MiB" part. For the device key no particular lead is required.
  struct Case {
    const char* file;
    std::vector<std::string> args;
    std::string error;  // after "Error: ", before the bound
  } cases[] = {
      {"credentials", {"auth", "exchange-link"}, "not signed in: read credentials: "},
      {"settings.yaml", {"settings", "get"}, "load settings: read settings: "},
      {"device-key", {"servers"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string relative = std::string(".quillet/") + c.file;
    if (!std::filesystem::exists(home_.Path(relative))) home_.WriteFile(relative, "proxy_port: 9000\n");
    const std::string kept = home_.ReadFile(relative);
    home_.WriteFile(relative, kept + padding);
    Outcome r = home_.Quillet(c.args);
    // Restored before the checks, so the next command meets only its own oversized file.
    home_.WriteFile(relative, kept);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error + "read " + home_.Path(relative) + ": larger than 4 MiB\n"), std::string::npos)
        << r.err.substr(0, 400);
  }
}

// Two processes find the credentials due at once: one refresh reaches the
// platform, the other process adopts the renewed file.
TEST_F(SignIn, ConcurrentRenewalsMakeOneRefresh) {
  // The scheduler decides which process gets to the lock first, so several rounds give the two
  // different chances to collide.
  for (int round = 0; round < 3; ++round) {
    // With 60 s left the credentials already count as due for renewal; with 3600 s, as other tests
    // use, they don't. The pair is kept to look up what became of its refresh token.
    auto tokens = writeCredentials(60);
    org_->ClearRequests();
    Outcome a, b;
    std::thread first([&] { a = home_.Quillet({"auth", "exchange-link"}); });
    std::thread second([&] { b = home_.Quillet({"auth", "exchange-link"}); });
    first.join();
    second.join();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(org_->CountOf(kRefresh), 1u) << "round " << round;
    // The token that both processes started from must have been spent by the single refresh. Both
    // commands still succeed, so the second one must have gone on with the new credentials.
    EXPECT_EQ(org_->Identity().RefreshTokenState(tokens.refresh_token), orvane::orgserver::TokenState::kRetired);
    EXPECT_TRUE(parse(a).contains("redeem_url"));
    // The second renewal adopted the first one's file: a later command needs none.
    org_->ClearRequests();
    EXPECT_EQ(home_.Quillet({"auth", "exchange-link"}).status, 0);
    EXPECT_EQ(org_->CountOf(kRefresh), 0u);
  }
}

// Three ways for exchange-link to fail, each with its own words: the renewal is refused, the
// exchange is refused, or nobody is signed in.
TEST_F(SignIn, RefusedRefreshAndExchangeFailures) {
  writeCredentials(60);
  orvane::orgserver::RefreshReply refused;
  refused.status = 401;
  org_->Identity().QueueRefreshReply(refused);
  // Taken after the credentials are written and before the command runs. The comparison below then
  // shows that a refused renewal leaves the file byte for byte as it was.
  const std::string before = home_.ReadFile(".quillet/credentials");
  Outcome r = home_.Quillet({"auth", "exchange-link"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not signed in: session expired — run 'quillet login' to re-authenticate: token refresh "
                       "failed with status 401"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(home_.ReadFile(".quillet/credentials"), before);

  // Fresh credentials need no renewal, so the failure that follows can only come from the
  // exchange. The platform's status and body are passed on in the message.
  writeCredentials(3600);
  org_->Identity().SetExchangeReply(403, R"({"error":"forbidden"})");
  Outcome forbidden = home_.Quillet({"auth", "exchange-link"});
  EXPECT_EQ(forbidden.status, 1);
  EXPECT_TRUE(forbidden.err.starts_with("Error: exchange request failed (status 403): {\"error\":\"forbidden\"}\n"))
      << forbidden.err;

  home_.Quillet({"logout"});
  Outcome signed_out = home_.Quillet({"auth", "exchange-link"});
  EXPECT_TRUE(signed_out.err.starts_with("Error: not signed in: not logged in — run 'quillet login' first: "))
      << signed_out.err;
}

// A refresh that the platform fails (an error status of its own, a refused
// or reset connection) has not ended the session: the words say so, ask
// nothing of the user but to try again, and the credentials stay. A refusal
// still asks for a new sign-in.
TEST_F(SignIn, ARenewalThePlatformFailedIsNoExpiry) {
  orvane::testutil::SilentServer resetting(orvane::testutil::SilentServer::Then::kReset);
  const std::string failed = "renewing the session failed on the platform's side — you are still signed in, try again: ";
  // The expected addresses join a bare host with kRefresh, which brings its own /api, while the
  // platform address given to quillet already ends in /api. Both lead to the same URL.
  struct Case {
    const char* what;
    int status;            // the platform's reply; 0: the connection fails
    std::string platform;  // another platform address, for a failing connection
    std::string error;     // the start of the message
  } cases[] = {
      {"503", 503, "", failed + "token refresh failed with status 503"},
      {"500", 500, "", failed + "token refresh failed with status 500"},
      {"refused", 0, "http://127.0.0.1:1/api", failed + "refresh token: Post \"http://127.0.0.1:1" + kRefresh + "\": "},
      {"reset", 0, resetting.Url() + "/api", failed + "refresh token: Post \"" + resetting.Url() + kRefresh + "\": "},
      {"401", 401, "",
       "session expired — run 'quillet login' to re-authenticate: token refresh failed with status 401 — run 'quillet "
       "login' to re-authenticate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeCredentials(60);
    // A reply is queued only if the request will reach the organisation. In the two connection
    // cases nothing would collect it, and it would be left waiting for a later refresh.
    if (c.status != 0) {
      orvane::orgserver::RefreshReply reply;
      reply.status = c.status;
      org_->Identity().QueueRefreshReply(reply);
    }
    if (!c.platform.empty()) home_.SetEnv("QUILLET_PLATFORM_URL", c.platform);
    const std::string before = home_.ReadFile(".quillet/credentials");
    Outcome r = home_.Quillet({"servers"});
    // Put back at once, so the next case talks to the organisation again even if a check below
    // fails.
    home_.SetEnv("QUILLET_PLATFORM_URL", org_->PlatformUrl());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: " + c.error), std::string::npos) << r.err;
    if (c.status != 401) {
      // The advice once, and nothing that reads as a request to sign in again.
      const std::string line = r.err.substr(0, r.err.find('\n'));
      // The first and the last occurrence are at the same place only if the words don't repeat.
      // That they occur at all follows from the expected error above.
      EXPECT_EQ(line.find("try again"), line.rfind("try again")) << line;
      for (const char* phrase : {"quillet login", "session expired", "re-authenticate", "not logged in"})
        EXPECT_EQ(r.err.find(phrase), std::string::npos) << phrase << " in " << r.err;
    }
    EXPECT_EQ(home_.ReadFile(".quillet/credentials"), before);
  }
  // Shows that the reset case really connected to this server and did not fail earlier for another
  // reason.
  EXPECT_TRUE(resetting.WaitForRequests(1));
}

// What a renewal may change in the stored identity depends on what the reply contains. Each part
// starts from newly written credentials that are due, so the parts don't build on each other.
TEST_F(SignIn, RefreshRepliesUpdateTheStoredIdentityAsTheyMay) {
  auto stored = [&] { return home_.ReadFile(".quillet/credentials"); };
  orvane::orgserver::RefreshReply no_org;
  // A reply without an organisation id says nothing about the organisation, so the file must still
  // hold both the id and the name.
  no_org.omit_org_id = true;
  writeCredentials(60);
  org_->Identity().QueueRefreshReply(no_org);
  ASSERT_EQ(home_.Quillet({"auth", "exchange-link"}).status, 0);
  EXPECT_NE(stored().find("org_id: \"org-example\"\norg_name: \"Example Org\""), std::string::npos) << stored();

  orvane::orgserver::RefreshReply no_name;
  // Here the reply does give the id but no name, and the stored name has to go. Compare the case
  // above, where the missing id leaves the name in place.
  no_name.omit_org_name = true;
  writeCredentials(60);
  org_->Identity().QueueRefreshReply(no_name);
  ASSERT_EQ(home_.Quillet({"auth", "exchange-link"}).status, 0);
  EXPECT_NE(stored().find("org_id: \"org-example\"\n"), std::string::npos);
  EXPECT_EQ(stored().find("org_name"), std::string::npos) << stored();

  orvane::orgserver::RefreshReply stripped;
  // A reply that lacks one of the tokens is rejected as a whole. Storing part of it would cost the
  // session its means of renewal, so the file must not change at all.
  stripped.empty_refresh_token = true;
  writeCredentials(60);
  org_->Identity().QueueRefreshReply(stripped);
  const std::string before = stored();
  Outcome r = home_.Quillet({"auth", "exchange-link"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refresh response missing tokens (body may have been stripped by a proxy or middleware)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(stored(), before);
}

// A platform that takes the connection and never answers: every sign-in
// request ends at the bound (shortened here from 30 s) and says so, and the
// credentials stay as they were.
TEST_F(SignIn, APlatformThatNeverAnswers) {
  orvane::testutil::SilentServer silent;
  const std::string platform = silent.Url() + "/api";
  home_.SetEnv("QUILLET_PLATFORM_URL", platform);
  home_.SetEnv("QUILLET_TEST_REQUEST_TIMEOUT_MS", "300");
  // Builds the tail shared by the expected errors: the full URL and the shortened bound. The
  // platform address already ends in /api, so the paths here start at /v1.
  auto post = [&](const char* path) { return "Post \"" + platform + path + "\": timed out after 300 ms"; };
  struct Case {
    std::vector<std::string> args;
    int credentials_left;  // seconds; 0: signed out
    std::string error;
  } cases[] = {
      // Credentials due for renewal: the command's refresh.
      {{"servers"}, 60,
       "renewing the session timed out — the platform did not answer; you are still signed in, try again: "
       "refresh token: " + post("/v1/identity/token/refresh")},
      {{"auth", "exchange-link"}, 3600, "request exchange code: " + post("/v1/identity/session-exchange")},
      {{"auth", "start"}, 0, "start device flow: request device code: " + post("/v1/identity/device")},
      {{"login"}, 0, "failed to start login: request device code: " + post("/v1/identity/device")},
      {{"agent", "login", "--client-id", "c", "--client-secret", "s"}, 0,
       "exchanging agent credentials: " + post("/v1/identity/agent-credentials")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    // Removed first, because an earlier case may have left credentials behind. For the signed-out
    // cases the comparison below then shows that the failed command stored none.
    std::filesystem::remove(home_.Path(".quillet/credentials"));
    if (c.credentials_left > 0) writeCredentials(c.credentials_left);
    const std::string before = home_.ReadFile(".quillet/credentials");
    Outcome r = home_.Quillet(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(home_.ReadFile(".quillet/credentials"), before);
  }
  // Kept out of the table because the poll reports its timeout as JSON and exits with 0, where the
  // other commands exit with 1.
  Outcome poll = home_.Quillet({"auth", "poll", "--device-code", "c"});
  EXPECT_EQ(poll.status, 0);
  EXPECT_EQ(parse(poll),
            json({{"status", "error"}, {"message", "poll for token: " + post("/v1/identity/device/poll")}}));
  // Five commands from the table and the poll make six, so each of them got as far as the server.
  EXPECT_TRUE(silent.WaitForRequests(6));
}

// A person at a terminal: the code is shown, the browser opened on the
// verification page, and the sign-in completes once they approve.
TEST_F(SignIn, InteractiveLogin) {
  orvane::testutil::TempDir browser_dir("browser");
  home_.RecordBrowser(browser_dir);
  org_->Identity().SetDeviceTiming(900, 1);
  // login does not return until the code is approved, so the approval has to come from a second
  // thread.
  std::thread approver([&] {
    orvane::testutil::WaitUntil([&] { return !org_->Identity().DeviceCodes().empty(); });
    auto codes = org_->Identity().DeviceCodes();
    // Approves by user code, the one a person reads on the screen, where other tests use the
    // device code. The check for an empty list covers a wait that ran out before any code
    // appeared.
    if (!codes.empty()) org_->Identity().Approve(codes[0].user_code);
  });
  Outcome r = home_.Quillet({"login"});
  approver.join();
  ASSERT_EQ(r.status, 0) << r.err;
  auto codes = org_->Identity().DeviceCodes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_NE(r.out.find("\n  Your code: \033[1m" + codes[0].user_code + "\033[0m\n\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\033[1;32m✓ Authenticated as ada@example.com\033[0m\n"), std::string::npos) << r.out;
  EXPECT_NE(browser_dir.Read("opened-urls").find(org_->Url() + "/device"), std::string::npos);
  // The browser was opened, so the request to open the address by hand must not be printed.
  EXPECT_EQ(r.out.find("Open this URL"), std::string::npos);
}

// No secret reaches what quillet prints, whether it succeeds or fails.
TEST_F(SignIn, SecretsNeverReachTheOutput) {
  orvane::orgserver::Agent agent{"client-1", "s3cret-client-secret", "agent-1", "org-example", 3600};
  org_->Identity().RegisterAgent(agent);
  std::string printed;
  // Collects stdout and stderr of every command in one string, so the searches at the end cover
  // successes and failures alike.
  auto run = [&](std::vector<std::string> args) {
    Outcome r = home_.Quillet(args);
    printed += r.out + r.err;
    return r;
  };
  home_.SetEnv("AGENT_SECRET", agent.client_secret);
  // The right secret, an unknown client and a wrong secret: the last two check that a refusal does
  // not repeat what was submitted.
  run({"agent", "login", "--client-id", "client-1", "--client-secret-env", "AGENT_SECRET"});
  run({"agent", "login", "--client-id", "nobody", "--client-secret-env", "AGENT_SECRET"});
  run({"agent", "login", "--client-id", "client-1", "--client-secret", "wrong-secret-value"});
  run({"whoami"});
  run({"whoami", "--json"});
  auto tokens = writeCredentials(60);
  run({"auth", "exchange-link"});
  run({"whoami", "--json"});
  orvane::orgserver::RefreshReply refused;
  refused.status = 400;
  org_->Identity().QueueRefreshReply(refused);
  writeCredentials(60);
  run({"auth", "exchange-link", "--json"});
  std::string key_file = home_.ReadFile(".quillet/device-key");
  EXPECT_EQ(printed.find(agent.client_secret), std::string::npos);
  EXPECT_EQ(printed.find("wrong-secret-value"), std::string::npos);
  EXPECT_EQ(printed.find(tokens.refresh_token), std::string::npos);
  // The key file can be missing when the key is in a keyring. Searching for an empty string finds
  // a match at position 0, so without this condition the check would fail for no reason.
  if (!key_file.empty()) {
    EXPECT_EQ(printed.find(key_file), std::string::npos);
  }
  EXPECT_EQ(home_.ReadFile(".quillet/credentials").find(agent.client_secret), std::string::npos);
}

// The rows also fix the order of the checks: with no flags at all, the secret is asked for before
// the client id. An unset variable named by --client-secret-env is an error and does not fall back
// to --client-secret. Only the last row has complete arguments and is refused for its credentials.
TEST_F(SignIn, AgentLoginArguments) {
  struct Case { std::vector<std::string> args; std::string error; } cases[] = {
      {{"agent", "login"}, "provide the secret with --client-secret-env (preferred) or --client-secret"},
      {{"agent", "login", "--client-secret-env", "UNSET_VAR", "--client-secret", "s"},
       "--client-secret-env names UNSET_VAR, which is empty or unset"},
      {{"agent", "login", "--client-secret", "s"}, "--client-id is required"},
      {{"agent", "login", "--client-secret", "s", "--client-id", "ghost"},
       "agent credentials were refused — check the client id and secret, and that the agent has not been revoked"},
  };
  for (const auto& c : cases) {
    Outcome r = home_.Quillet(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
  }
}

// Without a keyring the agent's token is kept, but the command says that it
// cannot be renewed.
TEST_F(SignIn, AgentLoginWithoutAKeyring) {
  org_->Identity().RegisterAgent({"client-1", "secret-1", "agent-1", "org-example", 3600});
  Outcome r = home_.Quillet({"agent", "login", "--client-id", "client-1", "--client-secret", "secret-1"});
  // The exit status is 1 although the token was saved and works, as whoami shows below: the
  // sign-in is only half of what was asked for.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("authenticated, but the client secret could not be stored in the keychain: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" — this token will work until it expires and then cannot be renewed"), std::string::npos);
  json who = json::parse(home_.Quillet({"whoami", "--json"}).out);
  EXPECT_EQ(who["authenticated"], true);
  EXPECT_EQ(who["agent_id"], "agent-1");
  EXPECT_EQ(who["org_id"], "org-example");
  // An agent is no person, so the field is left out rather than shown empty.
  EXPECT_FALSE(who.contains("email"));
}

// With a real keyring (a private session bus and an unlocked keyring
// daemon): the agent's secret goes into the keyring, a renewal reads it back,
// and the device key lives there too, with no key file.
TEST_F(SignIn, AgentAndDeviceKeyInARealKeyring) {
  for (const char* program : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  // A token of 60 s is due for renewal as soon as it is issued, which forces the next command to
  // read the secret back from the keyring.
  org_->Identity().RegisterAgent({"client-1", "secret-1", "agent-1", "org-example", 60});
  // Each step prints to stdout only when it fails, so "done" alone means that all of them worked.
  // The loop at the end stops the processes started here, such as the keyring daemon, which could
  // outlive the script: it finds them by their XDG_RUNTIME_DIR and passes over the shell itself.
  // grep needs -z because entries in /proc/PID/environ are separated by null bytes.
  const std::string script = R"sh(
    eval "$(printf ci | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    AGENT_SECRET=secret-1 "$Q" agent login --client-id client-1 --client-secret-env AGENT_SECRET >out 2>err || echo "login=$?"
    "$Q" auth exchange-link >link 2>>err || echo "link=$?"
    code=$("$Q" auth start | sed -n 's/.*"device_code": "\(.*\)".*/\1/p')
    "$Q" auth poll --device-code "$code" >poll 2>>err || echo "poll=$?"
    for p in /proc/[0-9]*; do
      [ "${p#/proc/}" = "$$" ] && continue
      grep -qz "^XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR$" "$p/environ" 2>/dev/null && kill "${p#/proc/}" 2>/dev/null
    done
    echo done)sh";
  // A folder of its own gives this run a distinct XDG_RUNTIME_DIR, which is what keeps the
  // script's kill loop to its own processes.
  orvane::testutil::TempDir runtime("keyring-run");
  orvane::process::Options opts;
  // The inherited bus address is taken out so that the keyring is reached over the private bus,
  // and XDG_DATA_HOME keeps the keyring's data inside the test's home.
  opts.env = orvane::process::EnvWith({{"Q", Sandbox::QuilletPath()},
                                       {"HOME", home_.Home()},
                                       {"XDG_DATA_HOME", home_.Path("share")},
                                       {"XDG_RUNTIME_DIR", runtime.Path()},
                                       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                       {"DISPLAY", std::nullopt},
                                       {"QUILLET_PLATFORM_URL", org_->PlatformUrl()}});
  opts.dir = home_.Home();
  opts.timeout = orvane::testutil::kPatience;
  auto r = orvane::process::Run({"dbus-run-session", "--", "sh", "-c", script}, opts);
  ASSERT_TRUE(r);
  // A failed step would add a line such as "login=1" before "done", so the comparison names the
  // step, and the err file gives the reason.
  EXPECT_EQ(r->out, "done\n") << home_.ReadFile("err");
  EXPECT_NE(home_.ReadFile("out").find("✓ Authenticated as agent agent-1"), std::string::npos) << home_.ReadFile("out");
  // The 60 s token was due at once: the renewal exchanged the stored secret.
  EXPECT_EQ(org_->CountOf("/api/v1/identity/agent-credentials"), 2u);
  EXPECT_NE(home_.ReadFile("link").find("redeem_url"), std::string::npos) << home_.ReadFile("err");
  EXPECT_EQ(home_.ReadFile(".quillet/credentials").find("secret-1"), std::string::npos);
  EXPECT_EQ(home_.ReadFile("poll"), "{\n  \"status\": \"pending\"\n}\n");
  // The poll above needed the device key, so the missing file means that the key was kept
  // elsewhere and not that none was made.
  EXPECT_FALSE(std::filesystem::exists(home_.Path(".quillet/device-key")));
}

// The same command runs twice against one TLS server, and only SSL_CERT_FILE changes in between.
// The first failure and the later success therefore both come down to whether the test's authority
// is trusted.
TEST_F(SignIn, CertificatesAreVerified) {
  orvane::testutil::TempDir dir("test-ca");
  auto ca = orvane::orgserver::MakeTestCa(dir.Path());
  ASSERT_TRUE(ca) << ca.error().Message();
  orvane::orgserver::Options tls;
  tls.tls = ca->server;
  // A second organisation beside org_, held until the end of the test so that it is still serving
  // when the trusted attempt is made.
  auto secure = OrgServer::Start(tls);
  ASSERT_TRUE(secure);
  home_.SetEnv("QUILLET_PLATFORM_URL", (*secure)->PlatformUrl());
  Outcome untrusted = home_.Quillet({"auth", "start"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(untrusted.err.starts_with("Error: start device flow: request device code: ")) << untrusted.err;
  home_.SetEnv("SSL_CERT_FILE", ca->ca_file);
  Outcome trusted = home_.Quillet({"auth", "start"});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_TRUE(parse(trusted).contains("device_code"));
}

}  // namespace
