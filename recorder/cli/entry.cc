#include "recorder/cli/entry.h"

#include <csignal>

#include "recorder/cli/command.h"
#include "recorder/cli/messages.h"
#include "recorder/cli/one_shot.h"
#include "recorder/cli/output.h"
#include "recorder/cli/pick_and_capture.h"
#include "recorder/cli/record_session.h"
#include "recorder/cli/recorder_failure.h"
#include "recorder/cli/watch_meeting_session.h"
#include "recorder/cli/watch_mic_session.h"
#include "recorder/cli/watch_screen_session.h"

namespace pellora {

namespace {

int runSession(const Command& command) {
  if (const auto* record = std::get_if<cmd::Record>(&command)) {
    RecordSession session(record->options);
    return session.run();
  }
  if (const auto* watchMic = std::get_if<cmd::WatchMic>(&command)) {
    return WatchMicSession::make(watchMic->options,
                                 std::make_unique<SystemMicSource>(systemAudioHardware()))
        ->run();
  }
  if (const auto* watchScreen = std::get_if<cmd::WatchScreen>(&command)) {
    return runWatchScreen(watchScreen->options);
  }
  if (const auto* pick = std::get_if<cmd::PickAndCapture>(&command)) {
    return runPickAndCapture(pick->out, pick->keepGrant);
  }
  if (const auto* watchMeeting = std::get_if<cmd::WatchMeeting>(&command)) {
    return WatchMeetingSession::make(watchMeeting->options, WatchMeetingSession::Environment::live(
                                                                watchMeeting->options.app))
        ->run();
  }
  // Every long-running command has its driver above; a command word added to the parser
  // without one is refused rather than faked.
  refuseUnavailable(command);
}

}  // namespace

int runRecorder(const std::vector<std::string>& arguments) {
  // First, for every command: a closed stdout must fail a write rather than end the process,
  // and only sessions observe SIGINT/SIGTERM (through the main queue).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);

  try {
    const Command command = CommandLineParser::parse(arguments);
    if (std::holds_alternative<cmd::Record>(command) ||
        std::holds_alternative<cmd::WatchMic>(command) ||
        std::holds_alternative<cmd::WatchMeeting>(command) ||
        std::holds_alternative<cmd::WatchScreen>(command) ||
        std::holds_alternative<cmd::PickAndCapture>(command)) {
      return runSession(command);
    }
    OneShot::run(command);
    return 0;
  } catch (...) {
    const FailureReport report = reportOfCurrentException();
    Output::emit(ErrorMessage{report.code, report.message});
    return report.exitStatus;
  }
}

}  // namespace pellora
