#include "recorder/cli/stop_triggers.h"

#include <glib-unix.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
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

std::string decoded(std::string_view bytes) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(text);
  return text;
}

bool isStop(std::string_view line) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  // Trim horizontal white space (tab and the space separators) from both ends.
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && u_isblank(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t last = text.moveIndex32(end, -1);
    if (!u_isblank(text.char32At(last))) break;
    end = last;
  }
  std::string trimmed;
  text.tempSubStringBetween(begin, end).toUTF8String(trimmed);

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
