// The screens family: the window watch, the picker and the display and screen-access
// one-shots. Linked into pellora-screens.so.
#include <sstream>

#include "recorder/cli/command_families.h"
#include "recorder/cli/messages.h"
#include "recorder/cli/one_shot.h"
#include "recorder/cli/output.h"
#include "recorder/cli/pick_and_capture.h"
#include "recorder/cli/watch_screen_session.h"
#include "recorder/screens/system_screens.h"

namespace pellora {

namespace {

DisplaysMessage displays() {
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
  return message;
}

}  // namespace

int runScreenCommand(const Command& command) {
  if (const auto* watchScreen = std::get_if<cmd::WatchScreen>(&command)) {
    return runWatchScreen(watchScreen->options);
  }
  if (const auto* pick = std::get_if<cmd::PickAndCapture>(&command)) {
    return runPickAndCapture(pick->out, pick->keepGrant);
  }
  if (std::holds_alternative<cmd::Displays>(command)) {
    Output::emit(displays());
    return 0;
  }
  if (const auto* screenAccess = std::get_if<cmd::ScreenAccess>(&command)) {
    const auto access = makeSystemScreenAccess();
    Output::emit(
        ScreenAccessMessage{screenAccess->request ? access->request() : access->isGranted()});
    return 0;
  }
  refuseUnavailable(command);
}

}  // namespace pellora
