#include "recorder/cli/entry.h"

#include <csignal>

#include "recorder/cli/command.h"
#include "recorder/cli/command_families.h"
#include "recorder/cli/messages.h"
#include "recorder/cli/one_shot.h"
#include "recorder/cli/output.h"
#include "recorder/cli/recorder_failure.h"

namespace pellora {

int runRecorder(const std::vector<std::string>& arguments) {
  // First, for every command: a closed stdout must fail a write rather than end the process,
  // and only sessions observe SIGINT/SIGTERM (through the main queue).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);

  // Asking for help is not a command of the protocol: the usage goes to stderr and stdout
  // stays empty.
  if (CommandLineParser::asksForHelp(arguments)) {
    Output::log(usageText());
    return 0;
  }
  try {
    const Command command = CommandLineParser::parse(arguments);
    // Everything but the program's own one-shots runs in its family's module, loaded now.
    if (const auto family = commandFamilyOf(command)) return runInCommandModule(*family, command);
    OneShot::run(command);
    return 0;
  } catch (...) {
    const FailureReport report = reportOfCurrentException();
    Output::emit(ErrorMessage{report.code, report.message});
    // Whoever typed a refused command line is shown how it goes, on stderr after the one line.
    if (report.code == RecorderFailure::badArguments({}).code()) Output::log(usageText());
    return report.exitStatus;
  }
}

}  // namespace pellora
