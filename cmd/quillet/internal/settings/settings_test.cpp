/*
 * Runs the settings functions against real files under a temporary home and compares results,
 * error prefixes, file contents, modes and inodes. Tables of file texts cover what Load accepts
 * and refuses, and the remaining tests follow changes through to the bytes on disk. An unchanged
 * inode serves as proof that a call wrote nothing, which equal contents alone would not show.
 */
#include "cmd/quillet/internal/settings/settings.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace quillet::settings {
namespace {

namespace fs = std::filesystem;
using orvane::errors::Result;

// Success gives "", which starts with none of the expected prefixes, so a call that wrongly
// succeeds fails its case too.
template <class T>
std::string failure(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// Points HOME at a fresh temporary directory for each test.
class SettingsTest : public orvane::testutil::TempHome {
 protected:
  SettingsTest() : TempHome("settings-test") {}

  std::string dir() const { return home_ + "/.quillet"; }
  std::string file() const { return dir() + "/settings.yaml"; }
  void put(const std::string& text) const { home_dir_.Write(".quillet/settings.yaml", text); }
  std::string content() const { return home_dir_.Read(".quillet/settings.yaml"); }
  // Every save replaces the file by a rename, so a rewrite changes the inode.
  ino_t inode() const {
    struct stat st {};
    ::stat(file().c_str(), &st);
    return st.st_ino;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file-type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
  }
};

TEST_F(SettingsTest, NoFileGivesTheDefaultsAndWritesNothing) {
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->proxy_port, 7777);
  EXPECT_TRUE(s->configured_clients.empty());
  EXPECT_EQ(s->device_id, "");
  EXPECT_EQ(s->ListenAddr(), "127.0.0.1:7777");
  EXPECT_EQ(s->ProxyURL(), "http://127.0.0.1:7777");
  // No file means no configured_clients key, which prints as null rather than as an empty list.
  EXPECT_EQ(*orvane::json::Marshal(*s),
            "{\n  \"proxy_port\": 7777,\n  \"configured_clients\": null,\n  \"device_id\": \"\"\n}");
  // Load takes no lock and so has no reason to create the directory.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SettingsTest, ReadsTheFileOverTheDefaults) {
  // has_clients stands apart from clients because an absent key and "[]" both give an empty list.
  // Among the ports, 0x1F90 is 4096 + 3840 + 144 = 8080, -2147483648 is exactly INT_MIN, and
  // 0x10000000000000000 is 2^64, one more than a 64-bit magnitude holds.
  struct Case {
    const char* text;
    int port;
    std::vector<std::string> clients;
    bool has_clients;
    const char* device_id;
  } cases[] = {
      {"", 7777, {}, false, ""},
      {"# nothing here yet\n", 7777, {}, false, ""},
      {"device_id: box-1\n", 7777, {}, false, "box-1"},
      {"proxy_port: 8765\n", 8765, {}, false, ""},
      {"proxy_port: 1\n", 1, {}, false, ""},
      {"proxy_port: 65535\n", 65535, {}, false, ""},
      {"proxy_port: 0\n", 7777, {}, false, ""},
      {"proxy_port: -1\n", 7777, {}, false, ""},
      {"proxy_port: 70000\n", 7777, {}, false, ""},
      {"proxy_port: -2147483648\n", 7777, {}, false, ""},
      // Too large for any integer: out of range all the same.
      {"proxy_port: 99999999999\n", 7777, {}, false, ""},
      {"proxy_port: -99999999999999999999999\n", 7777, {}, false, ""},
      {"proxy_port: 0x10000000000000000\n", 7777, {}, false, ""},
      {"proxy_port: 08765\n", 8765, {}, false, ""},  // decimal, not octal
      {"proxy_port: 0x1F90\n", 8080, {}, false, ""},
      {"proxy_port:\nconfigured_clients: ~\ndevice_id: null\n", 7777, {}, false, ""},
      {"configured_clients: []\n", 7777, {}, true, ""},
      {"configured_clients: [zed, cursor]\ndevice_id: 42\nlater_key: {a: 1}\n", 7777, {"zed", "cursor"}, true, "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto s = Load();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->proxy_port, c.port);
    EXPECT_EQ(s->configured_clients, c.clients);
    EXPECT_EQ(s->has_configured_clients, c.has_clients);
    EXPECT_EQ(s->device_id, c.device_id);
    bool json_null = orvane::json::Marshal(*s)->find("\"configured_clients\": null") != std::string::npos;
    EXPECT_EQ(json_null, !c.has_clients);
    // Load corrects a bad port only in memory; the text on disk stays as it was written.
    EXPECT_EQ(content(), c.text);
  }
}

TEST_F(SettingsTest, UnparsableFileFailsEveryOperationAndStaysUntouched) {
  const std::string deep = "proxy_port: " + std::string(100000, '[') + "\n";
  // The cases fail at different depths: some in the YAML parser (the unclosed bracket, the leading
  // tab), some because the top level is no mapping, and the rest in the reading of a single key,
  // such as a quoted port, a null list item or a key given twice.
  const char* cases[] = {
      "proxy_port: abc\n",
      "proxy_port: \"8080\"\n",
      "proxy_port: 80.5\n",
      "proxy_port: +-5\n",
      "proxy_port: [1, 2]\n",
      "configured_clients: cursor\n",
      "configured_clients: [cursor, [zed]]\n",
      "configured_clients:\n  - ~\n",
      "device_id: {a: b}\n",
      "proxy_port: 1\nproxy_port: 2\n",
      "- proxy_port\n",
      "just words\n",
      "proxy_port: [1\n",
      "\tproxy_port: 1\n",
      // Nested far deeper than any settings file: the parser's own depth
      // guard stops it, where recursion would overflow the stack.
      deep.c_str(),
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    put(text);
    ino_t before = inode();
    auto s = Load();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("parse settings: ")) << s.error().Message();
    // Something has to follow the prefix, so the parser's or reader's own complaint is not lost.
    EXPECT_GT(s.error().Message().size(), std::string("parse settings: ").size());
    // Each of the three changes loads before it saves, so a file that does not parse stops it
    // before anything could replace the user's text with defaults.
    EXPECT_FALSE(RecordConfiguredClient("cursor"));
    EXPECT_FALSE(ForgetConfiguredClient("cursor"));
    EXPECT_FALSE(EnsureDeviceID());
    EXPECT_EQ(content(), text);
    EXPECT_EQ(inode(), before);
  }
}

TEST_F(SettingsTest, ErrorsNameTheStepThatFailed) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<std::string()> run;  // the error's message, "" on success
    const char* prefix;
  } cases[] = {
      {"file is a directory", [&] { fs::create_directories(file()); },
       [] { return failure(Load()); }, "read settings: "},
      {"settings dir is a file", [&] { std::ofstream(dir()) << "x"; },
       [] { return failure(EnsureDeviceID()); }, "create settings dir: "},
      {"file links into a missing folder",
       [&] {
         // With the directory present but the link's target folder "gone" absent, Save gets past
         // MkdirAll and fails at WriteFile.
         fs::create_directories(dir());
         fs::create_symlink("gone/settings.yaml", file());
       },
       [] { return failure(Save(Settings{})); }, "write settings: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases put a file, a directory or a link at the same paths, so each one starts from
    // nothing.
    fs::remove_all(dir());
    c.setup();
    std::string message = c.run();
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
  }
}

