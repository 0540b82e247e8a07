#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recorder/cli/line_hand_over.h"

namespace pellora {

enum class StopReason { requested, signal, limit, stdinClosed, micLost };

// "requested", "signal", "limit", "stdin_closed", "mic_lost".
std::string_view rawValue(StopReason reason);

// The stop sources of a long-running session, gathered into one callback on the main thread:
// SIGINT/SIGTERM, a `{"cmd":"stop"}` line on stdin, and the end of stdin. Every other stdin
// line goes to `command`, or is logged as ignored when there is none. A line over the limit
// reaches `command` as its first bytes and "...", which is never a JSON text and so never a
// command; without `command` it is logged cut.
//
// Threads: constructed, started and destroyed on the main thread. The stdin reader thread
// touches nothing of this object; it posts copies of the callbacks to the main queue, never
// more lines at a time than the hand-over's limits allow (it waits for the main thread to
// take them). Destroying the triggers releases a reader waiting there; it then stops reading.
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
  void start(int inputFd = 0, LineHandOver::Limits limits = {});

 private:
  void watchSignals();

  std::shared_ptr<const Stop> stop_;
  std::shared_ptr<const CommandLine> command_;
  std::shared_ptr<LineHandOver> handOver_;
  unsigned signalSources_[2] = {0, 0};
};

// What one stdin line means. Pure; exposed for tests.
namespace StdinCommand {
// The longest line kept; a longer one is skipped to its end without being buffered.
constexpr std::size_t maxLineBytes = 1 << 20;
// How much of a skipped line the log shows.
constexpr std::size_t previewBytes = 80;

// Cuts a byte stream into lines (a "\r\n" end counts as "\n"). Memory stays bounded by the
// line limit whatever the input: a line over it is not kept, only its first bytes and its
// length, and is handed on once, marked overlong, when its end arrives. One thread.
class LineSplitter {
 public:
  struct Line {
    std::string bytes;  // the line, or the first `previewBytes` of an overlong one
    bool overlong = false;
    std::uint64_t length = 0;  // the line's full length in bytes
  };
  using Emit = std::function<void(Line)>;

  explicit LineSplitter(std::size_t limit = maxLineBytes) : limit_(limit) {}
  // Hands every line completed by `bytes` to `emit`.
  void feed(std::string_view bytes, const Emit& emit);
  // At the end of input: hands on an unterminated last line, if any.
  void finish(const Emit& emit);
  // Bytes held for the line in progress.
  std::size_t buffered() const { return pending_.capacity(); }

 private:
  void endLine(bool terminated, const Emit& emit);

  std::size_t limit_;
  std::string pending_;
  bool skipping_ = false;
  std::uint64_t skipped_ = 0;  // bytes of the overlong line not kept
};

// The log line for an ignored stdin line.
std::string ignoredLineLog(const LineSplitter::Line& line);

// The line with invalid UTF-8 replaced by U+FFFD.
std::string decoded(std::string_view bytes);
// True when the trimmed line is a JSON object whose "cmd" is exactly the text "stop".
bool isStop(std::string_view line);
}  // namespace StdinCommand

}  // namespace pellora
