/*
 * Drives the sidecar code against real child processes: a fake quillet copied into a temporary
 * folder, whose behaviour each test scripts in shell. The `Sidecar` fixture points path resolution
 * at that folder, keeps the supervisor's cell and collects its log lines, so most tests install a
 * script, call the code and compare exact texts and process ids. `FakeLsof` and `Listener` supply
 * the two sides of the port check, a scripted answer and a real socket. PATH, the sidecar places
 * and the closed state of short runs belong to the whole process, so each test must put back what
 * it changes before the next one runs.
 */
#include "apps/desktop/shell/sidecar/sidecar.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/shell/sidecar/quillet.h"
#include "pkg/platform/platform.h"
#include "pkg/process/process.h"
#include "tests/support/testutil.h"

namespace desktop {
namespace {

// Each row builds a fresh folder tree and resolves against it, then again without an executable
// path or with a quillet in PATH where the row's answer allows it.
TEST(ResolveSidecarPath, BesideTheExecutableThenTheBinariesFolderThenTheBareName) {
  struct Case {
    const char* what;
    std::vector<std::string> executables;  // made with mode 0755 (a trailing "/": a folder)
    std::vector<std::string> others;       // made with mode 0644
    std::string want;                      // relative to the test folder, or "quillet"
  };
  // In the third row `app/quillet` comes first by name but has mode 0644, so the search goes on to
  // `app/quillet.exe`. In the last row nothing can run, and the folder `app/quillet` is reported
  // before the file in `bin`: the fallback keeps the order of the normal search.
  const Case cases[] = {
      {"all four names: the first wins", {"app/quillet", "app/quillet.exe", "app/quillet-x86_64-pc-windows-msvc",
                                          "app/quillet-x86_64-pc-windows-msvc.exe"}, {}, "app/quillet"},
      {"only the fourth name", {"app/quillet-x86_64-pc-windows-msvc.exe"}, {}, "app/quillet-x86_64-pc-windows-msvc.exe"},
      {"a file that may not run does not count", {"app/quillet.exe"}, {"app/quillet"}, "app/quillet.exe"},
      {"a folder does not count", {"app/quillet/", "app/quillet-x86_64-pc-windows-msvc"}, {},
       "app/quillet-x86_64-pc-windows-msvc"},
      {"the binaries folder", {"bin/quillet-x86_64-pc-windows-msvc"}, {}, "bin/quillet-x86_64-pc-windows-msvc"},
      {"the binaries folder holds only the triple name", {"bin/quillet", "bin/quillet.exe"}, {}, "quillet"},
      {"nothing anywhere", {}, {}, "quillet"},
      // Nothing that may run, and no quillet in PATH: what stands there, to
      // be reported as what it is.
      {"only a file that may not run", {}, {"app/quillet.exe"}, "app/quillet.exe"},
      {"only a folder", {"app/quillet/"}, {"bin/quillet-x86_64-pc-windows-msvc"}, "app/quillet"},
  };
  // PATH is an empty folder, so a quillet installed on the machine cannot change an answer. The
  // rows that expect the bare name or an unrunnable file depend on this.
  orvane::testutil::TempDir path_dir("resolve-path");
  orvane::testutil::ScopedEnv path("PATH", path_dir.Path().c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orvane::testutil::TempDir dir("resolve");
    std::filesystem::create_directories(dir.Path("app"));
    std::filesystem::create_directories(dir.Path("bin"));
    for (const auto& f : c.executables) {
      if (f.ends_with('/')) {
        std::filesystem::create_directories(dir.Path(f));
        continue;
      }
      dir.Write(f, "#!/bin/sh\n");
      ::chmod(dir.Path(f).c_str(), 0755);
    }
    for (const auto& f : c.others) dir.Write(f, "#!/bin/sh\n");
    // The bare name stays as it is, because it stands for a PATH lookup and not for a file in the
    // test folder.
    std::string want = c.want == "quillet" ? c.want : dir.Path(c.want);
    EXPECT_EQ(ResolveSidecarPath({dir.Path("app/orvane-desktop"), dir.Path("bin")}), want);
    // These answers owe nothing to the executable's folder, so an unknown executable path must
    // give the same one.
    if (c.want.starts_with("bin/") || c.want == "quillet") {
      EXPECT_EQ(ResolveSidecarPath({"", dir.Path("bin")}), want) << "with no executable path";
    }
    // The folder test is needed because `access` with X_OK also succeeds on a folder that may be
    // searched. A bare "quillet" is checked against the working directory here, so the rows that
    // expect it normally enter this branch too.
    if (std::filesystem::is_directory(want) || ::access(want.c_str(), X_OK) != 0) {
      // A quillet in PATH is taken before anything that cannot run.
      path_dir.Write("quillet", "#!/bin/sh\n");
      ::chmod(path_dir.Path("quillet").c_str(), 0755);
      EXPECT_EQ(ResolveSidecarPath({dir.Path("app/orvane-desktop"), dir.Path("bin")}), "quillet") << "with PATH";
      // Left in place, this file would be found by the next row, which counts on an empty PATH.
      std::filesystem::remove(path_dir.Path("quillet"));
    }
  }
}


// A folder with the fake quillet in it, found by ResolveSidecarPath as the
// program beside a desktop executable of that folder. Its script
// (quillet.sh) is the test's own.
class Sidecar : public ::testing::Test {
 protected:
  // No file `orvane-desktop` is ever made; the path serves to name the folder in which quillet is
  // looked for.
  void SetUp() override { SetSidecarPlaces({dir_.Path("orvane-desktop"), ""}); }
  void TearDown() override {
    // Runs while `dir_` still exists, so a child left by the test ends before its folder goes. A
    // poisoned cell is not stopped here, so a test that poisons it must kill its child itself.
    StopSidecar(cell_, [](std::string_view) {});
    // `EndShortRuns` closes short runs for the whole process; without this, every later test that
    // runs quillet would be refused.
    ReopenShortRuns();
    SetSidecarPlaces(DefaultSidecarPlaces());
  }

