#include "pkg/process/process.h"

#include <csignal>

#include <gtest/gtest.h>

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
      std::chrono::minutes(2)));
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

TEST(ProcessRun, MissingProgramFails) {
  EXPECT_FALSE(process::Run({"/nonexistent/program"}));
}

}  // namespace
}  // namespace orvane::process
