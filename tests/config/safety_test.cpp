// Installing into the AI tools' files while other installs run at once and
// while the install is killed at any moment: no client is lost from the
// settings, no file is left partial or missing, no temporary stays behind.
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/harness/org.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kClients[] = {"claude-code", "claude-desktop", "cursor", "windsurf", "vscode",
                                    "cline",       "continue",       "zed",    "amazon-q"};

class Safety : public OrgTest {
 protected:
  void SetUp() override {
    OrgTest::SetUp();
    std::vector<orgserver::McpServer> list;
    for (const char* n : {"github", "search", "payroll"}) list.push_back({.id = std::string("id-") + n, .name = n});
    org_->Registry().SetServers(std::move(list));
  }
};

TEST_F(Safety, NineInstallsAtOnceKeepEveryClient) {
  SignIn();
  std::vector<std::unique_ptr<process::Child>> runs;
  for (const char* client : kClients) runs.push_back(home_.Start({"config", client, "--install"}));
  for (auto& run : runs) {
    ASSERT_TRUE(run);
    auto done = run->Wait();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.err, "");
  }
  json clients = json::parse(home_.Quillet({"settings", "get", "--json"}).out)["configured_clients"];
  json want = json::array();
  for (const char* c : kClients) want.push_back(c);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(clients, want);
}

// The temporaries beside a file, by the writers' naming.
std::vector<std::string> temporariesBeside(const std::string& path) {
  std::vector<std::string> found;
  const std::string prefix = "." + fs::path(path).filename().string() + ".tmp-";
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename());
  return found;
}

// One home whose install is killed over and over.
struct Lane {
  std::unique_ptr<Sandbox> home;
  int signal = SIGKILL;
  uint32_t seed = 0;
  int killed_writing = 0;  // runs that left a temporary (SIGKILL only)
};

TEST_F(Safety, AKilledInstallNeverLeavesTheFileBrokenNorATemporaryForGood) {
  SignIn();
  // The user's own file: their settings, a server of theirs and enough
  // projects that the write takes a while.
  json user = {{"theme", "dark"}, {"numStartups", 41}, {"mcpServers", {{"mine", {{"command", "my-server"}}}}}};
  for (int i = 0; i < 2000; ++i)
    user["projects"]["/home/ada/src/project-" + std::to_string(i)] = {{"allowedTools", json::array({"Bash", "Edit"})},
                                                                      {"history", std::string(200, 'h')}};
  const std::string original = user.dump(2);
  auto seeded = [&] {
    auto home = std::make_unique<Sandbox>();
    home->SetEnv("QUILLET_PLATFORM_URL", org_->PlatformUrl());
    home->SetEnv("QUILLET_GATEWAY_URL", org_->Url());
    home->WriteFile(".quillet/credentials", home_.ReadFile(".quillet/credentials"));
    home->WriteFile(".claude.json", original);
    ::chmod(home->Path(".claude.json").c_str(), 0600);
    return home;
  };

  // How long a whole install takes here: the kills land within it.
  auto first = seeded();
  const auto started = Clock::now();
  Outcome whole = first->Quillet({"config", "claude-code", "--install"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);

  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("kill moments seeded with " + std::to_string(seed));
  std::vector<Lane> lanes;
  for (int i = 0; i < 6; ++i)
    lanes.push_back({.home = seeded(), .signal = i < 4 ? SIGKILL : SIGTERM, .seed = seed + static_cast<uint32_t>(i)});
  constexpr int kRunsPerLane = 50;

  auto checkWhole = [&](const Sandbox& home, const char* when) {
    std::string text = home.ReadFile(".claude.json");
    json doc = json::parse(text, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << when << ": ~/.claude.json is " << text.size() << " bytes, not whole JSON";
    EXPECT_EQ(doc["theme"], "dark") << when;
    EXPECT_EQ(doc["projects"].size(), 2000u) << when;
    EXPECT_TRUE(doc["mcpServers"].contains("mine")) << when;
    struct stat st;
    ASSERT_EQ(::stat(home.Path(".claude.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << when;
  };
  auto runLane = [&](Lane& lane) {
    std::mt19937 random(lane.seed);
    std::uniform_int_distribution<int64_t> moment(0, span.count() * 3 / 2);
    const std::string file = lane.home->Path(".claude.json");
    for (int run = 0; run < kRunsPerLane; ++run) {
      auto child = lane.home->Start({"config", "claude-code", "--install"});
      ASSERT_TRUE(child);
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      child->Signal(lane.signal);
      auto done = child->Wait();
      EXPECT_TRUE(done.exit_code == 0 || done.signal == lane.signal) << done.err;
      checkWhole(*lane.home, "after a killed run");
      auto left = temporariesBeside(file);
      if (lane.signal != SIGKILL) {
        EXPECT_TRUE(left.empty()) << "after SIGTERM: " << ::testing::PrintToString(left);
        EXPECT_TRUE(temporariesBeside(lane.home->Path(".quillet/settings.yaml")).empty());
        continue;
      }
      if (left.empty()) continue;
      ++lane.killed_writing;
      Outcome next = lane.home->Quillet({"config", "claude-code", "--install"});
      EXPECT_EQ(next.status, 0) << next.err;
      checkWhole(*lane.home, "after the next run");
      EXPECT_TRUE(temporariesBeside(file).empty()) << ::testing::PrintToString(temporariesBeside(file));
    }
  };
  std::vector<std::thread> threads;
  for (auto& lane : lanes) threads.emplace_back([&] { runLane(lane); });
  for (auto& t : threads) t.join();
  int killed_writing = 0;
  for (const auto& lane : lanes) killed_writing += lane.killed_writing;
  std::cout << "kill runs: " << lanes.size() * kRunsPerLane << ", a whole install took " << span.count()
            << " us, SIGKILL during the write: " << killed_writing << "\n";
}

}  // namespace
}  // namespace orvane::testing
