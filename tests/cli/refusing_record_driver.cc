// The real record session with a file write that refuses, with the disk-full status, while a
// control file exists: for machines where the full-disk test cannot mount a small tmpfs.
//
//   refusing_record_driver <control-file> record --out ... [options]
#include <csignal>
#include <filesystem>
#include <iostream>

#include "recorder/capture/audio_recorder.h"
#include "recorder/cli/command.h"
#include "recorder/cli/record_session.h"

int main(int argc, char** argv) {
  using namespace pellora;
  if (argc < 3) {
    std::cerr << "usage: refusing_record_driver <control-file> record --out <file> ...\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  const std::filesystem::path control = argv[1];
  const Command command = CommandLineParser::parse(std::vector<std::string>(argv + 2, argv + argc));
  RecordSession::Environment environment = RecordSession::Environment::live();
  AudioHardware& hardware = *environment.hardware;
  environment.makeCapture = [&hardware, control](const RecordingRequest& request,
                                                 std::function<void()> onMicLost) {
    // Writer thread: a refused write leaves the file as it was.
    auto write = [control](WavFile& file, std::uint32_t frames, const AudioBufferList& list) {
      if (std::filesystem::exists(control)) return WavFile::diskFull;
      return file.write(list.buffers[0].data, frames);
    };
    return std::unique_ptr<StereoCapture>(
        std::make_unique<AudioRecorder>(hardware, request, std::move(onMicLost), write));
  };
  RecordSession session(std::get<cmd::Record>(command).options, std::move(environment));
  return session.run();
}
