// The update service against a local HTTPS update server whose certificate
// a test authority signed, installing into a temporary folder of stand-in
// programs.
#include "apps/desktop/shell/updater/updater.h"

#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/desktop/shell/manifest/manifest.h"
#include "apps/desktop/shell/updater/install.h"
#include "apps/desktop/shell/updater/minisign.h"
#include "apps/desktop/shell/updater/package_testing.h"
#include "pkg/base64/base64.h"
#include "tests/support/testutil.h"
#include "tests/orgserver/http_server.h"
#include "tests/orgserver/orgserver.h"

namespace desktop::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace org = orvane::orgserver;

// A reply of status 200 whose body is the stream.
org::Response streamed(std::shared_ptr<org::BodyStream> stream) {
  // The reply is built with an empty body for its status and content type, and the bytes then come
  // from the stream, which copies of the reply share through the pointer.
  org::Response r = org::Response::Body(200, "application/octet-stream", "");
  r.stream = std::move(stream);
  return r;
}

// The endpoint template of MakeService once its placeholders are filled: linux, x86_64 and 0.4.7.
// It changes together with that template and current_version there, or answer replies 404 to a
// check.
constexpr std::string_view kCheckPath = "/api/v1/updates/orvane/linux/x86_64/v0.4.7";

// Gives each test its own folder, certificate authority, server and signing key. A test sets what
// the server says with Offer, makes a Service that asks it, and then looks at the install folder
// and at calls_, where the stop and restart callbacks leave their marks in order.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.Path("install").c_str(), 0755), 0);
    tmp_.Write("install/orvane-desktop", "old desktop");
    tmp_.Write("install/quillet", "old quillet");
    auto ca = org::MakeTestCa(tmp_.Path());
    ASSERT_TRUE(ca) << ca.error().Message();
    // The client must find the test authority here before a service makes its first request, or
    // the server's certificate would not verify.
    cert_file_.Set(ca->ca_file.c_str());
    // Port 0 lets the system choose a free port, so Url gives a usable address only once server_
    // is set.
    auto server = org::HttpServer::Listen("127.0.0.1", 0, ca->server);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // The handler runs while the test goes on, so what it shares with the test is taken under mu_.
    server_->Serve([this](const org::Request& r) { return answer(r); }, 2);
  }
  // The handler captures this fixture, and mu_ and the replies are declared after server_, so they
  // are destroyed before it. Stopping here ends the handler's use of them first.
  void TearDown() override { server_->Stop(); }

  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  // The update server's answer to a check, and the package it serves.
  void Offer(int status, std::string body, std::string package = {}) {
    // Both are replaced together, so a package left out becomes empty rather than staying from the
    // last offer. A reply set by ServePackage is not touched and still goes before package_.
    std::lock_guard lock(mu_);
    check_ = org::Response::Body(status, "application/json", std::move(body));
    package_ = std::move(package);
  }

  // A release record of version 0.5.0 with its package under our platform.
  std::string Record(std::string_view signature_file) const {
    // The Windows entry comes first and leads to a path that answers 404, so a service that took
    // the first platform could not install. The signature file is base64 encoded whole, comments
    // included.
    return nlohmann::json{{"version", "0.5.0"},
                          {"notes", "fixes"},
                          {"pub_date", "2026-12-01T00:00:00Z"},
                          {"platforms",
                           {{"windows-x86_64", {{"url", Url("/other")}, {"signature", "x"}}},
                            {"linux-x86_64",
                             {{"url", Url("/orvane-0.5.0.tar.br")},
                              {"signature", orvane::base64::Encode(signature_file)}}}}}}
        .dump();
  }

  Service MakeService(const std::function<void(Options&)>& adjust = {}) {
    Options o;
    o.endpoint = Url("/api/v1/updates/orvane/{{target}}/{{arch}}/v{{current_version}}");
    // The public half of key_, so a package signed with key_ verifies and one signed with any
    // other pair does not.
    o.pubkey = orvane::base64::Encode(minisign::PublicKeyFile(key_.public_key));
    o.current_version = "0.4.7";
    o.install_dir = tmp_.Path("install");
    o.stop_serve = [this] { calls_.push_back("stop serve"); };
    o.restart = [this](const std::string& program) {
      calls_.push_back("restart " + program);
      // Read at the moment of the restart, not after the install returns: it shows whether the new
      // program was already in place when the restart was asked for.
      program_at_restart_ = tmp_.Read("install/orvane-desktop");
    };
    // Runs after the defaults are set, so a test can override any of them.
    if (adjust) adjust(o);
    return Service(std::move(o));
  }

  // The old stand-ins are in place, untouched, and nothing was stopped.
  void ExpectOldProgramIntact() {
    EXPECT_EQ(tmp_.Read("install/orvane-desktop"), "old desktop");
    EXPECT_EQ(tmp_.Read("install/quillet"), "old quillet");
    // A staging folder left behind would mean that a refused install had stopped halfway.
    EXPECT_FALSE(std::filesystem::exists(tmp_.Path("install/" + std::string(kStagingFolder))));
    // Holds only if no earlier install in the same test succeeded, or if calls_ was cleared since.
    EXPECT_TRUE(calls_.empty());
  }

  // The comment is the trusted one, which the signature covers. Its default names the version and
  // platform that Record offers, so a test that leaves it out is not refused for its comment.
  std::string Sign(std::string_view package, const minisign::KeyPair& by,
                   std::string_view comment = "orvane 0.5.0 linux-x86_64") const {
    return *minisign::Sign(by.secret_key, package, comment);
  }

  // The package is served by this reply in place of the plain one.
  void ServePackage(org::Response reply) {
    std::lock_guard lock(mu_);
    // Stays in force for the rest of the test or until the next call, whatever Offer is given as
    // its package.
    package_reply_ = std::move(reply);
  }

  // The download's temporary files left in the install folder.
  std::vector<std::string> Downloads() const {
    std::vector<std::string> found;
    // Only the folder's own entries are looked at, so a file inside the staging folder would not
    // be found here.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Path("install")))
      if (e.path().filename().string().starts_with(kDownloadPrefix)) found.push_back(e.path().string());
    return found;
  }

  orvane::testutil::TempDir tmp_{"orvane-updater"};
  orvane::testutil::ScopedEnv cert_file_{"SSL_CERT_FILE", nullptr};
  std::unique_ptr<org::HttpServer> server_;
  // Made anew for each test; MakeService trusts its public half and the tests sign with its secret
  // half.
  const minisign::KeyPair key_ = minisign::GenerateKeyPair();
  std::vector<std::string> calls_;
  std::string program_at_restart_;
  std::vector<std::string> asked_;

 private:
  // Copies the chosen reply under the lock, which is released on return, so a long or held stream
  // does not keep Offer or ServePackage waiting. A reply from ServePackage goes before the plain
  // package, and any other path, such as the Windows entry's, gets 404.
  org::Response answer(const org::Request& r) {
    std::lock_guard lock(mu_);
    asked_.push_back(r.path);
    if (r.path == kCheckPath) return check_;
    if (r.path == "/orvane-0.5.0.tar.br" && package_reply_) return *package_reply_;
    if (r.path == "/orvane-0.5.0.tar.br") return org::Response::Body(200, "application/octet-stream", package_);
    return org::Response::Body(404, "text/plain", "no such file");
  }

  // Guards the replies below and asked_, which the server's handler and the test both reach.
  std::mutex mu_;
  org::Response check_;
  std::string package_;
  std::optional<org::Response> package_reply_;
};