  // Installs the fake quillet with the script; in it $dir is the folder.
  void Install(std::string_view script) {
    // Overwriting lets one test install several scripts in turn. Linux refuses to write to a
    // program file that is being executed, so children started from the earlier copy must have
    // ended first.
    std::filesystem::copy_file(QUILLET_TESTING_PROGRAM, dir_.Path("quillet"), std::filesystem::copy_options::overwrite_existing);
    dir_.Write("quillet.sh", "dir='" + dir_.Path() + "'\n" + std::string(script));
  }
  // A script whose `settings get --json` prints the port as given (a JSON
  // value, or a whole document when it starts with "{") and whose `serve`
  // runs the given commands.
  void InstallWith(std::string port, std::string serve) {
    // A port of `7777` becomes `{"configured_clients":null,"proxy_port":7777}`. The document is
    // echoed inside single quotes, so it must hold none itself.
    std::string doc = port.starts_with("{") ? port : "{\"configured_clients\":null,\"proxy_port\":" + port + "}";
    Install("case \"$1\" in\n  settings) echo '" + doc + "' ;;\n  serve) " + serve + " ;;\nesac\n");
  }

  // The lines written since the last call.
  std::vector<std::string> Lines() { return std::exchange(lines_, {}); }
  // Gives 0 for an empty cell and for a poisoned one alike, so a test that poisons the cell has to
  // read the id beforehand.
  int StoredPid() {
    auto g = cell_.Lock();
    return g && (*g)->child ? (*g)->child->Pid() : 0;
  }

