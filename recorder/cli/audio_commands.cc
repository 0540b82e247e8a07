// The audio family: recording, the microphone watch, the audio and power one-shots and the file
// commands. Linked into pellora-audio.so.
#include "recorder/capture/system_services.h"
#include "recorder/cli/audio_probes.h"
#include "recorder/cli/command_families.h"
#include "recorder/cli/file_commands.h"
#include "recorder/cli/one_shot.h"
#include "recorder/cli/output.h"
#include "recorder/cli/record_session.h"
#include "recorder/cli/watch_mic_session.h"

namespace pellora {

// Dispatches on the command's alternative. Record and watch-mic run a session and return its exit
// code; the probes, convert and disk protection emit one message and return 0. Any other command
// goes to refuseUnavailable.
int runAudioCommand(const Command& command) {
  if (const auto* record = std::get_if<cmd::Record>(&command)) {
    RecordSession session(record->options);
    return session.run();
  }
  if (const auto* watchMic = std::get_if<cmd::WatchMic>(&command)) {
    return WatchMicSession::make(watchMic->options,
                                 std::make_unique<SystemMicSource>(systemAudioHardware()))
        ->run();
  }
  // AudioProbes::run returns false for commands it does not handle, so the checks below still get
  // them.
  if (AudioProbes::run(command)) return 0;
  if (const auto* convert = std::get_if<cmd::Convert>(&command)) {
    Output::emit(convertFile(*convert));
    return 0;
  }
  if (const auto* diskProtection = std::get_if<cmd::DiskProtection>(&command)) {
    Output::emit(readDiskProtection(*diskProtection));
    return 0;
  }
  refuseUnavailable(command);
}

}  // namespace pellora