// Shows that the key built into the program can be read as a minisign key, not that releases are
// signed with its secret half.
TEST(UpdateKey, TheManifestsKeyIsAPublicKey) {
  const pages::PageTable none{std::span<const pages::PageFile>{}};
  auto key = minisign::ReadEncodedPublicKey(manifest::GeneratedContext(none).update_pubkey);
  EXPECT_TRUE(key) << key.error().Message();
}

TEST_F(UpdaterTest, CheckReadsTheServersAnswer) {
  Service service = MakeService();
  const std::string package = testing::Release("new desktop", "new quillet");
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Part of the expected message, so that a case fails for its own reason and not for an earlier
    // one.
    const char* error;  // nullptr: the check succeeds
    bool update;
  } cases[] = {
      {"no update", 204, "", nullptr, false},
      {"a release", 200, Record(Sign(package, key_)), nullptr, true},
      {"the running version", 200, R"({"version":"0.4.7","url":"u","signature":"cw=="})", nullptr, false},
      {"not found", 404, R"({"error":"not_found"})", "status 404", false},
      {"server error", 500, "", "status 500", false},
      {"not JSON", 200, "<html>", "no release record", false},
      {"no version", 200, R"({"url":"u","signature":"cw=="})", "no release record", false},
      {"no package", 200, R"({"version":"0.5.0","notes":""})", "no release record", false},
      {"not for our platform", 200, R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "no package for linux-x86_64", false},
      {"a signature that is not base64", 200, R"({"version":"0.5.0","url":"u","signature":"*"})", "not base64", false},
      {"a record past the size bound", 200, std::string(size_t{2} << 20, ' '), "reply larger than", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(c.status, c.body);
    // A check ends in one of three ways: an error, a null value when there is nothing newer, or an
    // object describing the release. The version already running counts as nothing newer.
    auto r = service.Check();
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    if (!c.update) {
      EXPECT_TRUE(r->is_null()) << r->dump();
      continue;
    }
    // The whole object is compared, so the page gets the record's pub_date as date and its notes
    // as body, and neither the package's address nor its signature.
    EXPECT_EQ(*r, (nlohmann::json{{"version", "0.5.0"}, {"currentVersion", "0.4.7"},
                                  {"date", "2026-12-01T00:00:00Z"}, {"body", "fixes"}}));
  }
  // The placeholders were filled in, and a check alone never fetched the package.
  for (const auto& path : asked_) EXPECT_EQ(path, kCheckPath);
}

