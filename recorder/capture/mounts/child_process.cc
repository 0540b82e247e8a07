#include "recorder/capture/mounts/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "recorder/common/unique_fd.h"

extern char** environ;

namespace pellora {

namespace {

using Clock = std::chrono::steady_clock;

// How long a child gets between SIGTERM and SIGKILL, and how long its pipes are still read
// after it exited.
constexpr std::chrono::milliseconds kGracePeriod{1000};
// Polling step while waiting for an exit when the kernel offers no pidfd.
constexpr int kExitPollMs = 20;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

bool makePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// The wait status of a child that someone else reaped: neither an exit nor a signal.
constexpr int kStatusLost = -1;

// Reaps `pid` if it has exited. Returns true once it is reaped (or can no longer be, because
// it is not our child any more), with its wait status in `status`.
bool tryReap(pid_t pid, int& status) {
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    if (reaped == 0) return false;
    if (errno == EINTR) continue;
    status = kStatusLost;
    return true;
  }
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Waits until `pid` exits or `deadline` passes; true when it was reaped.
bool reapBy(pid_t pid, int pidfd, Clock::time_point deadline, int& status) {
  for (;;) {
    if (tryReap(pid, status)) return true;
    const int left = millisecondsUntil(deadline);
    if (left == 0) return false;
    if (pidfd >= 0) {
      pollfd exit{pidfd, POLLIN, 0};
      ::poll(&exit, 1, left);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(left, kExitPollMs)) * 1000);
    }
  }
}

// Reads what one pipe has now. Closes it at the end of the stream or on an error.
void drain(UniqueFd& fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    const size_t keep = std::min(static_cast<size_t>(n), kMaxCollectedBytes - into.size());
    into.append(buffer, keep);
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

}  // namespace

ChildRun runChild(const std::string& executable, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds timeout) {
  ChildRun run;
  Pipe out;
  Pipe err;
  if (!makePipe(out) || !makePipe(err)) {
    run.status = errno;
    return run;
  }

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  // Descriptors other parts of the program opened without O_CLOEXEC stay ours.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttributes attributes;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  // A group of its own, so a time-out also ends whatever the child started.
  posix_spawnattr_setpgroup(attributes.get(), 0);
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argvText;
  argvText.reserve(arguments.size() + 1);
  argvText.push_back(executable);
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argvText) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(),
                                    argv.data(), environ);
  if (spawned != 0) {
    run.status = spawned;
    return run;
  }
  run.pid = pid;
  // Only the child holds the write ends now, so the reads end when it (and anything it
  // passed them on to) is gone.
  out.write.reset();
  err.write.reset();
  const UniqueFd pidfd(openPidfd(pid));

  const Clock::time_point deadline = Clock::now() + timeout;
  Clock::time_point drainDeadline;
  bool exited = false;
  int waitStatus = 0;
  for (;;) {
    if (!exited && tryReap(pid, waitStatus)) {
      exited = true;
      drainDeadline = Clock::now() + kGracePeriod;
    }
    if (exited && out.read.get() < 0 && err.read.get() < 0) break;
    const Clock::time_point limit = exited ? drainDeadline : deadline;
    int waitMs = millisecondsUntil(limit);
    if (waitMs == 0) break;
    if (!exited && pidfd.get() < 0) waitMs = std::min(waitMs, kExitPollMs);

    // A negative fd is skipped by poll, so closed pipes and a reaped child drop out.
    pollfd fds[3] = {{out.read.get(), POLLIN, 0},
                     {err.read.get(), POLLIN, 0},
                     {exited ? -1 : pidfd.get(), POLLIN, 0}};
    if (::poll(fds, 3, waitMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) drain(out.read, run.out);
    if (fds[1].revents != 0) drain(err.read, run.err);
  }

  if (!exited) {
    // Not waited for any longer, but not abandoned either: the group is ended and the
    // child reaped here, so nothing outlives the call.
    ::killpg(pid, SIGTERM);
    if (!reapBy(pid, pidfd.get(), Clock::now() + kGracePeriod, waitStatus)) {
      ::killpg(pid, SIGKILL);
      while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
      }
    }
    run.outcome = ChildRun::Outcome::timedOut;
    run.status = 0;
    return run;
  }

  if (waitStatus == kStatusLost) {
    run.outcome = ChildRun::Outcome::exited;
    run.status = -1;
  } else if (WIFSIGNALED(waitStatus)) {
    run.outcome = ChildRun::Outcome::signalled;
    run.status = WTERMSIG(waitStatus);
  } else {
    run.outcome = ChildRun::Outcome::exited;
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  }
  return run;
}

}  // namespace pellora