TEST_F(SettingsTest, RecordAndForgetKeepTheListSortedAndSkipNeedlessWrites) {
  put("proxy_port: 70000\n");
  ASSERT_TRUE(RecordConfiguredClient("cursor"));
  // Added after "cursor" but sorted before it, so the expected text below shows the sort and not
  // the order of the calls.
  ASSERT_TRUE(RecordConfiguredClient("claude-code"));
  // The out-of-range port is written back as the default.
  EXPECT_EQ(content(), "proxy_port: 7777\nconfigured_clients:\n  - claude-code\n  - cursor\n");
  EXPECT_EQ(modeOf(file()), 0600u);

  // Three calls that change nothing follow: a key already present, one that is absent, and one
  // that differs only in case, since keys are compared byte for byte.
  ino_t before = inode();
  ASSERT_TRUE(RecordConfiguredClient("cursor"));
  ASSERT_TRUE(ForgetConfiguredClient("zed"));
  ASSERT_TRUE(ForgetConfiguredClient("Cursor"));
  EXPECT_EQ(inode(), before);

  ASSERT_TRUE(ForgetConfiguredClient("cursor"));
  ASSERT_TRUE(ForgetConfiguredClient("claude-code"));
  // Once the last client is gone the key itself is left out, not written as an empty list.
  EXPECT_EQ(content(), "proxy_port: 7777\n");
  EXPECT_FALSE(Load()->has_configured_clients);

  // A list edited by hand may repeat a key, and a single call removes both copies.
  put("configured_clients: [cursor, zed, cursor]\n");
  ASSERT_TRUE(ForgetConfiguredClient("cursor"));
  EXPECT_EQ(Load()->configured_clients, std::vector<std::string>{"zed"});
}