TEST_F(UpdaterTest, AReleaseThatDoesNotVerifyIsRefusedWithTheOldProgramIntact) {
  const std::string package = testing::Release("new desktop", "new quillet");
  // The cut and the other malformed packages are signed as they are served, so the signature holds
  // and the refusal has to come from reading the archive.
  const std::string cut = package.substr(0, package.size() - 8);
  std::string tampered = package;
  // Flips one bit and keeps the length, so only the signature can tell the difference.
  tampered[tampered.size() / 2] ^= 1;
  const minisign::KeyPair other = minisign::GenerateKeyPair();
  // A package whose desktop is a 10-byte script, and one whose desktop's
  // header gives 10 bytes of the real program, each header's checksum
  // matching.
  const std::string script =
      testing::Compress(testing::Tar({{"orvane-desktop", "#!/bin/sh\n"}, {"quillet", testing::Program("new quillet")}}));
  const std::string resized = testing::Compress(testing::Resized(
      testing::Tar({{"orvane-desktop", testing::Program("new desktop")}, {"quillet", testing::Program("new quillet")}}),
      0, 10));
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    const char* error;
  } cases[] = {
      {"signature of other data", Sign("other data", key_), package, "signature does not verify"},
      {"package changed after signing", Sign(package, key_), tampered, "signature does not verify"},
      {"made with another key", Sign(package, other), package, "signed with another key"},
      {"archive cut short, signed so", Sign(cut, key_), cut, "cut short"},
      {"no archive at all, signed so", Sign("not an archive", key_), "not an archive", "read the package"},
      {"a script for a program, signed so", Sign(script, key_), script, "orvane-desktop is not a whole program"},
      {"a member's size rewritten, signed so", Sign(resized, key_), resized, "its size is wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service = MakeService();
    Offer(200, Record(c.signature), c.served);
    // The check succeeds even for a signature that will not verify, since it has no package to
    // hold it against; the refusal belongs to the install.
    ASSERT_TRUE(service.Check());
    auto r = service.DownloadAndInstall("0.5.0");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    ExpectOldProgramIntact();
  }
}

// The signature vouches for the version and the platform in its trusted
// comment: a package signed for anything but what the record offers is
// refused, however well it verifies.
TEST_F(UpdaterTest, APackageSignedForAnotherVersionOrPlatformIsRefused) {
  // One package, signed with the right key in each case, so that only the comment can cause the
  // refusal.
  const std::string package = testing::Release("old desktop 0.4.6", "old quillet 0.4.6");
  struct Case {
    const char* name;
    std::string comment;
  } cases[] = {
      {"an older release offered as a newer one", "orvane 0.4.6 linux-x86_64"},
      {"a later release's package replayed", "orvane 0.5.1 linux-x86_64"},
      {"another platform's package", "orvane 0.5.0 windows-x86_64"},
      {"a version that only begins the same", "orvane 0.5.0.1 linux-x86_64"},
      {"the platform with more after it", "orvane 0.5.0 linux-x86_64 extra"},
      {"a comment that names neither", "timestamp:1764547200\tfile:orvane-0.5.0.tar.br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service = MakeService();
    Offer(200, Record(Sign(package, key_, c.comment)), package);
    ASSERT_TRUE(service.Check());
    auto r = service.DownloadAndInstall("0.5.0");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("signed as \"" + c.comment + "\", not as \"orvane 0.5.0 linux-x86_64\""));
    ExpectOldProgramIntact();
    EXPECT_THAT(Downloads(), ::testing::IsEmpty());
  }
}

