#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

// Helpers of the screen-watch end-to-end tests: the project's X test client, a private X
// server for the tests that need one of their own, and a running watch-screen process.
namespace pellora::testing {

using namespace std::chrono_literals;

// argv that runs `program` with DISPLAY set to `display`, or unset when it is empty.
std::vector<std::string> onDisplay(const std::string& display, std::vector<std::string> program);

// An Xvfb of its own (no window manager), for fallbacks, monitors and a server that dies.
class PrivateXServer {
 public:
  explicit PrivateXServer(std::vector<std::string> extraArguments = {});
  ~PrivateXServer();
  const std::string& display() const { return display_; }
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The test client (tests/screens/e2e/x_test_client.cc) on a display.
class XTestClient {
 public:
  explicit XTestClient(const std::string& display = {});
  pid_t pid() const { return process_.pid(); }
  // Opens a window painted `color` (rrggbb) and answers its id once it is mapped.
  uint32_t open(const std::string& title, int width, int height, const std::string& color);
  // Opens an InputOnly window (one without pixels) and answers its id once it is mapped.
  uint32_t inputonly(const std::string& title, int width, int height);
  // Sends a command about `window` ("paint ff0000", "resize 900 700"...) and waits for "ok".
  void send(const std::string& verb, uint32_t window, const std::string& arguments = {});

 private:
  std::string awaitLine(const std::function<bool(const std::string&)>& matches);
  Subprocess process_;
  size_t seen_ = 0;
};

// A watch-screen process; lines are parsed as they come.
class Watch {
 public:
  Watch(std::vector<std::string> arguments, const std::string& display = {});
  ~Watch();

  // The next line that matches, searching on after the last line returned; fails the test
  // when none comes in time.
  std::optional<nlohmann::json> await(const std::function<bool(const nlohmann::json&)>& matches,
                                      std::chrono::milliseconds timeout = 10s);
  std::optional<nlohmann::json> awaitType(const std::string& type,
                                          std::chrono::milliseconds timeout = 10s);
  // Lines after the last one `await` returned are searched from here.
  std::vector<nlohmann::json> lines();
  void send(const std::string& line);
  // Sends the stop command and answers the exit status.
  int stop();
  Subprocess& process() { return process_; }

 private:
  Subprocess process_;
  size_t next_ = 0;
};

// Every byte of a base64 grey sample.
std::vector<uint8_t> grayBytes(const nlohmann::json& frame);

}  // namespace pellora::testing