  orvane::testutil::TempDir dir_{"sidecar"};
  Cell<ProxyState> cell_;
  std::vector<std::string> lines_;
  // Copies the text into a string, since the view need not stay valid after the call.
  ProxyLog log_ = [this](std::string_view line) { lines_.emplace_back(line); };
};

TEST_F(Sidecar, ARunGetsExactlyItsArgumentsAnEmptyInputAndBothOutputsWhole) {
  Install(
      "case \"$1\" in\n"
      "  args) shift; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; printf 'tail\\377\\342\\202'; "
      "printf 'err text\\n' >&2; exit 3 ;;\n"
      "  stdin) cat ;;\n"
      "esac\n");
  // The script prints each argument in brackets, so an empty argument, inner spaces and outer
  // spaces would all show if they were dropped, split or trimmed.
  auto run = RunQuillet({"args", "two words", "", "--x", " pad "});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_FALSE(run->Succeeded());
  // The script's last bytes are not valid UTF-8: 0xFF alone becomes one U+FFFD, and 0xE2 0x82, the
  // start of a three-byte sequence cut short, becomes a second one.
  EXPECT_EQ(run->out, "[two words]\n[]\n[--x]\n[ pad ]\ntail\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(run->err, "err text\n");
  // `cat` ends at once only when its input is already at its end; an inherited terminal or an open
  // pipe would keep it waiting.
  auto in = RunQuillet({"stdin"});
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->Succeeded());
  EXPECT_EQ(in->out, "");
}

// A run that hangs or floods is ended, the programs it started with it,
// and its caller is told which bound ended which run.
TEST_F(Sidecar, AShortRunPastItsBoundsIsEndedAndSaysWhy) {
  orvane::testutil::ScopedEnv grace(kShortRunGraceEnv, "200");
  // The floods write 70,000,000 bytes, above the bound of 64 MiB (67,108,864). `flood-err` first
  // writes a little on standard output, which shows that one stream over the bound is enough.
  // `deaf` ignores SIGTERM, so it takes the SIGKILL that follows the grace.
  Install(
      "case \"$1\" in\n"
      "  hang) sleep 60 ;;\n"
      "  deaf) trap '' TERM; while :; do sleep 0.05; done ;;\n"
      "  flood) head -c 70000000 /dev/zero ;;\n"
      "  flood-err) echo fine; head -c 70000000 /dev/zero >&2 ;;\n"
      "  quiet) exec >&- 2>&-; sleep 60 ;;\n"
      "  held) setsid sleep 60 & echo $! > \"$dir/held.pid\" ;;\n"
      "  quick) echo ok ;;\n"
      "esac\n");
  // The expected messages stop at the first option: `flood --device-code secret` is reported as
  // `quillet flood`, so the value of an option does not reach the error text.
  struct Case {
    std::vector<std::string> args;
    const char* timeout_ms;  // nullptr: the default
    const char* error;
  } cases[] = {
      {{"hang", "--json"}, "300", "quillet hang did not finish within 300 ms and was ended"},
      {{"deaf"}, "300", "quillet deaf did not finish within 300 ms and was ended"},
      {{"flood", "--device-code", "secret"}, nullptr,
       "quillet flood wrote more than 64 MiB on one output and was ended"},
      {{"flood-err"}, nullptr, "quillet flood-err wrote more than 64 MiB on one output and was ended"},
      // Whatever it does with its outputs: it closes them and hangs, or a
      // program in a session of its own holds them open after it ended.
      {{"quiet"}, "300", "quillet quiet did not finish within 300 ms and was ended"},
      {{"held"}, "300", "quillet held did not finish within 300 ms and was ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    orvane::testutil::ScopedEnv timeout(kShortRunTimeoutEnv, c.timeout_ms);
    auto run = RunQuillet(c.args);
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().Is(kRunEnded));
    EXPECT_EQ(run.error().Message(), c.error);
  }
  // `setsid` put this sleep in a session of its own, where signals to the run's process group do
  // not reach it, so the test ends it by the id the script noted.
  if (int held = std::atoi(dir_.Read("held.pid").c_str()); held > 0) ::kill(held, SIGKILL);
  // A run after all these ended ones still works, so ending a run for its bound leaves nothing
  // behind that blocks the next.
  auto quick = RunQuillet({"quick"});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->out, "ok\n");
}

TEST_F(Sidecar, TheEndOfTheProgramEndsTheShortRunsUnderWay) {
  Install("touch \"$dir/started-$1\"; trap '' TERM; sleep 60\n");
  // Written by the caller thread and read here after `join`, so it needs no lock.
  std::optional<orvane::errors::Result<CapturedRun>> got;
  // `RunQuillet` blocks until its run is over, so it needs a thread of its own while this one
  // calls `EndShortRuns`.
  std::thread caller([&] { got = RunQuillet({"audit"}); });
  // Without this wait `EndShortRuns` could come before the run, which would then be refused with
  // "was not started" instead of being ended with "was ended".
  EXPECT_TRUE(orvane::testutil::WaitUntil([&] { return std::filesystem::exists(dir_.Path("started-audit")); }));
  orvane::testutil::ScopedEnv grace(kShortRunGraceEnv, "100");
  EndShortRuns();
  caller.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().Is(kRunEnded));
  EXPECT_EQ(got->error().Message(), "quillet audit was ended as the desktop closes");
  // Nothing starts after it.
  auto later = RunQuillet({"servers", "--json"});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(kRunEnded));
  EXPECT_EQ(later.error().Message(), "quillet servers was not started as the desktop closes");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("started-servers")));
}

