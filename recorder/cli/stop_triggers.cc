#include "recorder/cli/stop_triggers.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "recorder/cli/main_queue.h"
#include "recorder/cli/output.h"

namespace pellora {

std::string_view rawValue(StopReason reason) {
  switch (reason) {
    case StopReason::requested:
      return "requested";
    case StopReason::signal:
      return "signal";
    case StopReason::limit:
      return "limit";
    case StopReason::stdinClosed:
      return "stdin_closed";
    case StopReason::micLost:
      return "mic_lost";
  }
  return {};
}

namespace StdinCommand {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The length of the longest start of a well-formed UTF-8 sequence at the front of `bytes`, at
// least 1: that much becomes one U+FFFD, the replacement Unicode recommends and the desktop
// shell's own decoder makes ("\xE2\x82x" is one replacement and an x, not two).
std::size_t maximalSubpart(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // The second byte's range narrows for leads whose full range would reach overlong forms,
  // surrogates or values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  for (; taken < length && taken < bytes.size(); ++taken) {
    const unsigned char next = byte(taken);
    if (taken == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) break;
  }
  return taken;
}

// Horizontal white space: tab and the space separators (Zs).
bool isBlank(gunichar c) { return c == '\t' || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR; }

}  // namespace

std::string decoded(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const char* validEnd = nullptr;
    g_utf8_validate_len(bytes.data(), bytes.size(), &validEnd);
    const auto valid = static_cast<std::size_t>(validEnd - bytes.data());
    text.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    if (bytes.front() == '\0') {
      // U+0000 is well-formed; GLib's validation stops at it only because C strings end there.
      text.push_back('\0');
      bytes.remove_prefix(1);
      continue;
    }
    text.append(kReplacementCharacter);
    bytes.remove_prefix(maximalSubpart(bytes));
  }
  return text;
}

bool isStop(std::string_view line) {
  const std::string text = decoded(line);
  // Trim horizontal white space from both ends, a character at a time.
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && isBlank(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !isBlank(g_utf8_get_char(last))) break;
    end = last;
  }
  const std::string_view trimmed(begin, static_cast<std::size_t>(end - begin));

  const auto json = nlohmann::json::parse(trimmed, nullptr, false);
  if (!json.is_object()) return false;
  const auto cmd = json.find("cmd");
  return cmd != json.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == "stop";
}

void LineSplitter::endLine(bool terminated, const Emit& emit) {
  Line line;
  if (skipping_) {
    line.overlong = true;
    line.length = pending_.size() + skipped_;
  } else {
    if (terminated && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    line.length = pending_.size();
  }
  line.bytes = std::exchange(pending_, {});
  skipping_ = false;
  skipped_ = 0;
  emit(std::move(line));
}

void LineSplitter::feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view part = bytes.substr(0, newline);
    if (skipping_) {
      skipped_ += part.size();
    } else if (pending_.size() + part.size() > limit_) {
      // Keep only the preview; from here on the line is counted, not stored.
      const std::size_t total = pending_.size() + part.size();
      if (pending_.size() < previewBytes)
        pending_.append(part.substr(0, previewBytes - pending_.size()));
      pending_.resize(std::min(pending_.size(), previewBytes));
      pending_.shrink_to_fit();
      skipped_ = total - pending_.size();
      skipping_ = true;
    } else {
      pending_.append(part);
    }
    if (newline == std::string_view::npos) return;
    endLine(true, emit);
    bytes.remove_prefix(newline + 1);
  }
}

void LineSplitter::finish(const Emit& emit) {
  if (!pending_.empty() || skipping_) endLine(false, emit);
}

std::string ignoredLineLog(const LineSplitter::Line& line) {
  if (!line.overlong) return "ignored stdin line: " + decoded(line.bytes);
  return "ignored stdin line: " + decoded(line.bytes) + "... (" + std::to_string(line.length) +
         " bytes, over " + std::to_string(maxLineBytes) + ", cut)";
}

}  // namespace StdinCommand

namespace {

// Reads `fd` line by line until the stop command, the end of input or the triggers going.
// Runs on its own thread; it owns nothing but copies of the two callbacks and its share of the
// hand-over, so it may outlive the triggers.
void readLines(int fd, std::shared_ptr<const StopTriggers::Stop> stop,
               std::shared_ptr<const StopTriggers::CommandLine> command,
               std::shared_ptr<LineHandOver> handOver) {
  StdinCommand::LineSplitter splitter;
  bool stopped = false;
  const auto handOn = [&](std::string line) {
    const std::size_t bytes = line.size();
    if (!handOver->admit(bytes)) {
      stopped = true;  // nobody takes lines any more
      return;
    }
    MainQueue::post([handOver, command, bytes, line = std::move(line)] {
      handOver->taken(bytes);
      (*command)(line);
    });
  };
  const StdinCommand::LineSplitter::Emit handle = [&](StdinCommand::LineSplitter::Line raw) {
    if (stopped) return;
    if (raw.overlong) {
      // What was kept of it and a cut no JSON parser accepts: the session sees a line that is
      // not a command, whatever its first bytes say.
      if (*command) {
        handOn(StdinCommand::decoded(raw.bytes) + "...");
      } else {
        Output::log(StdinCommand::ignoredLineLog(raw));
      }
      return;
    }
    std::string line = StdinCommand::decoded(raw.bytes);
    if (StdinCommand::isStop(line)) {
      MainQueue::post([stop] { (*stop)(StopReason::requested); });
      stopped = true;
      return;
    }
    if (*command) {
      handOn(std::move(line));
    } else {
      Output::log("ignored stdin line: " + line);
    }
  };
  char buffer[4096];
  while (!stopped) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file; a read error ends the input the same way
    splitter.feed(std::string_view(buffer, static_cast<size_t>(got)), handle);
  }
  if (stopped) return;
  splitter.finish(handle);
  if (stopped) return;
  MainQueue::post([stop] { (*stop)(StopReason::stdinClosed); });
}

}  // namespace

StopTriggers::StopTriggers(Stop stop, CommandLine command)
    : stop_(std::make_shared<const Stop>(std::move(stop))),
      command_(std::make_shared<const CommandLine>(std::move(command))) {}

StopTriggers::~StopTriggers() {
  if (handOver_) handOver_->abandon();
  for (unsigned id : signalSources_) {
    if (id != 0) g_source_remove(id);
  }
  // Removing GLib's last watch of a signal restores its default action; the process keeps
  // ignoring both signals once no session observes them.
  if (signalSources_[0] != 0 || signalSources_[1] != 0) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
  }
}

void StopTriggers::watchSignals() {
  const int signals[2] = {SIGINT, SIGTERM};
  for (int i = 0; i < 2; ++i) {
    // The source keeps its own reference to the callback for as long as it is attached.
    auto* keep = new std::shared_ptr<const Stop>(stop_);
    signalSources_[i] = g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signals[i],
        [](gpointer data) -> gboolean {
          (**static_cast<std::shared_ptr<const Stop>*>(data))(StopReason::signal);
          return G_SOURCE_CONTINUE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<const Stop>*>(data); });
  }
}

void StopTriggers::start(int inputFd, LineHandOver::Limits limits) {
  watchSignals();
  handOver_ = std::make_shared<LineHandOver>(limits);
  // Detached: the thread may sit in a blocking read until the process exits.
  std::thread(readLines, inputFd, stop_, command_, handOver_).detach();
}

}  // namespace pellora
