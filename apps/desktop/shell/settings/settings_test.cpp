/*
 * Tests the settings file and the settings argument against real temporary folders. Loading is
 * checked to fall back to the whole default record on any listed fault, saving to keep the file's
 * mode and foreign members and to leave the old file intact on failure. Several cases save first
 * and load afterwards, so they depend on both halves agreeing. The gateway variable is
 * process-wide state that loading reads, hence the scoped override wherever a loaded record is
 * compared.
 */
#include "apps/desktop/shell/settings/settings.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/testutil.h"

namespace desktop::settings {
namespace {

using orvane::testutil::ScopedEnv;
using orvane::testutil::TempDir;

// The address holds characters that test the writer: its quotes must come out escaped, while `?`,
// `&` and `=` stay as they are.
AppSettings Custom() {
  AppSettings s;
  s.gateway_url = "https://gw.example/a?b=1&c=\"d\"";
  s.notifications_enabled = true;
  s.start_on_login = true;
  return s;
}

// No part of a faulty file may survive: in "one key missing" the address is valid, yet the result
// is still the full default record.
TEST(LoadSettings, EveryFaultGivesAllDefaults) {
  // Only one byte-order mark is dropped, so in the case with two the second is the sole fault: the
  // array behind it would be accepted. The short and long arrays have 2 and 4 elements, either
  // side of the 3 required.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"not JSON", "gateway_url = x"},
      {"empty", ""},
      {"one key missing", R"({"gateway_url":"https://x","notifications_enabled":true})"},
      {"wrong kind", R"({"gateway_url":"https://x","notifications_enabled":"yes","start_on_login":true})"},
      {"null", R"({"gateway_url":null,"notifications_enabled":true,"start_on_login":true})"},
      {"key twice",
       R"({"gateway_url":"https://x","gateway_url":"https://y","notifications_enabled":true,"start_on_login":true})"},
      {"a byte-order mark before a fault", "\xEF\xBB\xBF{\"gateway_url\":\"https://x\"}"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[\"https://x\",true,true]"},
      {"text after", R"({"gateway_url":"https://x","notifications_enabled":true,"start_on_login":true} x)"},
      {"short array", R"(["https://x",true])"},
      {"long array", R"(["https://x",true,true,1])"},
      {"invalid UTF-8", "{\"gateway_url\":\"\xff\",\"notifications_enabled\":true,\"start_on_login\":true}"},
  };
  // A gateway address set in the tester's own environment would otherwise replace the default and
  // fail every comparison.
  ScopedEnv env(kGatewayURLEnv, nullptr);
  for (const auto& [name, content] : files) {
    TempDir dir("settings");
    dir.Write("settings.json", content);
    EXPECT_EQ(LoadSettings(dir.Path()), DefaultSettings()) << name;
    // Loading must not repair or rewrite what it cannot use; the user may still want to mend it by
    // hand.
    EXPECT_EQ(dir.Read("settings.json"), content) << name << ": the file is left as it was";
  }

  TempDir dir("settings");
  EXPECT_EQ(LoadSettings(dir.Path("missing")), DefaultSettings()) << "no directory";
  EXPECT_EQ(LoadSettings(dir.Path()), DefaultSettings()) << "no file";
  // A folder under the file's name exists but cannot be read as text, which differs from the
  // missing file tested just above.
  ASSERT_EQ(mkdir(dir.Path("settings.json").c_str(), 0755), 0);
  EXPECT_EQ(LoadSettings(dir.Path()), DefaultSettings()) << "unreadable: a directory";
}

TEST(LoadSettings, AcceptedForms) {
  ScopedEnv env(kGatewayURLEnv, nullptr);
  // notifications_enabled keeps its default here, so the comparison also relies on that default
  // being false, as the contents below say.
  AppSettings want;
  want.gateway_url = "https://x";
  want.start_on_login = true;
  // Keys may come in any order and unknown ones are ignored. The array form goes by position:
  // address, notifications, start on login.
  for (std::string content : {
           R"({"start_on_login":true,"gateway_url":"https://x","notifications_enabled":false,"theme":{"a":[1]}})",
           "\n[\"https://x\", false, true]\n",
           // as an editor saves UTF-8 with a byte-order mark
           "\xEF\xBB\xBF{\"gateway_url\":\"https://x\",\"notifications_enabled\":false,\"start_on_login\":true}",
       }) {
    TempDir dir("settings");
    dir.Write("settings.json", content);
    EXPECT_EQ(LoadSettings(dir.Path()), want) << content;
  }
}

TEST(LoadSettings, EnvironmentOverridesTheGateway) {
  TempDir dir("settings");
  ASSERT_TRUE(SaveSettingsFile(dir.Path(), Custom()));

  // Set but empty is a case of its own: it must act as if the variable were unset and not blank
  // the address.
  ScopedEnv env(kGatewayURLEnv, "");
  EXPECT_EQ(LoadSettings(dir.Path()), Custom()) << "an empty value changes nothing";

  env.Set("https://env.example");
  AppSettings want = Custom();
  want.gateway_url = "https://env.example";
  EXPECT_EQ(LoadSettings(dir.Path()), want);
  EXPECT_EQ(LoadSettings(dir.Path("none")).gateway_url, "https://env.example") << "over the defaults too";
  // The override lives only in the loaded record. Were it written back, the user's own address
  // would be lost once the variable is gone.
  EXPECT_NE(dir.Read("settings.json").find("gw.example"), std::string::npos) << "the file keeps its own";
}

TEST(SaveSettingsFile, WritesTheIndentedFormAndReadsBack) {
  ScopedEnv env(kGatewayURLEnv, nullptr);
  TempDir dir("settings");
  std::string nested = dir.Path("a/b/dev.orvane.desktop");
  // None of the three nested folders exists yet, so this save has to create them; the next one
  // replaces a file that is already there.
  ASSERT_TRUE(SaveSettingsFile(nested, DefaultSettings()));
  ASSERT_TRUE(SaveSettingsFile(nested, Custom()));
  // The second save must not carry the first one's values along as foreign members: each record
  // key appears once. There is no newline after the closing brace.
  EXPECT_EQ(dir.Read("a/b/dev.orvane.desktop/settings.json"),
            "{\n"
            "  \"gateway_url\": \"https://gw.example/a?b=1&c=\\\"d\\\"\",\n"
            "  \"notifications_enabled\": true,\n"
            "  \"start_on_login\": true\n"
            "}");
  EXPECT_EQ(LoadSettings(nested), Custom());
}

// What the file holds beside the record stays through a save: its mode
// (never widened to the new file's), and keys of other versions or of the
// user, written as they were.
TEST(SaveSettingsFile, KeepsTheFilesModeAndItsOtherKeys) {
  ScopedEnv env(kGatewayURLEnv, nullptr);
  TempDir dir("settings");
  // `theme` stands twice, and only the last, "light", is kept, at its own place after `window`.
  // The 1.50 shows that values are copied as text: parsing and printing the number again would
  // give 1.5.
  dir.Write("settings.json",
            "{\n  \"theme\": \"dark\",\n  \"gateway_url\": \"https://old\",\n  \"notifications_enabled\": false,\n"
            "  \"start_on_login\": false,\n  \"window\": {\"w\": 1.50, \"tabs\": [1, 2]},\n  \"theme\": \"light\"\n}");
  // Each pass saves over the result of the one before, so the later two also show that kept
  // members are neither doubled nor moved by repeated saves.
  for (mode_t mode : {0600u, 0640u, 0644u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(dir.Path("settings.json").c_str(), mode), 0);
    ASSERT_TRUE(SaveSettingsFile(dir.Path(), Custom()));
    struct stat st;
    ASSERT_EQ(::stat(dir.Path("settings.json").c_str(), &st), 0);
    // The mask leaves the permission bits alone; st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(dir.Read("settings.json"),
              "{\n"
              "  \"gateway_url\": \"https://gw.example/a?b=1&c=\\\"d\\\"\",\n"
              "  \"notifications_enabled\": true,\n"
              "  \"start_on_login\": true,\n"
              "  \"window\": {\"w\": 1.50, \"tabs\": [1, 2]},\n"
              "  \"theme\": \"light\"\n"
              "}");
    EXPECT_EQ(LoadSettings(dir.Path()), Custom());
  }
  // A new file is 0644, whatever the umask lets through.
  const mode_t before = ::umask(0);
  // The folder is new too, so no earlier file lends its mode. With the process mask at 0, no bit
  // asked for is removed.
  ASSERT_TRUE(SaveSettingsFile(dir.Path("new"), Custom()));
  ::umask(before);
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("new/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A save killed before its rename leaves its temporary beside the file
// (named for the process that wrote it); the next start clears it, and
// leaves a running writer's alone.
TEST(LoadSettings, ClearsWhatAKilledSaveLeft) {
  ScopedEnv env(kGatewayURLEnv, nullptr);
  TempDir dir("settings");
  ASSERT_TRUE(SaveSettingsFile(dir.Path(), Custom()));
  // The child ends at once and serves only to supply the id of a process that no longer runs.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  // Until it is waited for, an ended child still holds its process id and could pass for a running
  // writer.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string left = ".settings.json.tmp-" + std::to_string(ended) + "-a1B2c3";
  // The parent of the test process stands in for another program in the middle of a save.
  const std::string running = ".settings.json.tmp-" + std::to_string(::getppid()) + "-d4E5f6";
  dir.Write(left, "{\"gateway_url\":");
  dir.Write(running, "{");
  EXPECT_EQ(LoadSettings(dir.Path()), Custom());
  EXPECT_FALSE(std::filesystem::exists(dir.Path(left)));
  EXPECT_TRUE(std::filesystem::exists(dir.Path(running)));
}

TEST(SaveSettingsFile, FailureLeavesTheOldFileWhole) {
  TempDir dir("settings");
  ASSERT_TRUE(SaveSettingsFile(dir.Path(), Custom()));
  const std::string before = dir.Read("settings.json");

  // The directory cannot be made: a file stands where it should be.
  dir.Write("blocked", "x");
  // Making the folder fails before any file is written, so this covers an error from the first
  // step of a save.
  auto blocked = SaveSettingsFile(dir.Path("blocked/sub"), Custom());
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().Message().empty());

  // A write cut short: the new text is larger than the process may write.
  AppSettings big = Custom();
  // The address alone takes 4096 bytes, well over the 1024 allowed below, so the write has to fail
  // partway.
  big.gateway_url.assign(4096, 'x');
  struct rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the save can return.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered: a process without privileges may raise it again up to the hard
  // limit, but could not restore a lowered hard one.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = SaveSettingsFile(dir.Path(), big);
  // Limit and handler go back before the checks, since a failed ASSERT leaves the test at once and
  // would pass the small limit on to later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(cut);
  EXPECT_EQ(dir.Read("settings.json"), before);
  ScopedEnv env(kGatewayURLEnv, nullptr);
  EXPECT_EQ(LoadSettings(dir.Path()), Custom());
}

// Pins the exact texts for objects, arrays and other values. An unknown key may be null, but a
// record key may not. With several keys missing, as in {}, the message names the first,
// `gateway_url`.
TEST(ReadSettingsArgument, Messages) {
  using nlohmann::json;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"gateway_url":"u","notifications_enabled":true,"start_on_login":false,"extra":null})", "ok"},
      {R"(["u",true,false])", "ok"},
      {R"({"gateway_url":"u","start_on_login":false})", "missing field `notifications_enabled`"},
      {R"({})", "missing field `gateway_url`"},
      {R"({"gateway_url":"u","notifications_enabled":null,"start_on_login":false})",
       "invalid type: null, expected a boolean"},
      {R"({"gateway_url":7,"notifications_enabled":true,"start_on_login":false})",
       "invalid type: integer `7`, expected a string"},
      {R"(["u",true,false,true])", "invalid length 4, expected fewer elements in array"},
      {R"(["u",true])", "invalid length 2, expected struct AppSettings with 3 elements"},
      {R"([true,true,true])", "invalid type: boolean `true`, expected a string"},
      {R"("text")", R"(invalid type: string "text", expected struct AppSettings)"},
      {"null", "invalid type: null, expected struct AppSettings"},
      {"1.5", "invalid type: floating point `1.5`, expected struct AppSettings"},
  };
  for (const auto& [input, want] : cases) {
    // The input is parsed beforehand, so the reader sees a value without its text and the messages
    // can hold no line or column.
    auto r = ReadSettingsArgument(json::parse(input));
    EXPECT_EQ(r ? "ok" : r.error().Message(), want) << input;
  }
  auto ok = ReadSettingsArgument(json::parse(R"(["u",true,false])"));
  ASSERT_TRUE(ok);
  // Settings given as an array are written as an object with named keys, so the page gets one form
  // back whichever it sent.
  EXPECT_EQ(WriteAppSettings(*ok), R"({"gateway_url":"u","notifications_enabled":true,"start_on_login":false})");
}

TEST(AppDataDir, JoinsTheIdentifier) {
  // Cleared so that a value in the tester's environment cannot decide the folder; the result must
  // come from XDG_CONFIG_HOME.
  ScopedEnv appdata("APPDATA", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(AppDataDir(), "/cfg/dev.orvane.desktop");
}

}  // namespace
}  // namespace desktop::settings
