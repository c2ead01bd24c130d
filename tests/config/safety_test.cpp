// Installing into the AI tools' files while other installs run at once, while
// the AI tool itself rewrites its file, and while the install is killed at
// any moment: no client is lost from the settings, nothing another program
// wrote is lost, no file is left partial or missing, no temporary stays
// behind. And what the commands do with files that are no ordinary files.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/filelock/filelock.h"
#include "tests/support/testutil.h"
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

// Every file quillet reads, as each command that reads it meets a FIFO, a
// device or a file beyond the size bound there: a clear error or a reported
// problem, at once, and nothing written over it.
// Another program that writes ~/.claude.json as Claude Code does, at the
// moment quillet opens the file to read it: quillet is held still (SIGSTOP)
// while it writes, so that its write comes after quillet's read and before
// quillet's own write, unless quillet had already replaced the file (a
// miss: then it writes nothing). Each of its writes adds a member of its own
// to what the file held; it either replaces the file or rewrites it in
// place, on a descriptor opened beforehand, as editors do.
class Rewriter {
 public:
  enum class How { kReplace, kInPlace };

  // Watches the file from now on; `text` is what it holds now.
  Rewriter(std::string dir, std::string text, How how) : dir_(std::move(dir)), text_(std::move(text)), how_(how) {
    if (how_ == How::kInPlace) fd_ = ::open(path().c_str(), O_WRONLY | O_CLOEXEC);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    quit_ = ::eventfd(0, EFD_CLOEXEC);
    EXPECT_GE(inotify_, 0);
    EXPECT_GE(::inotify_add_watch(inotify_, dir_.c_str(), IN_OPEN), 0);
    known_ = inode();
  }
  ~Rewriter() {
    Stop();
    for (int fd : {fd_, inotify_, quit_})
      if (fd >= 0) ::close(fd);
  }