TEST_F(Sidecar, EachRunFindsQuilletAnew) {
  Install("echo first\n");
  EXPECT_EQ(RunQuillet({})->out, "first\n");
  orvane::testutil::TempDir other("sidecar-other");
  other.Write("quillet", "#!/bin/sh\necho second\n");
  ::chmod(other.Path("quillet").c_str(), 0755);
  // The first folder still holds its quillet, so the answer "second" shows that the path is
  // resolved at the run and not remembered.
  SetSidecarPlaces({other.Path("orvane-desktop"), ""});
  EXPECT_EQ(RunQuillet({})->out, "second\n");

  orvane::testutil::TempDir empty("sidecar-empty");
  SetSidecarPlaces({empty.Path("orvane-desktop"), ""});
  // With PATH empty as well, resolution falls through to the bare name, which is why the error
  // says `quillet` without a folder.
  orvane::testutil::ScopedEnv path("PATH", empty.Path().c_str());
  auto missing = RunQuillet({"whoami"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "start quillet: No such file or directory");
}

// The words of a run that failed say what happened: what stands in
// quillet's place when it cannot start, how it ended when it wrote nothing
// on standard error, and a text from the page that quillet could not be
// given whole starts nothing.
TEST_F(Sidecar, AFailedRunSaysWhatHappened) {
  orvane::testutil::TempDir empty("sidecar-path");
  // An empty PATH makes resolution return the unrunnable thing in `dir_` rather than some other
  // quillet. It is held in an optional so that it can be dropped before the scripts below, which
  // need `touch`.
  std::optional<orvane::testutil::ScopedEnv> path(std::in_place, "PATH", empty.Path().c_str());
  dir_.Write("quillet", "#!/bin/sh\n");
  auto denied = quillet::Servers();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "Failed to run quillet servers: start " + dir_.Path("quillet") + ": Permission denied");
  std::filesystem::remove(dir_.Path("quillet"));
  // A folder in quillet's place must be reported as a folder, although its permission bits alone
  // would let it pass for something executable.
  std::filesystem::create_directory(dir_.Path("quillet"));
  auto folder = quillet::Servers();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "Failed to run quillet servers: start " + dir_.Path("quillet") + ": Is a directory");
  std::filesystem::remove(dir_.Path("quillet"));
  path.reset();

  // Each branch fails in another way: a silent exit, a signal to the shell itself, white space
  // alone on standard error, and a real message. The first three must fall back to how the run
  // ended.
  Install(
      "case \"$1\" in\n"
      "  servers) exit 3 ;;\n"
      "  usage) kill -9 $$ ;;\n"
      "  config) printf ' \\n' >&2; exit 2 ;;\n"
      "  logout) echo 'not signed in' >&2; exit 1 ;;\n"
      "  auth) touch \"$dir/polled\"; echo '{\"status\":\"pending\"}' ;;\n"
      "esac\n");
  // Generic because the quillet calls return results of different value types; it reduces each to
  // its message so that one table can compare them.
  auto failure = [](const auto& r) { return r ? std::string("succeeded") : r.error().Message(); };
  // The runs happen while this table is built, before the loop compares them. Logout's message
  // keeps its line feed, as standard error is passed on untrimmed. The poll code is given with its
  // length, 10, because a string made from the bare literal would stop at the NUL and hold just
  // `ABCD`.
  const std::pair<std::string, std::string> cases[] = {
      {failure(quillet::Servers()), "quillet servers failed: exit code: 3"},
      {failure(quillet::Usage("server")), "quillet usage failed: signal: 9 (SIGKILL)"},
      {failure(quillet::Logout()), "Logout failed: not signed in\n"},
      {failure(quillet::ConfigSync()), "quillet config sync failed: exit code: 2"},
      {failure(quillet::AuthPoll(std::string("ABCD\0-EFGH", 10))),
       "Failed to run quillet auth poll: start " + dir_.Path("quillet") + ": an argument holds a NUL character"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("polled")));
  // The same call with a whole code does create `polled`, so its absence above proves that nothing
  // was started.
  EXPECT_EQ(failure(quillet::AuthPoll("ABCD-EFGH")), "succeeded");
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("polled")));
}

