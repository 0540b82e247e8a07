#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace pellora {

// The first audio track of a media file, decoded and converted by FFmpeg (libavformat,
// libavcodec, libswresample) to interleaved signed 16-bit samples at the track's own rate
// with at most two channels. One packet is in flight at a time, so memory does not grow
// with the file. Single-threaded: one thread uses an instance at a time.
class FfmpegAudioDecoder {
 public:
  // Opens the file and its first audio track. Throws AudioImportError::noAudioTrack when
  // the file is not media or holds no decodable audio track, std::system_error when the file
  // cannot be opened, AudioImportError::conversionFailed for other library failures.
  explicit FfmpegAudioDecoder(const std::filesystem::path& input);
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