  // Answers quillet's reads of the file, with quillet's pid; with
  // every_time each read, else the first.
  void Start(pid_t pid, bool every_time) {
    thread_ = std::thread([this, pid, every_time] { run(pid, every_time); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    EXPECT_EQ(::write(quit_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
  }
  // What the file holds after its last write; how many writes fell between
  // a read of quillet's and quillet's write.
  const std::string& Text() const { return text_; }
  int Hits() const { return hits_; }

 private:
  std::string path() const { return dir_ + "/.claude.json"; }
  ino_t inode() const {
    struct stat st;
    return ::stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  void run(pid_t pid, bool every_time) {
    bool armed = true;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[] = {{inotify_, POLLIN, 0}, {quit_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      for (ssize_t n; (n = ::read(inotify_, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (!armed || ev->len == 0 || std::string_view(ev->name) != ".claude.json") continue;
          if (!holdStill(pid)) return;
          if (inode() != known_) {
            armed = false;  // quillet replaced the file first
          } else {
            write();
            armed = every_time;
          }
          ::kill(pid, SIGCONT);
        }
      }
    }
  }

  // Stops the process and waits until it is stopped; false when it is gone.
  static bool holdStill(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    for (;;) {
      std::ifstream in(stat_path);
      std::string line;
      if (!std::getline(in, line)) return false;
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
      std::this_thread::yield();
    }
  }

  void write() {
    ++hits_;
    text_.insert(1, "\"rewriter-" + std::to_string(hits_) + "\": " + std::to_string(hits_) + ", ");
    if (how_ == How::kInPlace) {
      ASSERT_EQ(::ftruncate(fd_, 0), 0);
      ASSERT_EQ(::pwrite(fd_, text_.data(), text_.size(), 0), static_cast<ssize_t>(text_.size()));
      return;
    }
    const std::string tmp = dir_ + "/rewriter.tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text_;
    ASSERT_EQ(::rename(tmp.c_str(), path().c_str()), 0);
    known_ = inode();
  }

  const std::string dir_;
  std::string text_;
  const How how_;
  int fd_ = -1, inotify_ = -1, quit_ = -1;
  ino_t known_ = 0;
  int hits_ = 0;
  std::thread thread_;
};

// Claude Code's file as a long-used one is: over a megabyte of history
// beside the user's own server.
std::string longUsedClaudeFile() {
  std::string history;
  while (history.size() < (size_t{1} << 20)) history += "fix the login flow, then the tests; ";
  return R"({"numStartups": 184, "history": ")" + history + R"(", "mcpServers": {"mine": {"command": "node"}}})";
}

// Orvane's entries in a parsed file, taken out of it.
std::set<std::string> takeOurs(json& doc) {
  std::set<std::string> ours;
  for (auto it = doc["mcpServers"].begin(); it != doc["mcpServers"].end();) {
    if (it->value("url", "").starts_with("http://127.0.0.1:7777/")) {
      ours.insert(it.key());
      it = doc["mcpServers"].erase(it);
    } else {
      ++it;
    }
  }
  return ours;
}

// A hundred installs, each while the tool writes the file once between
// quillet's read and its write: each install merges again from the tool's
// file, and in the end the file holds both the tool's edit and quillet's
// servers. For both ways the tool writes.
TEST_F(Safety, AnEditTheToolMakesDuringAnInstallIsKept) {
  SignIn();
  const std::string base = longUsedClaudeFile();
  const std::set<std::string> servers = {"github", "search", "payroll"};
  for (Rewriter::How how : {Rewriter::How::kReplace, Rewriter::How::kInPlace}) {
    SCOPED_TRACE(how == Rewriter::How::kReplace ? "replaced" : "rewritten in place");
    int hits = 0;
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE(round);
      home_.WriteFile(".claude.json", base);
      Rewriter tool(home_.Home(), base, how);
      auto run = home_.Start({"config", "claude-code", "--install"});
      ASSERT_TRUE(run);
      tool.Start(run->Pid(), false);
      auto done = run->Wait();
      tool.Stop();
      ASSERT_EQ(done.exit_code, 0) << done.err;
      EXPECT_NE(done.out.find("Merged 3 server(s)"), std::string::npos) << done.out;
      // The file is the tool's, with quillet's servers added to it.
      const std::optional<std::string> added = testutil::Insertion(tool.Text(), home_.ReadFile(".claude.json"));
      ASSERT_TRUE(added) << "the tool's edit was lost";
      for (const std::string& name : servers)
        EXPECT_NE(added->find("\"http://127.0.0.1:7777/" + name + "/mcp\""), std::string::npos) << *added;
      hits += tool.Hits();
    }
    // Each round's write fell inside quillet's edit, or the rounds proved
    // little: quillet replaces the file well after it opened it.
    EXPECT_GE(hits, 50);
  }
}

// A tool that writes the file at every read of quillet's: after a few
// tries the install gives up, says why, and the file is as the tool left it.
// An install that got in between the tool's writes loses nothing of the
// tool's either; at least one of the two ways of writing makes it give up.
TEST_F(Safety, AnInstallGivesUpOnAFileTheToolKeepsChanging) {
  SignIn();
  const std::string base = longUsedClaudeFile();
  int gave_up = 0;
  for (Rewriter::How how : {Rewriter::How::kReplace, Rewriter::How::kInPlace}) {
    SCOPED_TRACE(how == Rewriter::How::kReplace ? "replaced" : "rewritten in place");
    home_.WriteFile(".claude.json", base);
    Rewriter tool(home_.Home(), base, how);
    auto run = home_.Start({"config", "claude-code", "--install"});
    ASSERT_TRUE(run);
    tool.Start(run->Pid(), true);
    auto done = run->Wait();
    tool.Stop();
    if (done.exit_code == 0) {
      EXPECT_TRUE(testutil::Insertion(tool.Text(), home_.ReadFile(".claude.json"))) << "the tool's edit was lost";
      continue;
    }
    ++gave_up;
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_GE(tool.Hits(), 5);
    EXPECT_TRUE(done.err.starts_with("Error: " + home_.Path(".claude.json") +
                                     " changed while quillet was editing it, 5 times in a row: Claude Code or "
                                     "another program is writing it; nothing was written, try again\n"))
        << done.err;
    EXPECT_EQ(home_.ReadFile(".claude.json"), tool.Text());
  }
  EXPECT_GE(gave_up, 1);
}

// Two installs at once into one file, from two lists of servers: the second
// waits for the first, and the file holds both lists.
TEST_F(Safety, TwoInstallsIntoOneFileTakeTurns) {
  SignIn();
  auto setServers = [&](std::initializer_list<const char*> names) {
    std::vector<orgserver::McpServer> list;
    for (const char* n : names) list.push_back({.id = std::string("id-") + n, .name = n});
    org_->Registry().SetServers(std::move(list));
  };
  home_.WriteFile(".claude.json", longUsedClaudeFile());
  fs::create_directories(home_.Path(".quillet/locks"));
  auto held = filelock::FileLock::Open(home_.Path(".quillet/locks/claude-code.lock"));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Lock());
  const std::string waiting = "Waiting for another quillet that is writing " + home_.Path(".claude.json");
  auto saysItWaits = [&](std::string_view out, std::string_view) { return out.find(waiting) != out.npos; };
  setServers({"alpha", "beta"});
  auto first = home_.Start({"config", "claude-code", "--install"});
  ASSERT_TRUE(first && first->WaitOutput(saysItWaits, testutil::kPatience)) << first->Out() << first->Err();
  setServers({"gamma"});
  auto second = home_.Start({"config", "claude-code", "--install"});
  ASSERT_TRUE(second && second->WaitOutput(saysItWaits, testutil::kPatience)) << second->Out() << second->Err();
  { auto released = std::move(*held); }
  for (auto* run : {first.get(), second.get()}) {
    auto done = run->Wait();
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
  json now = json::parse(home_.ReadFile(".claude.json"));
  EXPECT_EQ(takeOurs(now), (std::set<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(now["mcpServers"], json::parse(R"({"mine": {"command": "node"}})"));

  // One that waits too long gives up with the reason, touching nothing.
  auto again = filelock::FileLock::Open(home_.Path(".quillet/locks/claude-code.lock"));
  ASSERT_TRUE(again && again->Lock());
  const std::string before = home_.ReadFile(".claude.json");
  Outcome late = home_.Quillet({"config", "claude-code", "--uninstall"});
  EXPECT_EQ(late.status, 1);
  EXPECT_TRUE(late.err.starts_with("Error: another quillet is writing " + home_.Path(".claude.json") +
                                    " (for longer than 10 s): another process held the lock on " +
                                    home_.Path(".quillet/locks/claude-code.lock") + " for 10 s; gave up waiting\n"))
      << late.err;
  EXPECT_EQ(home_.ReadFile(".claude.json"), before);
}

TEST_F(Safety, FilesThatAreNoOrdinaryFilesAreReportedNotWaitedOn) {
  SignIn();
  const std::string credentials = home_.ReadFile(".quillet/credentials");
  enum Kind { kFifo, kDevice, kHuge };
  auto make = [&](const std::string& relative, Kind kind) {
    const std::string path = home_.Path(relative);
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    switch (kind) {
      case kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case kDevice:
        // As root a zero device of the test's own, so that a writer that
        // followed the link could replace nothing of the machine's.
        if (::geteuid() == 0) {
          ASSERT_EQ(::mknod((path + ".dev").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
          fs::create_symlink(path + ".dev", path);
        } else {
          fs::create_symlink("/dev/zero", path);
        }
        break;
      case kHuge: {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::ftruncate(fd, (off_t{1} << 30) + 1), 0);  // sparse: no disk
        ::close(fd);
      }
    }
  };
  const char* what[] = {"not a regular file (a FIFO)", "not a regular file (a character device)",
                        "larger than 1 GiB"};
  struct Case {
    const char* file;
    std::vector<std::string> command;
    int status;
    bool named;  // the output names the file and its problem
  } cases[] = {
      {".quillet/settings.yaml", {"settings", "get"}, 1, true},
      {".quillet/credentials", {"servers"}, 1, true},
      {".quillet/device-key", {"servers"}, 1, true},
      {".quillet/report_state.json", {"audit", "--json", "--report"}, 0, false},
      {".cursor/mcp.json", {"audit", "--json"}, 0, true},
      {".claude/skills/notes/SKILL.md", {"audit", "--json"}, 0, false},
      {".claude.json", {"config", "claude-code", "--install"}, 1, true},
      {".claude.json", {"config", "claude-code", "--uninstall"}, 1, true},
  };
  for (const auto& c : cases)
    for (Kind kind : {kFifo, kDevice, kHuge}) {
      SCOPED_TRACE(std::string(c.file) + ", " + what[kind] + ": quillet " + ::testing::PrintToString(c.command));
      make(c.file, kind);
      Outcome r = home_.Quillet(c.command);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.named) {
        // quillet's own files have a bound of their own, far below the AI tools' files'.
        const bool own = std::string_view(c.file).starts_with(".quillet/");
        const std::string problem = kind == kHuge && own ? "larger than 4 MiB" : what[kind];
        EXPECT_NE((r.out + r.err).find(home_.Path(c.file) + ": " + problem), std::string::npos) << r.out << r.err;
      }
      struct stat st;
      ASSERT_EQ(::stat(home_.Path(c.file).c_str(), &st), 0);
      EXPECT_EQ(S_ISFIFO(st.st_mode), kind == kFifo);
      EXPECT_EQ(S_ISCHR(st.st_mode), kind == kDevice);
      fs::remove(home_.Path(c.file));
      fs::remove(home_.Path(c.file) + ".dev");
      home_.WriteFile(".quillet/credentials", credentials);
    }
}

// What a folder holds, its folders too: each file's content, owner and
// mode, and each folder's owner and mode.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    std::string content;
    if (!S_ISDIR(st.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    files[fs::relative(entry.path(), dir)] =
        std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) + " " + content;
  }
  return files;
}

// Every file under the folder, by its path there, with its size.
std::map<std::string, uintmax_t> listing(const std::string& dir) {
  std::map<std::string, uintmax_t> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir)] = entry.file_size();
  return files;
}

// Run by root, quillet never takes another user's files for the ones it
// means: not a client's folder linked to theirs, not a ~/.quillet of theirs,
// not a file of theirs in ours. The command fails naming what it refused,
// and nothing there is written.
TEST_F(Safety, AnotherUsersFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  constexpr uid_t kOther = 65534;
  SignIn();
  ASSERT_EQ(home_.Quillet({"settings", "set", "proxy-port", "8765"}).status, 0);
  ASSERT_EQ(home_.Quillet({"stats", "--record"}).status, 0);

  // Their Cursor folder, 0700, with their 0600 file; ~/.cursor links to it.
  const testutil::TempDir their_home("their-home");
  const std::string their_cursor = their_home.Path(".cursor");
  their_home.Write(".cursor/mcp.json", "{\"mcpServers\": {\"mine\": {\"command\": \"theirs\"}}}\n");
  for (const std::string& p : {their_cursor, their_cursor + "/mcp.json"}) ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(their_cursor.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((their_cursor + "/mcp.json").c_str(), 0600), 0);
  fs::create_directory_symlink(their_cursor, home_.Path(".cursor"));
  const auto their_files = snapshot(their_cursor);
  Outcome install = home_.Quillet({"config", "cursor", "--install"});
  EXPECT_EQ(install.status, 1);
  EXPECT_NE(install.err.find("refusing to write " + home_.Path(".cursor/mcp.json") + ": it links to " + their_cursor +
                             "/mcp.json, which belongs to another user"),
            std::string::npos)
      << install.err;
  EXPECT_EQ(snapshot(their_cursor), their_files);

  const std::string dir = home_.Path(".quillet");
  struct Case {
    std::string theirs;  // in the home
    std::vector<std::string> command;
  } cases[] = {
      {".quillet", {"servers"}},
      {".quillet", {"settings", "set", "proxy-port", "9000"}},
      {".quillet", {"stats"}},
      {".quillet/credentials", {"servers"}},
      {".quillet/credentials", {"logout"}},
      {".quillet/settings.yaml", {"settings", "get"}},
      {".quillet/settings.yaml", {"settings", "set", "proxy-port", "9000"}},
      {".quillet/stats.db", {"stats", "--record"}},
      {".quillet/device-key", {"servers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theirs + ": quillet " + ::testing::PrintToString(c.command));
    const std::string path = home_.Path(c.theirs);
    if (!fs::exists(path)) {
      ADD_FAILURE() << "no " << path << " to give away";
      continue;
    }
    ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
    const auto before = snapshot(dir);
    Outcome r = home_.Quillet(c.command);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("refusing to use " + path + ": it belongs to another user (uid 65534)"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(snapshot(dir), before);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  }
}

// Run by root, quillet makes no folder in another user's tree either: with a
// folder on the way to a client's file linked to a 0700 folder of theirs
// and the folders below it missing (or one there of root's own), the install
// is refused before anything is made, and their folder stays as it was.
TEST_F(Safety, NoFolderIsMadeInAnotherUsersTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  constexpr uid_t kOther = 65534;
  SignIn();
  struct Case {
    const char* client;
    std::string linked;           // the folder of the home that links to theirs
    std::string ours = "";        // a folder of root's inside theirs, already there
  } cases[] = {
      {"amazon-q", ".aws"},
      {"amazon-q", ".aws", "amazonq"},
      {"windsurf", ".codeium"},
      {"continue", ".continue"},
      {"zed", ".config"},
      {"claude-desktop", ".config"},
      {"vscode", ".config"},
      {"vscode", ".config/Code"},
      {"cline", ".config/Code/User"},
      {"cline", ".config", "Code/User/globalStorage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " with " + c.linked + " theirs" + (c.ours.empty() ? "" : ", " + c.ours + " ours"));
    const testutil::TempDir their_home("their-home");
    const std::string theirs = their_home.Path("folder");
    fs::create_directory(theirs);
    if (!c.ours.empty()) fs::create_directories(theirs + "/" + c.ours);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    const std::string link = home_.Path(c.linked);
    fs::remove_all(home_.Path(".config"));
    fs::create_directories(fs::path(link).parent_path());
    fs::create_directory_symlink(theirs, link);
    const auto before = listing(theirs);
    const size_t folders_before = std::distance(fs::recursive_directory_iterator(theirs), {});

    Outcome install = home_.Quillet({"config", c.client, "--install"});
    EXPECT_EQ(install.status, 1) << install.out << install.err;
    EXPECT_NE(install.err.find(": it links into " + theirs + ", which belongs to another user"), std::string::npos)
        << install.err;
    EXPECT_EQ(listing(theirs), before);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(theirs), {}), folders_before);
    fs::remove(link);
  }
}

// The temporaries beside a file, by the writers' naming.
std::vector<std::string> temporariesBeside(const std::string& path) {
  std::vector<std::string> found;
  const std::string prefix = "." + fs::path(path).filename().string() + ".tmp-";
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename());
  return found;
}

// What the clean-up can see of a temporary ".NAME.tmp-PID-XXXXXX" beside
// path: whether a writer's lock is on it, when it was last written, and
// whether process PID runs (its /proc stat, start time and all); for the
// message of a temporary that stayed.
std::string whatKeeps(const std::string& path, const std::string& name) {
  const std::string file = (fs::path(path).parent_path() / name).string();
  std::string out = name + ":";
  if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0)
      out += probe.l_type == F_UNLCK ? " no lock" : " locked (pid " + std::to_string(probe.l_pid) + ")";
    ::close(fd);
  }
  struct stat st {};
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (::stat(file.c_str(), &st) == 0)
    out += ", last written " + std::to_string((now.tv_sec - st.st_mtim.tv_sec) * 1000 +
                                              (now.tv_nsec - st.st_mtim.tv_nsec) / 1'000'000) + " ms ago";
  const size_t from = name.find(".tmp-") + 5, dash = name.find('-', from);
  const std::string pid = name.substr(from, dash - from);
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  out += line.empty() ? ", process " + pid + " gone" : ", process " + pid + ": " + line;
  timespec boot {};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return out + " (boot clock " + std::to_string(boot.tv_sec) + " s, " + std::to_string(::sysconf(_SC_CLK_TCK)) +
         " ticks a second)";
}

// Under a file-size limit every write fails: the command says so and leaves
// neither a temporary nor a half-made database, and the files it would have
// replaced stay as they were.
TEST_F(Safety, AFileSizeLimitFailsTheWriteAndLeavesNothingBehind) {
  SignIn();
  ASSERT_EQ(home_.Quillet({"settings", "set", "proxy-port", "8765"}).status, 0);
  // Lock files are made empty and kept for good: no write, nothing to leave.
  auto files = [&] {
    auto all = listing(home_.Home());
    std::erase_if(all, [](const auto& f) { return f.first.ends_with(".lock") && f.second == 0; });
    return all;
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a part of what it prints on standard error
    bool expired = false;  // the session is renewed first, and its credentials saved
  } cases[] = {
      {{"stats", "--record"}, "disk I/O error"},
      {{"config", "cursor", "--install"}, "File too large"},
      {{"servers"}, "could not save refreshed credentials", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (c.expired) SignIn(-60);
    const auto before = files();
    std::vector<std::string> argv = {"sh", "-c", "ulimit -f 0 && exec \"$0\" \"$@\"", Sandbox::QuilletPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome r = home_.Run(argv);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(files(), before);
  }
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
  // A few hundred runs, fewer where a run is slow (under the sanitizers),
  // so that the test stays within about a minute.
  const int64_t fit = 30'000'000 / std::max<int64_t>(span.count(), 1);
  const int runs_per_lane = static_cast<int>(std::clamp<int64_t>(fit, 5, 50));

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
    for (int run = 0; run < runs_per_lane; ++run) {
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
      for (const std::string& stayed : temporariesBeside(file)) ADD_FAILURE() << whatKeeps(file, stayed);
    }
  };
  std::vector<std::thread> threads;
  for (auto& lane : lanes) threads.emplace_back([&] { runLane(lane); });
  for (auto& t : threads) t.join();
  int killed_writing = 0;
  for (const auto& lane : lanes) killed_writing += lane.killed_writing;
  std::cout << "kill runs: " << lanes.size() * runs_per_lane << ", a whole install took " << span.count()
            << " us, SIGKILL during the write: " << killed_writing << "\n";
}

}  // namespace
}  // namespace orvane::testing
