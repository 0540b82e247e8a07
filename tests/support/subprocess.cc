/*
 * Runs a child through posix_spawn with pipes on its standard streams and gathers its output on a
 * reader thread. readStreams appends to out_ and err_ under mutex_ and notifies changed_, which
 * waitForLines and wait block on; streamsClosed_ records that both pipes reached end of file. For
 * recorder command lines, checkProtocolLines validates each complete stdout line once, tracking
 * its progress in checkedUpTo_, whenever stdout is read and again in the destructor. The
 * destructor kills a child that was never waited for, then joins the reader before closing the
 * read ends.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/protocol_schema.h"

extern char** environ;

namespace pellora::testing {

namespace {

// O_CLOEXEC keeps every pipe end out of the child except the three dup2 copies, which lose the
// flag. The child therefore holds no other end, and end of file arrives once it and its
// descendants close theirs.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Only the last path component is compared, so "build/pellora-recorder" counts, but a word that
// merely contains the name does not.
bool runsRecorder(const std::vector<std::string>& argv) {
  for (const std::string& word : argv) {
    if (std::filesystem::path(word).filename() == "pellora-recorder") return true;
  }
  return false;
}

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, Options options)
    : speaksProtocol_(runsRecorder(argv)) {
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with an empty mask and default handlers for all signals, whatever the test
  // process has blocked or ignored.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env;
  // The inherited environment is copied first and the extraEnv entries are appended after it.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& extra : options.extraEnv) env.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // args[0] is taken as a path as given; posix_spawn does not search PATH.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's pipe ends are closed above in both outcomes so the reader can see end of file. On
  // failure the parent's ends are closed too, and the error number that posix_spawn returns is
  // reported.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn " + argv[0] + " failed: " + std::strerror(rc));
  }
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  // With our read end closed, the child's writes to stdout fail as if its reader had gone away,
  // and readStreams then polls stderr only.
  if (options.closeStdoutReader) {
    ::close(stdoutFd_);
    stdoutFd_ = -1;
  }
  // Started last, once every fd is final, because the thread reads stdoutFd_ and stderrFd_
  // straight away.
  reader_ = std::thread([this] { readStreams(); });
}

Subprocess::~Subprocess() {
  // status_ is set only by wait, so a child that was never waited for is killed and reaped here.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  closeStdin();
  // The join comes before the read ends are closed, because the reader polls them until end of
  // file.
  if (reader_.joinable()) reader_.join();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stderrFd_ >= 0) ::close(stderrFd_);
  // Runs last so that lines arriving after the test's final read are still checked.
  checkProtocolLines();
}

void Subprocess::checkProtocolLines() {
  if (!speaksProtocol_) return;
  std::string fresh;
  {
    std::lock_guard lock(mutex_);
    // Only bytes up to the last newline count, so a partial line is left for a later check. With
    // out_ = "a\nb\nc" and checkedUpTo_ = 0, end is 3, fresh is "a\nb\n" and checkedUpTo_ becomes
    // 4.
    const size_t end = out_.rfind('\n');
    if (end == std::string::npos || end < checkedUpTo_) return;
    fresh = out_.substr(checkedUpTo_, end + 1 - checkedUpTo_);
    checkedUpTo_ = end + 1;
  }
  // Checked outside the lock so that schema checks do not hold up the reader thread.
  for (const std::string& line : splitLines(fresh)) expectProtocolLine(line);
}

void Subprocess::readStreams() {
  std::vector<pollfd> fds;
  if (stdoutFd_ >= 0) fds.push_back({stdoutFd_, POLLIN, 0});
  fds.push_back({stderrFd_, POLLIN, 0});
  char buffer[65536];
  while (!fds.empty()) {
    // Blocks with no timeout; the loop ends only once read has dropped every fd.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      // One read per ready fd on each pass. A return of 0 (end of file) or a non-EINTR error drops
      // the fd, and i is not advanced because the next fd moves into its slot.
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        std::lock_guard lock(mutex_);
        (fds[i].fd == stdoutFd_ ? out_ : err_).append(buffer, static_cast<size_t>(got));
        changed_.notify_all();
        ++i;
      } else if (got < 0 && errno == EINTR) {
        ++i;
      } else {
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
  std::lock_guard lock(mutex_);
  // Set and notified under the lock so that waiters in waitForLines and wait wake even when no
  // more output comes.
  streamsClosed_ = true;
  changed_.notify_all();
}

void Subprocess::write(std::string_view text) {
  // Repeats after partial writes and EINTR; any other error returns with the rest unwritten.
  while (!text.empty()) {
    const ssize_t n = ::write(stdinFd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Subprocess::closeStdin() {
  // Resetting to -1 lets the destructor call this again after a test already has.
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
}

void Subprocess::signal(int sig) { ::kill(pid_, sig); }

std::vector<std::string> Subprocess::waitForLines(size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  {
    std::unique_lock lock(mutex_);
    // Counts only complete lines, and also stops once both streams have closed, so a child that
    // exits early yields fewer than count lines without waiting out the timeout.
    changed_.wait_for(lock, timeout,
                      [&] { return splitLines(out_).size() >= count || streamsClosed_; });
    // The predicate's result is not checked, so a timeout also returns whatever lines are there.
    lines = splitLines(out_);
  }
  checkProtocolLines();
  return lines;
}

std::vector<std::string> Subprocess::stdoutLines() {
  checkProtocolLines();
  std::lock_guard lock(mutex_);
  return splitLines(out_);
}

std::string Subprocess::stdoutText() {
  checkProtocolLines();
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Subprocess::stderrText() {
  std::lock_guard lock(mutex_);
  return err_;
}

int Subprocess::wait(std::chrono::milliseconds timeout) {
  // The status is cached, so later calls return at once and the destructor skips its kill.
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  while (true) {
    // Polling with WNOHANG every 5 ms lets the deadline take effect; past it the child is killed
    // and reaped with a blocking waitpid.
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // For example, exit(3) gives 3 and SIGKILL gives 128 + 9 = 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  {
    // Grandchildren may hold the pipes open; don't wait for them forever.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return streamsClosed_; });
  }
  return *status_;
}

ProcessResult runProcess(std::vector<std::string> argv, std::string_view input,
                         std::chrono::milliseconds timeout) {
  // The Subprocess is destroyed on return, after its output has been copied into result, so the
  // protocol check runs then.
  Subprocess process(std::move(argv));
  process.write(input);
  process.closeStdin();
  ProcessResult result;
  result.status = process.wait(timeout);
  result.out = process.stdoutText();
  result.err = process.stderrText();
  result.lines = splitLines(result.out);
  return result;
}

// A trailing piece without a newline is dropped: "a\nb" gives {"a"}, and "a\n\n" gives {"a", ""}.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace pellora::testing
