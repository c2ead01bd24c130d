#include "pkg/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shared.h"

namespace orvane::process {
namespace {

TEST(ProcessRun, CapturesBothStreamsAndTheStatus) {
  auto r = process::Run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(ProcessRun, LargeOutputsOnBothStreamsDoNotDeadlock) {
  auto r = process::Run({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);

  // Tens of MiB, read into buffers that grow many times over: every byte
  // where it was written.
  r = process::Run({"seq", "1", "3000000"});
  ASSERT_TRUE(r);
  std::string expected;
  for (int i = 1; i <= 3000000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_TRUE(r->out == expected) << "the output differs, its size " << r->out.size() << " of " << expected.size();
}

TEST(ProcessRun, StandardInputIsEmptyOrTheGivenData) {
  EXPECT_EQ(process::Run({"cat"})->out, "");
  Options o;
  o.stdin_data = std::string(200000, 'x');
  EXPECT_EQ(process::Run({"cat"}, o)->out.size(), 200000u);
}

TEST(ProcessRun, EnvironmentDirectoryAndTimeout) {
  Options o;
  o.env = EnvWith({{"ORVANE_PROBE", "42"}, {"HOME", std::nullopt}});
  o.dir = "/tmp";
  auto r = process::Run({"sh", "-c", "echo $ORVANE_PROBE-${HOME:-none}-$(pwd)"}, o);
  EXPECT_EQ(r->out, "42-none-/tmp\n");
  Options slow;
  slow.timeout = std::chrono::milliseconds(100);
  auto t = process::Run({"sleep", "5"}, slow);
  EXPECT_TRUE(t->timed_out);
  EXPECT_EQ(t->signal, 9);
}

// A run bounded in time or output is ended, its group with it, and says why.
TEST(ProcessRun, ABoundedRunIsEndedWithTheProgramsItStarted) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<milliseconds> timeout;
    std::optional<size_t> max_output;
    milliseconds grace;
    int signal;  // 0: it exits with 0
    bool timed_out, over;
    size_t out, err;
  } cases[] = {
      {"past its time, it heeds SIGTERM", {"sleep", "30"}, milliseconds(50), {}, milliseconds(60000), SIGTERM, true,
       false, 0, 0},
      {"past its time, it ignores SIGTERM",
       // Time enough to set its trap before the bound, on a busy machine too.
       {"sh", "-c", "trap '' TERM; echo up; while :; do sleep 0.05; done"}, milliseconds(1000), {}, milliseconds(100),
       SIGKILL, true, false, 3, 0},
      {"a program it started holds the output open", {"sh", "-c", "sleep 30 & sleep 30"}, milliseconds(50), {},
       milliseconds(60000), SIGTERM, true, false, 0, 0},
      {"endless standard output", {"yes"}, {}, size_t{1000}, milliseconds(60000), SIGTERM, false, true, 1000, 0},
      {"endless standard error", {"sh", "-c", "echo x; yes >&2"}, {}, size_t{1000}, milliseconds(60000), SIGTERM,
       false, true, 2, 1000},
      {"exactly the bound", {"head", "-c", "1000", "/dev/zero"}, milliseconds(60000), size_t{1000},
       milliseconds(60000), 0, false, false, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.timeout = c.timeout;
    o.max_output = c.max_output;
    o.end_grace = c.grace;
    o.own_group = true;
    auto r = process::Run(c.argv, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signal, c.signal);
    if (c.signal == 0) {
      EXPECT_EQ(r->exit_code, 0);
    }
    EXPECT_EQ(r->timed_out, c.timed_out);
    EXPECT_EQ(r->output_over_limit, c.over);
    EXPECT_EQ(r->out.size(), c.out);
    EXPECT_EQ(r->err.size(), c.err);
  }
}

// Its bound or End ends a run whatever it does with its outputs: a child
// that has closed them is still ended, and outputs that a program in a
// session of its own holds open are closed once the group has been killed.
// Such a program prints its process id first.
TEST(ProcessRun, ABoundOrEndEndsTheRunWhateverHoldsItsOutputs) {
  using std::chrono::milliseconds;
  const char* closes = "exec >&- 2>&-; exec sleep 30";
  const char* holds_and_hangs = "setsid sleep 30 & echo $!; exec sleep 30";
  const char* holds_and_ends = "setsid sleep 30 & echo $!";
  const char* deaf_and_holds = "trap '' TERM; setsid sleep 30 & echo $!; while :; do sleep 0.05; done";
  struct Case {
    const char* name;
    const char* script;
    bool by_end;  // ended by End once it is under way; else by its time
    int signal;   // 0: it exits with 0
  } cases[] = {
      {"its time passes after it closed its outputs", closes, false, SIGTERM},
      {"its time passes while another session holds its output", holds_and_hangs, false, SIGTERM},
      {"its time passes after it ended, another session holding its output", holds_and_ends, false, 0},
      {"End after it closed its outputs", closes, true, SIGTERM},
      {"End while another session holds its output", holds_and_hangs, true, SIGTERM},
      {"End while it ignores SIGTERM and another session holds its output", deaf_and_holds, true, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (!c.by_end) o.timeout = milliseconds(100);
    o.end_grace = milliseconds(100);
    o.own_group = true;
    auto child = process::Start({"sh", "-c", c.script}, o);
    ASSERT_TRUE(child);
    if (c.by_end) {
      // Under way: its outputs closed, or the other session's id printed.
      (*child)->WaitOutput([](std::string_view out, std::string_view) { return out.find('\n') != out.npos; },
                           testutil::kPatience);
      (*child)->End();
    }
    Outcome r = (*child)->Wait();
    EXPECT_EQ(r.signal, c.signal);
    if (c.signal == 0) {
      EXPECT_EQ(r.exit_code, 0);
    }
    EXPECT_EQ(r.timed_out, !c.by_end);
    if (int other = std::atoi(r.out.c_str()); other > 0) ::kill(other, SIGKILL);
  }
}

TEST(ProcessRun, ReportsThePeakResidentMemoryOfTheChild) {
  // dd reads 50 MiB of zeros into one buffer, so every page of it is touched.
  auto r = process::Run({"sh", "-c", "dd if=/dev/zero of=/dev/null bs=50M count=1 2>/dev/null"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_GE(r->max_rss_kb, 50 * 1024);
}

TEST(ProcessStart, OutputIsReadWhileTheChildRunsAndSignalsReachIt) {
  // The child writes more than a pipe holds before it waits for its signal.
  auto child = process::Start({"sh", "-c", "trap 'echo got-term; exit 7' TERM; head -c 200000 /dev/zero >&2; "
                                           "echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(child);
  Child& c = **child;
  EXPECT_TRUE(c.WaitOutput(
      [](std::string_view out, std::string_view err) { return out == "ready\n" && err.size() == 200000; },
      testutil::kPatience));
  EXPECT_FALSE(c.WaitOutput([](std::string_view out, std::string_view) { return out.size() > 6; },
                            std::chrono::milliseconds(50)));
  c.Signal(SIGTERM);
  Outcome done = c.Wait();
  EXPECT_EQ(done.out, "ready\ngot-term\n");
  EXPECT_EQ(done.exit_code, 7);
  c.Signal(SIGTERM);  // after the wait: nothing to reach, no harm
}

TEST(ProcessStart, ChildNotWaitedForIsKilled) {
  int pid = 0;
  {
    auto child = process::Start({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = (*child)->Pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid names no process of ours
}

// Blocks until the child has ended, without reaping it.
void AwaitEnd(int pid) {
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

TEST(ProcessStart, TryWaitAnswersWithoutWaitingAndWaitStillGivesEverything) {
  auto running = process::Start({"sleep", "30"});
  ASSERT_TRUE(running);
  auto r = (*running)->TryWait();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_TRUE((*running)->Kill());
  EXPECT_EQ((*running)->Wait().signal, SIGKILL);
  EXPECT_TRUE((*running)->Kill()) << "nothing left to end is no failure";

  auto quick = process::Start({"sh", "-c", "echo out; exit 4"});
  ASSERT_TRUE(quick);
  AwaitEnd((*quick)->Pid());
  auto ended = (*quick)->TryWait();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
  EXPECT_EQ((*ended)->exit_code, 4);
  Outcome done = (*quick)->Wait();
  EXPECT_EQ(done.exit_code, 4);
  EXPECT_EQ(done.out, "out\n");
}

TEST(ProcessStart, ADetachedChildRunsOnWhenDroppedAndIsReapedWhenItEnds) {
  Options o;
  o.detach_on_drop = true;
  int pid = 0;
  {
    auto child = process::Start({"sleep", "30"}, o);
    ASSERT_TRUE(child);
    pid = (*child)->Pid();
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "still running";
  ::kill(pid, SIGKILL);
  // The reaper takes it once it has ended; until then the id is ours.
  while (::kill(pid, 0) == 0) ::sched_yield();
}

TEST(ProcessStart, AChildMayWriteOnThisProcesssOwnOutput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  Options o;
  o.inherit_stdio = true;
  auto child = process::Start({"sh", "-c", "echo to-our-stdout"}, o);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
  ASSERT_TRUE(child);
  Outcome done = (*child)->Wait();
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.out, "");
  char buf[64] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf - 1), 14);
  EXPECT_STREQ(buf, "to-our-stdout\n");
  ::close(fds[0]);
}

// What this process ignores, blocks or left open without close-on-exec
// does not reach the child.
TEST(ProcessRun, TheChildStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  int leaked = ::dup2(0, 50);  // dup2 leaves close-on-exec off

  auto signals = process::Run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  auto fds = process::Run({"sh", "-c", "test -e /proc/self/fd/50 && echo open || echo closed"});

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(signals);
  EXPECT_EQ(signals->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->out, "closed\n");
}

// As the parent of the test below (run as this program with the variable
// set): starts `sleep` to end with it from a thread that then ends, prints
// the sleep's process id once that thread is gone, and waits to be killed.
const bool kParentRole = [] {
  if (std::getenv("ORVANE_PROCESS_TEST_PARENT") == nullptr) return false;
  std::unique_ptr<Child> child;
  int spawner = 0;
  std::thread([&] {
    spawner = static_cast<int>(::gettid());
    Options o;
    o.end_with_parent = true;
    o.detach_on_drop = true;
    if (auto started = process::Start({"sleep", "300"}, o)) child = std::move(*started);
  }).join();
  // The thread has ended in the system's eyes too.
  while (std::filesystem::exists("/proc/self/task/" + std::to_string(spawner))) ::sched_yield();
  if (!child) _exit(1);
  std::printf("%d\n", child->Pid());
  std::fflush(stdout);
  for (;;) ::pause();
}();

// Whether the process runs (a zombie counts as ended).
bool Running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

TEST(ProcessStart, AChildThatEndsWithThisProcessOutlivesTheThreadThatStartedItNotTheProcess) {
  Options o;
  o.env = EnvWith({{"ORVANE_PROCESS_TEST_PARENT", "1"}});
  auto parent = process::Start({std::filesystem::read_symlink("/proc/self/exe").string()}, o);
  ASSERT_TRUE(parent);
  ASSERT_TRUE((*parent)->WaitOutput([](std::string_view out, std::string_view) { return out.ends_with('\n'); },
                                    testutil::kPatience))
      << (*parent)->Err();
  const int sleeper = std::atoi((*parent)->Out().c_str());
  ASSERT_GT(sleeper, 0);
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0));
  ASSERT_GE(ended, 0);
  EXPECT_TRUE(Running(sleeper)) << "the thread that started it has ended, the program has not";
  ASSERT_TRUE((*parent)->Kill());
  EXPECT_EQ((*parent)->Wait().signal, SIGKILL);
  // The sleep ends with its parent; a minute is patience, not the measure.
  pollfd gone{ended, POLLIN, 0};
  EXPECT_EQ(::poll(&gone, 1, 60000), 1) << "the sleep outlived its parent";
  ::close(ended);
  if (Running(sleeper)) ::kill(sleeper, SIGKILL);
}

// A program that cannot be started is reported as what stands in its
// place, by path and through PATH, and an argument that no program could
// be given whole starts nothing.
TEST(ProcessRun, AProgramThatCannotStartSaysWhy) {
  char tmpl[] = "/tmp/process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directory(dir + "/folder");
  std::ofstream(dir + "/plain") << "#!/bin/sh\ntouch " << dir << "/ran\n";
  std::filesystem::copy_file(dir + "/plain", dir + "/runs");
  std::filesystem::permissions(dir + "/runs", std::filesystem::perms::owner_all);
  struct Case {
    std::vector<std::string> argv;
    std::string path;  // PATH for the search
    std::string error;
  } cases[] = {
      {{dir + "/none"}, "", "start " + dir + "/none: No such file or directory"},
      {{dir + "/plain"}, "", "start " + dir + "/plain: Permission denied"},
      {{dir + "/folder"}, "", "start " + dir + "/folder: Is a directory"},
      {{"folder"}, dir, "start folder: Is a directory"},
      {{"plain"}, dir + ":" + dir + "/folder", "start plain: Permission denied"},
      {{dir + "/runs", std::string("poll\0--all", 10)}, "", "start " + dir + "/runs: an argument holds a NUL character"},
      {{dir + "/runs" + std::string("\0x", 2)}, "", "start " + dir + "/runs: an argument holds a NUL character"},
  };
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  for (const Case& c : cases) {
    if (!c.path.empty()) ::setenv("PATH", c.path.c_str(), 1);
    auto r = process::Run(c.argv);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
  EXPECT_TRUE(process::Run({dir + "/runs", "poll"}));
  EXPECT_TRUE(std::filesystem::exists(dir + "/ran"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::process
