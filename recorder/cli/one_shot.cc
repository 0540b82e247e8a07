#include "recorder/cli/one_shot.h"

#include <sstream>

#include "recorder/cli/audio_probes.h"
#include "recorder/cli/file_commands.h"
#include "recorder/cli/messages.h"
#include "recorder/cli/output.h"
#include "recorder/cli/recorder_failure.h"
#include "recorder/meeting/system_meeting_accessibility.h"
#include "recorder/screens/system_screens.h"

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
  if (AudioProbes::run(command)) return;
  if (const auto* convert = std::get_if<cmd::Convert>(&command)) {
    Output::emit(convertFile(*convert));
    return;
  }
  if (const auto* diskProtection = std::get_if<cmd::DiskProtection>(&command)) {
    Output::emit(readDiskProtection(*diskProtection));
    return;
  }
  if (std::holds_alternative<cmd::Displays>(command)) {
    DisplaysMessage message;
    for (const SystemDisplay& display : systemDisplays()) {
      message.displays.push_back({display.id, display.safeTop > 0, display.safeTop});
      // The line has ids only; people reading along see which monitor each id is.
      std::ostringstream line;
      line << "displays: " << display.id << ' ' << (display.name.empty() ? "-" : display.name)
           << " \"" << display.description << "\" " << display.width << 'x' << display.height << '+'
           << display.x << '+' << display.y << " scale " << display.scale;
      Output::log(line.str());
    }
    Output::emit(message);
    return;
  }
  if (const auto* screenAccess = std::get_if<cmd::ScreenAccess>(&command)) {
    const auto access = makeSystemScreenAccess();
    Output::emit(
        ScreenAccessMessage{screenAccess->request ? access->request() : access->isGranted()});
    return;
  }
  if (std::holds_alternative<cmd::AXTrust>(command)) {
    // Trusted means the accessibility bus answers; --prompt has nothing to show here.
    Output::emit(AXTrustMessage{makeSystemMeetingAccessibility()->isTrusted()});
    return;
  }
  refuseUnavailable(command);
}

}  // namespace pellora
