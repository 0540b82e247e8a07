// The meeting family: the participants watch and the accessibility-trust one-shot. Linked into
// pellora-meeting.so.
#include "recorder/cli/command_families.h"
#include "recorder/cli/messages.h"
#include "recorder/cli/one_shot.h"
#include "recorder/cli/output.h"
#include "recorder/cli/watch_meeting_session.h"
#include "recorder/meeting/system_meeting_accessibility.h"

namespace pellora {

int runMeetingCommand(const Command& command) {
  if (const auto* watchMeeting = std::get_if<cmd::WatchMeeting>(&command)) {
    return WatchMeetingSession::make(watchMeeting->options, WatchMeetingSession::Environment::live(
                                                                watchMeeting->options.app))
        ->run();
  }
  if (std::holds_alternative<cmd::AXTrust>(command)) {
    // Trusted means the accessibility bus answers; --prompt has nothing to show here. When it
    // does not, stderr says why, for the person who reads it.
    const auto accessibility = makeSystemMeetingAccessibility();
    const bool trusted = accessibility->isTrusted();
    if (!trusted) Output::log("ax-trust: " + accessibility->untrustedReason());
    Output::emit(AXTrustMessage{trusted});
    return 0;
  }
  refuseUnavailable(command);
}

}  // namespace pellora