// Children started by other threads at the same moment hold none of a
// run's pipes (a run would otherwise wait for their end), every run ends
// with its whole output, and none is left unreaped.
TEST_F(Sidecar, ManyRunsAtOnceEachSeeOnlyTheirOwnDescriptorsAndEndWhole) {
  Install("");
  // The leading numbers are the run's own three descriptors; a pipe inherited from another
  // thread's run would add one more. The 100,000 bytes on each stream exceed a default Linux pipe
  // of 65,536, so a reader that emptied one stream before the other could leave the child blocked.
  const std::string want_out = "0\n1\n2\n" + std::string(100000, 'o');
  const std::string want_err(100000, 'e');
  std::vector<std::thread> threads;
  std::atomic<int> whole{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads with 25 runs each give the 200 whole runs expected after the join.
      for (int i = 0; i < 25; ++i) {
        auto run = RunQuillet({"fds"});
        if (run && run->Succeeded() && run->out == want_out && run->err == want_err) {
          ++whole;
        } else {
          ADD_FAILURE() << (run ? run->out.substr(0, 40) : run.error().Message());
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), 200);

  std::string me = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  ASSERT_NE(proc, nullptr);
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // Entries of /proc that are not processes have no such line to read and are passed over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    // The name in parentheses may itself hold spaces or a `)`, so parsing starts after the last
    // one: `42 (a) b) Z 7` leaves `Z 7`, state and parent.
    std::string state, ppid;
    rest >> state >> ppid;
    EXPECT_FALSE(ppid == me && state == "Z") << "unreaped child " << e->d_name;
  }
  ::closedir(proc);
}

TEST(RealProgramPath, APathOrANameLookedUpInPath) {
  orvane::testutil::TempDir dir("real");
  dir.Write("bin/quillet", "#!/bin/sh\n");
  ::chmod(dir.Path("bin/quillet").c_str(), 0755);
  dir.Write("first/quillet", "not executable");
  std::filesystem::create_symlink(dir.Path("bin/quillet"), dir.Path("link"));
  // PATH holds three entries: a folder whose quillet may not run, an empty entry, which means the
  // working directory, and the right folder. The search has to get past the first two.
  orvane::testutil::ScopedEnv path("PATH", (dir.Path("first") + "::" + dir.Path("bin")).c_str());
  EXPECT_EQ(RealProgramPath("quillet"), dir.Path("bin/quillet"));
  // The link resolves to its target, and the `..` below is folded away, so different spellings of
  // one program compare equal.
  EXPECT_EQ(RealProgramPath(dir.Path("link")), dir.Path("bin/quillet"));
  EXPECT_EQ(RealProgramPath(dir.Path("bin/../bin/quillet")), dir.Path("bin/quillet"));
  EXPECT_EQ(RealProgramPath("no-such-program"), "");
  EXPECT_EQ(RealProgramPath(dir.Path("missing")), "");
}

// A stand-in for lsof, first in PATH: prints the text and notes each run.
class FakeLsof {
 public:
  // The fake's folder goes before the existing PATH, so `lsof` is replaced while the scripts still
  // find their other tools. The text becomes a `printf` format inside single quotes: `\\n` in a
  // C++ literal prints a line feed, and a quote or a stray `%` would break it.
  FakeLsof(const orvane::testutil::TempDir& dir, std::string_view text)
      : log_(dir.Path("lsof-runs")),
        path_("PATH", (dir.Path("bin") + ":" + std::getenv("PATH")).c_str()) {
    dir.Write("bin/lsof", "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\nprintf '" + std::string(text) + "'\n");
    ::chmod(dir.Path("bin/lsof").c_str(), 0755);
  }
  // Gives an empty string when the log does not exist, which is how tests prove that lsof was not
  // run at all.
  std::string Runs() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string log_;
  orvane::testutil::ScopedEnv path_;
};

TEST_F(Sidecar, TheListenerIsTheFirstLineOfLsofAsADecimalNumber) {
  // 4294967295 is the largest 32-bit value and is accepted; one more gives no id rather than
  // wrapping round to 0. An empty first line ends the matter even though a number follows, and a
  // sign is allowed only as a plus.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"123\\n456\\n", 123}, {"+77\\r\\n", 77},   {" 42 ", 42},      {"4294967295", 4294967295u},
      {"4294967296", {}},    {"", {}},            {"\\n12\\n", {}},  {"12a\\n", {}},
      {"-5\\n", {}},
  };
  for (const auto& [text, want] : cases) {
    orvane::testutil::TempDir dir("lsof");
    FakeLsof lsof(dir, text);
    EXPECT_EQ(PortListenerPid(7777), want) << text;
    EXPECT_EQ(lsof.Runs(), "-nP -iTCP:7777 -sTCP:LISTEN -t\n");
  }
}

