/*
 * Runs the program's own one-shot commands. `version` emits its single line through Output, and
 * every other command ends in the failure thrown by refuseUnavailable.
 */
#include "recorder/cli/one_shot.h"

#include "recorder/cli/messages.h"
#include "recorder/cli/output.h"
#include "recorder/cli/recorder_failure.h"

namespace pellora {

void refuseUnavailable(const Command& command) {
  throw RecorderFailure::captureFailed(std::string(commandWord(command)) +
                                       " is not available in this build");
}

void OneShot::run(const Command& command) {
  if (std::holds_alternative<cmd::Version>(command)) {
    Output::emit(VersionMessage{});
    return;
  }
  refuseUnavailable(command);
}

}  // namespace pellora
