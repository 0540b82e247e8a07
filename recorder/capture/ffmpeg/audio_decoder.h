#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace pellora {

// The file name of the module that holds the FFmpeg decoder. It is loaded only when a file is
// decoded, so that the program starts without FFmpeg's many libraries.
inline constexpr const char* kFfmpegModuleName = "pellora-ffmpeg.so";

// Where the module is looked for, in order: beside the running executable (a build tree), then
// ../lib/pellora from the executable's folder (an installed tree, wherever it was moved). Never
// the working directory. Empty when the executable's path cannot be read.
std::vector<std::filesystem::path> ffmpegModuleCandidates();

// The first audio track of a media file, decoded and converted by FFmpeg (libavformat,
// libavcodec, libswresample, all inside the module) to interleaved signed 16-bit samples at
// the track's own rate with at most two channels. One packet is in flight at a time, so
// memory does not grow with the file. Single-threaded: one thread uses an instance at a time.
class FfmpegAudioDecoder {
 public:
  // Loads the module from the first of `moduleCandidates` that exists (the last one if none
  // does); once loaded it stays for the life of the process. Then opens the file and its first
  // audio track. Throws AudioImportError::conversionFailed naming the module's path and the
  // loader's reason when the module cannot be loaded, AudioImportError::noAudioTrack when the
  // file is not media or holds no decodable audio track, std::system_error when the file
  // cannot be opened, AudioImportError::conversionFailed for other library failures.
  FfmpegAudioDecoder(const std::filesystem::path& input,
                     std::span<const std::filesystem::path> moduleCandidates);
  ~FfmpegAudioDecoder();
  FfmpegAudioDecoder(const FfmpegAudioDecoder&) = delete;
  FfmpegAudioDecoder& operator=(const FfmpegAudioDecoder&) = delete;

  int sampleRate() const;
  int channels() const;  // 1 or 2

  // Appends the next decoded samples (whole frames) to `samples`. Returns false, appending
  // nothing, once the track is exhausted. Damaged packets are skipped, as players do;
  // read and decoder failures throw AudioImportError::conversionFailed.
  bool decodeMore(std::vector<int16_t>& samples);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pellora