// A listening socket of this process, on a port nothing else uses.
class Listener {
 public:
  Listener() : port_(orvane::testutil::FreePort()) {
    // Close-on-exec keeps the socket out of the children that tests start; one that inherited it
    // would also hold the port, and lsof could name it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Throws because a constructor cannot use a fatal assertion; the test then fails here and not
    // later on a misleading answer.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("listen");
  }
  ~Listener() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_;
  int fd_ = -1;
};

TEST_F(Sidecar, LsofNamesThisProcessAsTheListenerOfItsPort) {
  Listener listener;
  EXPECT_EQ(PortListenerPid(listener.Port()), static_cast<uint32_t>(::getpid()));
  // A port without a listener gives no id, so the answer above comes from the socket and not from
  // lsof naming something regardless.
  EXPECT_EQ(PortListenerPid(orvane::testutil::FreePort()), std::nullopt);
}

TEST_F(Sidecar, ASecondStartWhileTheChildRunsDoesNothing) {
  StopSidecar(cell_, log_);
  EXPECT_TRUE(Lines().empty()) << "an empty cell: nothing to stop, nothing written";

  // `exec` turns the shell into the sleep, so a signal to that process ends the sleep too and
  // leaves no second process behind.
  InstallWith(std::to_string(orvane::testutil::FreePort()), "exec sleep 1000000");
  ASSERT_TRUE(StartSidecar(cell_, log_));
  int pid = StoredPid();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[proxy] spawning " + dir_.Path("quillet") + " serve",
                                               "[proxy] started, pid=" + std::to_string(pid)}));
  ASSERT_TRUE(StartSidecar(cell_, log_));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(StoredPid(), pid);
}

TEST_F(Sidecar, AChildThatEndedIsReportedWithItsStatusAndReplaced) {
  InstallWith(std::to_string(orvane::testutil::FreePort()), "exit 1");
  ASSERT_TRUE(StartSidecar(cell_, log_));
  int first = StoredPid();
  // Waits for the exit but leaves the status to be collected, so `StartSidecar` finds a child that
  // has surely ended and can still read its exit code.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT);  // ended, not yet reaped
  Lines();
  ASSERT_TRUE(StartSidecar(cell_, log_));
  int second = StoredPid();
  EXPECT_NE(second, first);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[proxy] previous child exited (exit code: 1); respawning",
                                               "[proxy] spawning " + dir_.Path("quillet") + " serve",
                                               "[proxy] started, pid=" + std::to_string(second)}));
}

TEST_F(Sidecar, AChildThatObeysSigtermStopsWithoutSigkill) {
  InstallWith(std::to_string(orvane::testutil::FreePort()), "exec sleep 1000000");
  ASSERT_TRUE(StartSidecar(cell_, log_));
  int pid = StoredPid();
  Lines();
  StopSidecar(cell_, log_);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[proxy] stopping pid=" + std::to_string(pid),
                                               "[proxy] pid=" + std::to_string(pid) + " exited cleanly"}));
  EXPECT_EQ(StoredPid(), 0);
  // Signal 0 still succeeds for a process that has ended but was not waited for, so a failure here
  // shows that the child was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "reaped";
  StopSidecar(cell_, log_);
  EXPECT_TRUE(Lines().empty()) << "the second stop finds no child";
}

TEST_F(Sidecar, AChildThatIgnoresSigtermIsKilledAfterTwoSeconds) {
  // The trap is set before `ready` is created, and an ignored signal stays ignored across `exec`,
  // so the sleep ignores SIGTERM too.
  InstallWith(std::to_string(orvane::testutil::FreePort()), "trap '' TERM; : > \"$dir/ready\"; exec sleep 1000000");
  // The watch begins before the child starts, or `ready` could appear unseen.
  orvane::testutil::DirWatch watch(dir_.Path());
  ASSERT_TRUE(StartSidecar(cell_, log_));
  int pid = StoredPid();
  // Stopping before this point could catch the shell without its trap, and it would then end on
  // SIGTERM.
  ASSERT_EQ(watch.Wait({{"ready", orvane::testutil::FileEvent::kOpened}}), 0);
  Lines();
  auto begin = std::chrono::steady_clock::now();
  StopSidecar(cell_, log_);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  std::string p = std::to_string(pid);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[proxy] stopping pid=" + p,
                                               "[proxy] pid=" + p + " ignored SIGTERM after 2s; sending SIGKILL"}));
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
}

