#include "recorder/cli/stop_triggers.h"

#include <glib-unix.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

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

}  // namespace StdinCommand

namespace {

// Reads `fd` line by line until the stop command or the end of input. Runs on its own thread;
// it owns nothing but copies of the two callbacks, so it may outlive the triggers.
void readLines(int fd, std::shared_ptr<const StopTriggers::Stop> stop,
               std::shared_ptr<const StopTriggers::CommandLine> command) {
  std::string pending;
  char buffer[4096];
  bool atEnd = false;
  while (true) {
    size_t newline;
    while ((newline = pending.find('\n')) == std::string::npos && !atEnd) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        atEnd = true;  // end of file; a read error ends the input the same way
      } else {
        pending.append(buffer, static_cast<size_t>(got));
      }
    }
    if (newline == std::string::npos && pending.empty()) break;

    std::string raw =
        newline == std::string::npos ? std::move(pending) : pending.substr(0, newline);
    pending = newline == std::string::npos ? std::string() : pending.substr(newline + 1);
    if (!raw.empty() && raw.back() == '\r' && newline != std::string::npos) raw.pop_back();
    std::string line = StdinCommand::decoded(raw);

    if (StdinCommand::isStop(line)) {
      MainQueue::post([stop] { (*stop)(StopReason::requested); });
      return;
    }
    if (*command) {
      MainQueue::post([command, line = std::move(line)] { (*command)(line); });
    } else {
      Output::log("ignored stdin line: " + line);
    }
  }
  MainQueue::post([stop] { (*stop)(StopReason::stdinClosed); });
}

}  // namespace

StopTriggers::StopTriggers(Stop stop, CommandLine command)
    : stop_(std::make_shared<const Stop>(std::move(stop))),
      command_(std::make_shared<const CommandLine>(std::move(command))) {}

StopTriggers::~StopTriggers() {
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

void StopTriggers::start(int inputFd) {
  watchSignals();
  // Detached: the thread may sit in a blocking read until the process exits.
  std::thread(readLines, inputFd, stop_, command_).detach();
}

}  // namespace pellora
