// A stand-in session for end-to-end tests of the stop triggers. It starts the triggers like a
// session does, prints one line per callback, and exits after `--stops N` stop callbacks or
// `--max-ms` milliseconds, whichever comes first. `--command` gives it a command callback.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "recorder/cli/main_queue.h"
#include "recorder/cli/output.h"
#include "recorder/cli/stop_triggers.h"

namespace {

struct DriverStop {
  static constexpr std::string_view type = "driverStop";
  std::string reason;
  void encode(pellora::Json& j) const { j["reason"] = reason; }
};

struct DriverCommand {
  static constexpr std::string_view type = "driverCommand";
  std::string line;
  void encode(pellora::Json& j) const { j["line"] = line; }
};

struct DriverReady {
  static constexpr std::string_view type = "driverReady";
  void encode(pellora::Json&) const {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace pellora;
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);

  int stopsWanted = 1;
  long maxMs = 10000;
  bool withCommand = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stops" && i + 1 < argc) stopsWanted = std::atoi(argv[++i]);
    if (arg == "--max-ms" && i + 1 < argc) maxMs = std::atol(argv[++i]);
    if (arg == "--command") withCommand = true;
  }

  MainQueue::Completion done;
  int stops = 0;
  StopTriggers::CommandLine command;
  if (withCommand) command = [](const std::string& line) { Output::emit(DriverCommand{line}); };
  StopTriggers triggers(
      [&](StopReason reason) {
        Output::emit(DriverStop{std::string(rawValue(reason))});
        if (++stops >= stopsWanted) done.finish(0);
      },
      command);
  triggers.start();
  Output::emit(DriverReady{});
  MainQueue::Timer limit =
      MainQueue::after(std::chrono::milliseconds(maxMs), [&] { done.finish(0); });
  std::_Exit(done.wait());
}