// The package goes to a file beside the programs as it comes, bounded in
// size and speed; whatever ends the download, no file is left behind.
TEST_F(UpdaterTest, TheDownloadIsStreamedToAFileAndBounded) {
  const std::string package = testing::Release(std::string(300000, 'd'), "new quillet");
  const std::string signature = Sign(package, key_);
  constexpr size_t kPiece = 1000;
  // Rounds up, so a remainder gets a piece of its own: 2,500 bytes make (2,500 + 999) / 1,000 = 3
  // pieces, the last of 500, while 3,000 bytes also make 3.
  const int pieces = static_cast<int>((package.size() + kPiece - 1) / kPiece);
  {
    SCOPED_TRACE("a package whose last piece is held");
    auto held = std::make_shared<org::ReplyGate>();
    auto stream = std::make_shared<org::BodyStream>();
    stream->pieces = pieces;
    // substr stops at the end of the package, so the last piece may be shorter than kPiece.
    stream->piece = [package](int i) { return package.substr(static_cast<size_t>(i) * kPiece, kPiece); };
    stream->gate = [held, pieces](int i) { return i == pieces - 1 ? held : nullptr; };
    ServePackage(streamed(stream));
    Offer(200, Record(signature), package);
    Service service = MakeService();
    ASSERT_TRUE(service.Check());
    // The call blocks until the install ends, so it runs on another thread while this one watches
    // the folder. The future is declared after the service and so is destroyed, and waited for,
    // before it.
    auto install = std::async(std::launch::async, [&] { return service.DownloadAndInstall("0.5.0"); });
    // All but the last piece are in the file before the package is whole.
    const uintmax_t before_last = static_cast<uintmax_t>(pieces - 1) * kPiece;
    uintmax_t seen = 0;
    // EXPECT and not ASSERT: returning here would destroy the future while the last piece is still
    // held, and its destructor would wait for a download that cannot finish.
    EXPECT_TRUE(orvane::testutil::WaitUntil([&] {
      auto files = Downloads();
      // Zero stands for no file yet, and also for more than one, which would be wrong too.
      seen = files.size() == 1 ? std::filesystem::file_size(files[0]) : 0;
      return seen == before_last;
    })) << seen << " of " << before_last;
    held->Open();
    auto r = install.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(program_at_restart_, testing::Program(std::string(300000, 'd')));
    EXPECT_THAT(Downloads(), ::testing::IsEmpty());
  }
  // The install above succeeded, so the old programs are put back and the recorded calls dropped;
  // otherwise ExpectOldProgramIntact would fail in the cases below.
  tmp_.Write("install/orvane-desktop", "old desktop");
  tmp_.Write("install/quillet", "old quillet");
  calls_.clear();
  struct Case {
    const char* name;
    int pieces;
    std::chrono::milliseconds interval;
    const char* error;
  } cases[] = {
      {"an endless download", std::numeric_limits<int>::max(), std::chrono::milliseconds(0), "reply larger than"},
      {"a trickle of a byte a tenth of a second", std::numeric_limits<int>::max(), std::chrono::milliseconds(100),
       "slower than 1024 bytes a second for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<org::BodyStream>();
    stream->pieces = c.pieces;
    stream->interval = c.interval;
    // At 65,536 bytes a piece, 64 pieces fill the 4 MiB bound exactly and the 65th passes it. At
    // one byte every 100 ms, about 10 bytes a second, that bound is days away, so only the speed
    // limit can end the trickle.
    const size_t size = c.interval.count() > 0 ? 1 : 65536;
    stream->piece = [size](int) { return std::string(size, 'x'); };
    ServePackage(streamed(stream));
    Offer(200, Record(signature), package);
    Service service = MakeService([](Options& o) {
      o.max_package = size_t{4} << 20;
      o.low_speed_time = std::chrono::seconds(1);
    });
    ASSERT_TRUE(service.Check());
    auto r = service.DownloadAndInstall("0.5.0");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    ExpectOldProgramIntact();
    EXPECT_THAT(Downloads(), ::testing::IsEmpty());
  }
}

// The end of the program in the middle of a download ends it and removes
// its file; no install starts after it.
TEST_F(UpdaterTest, StopEndsADownloadAndRemovesItsFile) {
  const std::string package = testing::Release("new desktop", "new quillet");
  constexpr size_t kPiece = 10;
  const int pieces = static_cast<int>((package.size() + kPiece - 1) / kPiece);
  auto held = std::make_shared<org::ReplyGate>();
  auto open = std::make_shared<org::ReplyGate>();
  // Opened before the stream is served, so the pieces that use it are never held; only the last
  // one waits for the test.
  open->Open();
  auto stream = std::make_shared<org::BodyStream>();
  stream->pieces = pieces;
  // The server may still send the last piece after this test has ended:
  // what it sends from is its own.
  stream->piece = [package](int i) { return package.substr(static_cast<size_t>(i) * kPiece, kPiece); };
  stream->gate = [held, open, pieces](int i) { return i == pieces - 1 ? held : open; };
  ServePackage(streamed(stream));
  Offer(200, Record(Sign(package, key_)), package);
  Service service = MakeService();
  ASSERT_TRUE(service.Check());
  auto install = std::async(std::launch::async, [&] { return service.DownloadAndInstall("0.5.0"); });
  EXPECT_TRUE(orvane::testutil::WaitUntil([&] {
    auto files = Downloads();
    return files.size() == 1 && std::filesystem::file_size(files[0]) == static_cast<uintmax_t>(pieces - 1) * kPiece;
  }));
  service.Stop();
  // Looked at before the gate opens and before the install's result is taken: the file must be
  // gone by the time Stop returns, without the server sending anything more.
  EXPECT_THAT(Downloads(), ::testing::IsEmpty());
  // Lets the server's side of the reply finish; the download has already been ended by Stop.
  held->Open();
  auto r = install.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("stopped"));
  // The release was found by a check, so this refusal comes from Stop alone, which lasts for the
  // life of the service. Its message differs from that of the download that was cut off.
  auto after = service.DownloadAndInstall("0.5.0");
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Message(), HasSubstr("the desktop is closing"));
  ExpectOldProgramIntact();
  EXPECT_THAT(Downloads(), ::testing::IsEmpty());
}

