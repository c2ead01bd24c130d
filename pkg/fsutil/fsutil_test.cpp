#include "pkg/fsutil/fsutil.h"
#include "pkg/fsutil/digest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace orvane::fsutil {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return tmp_.Path(name); }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // A text of 2 MiB, larger than any file read without a mapping.
  static std::string largeText() {
    std::string large;
    for (int i = 0; large.size() < (size_t{2} << 20); ++i) large += "line " + std::to_string(i) + "\n";
    return large;
  }
  // Rewrites the file "f" in place, as a tool that truncates and writes does.
  void rewriteInPlace(const std::string& text) const {
    int fd = ::open(path("f").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, text, path("f")));
    ::close(fd);
  }
  const testutil::TempDir tmp_{"fsutil-test"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(TempDir, WriteReplacesWholeWithTheGivenMode) {
  auto p = path("settings.yaml");
  ASSERT_TRUE(WriteFile(p, "first version, long", 0600));
  ASSERT_TRUE(WriteFile(p, "second", 0644));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_GE(ReadFile(p, 64)->capacity(), 6u + 64u);
  EXPECT_EQ(modeOf(p), 0644u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TempDir, WriteThroughSymlinkReplacesTheTargetAndKeepsTheLink) {
  fs::create_directory(path("dotfiles"));
  ASSERT_TRUE(WriteFile(path("dotfiles/real.json"), "old", 0644));
  fs::create_symlink("dotfiles/real.json", path("link.json"));
  fs::create_symlink("link.json", path("chain.json"));
  ASSERT_TRUE(WriteFile(path("chain.json"), "new", 0644));
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  EXPECT_TRUE(fs::is_symlink(path("chain.json")));
  EXPECT_EQ(*ReadFile(path("dotfiles/real.json")), "new");
  // A dangling link gets its target created.
  fs::create_symlink("dotfiles/absent.json", path("dangling.json"));
  ASSERT_TRUE(WriteFile(path("dangling.json"), "made", 0600));
  EXPECT_TRUE(fs::is_symlink(path("dangling.json")));
  EXPECT_EQ(*ReadFile(path("dotfiles/absent.json")), "made");
}

TEST_F(TempDir, ConcurrentWritersEachLeaveAWholeFile) {
  auto p = path("shared.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFile(p, body, 0644));
    });
  for (auto& t : threads) t.join();
  std::string got = *ReadFile(p);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
}

TEST_F(TempDir, ReadAndWriteErrors) {
  auto missing = ReadFile(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errors::kNotExist));
  EXPECT_FALSE(WriteFile(path("no/such/dir/file"), "x", 0600));
  EXPECT_TRUE(Remove(path("nope")).error().Is(errors::kNotExist));
}

