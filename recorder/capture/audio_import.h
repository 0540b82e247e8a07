#pragma once

#include <exception>
#include <filesystem>
#include <span>
#include <string>

namespace pellora {

// Why an audio file could not be imported. File-system failures (a missing input, an
// unwritable folder, an existing output) are thrown as std::system_error instead; both
// describe themselves through what().
class AudioImportError : public std::exception {
 public:
  enum class Kind { noAudioTrack, conversionFailed };

  // `fileName` is the input's last path component.
  static AudioImportError noAudioTrack(const std::string& fileName) {
    return {Kind::noAudioTrack, fileName, fileName + " has no audio Pellora can read."};
  }
  static AudioImportError conversionFailed(const std::string& reason) {
    return {Kind::conversionFailed, reason, "Converting to WAV failed: " + reason};
  }
  // The reason given when the decoding library reports a failure without one.
  static constexpr const char* kNoReason = "FFmpeg gave no reason.";
  // The reason given when the track decodes to nothing at all.
  static constexpr const char* kNoSamples = "the audio track holds no samples";

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const AudioImportError& other) const {
    return kind_ == other.kind_ && payload_ == other.payload_;
  }

 private:
  AudioImportError(Kind kind, std::string payload, std::string description)
      : kind_(kind), payload_(std::move(payload)), description_(std::move(description)) {}

  Kind kind_;
  std::string payload_;
  std::string description_;
};

namespace AudioImport {

// Rewrites the first audio track of `input` (any container and codec FFmpeg reads, video
// files included) as a WAV file of 16-bit little-endian interleaved PCM at the track's own
// sample rate, mono when the track is mono and stereo otherwise (FFmpeg's down-mix beyond
// two channels).
//
// Streams: memory stays flat whatever the file's length. The file is written into a
// temporary folder next to `output` and moved into place only when complete, never over an
// existing file; the folder is removed in every case, so a failure leaves nothing behind.
//
// Blocks the calling thread for the whole conversion. Throws AudioImportError or
// std::system_error; a decoding module that cannot be loaded is a conversion failure.
void convertToWAV(const std::filesystem::path& input, const std::filesystem::path& output);

// The same with the decoding module looked for among `moduleCandidates` (see
// FfmpegAudioDecoder) rather than in its usual places.
void convertToWAV(const std::filesystem::path& input, const std::filesystem::path& output,
                  std::span<const std::filesystem::path> moduleCandidates);

// Renames `from` to `to` on one file system, failing with EEXIST rather than replacing
// anything already at `to` (a dangling symbolic link included). Throws std::system_error.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The length in seconds (sample frames / sample rate) of an audio file libsndfile reads.
// Throws std::runtime_error with libsndfile's reason.
double secondsOf(const std::filesystem::path& file);

}  // namespace AudioImport

}  // namespace pellora
