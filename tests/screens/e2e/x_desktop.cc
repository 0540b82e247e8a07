/*
 * Drives the processes that the screen-watch end-to-end tests talk to. onDisplay builds an env
 * argv that points a program at one X display. PrivateXServer starts an Xvfb and learns its
 * display number through a pipe, XTestClient sends line commands to the test client and waits for
 * the answers, and Watch runs the recorder and parses its stdout lines as JSON. XTestClient and
 * Watch each keep a cursor into their process's stdout, so each answer or line is consumed once,
 * in order. Waits are bounded, and a missed one records a non-fatal gtest failure with the process
 * output and returns an empty result.
 */
#include "tests/screens/e2e/x_desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// Handed to posix_spawn so Xvfb inherits the test's own environment.
extern char** environ;

namespace pellora::testing {

// Going through env leaves the test's own environment untouched: onDisplay(":5", {"prog", "-x"})
// gives {"/usr/bin/env", "DISPLAY=:5", "prog", "-x"}, and an empty display gives {"/usr/bin/env",
// "-u", "DISPLAY", "prog", "-x"}.
std::vector<std::string> onDisplay(const std::string& display, std::vector<std::string> program) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  if (display.empty()) {
    argv.insert(argv.end(), {"-u", "DISPLAY"});
  } else {
    argv.push_back("DISPLAY=" + display);
  }
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

PrivateXServer::PrivateXServer(std::vector<std::string> extraArguments) {
  int pipeFds[2];
  // With -displayfd, Xvfb chooses a free display itself and writes its number, ending in a
  // newline, to the pipe's write end.
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  // -noreset: without it the server resets whenever its last client leaves, cutting off a
  // client that is connecting just then.
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(pipeFds[1]),
                                   "-noreset",      "-screen",    "0",
                                   "1280x1024x24",  "-nolisten",  "tcp"};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  std::vector<char*> args;
  // The char pointers borrow argv's strings, which outlive the spawn below.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child drops the read end, so only the parent holds it.
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  std::string number;
  char c;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(pipeFds[0]);
  // End of file before any digit leaves the number empty.
  if (number.empty()) throw std::runtime_error("Xvfb gave no display");
  // For example, "7\n" on the pipe gives ":7".
  display_ = ":" + number;
}

PrivateXServer::~PrivateXServer() { kill(); }

void PrivateXServer::kill() {
  // pid_ is -1 after the first kill, so a later kill or the destructor does nothing more.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// An empty display keeps the inherited DISPLAY, whereas onDisplay would unset it.
XTestClient::XTestClient(const std::string& display)
    : process_(display.empty() ? std::vector<std::string>{X_TEST_CLIENT_PATH}
                               : onDisplay(display, {X_TEST_CLIENT_PATH})) {}

std::string XTestClient::awaitLine(const std::function<bool(const std::string&)>& matches) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The returned list is indexed from the first output line, so seen_ points at the first line
    // not yet examined, and each call asks for at least one more.
    const std::vector<std::string> lines = process_.waitForLines(seen_ + 1, 200ms);
    while (seen_ < lines.size()) {
      const std::string& line = lines[seen_++];
      if (matches(line)) return line;
    }
  }
  // The failure is non-fatal, so the caller goes on with an empty line.
  ADD_FAILURE() << "the test client did not answer; stderr: " << process_.stderrText();
  return {};
}

uint32_t XTestClient::open(const std::string& title, int width, int height,
                           const std::string& color) {
  process_.write("open " + title + " " + std::to_string(width) + " " + std::to_string(height) +
                 " " + color + "\n");
  const std::string line =
      awaitLine([](const std::string& l) { return l.rfind("window ", 0) == 0; });
  // "window 123" minus its seven-character prefix leaves "123". An empty line after a timeout
  // gives 0.
  return line.empty() ? 0 : static_cast<uint32_t>(std::stoul(line.substr(7)));
}

uint32_t XTestClient::inputonly(const std::string& title, int width, int height) {
  process_.write("inputonly " + title + " " + std::to_string(width) + " " + std::to_string(height) +
                 "\n");
  const std::string line =
      awaitLine([](const std::string& l) { return l.rfind("window ", 0) == 0; });
  return line.empty() ? 0 : static_cast<uint32_t>(std::stoul(line.substr(7)));
}

void XTestClient::send(const std::string& verb, uint32_t window, const std::string& arguments) {
  process_.write(verb + " " + std::to_string(window) + " " + arguments + "\n");
  // Only the wait matters: once "ok" is read, the client has had the server process the command.
  awaitLine([](const std::string& l) { return l == "ok"; });
}

Watch::Watch(std::vector<std::string> arguments, const std::string& display)
    : process_([&] {
        std::vector<std::string> program = {PELLORA_RECORDER_PATH};
        program.insert(program.end(), arguments.begin(), arguments.end());
        return display.empty() ? program : onDisplay(display, program);
      }()) {}

Watch::~Watch() {
  // Closing stdin comes before the bounded wait.
  process_.closeStdin();
  process_.wait(10s);
}

std::vector<nlohmann::json> Watch::lines() {
  std::vector<nlohmann::json> parsed;
  // Reads every stdout line from the start and leaves next_ alone. With exceptions off, a line
  // that isn't JSON becomes a discarded value instead of throwing.
  for (const std::string& line : process_.stdoutLines()) {
    parsed.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return parsed;
}

std::optional<nlohmann::json> Watch::await(
    const std::function<bool(const nlohmann::json&)>& matches, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The do-while polls at least once, even with a zero timeout.
  do {
    const std::vector<std::string> raw = process_.waitForLines(next_ + 1, 100ms);
    // Lines that don't match are consumed too, so a later await never sees them.
    while (next_ < raw.size()) {
      const auto json = nlohmann::json::parse(raw[next_++], nullptr, false);
      if (matches(json)) return json;
    }
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "no such line; stdout:\n"
                << process_.stdoutText() << "stderr:\n"
                << process_.stderrText();
  return std::nullopt;
}

std::optional<nlohmann::json> Watch::awaitType(const std::string& type,
                                               std::chrono::milliseconds timeout) {
  // A line without "type" compares as the empty string.
  return await([&](const nlohmann::json& j) { return j.value("type", "") == type; }, timeout);
}

void Watch::send(const std::string& line) { process_.write(line + "\n"); }

int Watch::stop() {
  send(R"({"cmd":"stop"})");
  return process_.wait(10s);
}

std::vector<uint8_t> grayBytes(const nlohmann::json& frame) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A frame without "gray" decodes to no bytes.
  const std::string text = frame.value("gray", "");
  std::vector<uint8_t> bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    // '=' padding ends the data.
    if (c == '=') break;
    const size_t value = alphabet.find(c);
    // Any character outside the alphabet discards the whole result.
    if (value == std::string::npos) return {};
    // Each character adds 6 bits. A byte is taken from the top once 8 bits are pending. For
    // example, "AAE=" gives 0 after the second A (4 bits left), then 1 after E, then stops at '='.
    // Bits shifted past 32 were already emitted.
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace pellora::testing
