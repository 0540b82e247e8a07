#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

enum class StopReason { requested, signal, limit, stdinClosed, micLost };

// "requested", "signal", "limit", "stdin_closed", "mic_lost".
std::string_view rawValue(StopReason reason);

// The stop sources of a long-running session, gathered into one callback on the main thread:
// SIGINT/SIGTERM, a `{"cmd":"stop"}` line on stdin, and the end of stdin. Every other stdin
// line goes to `command`, or is logged as ignored when there is none.
//
// Threads: constructed, started and destroyed on the main thread. The stdin reader thread
// touches nothing of this object; it posts copies of the callbacks to the main queue.
class StopTriggers {
 public:
  using Stop = std::function<void(StopReason)>;
  using CommandLine = std::function<void(const std::string&)>;

  StopTriggers(Stop stop, CommandLine command = {});
  ~StopTriggers();
  StopTriggers(const StopTriggers&) = delete;
  StopTriggers& operator=(const StopTriggers&) = delete;

  // Watches SIGINT and SIGTERM, then starts the reader of `inputFd` on its own thread.
  // Call once.
  void start(int inputFd = 0);

 private:
  void watchSignals();

  std::shared_ptr<const Stop> stop_;
  std::shared_ptr<const CommandLine> command_;
  unsigned signalSources_[2] = {0, 0};
};

// What one stdin line means. Pure; exposed for tests.
namespace StdinCommand {
// The line with invalid UTF-8 replaced by U+FFFD.
std::string decoded(std::string_view bytes);
// True when the trimmed line is a JSON object whose "cmd" is exactly the text "stop".
bool isStop(std::string_view line);
}  // namespace StdinCommand

}  // namespace pellora