// Nothing but a regular file is read, and nothing is waited on: each of
// these either blocked for ever or read without end.
TEST_F(TempDir, ReadRefusesWhatIsNotAnOrdinaryFileAtOnce) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // A link to /dev/zero; as root to a node of its own, which no other run
  // can have replaced.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod(path("dev-zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
    fs::create_symlink("dev-zero", path("zero"));
  } else {
    fs::create_symlink("/dev/zero", path("zero"));
  }
  fs::create_symlink("fifo", path("fifo-link"));
  fs::create_directory(path("folder"));
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = path("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Sparse: a size past the bound costs no disk.
  int big = ::open(path("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::ftruncate(big, static_cast<off_t>(kMaxReadSize) + 1), 0);
  ::close(big);

  struct Case {
    std::string path;
    size_t limit;
    std::string message;
  } cases[] = {
      {path("fifo"), kMaxReadSize, "read " + path("fifo") + ": not a regular file (a FIFO)"},
      {path("fifo-link"), kMaxReadSize, "read " + path("fifo-link") + ": not a regular file (a FIFO)"},
      {path("zero"), kMaxReadSize, "read " + path("zero") + ": not a regular file (a character device)"},
      {path("folder"), kMaxReadSize, "read " + path("folder") + ": not a regular file (a directory)"},
      {sock_path, kMaxReadSize, "read " + sock_path + ": not a regular file (a socket)"},
      {path("huge"), kMaxReadSize, "read " + path("huge") + ": larger than 1 GiB"},
      // Its size says 0; what it holds passes the bound while it is read.
      {"/proc/self/status", 64, "read /proc/self/status: larger than 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path, 0, 0, c.limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_FALSE(got.error().Is(errors::kNotExist));
    auto mapped = MappedFile::Open(c.path, c.limit);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().Message(), c.message);
  }
  ::close(sock);
  // At the bound itself the file is read.
  ASSERT_TRUE(WriteFile(path("exact"), std::string(64, 'x'), 0600));
  EXPECT_EQ(ReadFile(path("exact"), 0, 0, 64)->size(), 64u);
}

// A file's digest is the same however its bytes came in, and tells bytes
// that differ anywhere, also in the last partial word.
TEST(Digest, CutsDoNotMatterAndEveryByteCounts) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  auto whole = [](std::string_view b) {
    Digest d;
    d.Add(b);
    return d.Value();
  };
  const uint64_t all = whole(bytes);
  for (size_t cut : {1u, 3u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 999u}) {
    Digest d;
    for (size_t at = 0; at < bytes.size(); at += cut) d.Add(std::string_view(bytes).substr(at, cut));
    EXPECT_EQ(d.Value(), all) << cut;
  }
  for (size_t at : {0u, 60u, 500u, 998u, 999u}) {
    std::string other = bytes;
    other[at] ^= 1;
    EXPECT_NE(whole(other), all) << at;
  }
  EXPECT_NE(whole(bytes.substr(0, 999)), all);
  EXPECT_NE(whole(bytes + std::string(1, '\0')), all);
}

// A write over the file as read goes in only while the file is still that
// one: replaced, rewritten in place (also at the same size, also a large
// mapped file), removed or made meanwhile, it is left as the other writer
// left it.
TEST_F(TempDir, AWriteOverAVersionGoesInOnlyOverThatVersion) {
  const std::string large = largeText();
  struct Case {
    std::string name;
    std::string before;                              // "" for no file
    std::function<void(const std::string&)> meanwhile;  // given what was read
    bool written;
  };
  const Case cases[] = {
      {"unchanged", "{}", [](const std::string&) {}, true},
      {"no file, still none", "", [](const std::string&) {}, true},
      {"replaced", "{}", [&](const std::string&) { ASSERT_TRUE(WriteFile(path("f"), "{\"theirs\":1}", 0644)); },
       false},
      {"replaced by the same bytes", "{}", [&](const std::string& was) { ASSERT_TRUE(WriteFile(path("f"), was, 0644)); },
       false},
      {"rewritten in place", "{}", [&](const std::string&) { rewriteInPlace("{\"theirs\":1}"); }, false},
      {"rewritten in place, same size", "{\"a\":1}", [&](const std::string&) { rewriteInPlace("{\"b\":1}"); }, false},
      {"large, rewritten in place, same size", large,
       [&](const std::string& was) {
         std::string theirs = was;
         theirs[theirs.size() / 2] = '#';
         rewriteInPlace(theirs);
       },
       false},
      {"removed", "{}", [&](const std::string&) { fs::remove(path("f")); }, false},
      {"made meanwhile", "", [&](const std::string&) { ASSERT_TRUE(WriteFile(path("f"), "{\"theirs\":1}", 0644)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("f"));
    if (!c.before.empty()) {
      ASSERT_TRUE(WriteFile(path("f"), c.before, 0644));
    }
    FileVersion read;
    if (!c.before.empty()) {
      auto f = MappedFile::Open(path("f"));
      ASSERT_TRUE(f);
      read = f->Version();
      EXPECT_EQ(read.size, c.before.size());
    }
    ASSERT_NO_FATAL_FAILURE(c.meanwhile(c.before));
    const bool existed = fs::exists(path("f"));
    const std::string theirs = existed ? *ReadFile(path("f")) : "";
    const std::string_view ours[] = {"{\"ours\":", "1}"};
    auto wrote = ReplaceFileIf(path("f"), read, ours, 0644);
    if (c.written) {
      ASSERT_TRUE(wrote) << wrote.error().Message();
      EXPECT_EQ(*ReadFile(path("f")), "{\"ours\":1}");
    } else {
      ASSERT_FALSE(wrote);
      EXPECT_TRUE(wrote.error().Is(kChanged)) << wrote.error().Message();
      EXPECT_EQ(wrote.error().Message(), path("f") + " changed while it was being replaced");
      EXPECT_EQ(fs::exists(path("f")), existed);
      if (existed) {
        EXPECT_EQ(*ReadFile(path("f")), theirs);
      }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), fs::exists(path("f")) ? 1 : 0);
  }
}

// An edit of a mapped file written with the file as its source: the pieces
// of the file come from the file, the others from memory, in order, and the
// same checks hold as for any other write over a version, whether its digest
// was taken as it was opened or as it was read; the file is let go with the
// object.
TEST_F(TempDir, AnEditWrittenFromItsMappedFileHasItsBytesInOrder) {
  const std::string large = largeText();
  auto openFds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  struct Case {
    std::string name;
    std::string before;
    std::function<void()> meanwhile;
    bool written;
  };
  const Case cases[] = {
      {"large, unchanged", large, [] {}, true},
      {"small, unchanged", "{\"a\":1,\"b\":2}", [] {}, true},
      {"large, shortened in place", large, [&] { ASSERT_EQ(::truncate(path("f").c_str(), 4096), 0); }, false},
      {"large, rewritten in place, same size", large,
       [&] {
         std::string theirs = large;
         theirs[theirs.size() - 3] = '#';
         rewriteInPlace(theirs);
       },
       false},
      {"large, replaced", large, [&] { ASSERT_TRUE(WriteFile(path("f"), "theirs", 0644)); }, false},
  };
  for (const auto digesting : {MappedFile::Digesting::kAtOpen, MappedFile::Digesting::kAsRead})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (digesting == MappedFile::Digesting::kAsRead ? ", digested as read" : ""));
    ASSERT_TRUE(WriteFile(path("f"), c.before, 0644));
    const auto fds = openFds();
    {
      auto f = MappedFile::Open(path("f"), kMaxReadSize, digesting);
      ASSERT_TRUE(f) << f.error().Message();
      const std::string_view text = f->Text();
      if (digesting == MappedFile::Digesting::kAsRead) {
        // Read as a checker reads it, in pieces of any size.
        std::string read(text.size(), '\0');
        for (size_t at = 0, n = 1; at < read.size(); at += n, n = n * 3 + 1) {
          auto got = f->ReadAt(at, std::span(read.data() + at, std::min(n, read.size() - at)));
          ASSERT_TRUE(got);
          n = *got;
        }
        EXPECT_EQ(read, text);
      }
      const size_t half = text.size() / 2;
      const std::string_view pieces[] = {"<", text.substr(0, half), "|", "|", text.substr(half), ">"};
      c.meanwhile();
      const std::string theirs = *ReadFile(path("f"));
      auto wrote = ReplaceFileIf(path("f"), *f, pieces, 0644);
      if (c.written) {
        ASSERT_TRUE(wrote) << wrote.error().Message();
        EXPECT_EQ(*ReadFile(path("f")), "<" + c.before.substr(0, half) + "||" + c.before.substr(half) + ">");
      } else {
        ASSERT_FALSE(wrote);
        EXPECT_TRUE(wrote.error().Is(kChanged)) << wrote.error().Message();
        EXPECT_EQ(*ReadFile(path("f")), theirs);
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(openFds(), fds);
  }
}

TEST_F(TempDir, AMappedFileReadsAsReadFileAndSurvivesBeingShortened) {
  EXPECT_TRUE(MappedFile::Open(path("nope")).error().Is(errors::kNotExist));
  std::string content;
  for (int i = 0; content.size() < (size_t{3} << 20); ++i) content += "line " + std::to_string(i) + "\n";
  for (const std::string& text : {std::string("small"), std::string(), content}) {
    ASSERT_TRUE(WriteFile(path("f"), text, 0600));
    auto f = MappedFile::Open(path("f"));
    ASSERT_TRUE(f) << f.error().Message();
    MappedFile moved = std::move(*f);
    EXPECT_EQ(moved.Text(), text);
    EXPECT_FALSE(moved.Truncated());
  }

  // A new file moved over the path leaves the mapped bytes as they were.
  auto f = MappedFile::Open(path("f"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(WriteFile(path("f"), "replaced", 0600));
  EXPECT_EQ(f->Text(), content);
  EXPECT_FALSE(f->Truncated());

  // Shortened in place: the bytes past the new end read as zeros, and the
  // reader is told; the process goes on.
  ASSERT_TRUE(WriteFile(path("g"), content, 0600));
  auto g = MappedFile::Open(path("g"));
  ASSERT_TRUE(g);
  ASSERT_EQ(::truncate(path("g").c_str(), 4096), 0);
  const std::string_view text = g->Text();
  EXPECT_EQ(text.substr(0, 4096), std::string_view(content).substr(0, 4096));
  EXPECT_EQ(text[text.size() - 1], '\0');
  EXPECT_EQ(text[content.size() / 2], '\0');
  EXPECT_TRUE(g->Truncated());
  EXPECT_FALSE(f->Truncated());

  // With the guard in place, a SIGBUS that is not of a guarded mapping still
  // ends the process: a fault in a mapping of someone else's, or one sent.
  // (By the signal, or by the report of a sanitizer whose handler it reaches.)
  auto ended = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
  ASSERT_TRUE(WriteFile(path("other"), std::string(8192, 'o'), 0600));
  EXPECT_EXIT(
      {
        int fd = ::open(path("other").c_str(), O_RDONLY | O_CLOEXEC);
        auto* p = static_cast<volatile const char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
        (void)::ftruncate(::open(path("other").c_str(), O_WRONLY | O_CLOEXEC), 0);
        (void)p[4096];
        std::_Exit(0);
      },
      ended, "");
  EXPECT_EXIT(
      {
        ::raise(SIGBUS);
        std::_Exit(0);
      },
      ended, "");
}

// The umask, read by setting it and putting it back.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST_F(TempDir, ReplaceKeepsModeAndOwnerAndWritesThePiecesInOrder) {
  struct stat st;
  for (mode_t mode : {0600u, 0640u, 0604u}) {
    SCOPED_TRACE(mode);
    auto p = path("claude.json");
    ASSERT_TRUE(WriteFile(p, "old", mode));
    const std::string_view pieces[] = {"{\"a\":", "", "1", "}"};
    ASSERT_TRUE(ReplaceFile(p, pieces, 0644));
    EXPECT_EQ(*ReadFile(p), "{\"a\":1}");
    EXPECT_EQ(modeOf(p), mode);
  }
  // Many pieces, more than one system call takes at once.
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back(std::to_string(i) + ",");
  std::vector<std::string_view> many(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  ASSERT_TRUE(ReplaceFile(path("many"), many, 0644));
  EXPECT_EQ(*ReadFile(path("many")), joined);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  auto theirs = path("theirs.json");
  ASSERT_TRUE(WriteFile(theirs, "old", 0640));
  ASSERT_EQ(::chown(theirs.c_str(), 4321, 4322), 0);
  const std::string_view one[] = {"new"};
  ASSERT_TRUE(ReplaceFile(theirs, one, 0644));
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*ReadFile(theirs), "new");
}

TEST_F(TempDir, ReplaceMakesANewFileAsCreatingItInPlaceWould) {
  const mode_t before = currentUmask();
  const std::string_view doc[] = {"{}"};
  for (mode_t mask : {022u, 077u}) {
    SCOPED_TRACE(mask);
    auto p = path("new-" + std::to_string(mask));
    ::umask(mask);
    auto made = ReplaceFile(p, doc, 0644);
    ::umask(before);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(modeOf(p), 0644u & ~mask);
  }
}

TEST_F(TempDir, WritersRefuseALinkToAnotherUsersFileAndWhatIsNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user and a device node need root";
  auto victim = path("victim.json");
  ASSERT_TRUE(WriteFile(victim, "secret", 0600));
  ASSERT_EQ(::chown(victim.c_str(), 4321, 4321), 0);
  fs::create_symlink("victim.json", path("claude.json"));
  // A folder of theirs behind a link of ours: the file is judged where it
  // really is.
  fs::create_directory(path("their-cursor"));
  auto their_file = path("their-cursor/mcp.json");
  ASSERT_TRUE(WriteFile(their_file, "theirs", 0600));
  ASSERT_EQ(::chown(their_file.c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chown(path("their-cursor").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chmod(path("their-cursor").c_str(), 0700), 0);
  fs::create_directory_symlink("their-cursor", path("dot-cursor"));
  // A folder of ours inside theirs: still their tree.
  fs::create_directory(path("their-cursor/ours"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // A null device of its own: the link stands for one to /dev/null.
  ASSERT_EQ(::mknod(path("dev-null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  fs::create_symlink("dev-null", path("settings.yaml"));
  fs::create_directory(path("folder"));
  const std::string_view doc[] = {"{}"};
  struct Case {
    std::string path;
    bool own_file;  // refused by WriteFile as well
    std::string message;
  } cases[] = {
      {path("claude.json"), false,
       "refusing to write " + path("claude.json") + ": it links to " + victim + ", which belongs to another user"},
      {path("dot-cursor/mcp.json"), false,
       "refusing to write " + path("dot-cursor/mcp.json") + ": it links to " + their_file +
           ", which belongs to another user"},
      {path("dot-cursor/new.json"), false,
       "refusing to write " + path("dot-cursor/new.json") + ": it links to " + path("their-cursor/new.json") +
           ", in a folder that belongs to another user"},
      {path("dot-cursor/ours/new.json"), false,
       "refusing to write " + path("dot-cursor/ours/new.json") + ": it links into " + path("their-cursor") +
           ", which belongs to another user"},
      {path("fifo"), true, "refusing to write " + path("fifo") + ": it is a FIFO, not a regular file"},
      {path("settings.yaml"), true,
       "refusing to write " + path("settings.yaml") + ": it links to " + path("dev-null") +
           ", which is a character device, not a regular file"},
      {path("folder"), true, "refusing to write " + path("folder") + ": it is a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto replaced = ReplaceFile(c.path, doc, 0644);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().Message(), c.message);
    if (!c.own_file) continue;  // quillet's own files are its user's: their links are followed
    auto written = WriteFile(c.path, "{}", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), c.message);
  }
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*ReadFile(victim), "secret");
  EXPECT_EQ(*ReadFile(their_file), "theirs");
  // Nor are folders made there on the way to a file.
  auto made = MakeFoldersFor(path("dot-cursor/a/b/new.json"), 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "refusing to write " + path("dot-cursor/a/b/new.json") + ": it links into " +
                                        path("their-cursor") + ", which belongs to another user");
  ASSERT_TRUE(MakeFoldersFor(path("ours/a/b/new.json"), 0755));
  EXPECT_TRUE(fs::is_directory(path("ours/a/b")));
  fs::remove_all(path("ours"));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("their-cursor")), fs::directory_iterator()), 2);
  ASSERT_EQ(::lstat(path("dev-null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(path("claude.json")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 8);
}

// The process id of a process that has ended.
pid_t deadProcess() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A process that runs until it is destroyed, holding, when given a file, a
// lock on it as a writer holds one on its temporary.
class Running {
 public:
  explicit Running(const std::string& locked = {}) {
    int ready[2], end[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(end, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(end[1]);
      if (!locked.empty()) {
        int fd = ::open(locked.c_str(), O_WRONLY | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      while (::read(end[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(end[0]);
    end_ = end[1];
    char c;
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Running() {
    if (end_ >= 0) ::close(end_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  pid_t Pid() const { return pid_; }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
  bool ready_ = false;
};

TEST_F(TempDir, AWriteRemovesTheTemporariesThatNoWriterWillRename) {
  auto p = path("claude.json");
  ASSERT_TRUE(WriteFile(p, "old", 0600));
  const auto ten_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  auto put = [&](const std::string& name, bool old) {
    ASSERT_TRUE(WriteFile(path(name), "partial", 0600));
    if (old) fs::last_write_time(path(name), ten_minutes_ago);
  };
  auto named = [](pid_t pid, const char* suffix) { return ".claude.json.tmp-" + std::to_string(pid) + "-" + suffix; };
  // A writer at work, whose temporary looks older than the process (as
  // after the clock was put forward): its lock keeps it.
  put("being-written", true);
  Running writer(path("being-written"));
  ASSERT_TRUE(writer.Ready());
  const std::string live = named(writer.Pid(), "Zz0000");
  fs::rename(path("being-written"), path(live));
  // A process that took the number of a killed writer after the writer's
  // last write.
  Running other;
  ASSERT_TRUE(other.Ready());
  const std::string reused = named(other.Pid(), "Rr1111");
  const std::string dead = named(deadProcess(), "Ab3dE9");
  // A writer of an earlier version, which takes no lock, still writing.
  const std::string unlocked = named(::getppid(), "Uu2222");
  put(unlocked, false);
  put(".claude.json.tmp-R4t5Y6", false);  // of an earlier version, maybe still writing
  put(".other.json.tmp-Q1w2E3", true);    // another file's
  put(".claude.json.tmp-notes", true);    // not a temporary's name
  auto putStale = [&] {
    put(dead, false);
    put(reused, true);
    put(".claude.json.tmp-Q1w2E3", true);  // of an earlier version, long gone
  };
  putStale();
  for (auto write : std::initializer_list<std::function<errors::Result<void>()>>{
           [&] { return WriteFile(p, "new", 0600); },
           [&] {
             const std::string_view doc[] = {"new"};
             return ReplaceFile(p, doc, 0644);
           },
           [&] {
             auto before = VersionOf(p);
             EXPECT_TRUE(before);
             const std::string_view doc[] = {"newer"};
             return ReplaceFileIf(p, before.value_or(FileVersion{}), doc, 0644);
           }}) {
    ASSERT_TRUE(write());
    for (const std::string& gone : {dead, reused, std::string(".claude.json.tmp-Q1w2E3")})
      EXPECT_FALSE(fs::exists(path(gone))) << gone;
    for (const std::string& kept :
         {live, unlocked, std::string(".claude.json.tmp-R4t5Y6"), std::string(".other.json.tmp-Q1w2E3"),
          std::string(".claude.json.tmp-notes")})
      EXPECT_TRUE(fs::exists(path(kept))) << kept;
    putStale();
  }
}

// A process ended by a signal while one of its threads writes leaves no
// temporary, whichever thread the signal reaches.
TEST_F(TempDir, ASignalDuringAWriteLeavesNoTemporary) {
  const std::string big(4 << 20, 'x');
  const std::string p = path("claude.json");
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      // The writer is a thread of its own, the main thread waits: a signal
      // for the process may reach either.
      std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
          if (!WriteFile(p, big, 0600)) ::_exit(2);
          if (i == 0) (void)!::write(ready[1], "w", 1);
        }
        ::_exit(3);  // the signal never came
      });
      for (;;) ::pause();
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(run * 500));  // the moment of the signal
    const int sig = run % 2 == 0 ? SIGTERM : SIGHUP;
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "claude.json") left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_EQ(fs::file_size(p), big.size());
  }
}

TEST_F(TempDir, MkdirAllMakesParentsWithTheMode) {
  ASSERT_TRUE(MkdirAll(path("a/b/c"), 0700));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_EQ(modeOf(path("a/b")), 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_TRUE(MkdirAll(path("a/b"), 0700));
  ASSERT_TRUE(WriteFile(path("f"), "", 0600));
  EXPECT_FALSE(MkdirAll(path("f/g"), 0700));
}

TEST(Paths, CleanJoinDir) {
  struct Case { const char* in; const char* clean; } cases[] = {
      {"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"}, {"a/../..", ".."}, {"~/.vscode/mcp.json", "~/.vscode/mcp.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.clean) << c.in;
  EXPECT_EQ(Join({"/home/u/", ".cursor", "mcp.json"}), "/home/u/.cursor/mcp.json");
  EXPECT_EQ(Join({"", ".claude.json"}), ".claude.json");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
}

}  // namespace
}  // namespace orvane::fsutil
