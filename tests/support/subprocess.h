#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellora::testing {

// A child process with its three standard streams on pipes, for end-to-end tests of the
// built binaries. stdout and stderr are collected by a reader thread; lines can be awaited.
// The child starts with default signal dispositions and an empty signal mask.
//
// When the command line runs pellora-recorder (a word of argv names a file of that name, so
// launchers like env count), every complete stdout line is checked against
// docs/protocol.schema.json once: when the test reads stdout in any way, and at the latest when
// the Subprocess ends. A line the schema does not allow fails the running test.
class Subprocess {
 public:
  struct Options {
    bool closeStdoutReader = false;     // close our end of stdout at once (a vanished reader)
    std::vector<std::string> extraEnv;  // "NAME=value" added to the environment
  };

  explicit Subprocess(std::vector<std::string> argv) : Subprocess(std::move(argv), Options{}) {}
  Subprocess(std::vector<std::string> argv, Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void write(std::string_view text);
  void closeStdin();
  void signal(int sig);

  // Waits until stdout holds at least `count` complete lines; returns them all so far.
  std::vector<std::string> waitForLines(size_t count, std::chrono::milliseconds timeout);
  std::vector<std::string> stdoutLines();
  std::string stdoutText();
  std::string stderrText();

  // Waits for exit (killing the child after `timeout`) and returns its exit status, or
  // 128 + signal number when a signal ended it. Also waits for both streams to close.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void readStreams();
  // Checks the complete stdout lines not checked yet (the protocol's, see above).
  void checkProtocolLines();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool streamsClosed_ = false;
  bool speaksProtocol_ = false;
  size_t checkedUpTo_ = 0;  // stdout bytes whose lines were checked; guarded by mutex_
};

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines;  // stdout split into lines, without "\n"
};

// Runs argv to completion with `input` on stdin (then closed).
ProcessResult runProcess(std::vector<std::string> argv, std::string_view input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

std::vector<std::string> splitLines(const std::string& text);

}  // namespace pellora::testing
