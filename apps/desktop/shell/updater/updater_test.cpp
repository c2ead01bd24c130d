// The update service against a local HTTPS update server whose certificate
// a test authority signed, installing into a temporary folder of stand-in
// programs.
#include "apps/desktop/shell/updater/updater.h"

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/desktop/shell/manifest/manifest.h"
#include "apps/desktop/shell/updater/install.h"
#include "apps/desktop/shell/updater/minisign.h"
#include "apps/desktop/shell/updater/package_testing.h"
#include "pkg/base64/base64.h"
#include "pkg/testutil/testutil.h"
#include "tests/orgserver/http_server.h"
#include "tests/orgserver/orgserver.h"

namespace desktop::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace org = orvane::orgserver;

constexpr std::string_view kCheckPath = "/api/v1/updates/orvane/linux/x86_64/v0.4.7";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.Path("install").c_str(), 0755), 0);
    tmp_.Write("install/orvane-desktop", "old desktop");
    tmp_.Write("install/quillet", "old quillet");
    auto ca = org::MakeTestCa(tmp_.Path());
    ASSERT_TRUE(ca) << ca.error().Message();
    cert_file_.Set(ca->ca_file.c_str());
    auto server = org::HttpServer::Listen("127.0.0.1", 0, ca->server);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    server_->Serve([this](const org::Request& r) { return answer(r); }, 2);
  }
  void TearDown() override { server_->Stop(); }

  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  // The update server's answer to a check, and the package it serves.
  void Offer(int status, std::string body, std::string package = {}) {
    std::lock_guard lock(mu_);
    check_ = org::Response::Body(status, "application/json", std::move(body));
    package_ = std::move(package);
  }

  // A release record of version 0.5.0 with its package under our platform.
  std::string Record(std::string_view signature_file) const {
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

  Service MakeService() {
    Options o;
    o.endpoint = Url("/api/v1/updates/orvane/{{target}}/{{arch}}/v{{current_version}}");
    o.pubkey = orvane::base64::Encode(minisign::PublicKeyFile(key_.public_key));
    o.current_version = "0.4.7";
    o.install_dir = tmp_.Path("install");
    o.stop_serve = [this] { calls_.push_back("stop serve"); };
    o.restart = [this](const std::string& program) {
      calls_.push_back("restart " + program);
      program_at_restart_ = tmp_.Read("install/orvane-desktop");
    };
    return Service(std::move(o));
  }

  // The old stand-ins are in place, untouched, and nothing was stopped.
  void ExpectOldProgramIntact() {
    EXPECT_EQ(tmp_.Read("install/orvane-desktop"), "old desktop");
    EXPECT_EQ(tmp_.Read("install/quillet"), "old quillet");
    EXPECT_FALSE(std::filesystem::exists(tmp_.Path("install/" + std::string(kStagingFolder))));
    EXPECT_TRUE(calls_.empty());
  }

  std::string Sign(std::string_view package, const minisign::KeyPair& by) const {
    return *minisign::Sign(by.secret_key, package, "timestamp:1764547200\tfile:orvane-0.5.0.tar.br");
  }

  orvane::testutil::TempDir tmp_{"orvane-updater"};
  orvane::testutil::ScopedEnv cert_file_{"SSL_CERT_FILE", nullptr};
  std::unique_ptr<org::HttpServer> server_;
  const minisign::KeyPair key_ = minisign::GenerateKeyPair();
  std::vector<std::string> calls_;
  std::string program_at_restart_;
  std::vector<std::string> asked_;

 private:
  org::Response answer(const org::Request& r) {
    std::lock_guard lock(mu_);
    asked_.push_back(r.path);
    if (r.path == kCheckPath) return check_;
    if (r.path == "/orvane-0.5.0.tar.br") return org::Response::Body(200, "application/octet-stream", package_);
    return org::Response::Body(404, "text/plain", "no such file");
  }

  std::mutex mu_;
  org::Response check_;
  std::string package_;
};

TEST(UpdateKey, TheManifestsKeyIsAPublicKey) {
  const pages::PageTable none{std::span<const pages::PageFile>{}};
  auto key = minisign::ReadEncodedPublicKey(manifest::GeneratedContext(none).update_pubkey);
  EXPECT_TRUE(key) << key.error().Message();
}

TEST_F(UpdaterTest, CheckReadsTheServersAnswer) {
  Service service = MakeService();
  const std::string package = testing::Package("new desktop", "new quillet");
  struct Case {
    const char* name;
    int status;
    std::string body;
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
    EXPECT_EQ(*r, (nlohmann::json{{"version", "0.5.0"}, {"currentVersion", "0.4.7"},
                                  {"date", "2026-12-01T00:00:00Z"}, {"body", "fixes"}}));
  }
  for (const auto& path : asked_) EXPECT_EQ(path, kCheckPath);
}

TEST_F(UpdaterTest, AReleaseThatDoesNotVerifyIsRefusedWithTheOldProgramIntact) {
  const std::string package = testing::Package("new desktop", "new quillet");
  const std::string cut = package.substr(0, package.size() - 8);
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 1;
  const minisign::KeyPair other = minisign::GenerateKeyPair();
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service = MakeService();
    Offer(200, Record(c.signature), c.served);
    ASSERT_TRUE(service.Check());
    auto r = service.DownloadAndInstall("0.5.0");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    ExpectOldProgramIntact();
  }
}

TEST_F(UpdaterTest, InstallsOnlyWhatTheLastCheckFound) {
  const std::string package = testing::Package("new desktop", "new quillet");
  Service service = MakeService();
  auto before = service.DownloadAndInstall("0.5.0");
  ASSERT_FALSE(before);
  EXPECT_THAT(before.error().Message(), HasSubstr("check for updates first"));

  Offer(200, Record(Sign(package, key_)), package);
  ASSERT_TRUE(service.Check());
  auto other = service.DownloadAndInstall("0.6.0");
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Message(), HasSubstr("not found by the last check"));

  // A check that then finds nothing drops the release; one that fails keeps it.
  Offer(204, "");
  ASSERT_TRUE(service.Check());
  EXPECT_FALSE(service.DownloadAndInstall("0.5.0"));
  Offer(200, Record(Sign(package, key_)), package);
  ASSERT_TRUE(service.Check());
  Offer(500, "", package);
  EXPECT_FALSE(service.Check());
  ExpectOldProgramIntact();
  auto r = service.DownloadAndInstall("0.5.0");
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(UpdaterTest, AGoodReleaseIsInstalledThenServeStoppedOnceThenRestarted) {
  const std::string package = testing::Package("new desktop", "new quillet");
  Service service = MakeService();
  Offer(200, Record(Sign(package, key_)), package);
  auto update = service.Check();
  ASSERT_TRUE(update) << update.error().Message();
  ASSERT_EQ((*update)["version"], "0.5.0");
  auto r = service.DownloadAndInstall("0.5.0");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(calls_, ElementsAre("stop serve", "restart " + tmp_.Path("install/orvane-desktop")));
  EXPECT_EQ(program_at_restart_, "new desktop");
  EXPECT_EQ(tmp_.Read("install/quillet"), "new quillet");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path("install/" + std::string(kStagingFolder))));
}

}  // namespace
}  // namespace desktop::updater