// Each change is a read, change and rewrite under the lock: writers at
// once lose none of each other's keys, and make one device id between them.
TEST_F(SettingsTest, ConcurrentChangesAreAllKept) {
  std::vector<std::string> keys;
  // Single digits keep the byte order equal to the counting order, so keys can be compared with
  // the sorted list as it stands; from ten on, "client-10" would sort before "client-2".
  for (int i = 0; i < 9; ++i) keys.push_back("client-" + std::to_string(i));
  // Sized before the threads start: each one assigns only its own element, and the vector never
  // reallocates under them.
  std::vector<std::string> ids(keys.size());
  std::vector<std::thread> writers;
  for (size_t i = 0; i < keys.size(); ++i)
    writers.emplace_back([&, i] {
      EXPECT_TRUE(RecordConfiguredClient(keys[i]));
      ids[i] = EnsureDeviceID().value_or("");
    });
  for (auto& w : writers) w.join();
  auto s = Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->configured_clients, keys);
  // The first thread to get the lock without finding an id makes one; the others find it in the
  // file and must return the same.
  for (const auto& id : ids) EXPECT_EQ(id, s->device_id);
  // Releasing the lock does not remove its file.
  EXPECT_TRUE(fs::exists(file() + ".lock"));
}

TEST_F(SettingsTest, EnsureDeviceIDCreatesAPrivateFileOnceAndKeepsTheID) {
  auto id = EnsureDeviceID();
  ASSERT_TRUE(id) << id.error().Message();
  // 32 hexadecimal digits and 4 hyphens make 36. The version digit opens the third group, at index
  // 8 + 1 + 4 + 1 = 14.
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(content(), "proxy_port: 7777\ndevice_id: " + *id + "\n");

  ino_t before = inode();
  // The second call returns from the first, unlocked Load, so the file is not rewritten.
  EXPECT_EQ(*EnsureDeviceID(), *id);
  EXPECT_EQ(inode(), before);

  // Any text that is not empty counts as an id; its form is not checked.
  put("device_id: my-box\n");
  EXPECT_EQ(*EnsureDeviceID(), "my-box");
}

TEST_F(SettingsTest, SaveRoundTripsAwkwardTexts) {
  Settings s;
  s.proxy_port = 8765;
  // Written bare, several of these would read back as something else: "null" and "~" as nulls,
  // "#c" as a comment, "a: b" as a mapping. The list is deliberately unsorted, as Save and Load
  // keep the order they are given.
  s.configured_clients = {"", "null", "~", "true", "123", " lead", "a: b", "#c", "-", "'q", "line\nbreak", "\xc3\xbc"};
  s.device_id = "null";
  ASSERT_TRUE(Save(s));
  auto back = Load();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->proxy_port, 8765);
  EXPECT_EQ(back->configured_clients, s.configured_clients);
  EXPECT_EQ(back->device_id, s.device_id);
}

TEST_F(SettingsTest, SaveThroughASymlinkKeepsTheLink) {
  fs::create_directories(home_ + "/dotfiles");
  std::ofstream(home_ + "/dotfiles/settings.yaml") << "proxy_port: 8765\n";
  fs::create_directories(dir());
  // A relative target is resolved from the link's own directory, .quillet, hence the "..".
  fs::create_symlink("../dotfiles/settings.yaml", file());
  ASSERT_TRUE(RecordConfiguredClient("cursor"));
  // The link must survive, with the new text in the file it points to. That 8765 is still there
  // shows that Load read through the link as well.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(content(), "proxy_port: 8765\nconfigured_clients:\n  - cursor\n");
}

}  // namespace
}  // namespace quillet::settings