TEST_F(UpdaterTest, InstallsOnlyWhatTheLastCheckFound) {
  const std::string package = testing::Release("new desktop", "new quillet");
  Service service = MakeService();
  // No check has been made yet, so there is no address or signature to install from.
  auto before = service.DownloadAndInstall("0.5.0");
  ASSERT_FALSE(before);
  EXPECT_THAT(before.error().Message(), HasSubstr("check for updates first"));

  Offer(200, Record(Sign(package, key_)), package);
  ASSERT_TRUE(service.Check());
  // The version asked for must be the one the check reported, so a page cannot install something
  // other than what it was shown.
  auto other = service.DownloadAndInstall("0.6.0");
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Message(), HasSubstr("not found by the last check"));

  // A check that then finds nothing drops the release; one that fails keeps it.
  Offer(204, "");
  ASSERT_TRUE(service.Check());
  EXPECT_FALSE(service.DownloadAndInstall("0.5.0"));
  Offer(200, Record(Sign(package, key_)), package);
  ASSERT_TRUE(service.Check());
  // The package is passed again because Offer would otherwise empty it, and the install at the end
  // still downloads it.
  Offer(500, "", package);
  EXPECT_FALSE(service.Check());
  // Has to come before the install below, which replaces the programs.
  ExpectOldProgramIntact();
  auto r = service.DownloadAndInstall("0.5.0");
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(UpdaterTest, AGoodReleaseIsInstalledThenServeStoppedOnceThenRestarted) {
  const std::string package = testing::Release("new desktop", "new quillet");
  Service service = MakeService();
  Offer(200, Record(Sign(package, key_)), package);
  auto update = service.Check();
  ASSERT_TRUE(update) << update.error().Message();
  ASSERT_EQ((*update)["version"], "0.5.0");
  auto r = service.DownloadAndInstall("0.5.0");
  ASSERT_TRUE(r) << r.error().Message();
  // ElementsAre matches the exact order and number, so a second stop or restart fails the test
  // too. The restart is given the full path of the desktop in the install folder.
  EXPECT_THAT(calls_, ElementsAre("stop serve", "restart " + tmp_.Path("install/orvane-desktop")));
  // Together with the order above, this shows that the new program was in place before the
  // restart.
  EXPECT_EQ(program_at_restart_, testing::Program("new desktop"));
  EXPECT_EQ(tmp_.Read("install/quillet"), testing::Program("new quillet"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("install/" + std::string(kStagingFolder))));
}

}  // namespace
}  // namespace desktop::updater