TEST_F(Sidecar, WithoutTheKillProgramTheStopKillsAtOnce) {
  // The sleep has its full path because the child inherits the empty PATH set below.
  InstallWith(std::to_string(orvane::testutil::FreePort()), "exec /bin/sleep 1000000");
  orvane::testutil::TempDir empty("sidecar-path");
  // `SendSigterm` runs the `kill` program, which cannot be found now, so no SIGTERM reaches the
  // child and the stop has to end it by SIGKILL.
  orvane::testutil::ScopedEnv path("PATH", empty.Path().c_str());
  ASSERT_TRUE(StartSidecar(cell_, log_));
  int pid = StoredPid();
  Lines();
  StopSidecar(cell_, log_);
  std::string p = std::to_string(pid);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[proxy] stopping pid=" + p,
                                               "[proxy] pid=" + p + " ignored SIGTERM after 2s; sending SIGKILL"}));
  EXPECT_NE(::kill(pid, 0), 0);
}

// An earlier `quillet serve` of our program that still listens on the port
// (the desktop ended without stopping it) is asked to end before the new
// one starts; one that will not end is waited for 2 s, then left.
TEST_F(Sidecar, AnOrphanedServeOfOurProgramIsAskedToFreeThePort) {
  struct Case {
    const char* what;
    bool obeys;
    bool replaced;  // its program file was replaced since (an update)
  };
  for (const Case& c : {Case{"obeys SIGTERM", true, false}, Case{"ignores SIGTERM", false, false},
                        Case{"started from the file an update replaced", true, true}}) {
    SCOPED_TRACE(c.what);
    bool obeys = c.obeys;
    uint16_t port = orvane::testutil::FreePort();
    InstallWith(std::to_string(port), "exit 0");
    // With this file present the fake listens on the port; the orphan reads it at its start, and
    // it is removed before the new serve begins.
    dir_.Write("listen-port", std::to_string(port));
    if (!obeys) dir_.Write("ignore-term", "");
    auto orphan = orvane::process::Start({dir_.Path("quillet"), "serve"});
    ASSERT_TRUE(orphan);
    // The orphan must be listening before `StartSidecar` looks at the port, or there would be
    // nothing to reclaim.
    ASSERT_TRUE((*orphan)->WaitOutput([](std::string_view out, std::string_view) { return out == "listening\n"; },
                                      orvane::testutil::kPatience));
    if (c.replaced) {
      // The new copy is renamed over the old one, since a running program's file cannot be written
      // in place. The orphan then runs from a file that no longer has a name, and must still be
      // recognised as ours.
      std::filesystem::copy_file(QUILLET_TESTING_PROGRAM, dir_.Path("quillet.new"));
      std::filesystem::rename(dir_.Path("quillet.new"), dir_.Path("quillet"));
    }
    std::filesystem::remove(dir_.Path("listen-port"));  // the new serve just exits
    std::string o = std::to_string((*orphan)->Pid());

    ASSERT_TRUE(StartSidecar(cell_, log_));
    std::vector<std::string> want{"[proxy] reclaiming orphaned sidecar pid=" + o + " on port " + std::to_string(port)};
    // This line appears for the orphan that ignores SIGTERM; the new serve is started all the
    // same.
    if (!obeys) want.push_back("[proxy] pid " + o + " still holding port " + std::to_string(port) + " after SIGTERM");
    want.push_back("[proxy] spawning " + dir_.Path("quillet") + " serve");
    want.push_back("[proxy] started, pid=" + std::to_string(StoredPid()));
    EXPECT_EQ(Lines(), want);
    // An orphan that ended on SIGTERM keeps that as its status.
    ASSERT_TRUE((*orphan)->Kill());
    // The orphan is a child of this test, so its status waits here until it is read. One that
    // obeyed had already ended on SIGTERM and the later kill changes nothing; the other shows the
    // SIGKILL just sent.
    EXPECT_EQ((*orphan)->Wait().signal, obeys ? SIGTERM : SIGKILL);
    StopSidecar(cell_, [](std::string_view) {});
    // The next round's orphan has to obey SIGTERM again.
    std::filesystem::remove(dir_.Path("ignore-term"));
  }
}

