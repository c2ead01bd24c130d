// The system keyring against a real Secret Service. Each test re-runs itself
// alone inside a private session bus (dbus-run-session) with a temporary
// home and runtime directory, after a set-up shell command that starts what
// the test needs there; outside such a session, with those programs missing,
// it skips. Afterwards nothing that the session started may still run.
#include <dirent.h>
#include <gio/gio.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/fsutil/fsutil.h"
#include "pkg/keyring/keyring.h"
#include "pkg/process/process.h"
#include "tests/support/testutil.h"

namespace orvane::keyring {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set in the environment of the run inside the session.
constexpr char kInsideEnv[] = "ORVANE_KEYRING_SESSION";
// Starts a keyring daemon whose login keyring is unlocked.
constexpr char kUnlockedKeyring[] = R"sh(eval "$(printf ci | gnome-keyring-daemon --unlock --components=secrets)")sh";
// Starts one with no login keyring and, without a display, no prompt to
// make one.
constexpr char kNoLoginKeyring[] = R"sh(eval "$(gnome-keyring-daemon --start --components=secrets)")sh";

bool OnPath(const std::string& program) {
  auto r = process::Run({"sh", "-c", "command -v \"$0\" >/dev/null", program});
  return r && r->exit_code == 0;
}

// The file, or nothing when it cannot be read: a process's files under
// /proc fail their read once it has ended, which another test's process may
// do at any time.
std::string ReadAll(const std::string& path) { return fsutil::ReadFile(path).value_or(""); }

// The live processes (zombies aside) whose environment holds `entry`.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    const std::string name = dir.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(dir.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0) continue;
    const std::string env = ReadAll(dir.path() / "environ");
    if (env.find('\0' + entry + '\0') != std::string::npos || env.starts_with(entry + '\0')) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

class SessionBus : public ::testing::Test {
 protected:
  static bool Inside() { return std::getenv(kInsideEnv) != nullptr; }

  // Runs this test again inside a new session bus, after `setup`; fails when
  // that run fails or leaves a process behind, skips when one of `programs`
  // is not on PATH.
  void RunInSession(const std::string& setup, std::initializer_list<const char*> programs) {
    for (const char* program : programs) {
      if (!OnPath(program)) GTEST_SKIP() << program << " is not on PATH";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const testutil::TempDir home("keyring-home");
    const testutil::TempDir runtime("keyring-runtime");
    process::Options opts;
    opts.env = process::EnvWith({{"HOME", home.Path()},
                                 {"XDG_DATA_HOME", home.Path(".local/share")},
                                 {"XDG_RUNTIME_DIR", runtime.Path()},
                                 {"XDG_CONFIG_HOME", std::nullopt},
                                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                 {"DISPLAY", std::nullopt},
                                 {kInsideEnv, "1"}});
    opts.timeout = testutil::kPatience;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto r = process::Run({"dbus-run-session", "--", "sh", "-c", setup + "\nexec \"$0\" \"$1\"", self, filter}, opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;

    // The bus is gone with the session, and the keyring daemon with the bus.
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime.Path();
    std::vector<pid_t> left;
    testutil::WaitUntil([&] {
      left = ProcessesWithEnv(marker);
      return left.empty();
    });
    for (pid_t pid : left) {
      std::string command = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      ADD_FAILURE() << "process " << pid << " outlived its session: " << command;
      ::kill(pid, SIGKILL);
    }
  }
};

template <class T>
void ExpectKind(const errors::Result<T>& r, const errors::Kind& kind) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kind)) << r.error().Message();
}

TEST_F(SessionBus, RealKeyringStoresReadsOverwritesAndDeletes) {
  if (!Inside()) return RunInSession(kUnlockedKeyring, {"dbus-run-session", "gnome-keyring-daemon"});
  auto keyring = NewSystem();
  const std::string service = "orvane-keyring-test";

  // The process's first calls, from several threads at once.
  std::vector<std::thread> threads;
  std::vector<std::string> seen(6);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string user = "thread-" + std::to_string(i);
      if (!keyring->Set(service, user, "secret " + user)) return;
      seen[i] = keyring->Get(service, user).value_or("");
      if (!keyring->Delete(service, user)) seen[i] += " (not deleted)";
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "secret thread-" + std::to_string(i));

  ExpectKind(keyring->Get(service, "device-key"), kNotFound);
  const std::string base64 = "MHcCAQEEIBd+/q0v3l7w9ZKk1ZQ1Yn0u0A==";
  ASSERT_TRUE(keyring->Set(service, "device-key", base64));
  EXPECT_EQ(keyring->Get(service, "device-key").value_or(""), base64);
  const std::string text = "pässwörd ✓ with spaces";
  ASSERT_TRUE(keyring->Set(service, "device-key", text));
  EXPECT_EQ(keyring->Get(service, "device-key").value_or(""), text);

  // Entries are told apart by service and by user.
  ASSERT_TRUE(keyring->Set(service, "agent", "agent secret"));
  ASSERT_TRUE(keyring->Set(service + "-other", "device-key", "other service"));
  EXPECT_EQ(keyring->Get(service, "device-key").value_or(""), text);
  EXPECT_EQ(keyring->Get(service, "agent").value_or(""), "agent secret");
  EXPECT_EQ(keyring->Get(service + "-other", "device-key").value_or(""), "other service");

  ASSERT_TRUE(keyring->Delete(service, "device-key"));
  ExpectKind(keyring->Get(service, "device-key"), kNotFound);
  ExpectKind(keyring->Delete(service, "device-key"), kNotFound);
  EXPECT_EQ(keyring->Get(service, "agent").value_or(""), "agent secret");
  EXPECT_EQ(keyring->Get(service + "-other", "device-key").value_or(""), "other service");
}

