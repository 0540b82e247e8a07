#include "recorder/capture/mounts/child_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace pellora {
namespace {

using namespace std::chrono_literals;

// Generous: these children finish at once unless the runner is broken.
constexpr std::chrono::milliseconds kAmple = 30s;

// The program runs with SIGPIPE, SIGINT and SIGTERM ignored; so do these tests.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) saved_.push_back(std::signal(sig, SIG_IGN));
  }
  void TearDown() override {
    int i = 0;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) std::signal(sig, saved_[i++]);
  }

 private:
  std::vector<sighandler_t> saved_;
};

// The processes whose process group is `group`, zombies included.
std::vector<pid_t> membersOfGroup(pid_t group) {
  std::vector<pid_t> members;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return members;
  while (dirent* entry = ::readdir(proc.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // A process that ends between the open and the read fails the read (ESRCH), which the
    // stream library reports by throwing: it is gone, so it is no member.
    std::string text;
    try {
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group) members.push_back(pid);
  }
  return members;
}

// Orphaned grandchildren are reaped by init a moment after they die.
bool groupGoneWithin(pid_t group, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!membersOfGroup(group).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(ChildProcessTest, CollectsStdoutAndStderrApartWithTheExitCode) {
  const ChildRun run = runChild("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, kAmple);
  EXPECT_EQ(run.outcome, ChildRun::Outcome::exited);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "out");
  EXPECT_EQ(run.err, "err");
  EXPECT_FALSE(run.succeeded());
}

TEST_F(ChildProcessTest, PassesArgumentsVerbatimWithoutAShell) {
  const ChildRun run = runChild("/bin/echo", {"a  b", "$(id)", ";", "*", "'q'"}, kAmple);
  ASSERT_TRUE(run.succeeded());
  EXPECT_EQ(run.out, "a  b $(id) ; * 'q'\n");
}

TEST_F(ChildProcessTest, DrainsBothPipesWhileTheChildWrites) {
  // Far beyond a pipe's buffer on both streams: a runner reading one stream at a time, or
  // only after the exit, would leave the child blocked until the time-out.
  const ChildRun run = runChild(
      "/bin/sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero; echo"}, kAmple);
  ASSERT_TRUE(run.succeeded());
  EXPECT_EQ(run.out.size(), 3000001u);
  EXPECT_EQ(run.err.size(), 3000000u);
}

TEST_F(ChildProcessTest, StartsWithDefaultSignalsAndAnEmptyMask) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const ChildRun run = runChild("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, kAmple);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  ASSERT_TRUE(run.succeeded()) << run.err;
  unsigned long long blockedMask = ~0ull;
  unsigned long long ignoredMask = ~0ull;
  ASSERT_EQ(
      std::sscanf(run.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blockedMask, &ignoredMask), 2)
      << run.out;
  EXPECT_EQ(blockedMask, 0u);
  // The classic signals; glibc itself may leave its two internal real-time signals ignored.
  EXPECT_EQ(ignoredMask & ((1ull << 31) - 1), 0u) << std::hex << ignoredMask;
}

TEST_F(ChildProcessTest, ReportsTheSignalThatEndedTheChild) {
  // SIGTERM is ignored here; the child must still die of it.
  const ChildRun run = runChild("/bin/sh", {"-c", "kill -TERM $$; sleep 5"}, kAmple);
  EXPECT_EQ(run.outcome, ChildRun::Outcome::signalled);
  EXPECT_EQ(run.status, SIGTERM);
}

TEST_F(ChildProcessTest, MissingProgramDoesNotStart) {
  const ChildRun run = runChild("/nonexistent/tool", {}, kAmple);
  EXPECT_EQ(run.outcome, ChildRun::Outcome::notStarted);
  EXPECT_EQ(run.status, ENOENT);
  EXPECT_FALSE(run.succeeded());
}

TEST_F(ChildProcessTest, TimedOutChildIsEndedAndReaped) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"never exits", {"-c", "echo started; exec sleep 1000"}},
      {"ignores SIGTERM, with a grandchild", {"-c", "trap '' TERM; sleep 1000 & wait; wait"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = runChild("/bin/sh", c.arguments, 300ms);
    EXPECT_EQ(run.outcome, ChildRun::Outcome::timedOut);
    EXPECT_FALSE(run.succeeded());
    ASSERT_GT(run.pid, 0);
    // Reaped: no longer our child, not even as a zombie.
    EXPECT_EQ(::waitpid(run.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(groupGoneWithin(run.pid, 10s));
  }
}

TEST_F(ChildProcessTest, ReturnsSoonAfterExitWhenAGrandchildHoldsThePipe) {
  const ChildRun run = runChild("/bin/sh", {"-c", "sleep 1000 & echo done"}, kAmple);
  ASSERT_TRUE(run.succeeded());
  EXPECT_EQ(run.out, "done\n");
  ::killpg(run.pid, SIGKILL);
  EXPECT_TRUE(groupGoneWithin(run.pid, 10s));
}

}  // namespace
}  // namespace pellora