TEST_F(Sidecar, AnotherProgramOnThePortIsLeftAlone) {
  // The holder of the port is the test program itself, so a wrong reclaim would send SIGTERM to
  // the running tests.
  Listener listener;
  InstallWith(std::to_string(listener.Port()), "exit 0");
  ASSERT_TRUE(StartSidecar(cell_, log_));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[proxy] port " + std::to_string(listener.Port()) + " held by " + orvane::platform::ExecutablePath() +
                             " (pid " + std::to_string(::getpid()) + "), not our sidecar \u2014 leaving it alone",
                         "[proxy] spawning " + dir_.Path("quillet") + " serve",
                         "[proxy] started, pid=" + std::to_string(StoredPid())}));
}

TEST_F(Sidecar, AProxyPortThatCannotBeReadSkipsTheOrphanCheck) {
  // In turn: above 65535, null, a number written as a string, a negative number, and a document
  // without the field.
  const char* cases[] = {"70000", "null", "\"7777\"", "-1", "{\"configured_clients\":null}"};
  for (const char* port : cases) {
    SCOPED_TRACE(port);
    orvane::testutil::TempDir bin("sidecar-bin");
    // This lsof would name process 1, so the empty log below matters: the check has to stop before
    // asking who listens.
    FakeLsof lsof(bin, "1\\n");
    InstallWith(port, "exit 0");
    ASSERT_TRUE(StartSidecar(cell_, log_));
    EXPECT_EQ(lsof.Runs(), "");
    EXPECT_EQ(Lines().size(), 2u);  // spawning, started
    StopSidecar(cell_, [](std::string_view) {});
  }
  // quillet that fails is no answer either, whatever it prints.
  orvane::testutil::TempDir bin("sidecar-bin");
  FakeLsof lsof(bin, "1\\n");
  // Prints a valid port but exits with 1 for everything except `serve`, so the exit status has to
  // be looked at before the output is believed.
  Install("echo '{\"proxy_port\":7777}'; [ \"$1\" = serve ] || exit 1\n");
  ASSERT_TRUE(StartSidecar(cell_, log_));
  EXPECT_EQ(lsof.Runs(), "");
}

TEST_F(Sidecar, ThePortIsReadFromSettingsGetJson) {
  InstallWith("{\"configured_clients\":[\"cursor\"],\"device_id\":\"d\",\"proxy_port\":65535}", "exit 0");
  EXPECT_EQ(quillet::ProxyPort(), 65535);
  // Answers to exactly these three words and pads the document with white space, so the call tests
  // both the command line and the parsing.
  Install("[ \"$*\" = 'settings get --json' ] && printf '\\n {\"proxy_port\":8123} \\n'\n");
  EXPECT_EQ(quillet::ProxyPort(), 8123);
}

TEST_F(Sidecar, APoisonedCellStartsNothingAndStopsNothing) {
  InstallWith(std::to_string(orvane::testutil::FreePort()), "exec sleep 1000000");
  ASSERT_TRUE(StartSidecar(cell_, log_));
  // Read now, because `StoredPid` gives 0 once the cell is poisoned.
  int pid = StoredPid();
  try {
    // The guard is destroyed while the exception passes through, and that is what poisons the
    // cell.
    auto g = cell_.Lock();
    throw std::runtime_error("fault while holding the cell");
  } catch (const std::runtime_error&) {
  }
  Lines();
  auto started = StartSidecar(cell_, log_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "lock: poisoned lock: another task failed inside");
  StopSidecar(cell_, log_);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"[proxy] lock poisoned on stop: poisoned lock: another task failed inside"});
  // Signal 0 only asks whether the process is there. The real signal after it is the sole cleanup,
  // since `TearDown` leaves a poisoned cell alone.
  EXPECT_EQ(::kill(pid, 0), 0) << "left running";
  ::kill(pid, SIGKILL);
}

TEST_F(Sidecar, WithNoQuilletAnywhereTheStartFails) {
  orvane::testutil::TempDir empty("sidecar-path");
  orvane::testutil::ScopedEnv path("PATH", empty.Path().c_str());
  auto started = StartSidecar(cell_, log_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "spawn quillet serve: start quillet: No such file or directory");
  // The spawning line is written before the attempt, so it stands alone when starting fails, and
  // the cell stays empty.
  EXPECT_EQ(Lines(), std::vector<std::string>{"[proxy] spawning quillet serve"});
  EXPECT_EQ(StoredPid(), 0);
}

}  // namespace
}  // namespace desktop