// A keyring whose login collection was locked after the entry went in: a
// lookup answers as if it held nothing, but the entry is still there.
TEST_F(SessionBus, LockedKeyringSaysSo) {
  if (!Inside()) return RunInSession(kUnlockedKeyring, {"dbus-run-session", "gnome-keyring-daemon"});
  auto keyring = NewSystem();
  const std::string service = "orvane-keyring-test";
  ASSERT_TRUE(keyring->Set(service, "device-key", "secret"));

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  const char* login[] = {"/org/freedesktop/secrets/collection/login", nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(^ao)", login), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  g_variant_unref(reply);
  g_object_unref(bus);

  // The entry itself, and one that a store would put in the locked collection.
  for (const char* user : {"device-key", "another"}) {
    SCOPED_TRACE(user);
    auto got = keyring->Get(service, user);
    ExpectKind(got, kLocked);
    if (!got) {
      EXPECT_EQ(got.error().Message(), "the keyring is locked — unlock it and run the command again");
    }
  }
  auto stored = keyring->Set(service, "device-key", "other");
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().Is(kTimeout) || stored.error().Is(kNotFound)) << stored.error().Message();
}

// A keyring daemon without any unlocked collection to store into.
TEST_F(SessionBus, KeyringWithoutALoginCollectionFindsNothingAndRefusesStores) {
  if (!Inside()) return RunInSession(kNoLoginKeyring, {"dbus-run-session", "gnome-keyring-daemon"});
  auto keyring = NewSystem();
  ExpectKind(keyring->Get("orvane-keyring-test", "device-key"), kNotFound);
  auto stored = keyring->Set("orvane-keyring-test", "device-key", "secret");
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().Is(kTimeout) || stored.error().Is(kNotFound)) << stored.error().Message();
}

// Owns the Secret Service's name on the session bus and never answers.
class SilentProvider {
 public:
  SilentProvider() = default;
  // Connects and takes the name.
  void Start() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(address, nullptr) << error->message;
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_NE(conn_, nullptr) << error->message;
    g_dbus_connection_add_filter(conn_, &DropCalls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    ASSERT_EQ(outcome, 1u) << "not the name's primary owner";
  }
  ~SilentProvider() {
    if (conn_) g_object_unref(conn_);
  }
  SilentProvider(const SilentProvider&) = delete;
  SilentProvider& operator=(const SilentProvider&) = delete;

 private:
  static GDBusMessage* DropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }
  GDBusConnection* conn_ = nullptr;
};

TEST_F(SessionBus, SilentKeyringTimesOutAtTheBound) {
  if (!Inside()) return RunInSession("", {"dbus-run-session"});
  SilentProvider provider;
  ASSERT_NO_FATAL_FAILURE(provider.Start());
  // Long enough that four calls one after another could not pass for calls
  // side by side on a busy machine; far shorter than D-Bus's own 25 s.
  const milliseconds bound(2000);
  auto keyring = NewSystem(bound);
  const std::function<bool()> calls[] = {
      [&] { return keyring->Get("orvane-keyring-test", "u").error().Is(kTimeout); },
      [&] { return keyring->Set("orvane-keyring-test", "u", "s").error().Is(kTimeout); },
      [&] { return keyring->Delete("orvane-keyring-test", "u").error().Is(kTimeout); },
  };
  for (const auto& call : calls) {
    auto start = Clock::now();
    EXPECT_TRUE(call());
    auto took = Clock::now() - start;
    EXPECT_GE(took, bound);
    EXPECT_LT(took, std::chrono::seconds(25)) << "D-Bus's time-out, not the bound, ended the call";
  }

  // Calls on several threads wait side by side, not one after another.
  std::vector<std::thread> threads;
  std::vector<int> timed_out(4);
  auto start = Clock::now();
  for (size_t i = 0; i < timed_out.size(); ++i) threads.emplace_back([&, i] { timed_out[i] = calls[0](); });
  for (auto& t : threads) t.join();
  EXPECT_LT(Clock::now() - start, 4 * bound) << "the calls waited one after another";
  for (int t : timed_out) EXPECT_TRUE(t);
}

}  // namespace
}  // namespace orvane::keyring
