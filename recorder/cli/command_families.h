#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "recorder/cli/command.h"

namespace pellora {

// Every command but `version` runs in the module of its family, which a process loads only
// when it runs one of its commands: recording and the audio one-shots never map the window
// system's, the video or the accessibility libraries, and `version` maps almost nothing.
enum class CommandFamily {
  audio,    // pellora-audio.so: PipeWire audio, libsndfile, soxr (and FFmpeg's own module)
  screens,  // pellora-screens.so: XCB, libwayland-client, libjpeg-turbo, the portal's video
  meeting,  // pellora-meeting.so: libdbus and the accessibility bus
};

// The family whose module runs the command; none for the program's own (`version`).
std::optional<CommandFamily> commandFamilyOf(const Command& command);

// "pellora-audio.so", "pellora-screens.so", "pellora-meeting.so".
std::string_view commandModuleName(CommandFamily family);

// Loads the family's module from the first of `candidates` that exists (the last one when none
// does) and runs the command in it on the calling thread; returns the exit status. The module
// stays loaded for the rest of the process: its threads may outlive the call. A module that
// cannot be loaded, or has no entry point, throws RecorderFailure::captureFailed naming its
// path and the loader's reason; the command's own failures pass through unchanged.
int runInCommandModule(CommandFamily family, const Command& command,
                       std::span<const std::filesystem::path> candidates);
// The same, looking where the program keeps its modules (programModuleCandidates).
int runInCommandModule(CommandFamily family, const Command& command);

// The commands of each family, as its module runs them: the exit status, or the failure that
// ends the command thrown. A command of another family is refused (refuseUnavailable). Each
// is defined in the family's own library, so only its module and the tests link it.
int runAudioCommand(const Command& command);
int runScreenCommand(const Command& command);
int runMeetingCommand(const Command& command);

}  // namespace pellora
