#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pellora {

// The result of running one child process to its end (or to its time-out).
struct ChildRun {
  enum class Outcome {
    exited,      // `status` is the exit code
    signalled,   // `status` is the signal that ended it
    timedOut,    // still running at the deadline; it was terminated and reaped
    notStarted,  // `status` is the errno of the failed spawn
  };
  Outcome outcome = Outcome::notStarted;
  int status = 0;
  pid_t pid = -1;   // the child's process id, -1 when it never started
  std::string out;  // everything it wrote to stdout (up to kMaxCollectedBytes)
  std::string err;  // everything it wrote to stderr (up to kMaxCollectedBytes)

  bool succeeded() const { return outcome == Outcome::exited && status == 0; }
};

// Bytes kept per stream; a child writing more is still drained so it never blocks.
inline constexpr size_t kMaxCollectedBytes = 16 * 1024 * 1024;

// Runs `executable` (an absolute path, no PATH search, no shell) with `arguments` as its
// argv[1...], stdin on /dev/null, stdout and stderr on pipes that are read concurrently
// while it runs. The child starts with every signal at its default action and nothing
// blocked (this program ignores SIGPIPE, SIGINT and SIGTERM, and ignored dispositions
// survive exec), in a process group of its own, and inherits only fds 0 to 2.
//
// A child still running after `timeout` gets SIGTERM (its whole group), then SIGKILL a
// second later if it is still there, which also ends what it started in its group. In every
// case the child itself is reaped before this returns: no zombie is left. After the child
// exits in time, its pipes are read for at most one more second (a grandchild may hold
// them open).
//
// Blocks the calling thread; safe to call from any thread.
ChildRun runChild(const std::string& executable, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds timeout);

}  // namespace pellora
