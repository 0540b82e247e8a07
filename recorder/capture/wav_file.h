#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recorder/capture/audio_hardware.h"

namespace pellora {

// The recording's file: 16-bit PCM WAV, 48 000 Hz, stereo, written through libsndfile from
// interleaved float frames at the device rate (resampled with libsoxr at high quality when
// that rate is not 48 000; clipped, not wrapped, on the way to 16 bits). The header becomes
// final at close. One thread at a time.
//
// Statuses: 0, or the file layer's codes: no space or quota -34, I/O error -36, failed seek
// -40, other errors their negative errno.
class WavFile {
 public:
  static constexpr int fileRate = 48000;
  static constexpr int channels = 2;

  // Creates (replacing) the file at `path`. Throws AudioObject::Failure: "create <name>",
  // "set client format", "read the sample-rate converter", "set converter quality",
  // "re-sync the converter". After a failure past "create" the file exists, disposed.
  static std::unique_ptr<WavFile> create(const std::string& path, double deviceRate);

  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Appends `count` device-rate frames. No allocation.
  AudioStatus write(const float* frames, std::uint32_t count);
  // Flushes the resampler and writes the final header; later calls answer 0.
  AudioStatus close();

  bool resamples() const { return resampler_ != nullptr; }
  double deviceRate() const { return deviceRate_; }

  // The status of a failed file-system call with `error` (an errno).
  static AudioStatus statusOfErrno(int error);
  static constexpr AudioStatus diskFull = -34;
  static constexpr AudioStatus ioError = -36;
  static constexpr AudioStatus positionError = -40;

 private:
  struct Io;
  WavFile(int fd, double deviceRate);
  AudioStatus writeFileFrames(const float* frames, std::size_t count);

  int fd_;
  double deviceRate_;
  void* file_ = nullptr;       // SNDFILE*
  void* resampler_ = nullptr;  // soxr_t
  std::unique_ptr<float[]> resampled_;
  AudioStatus ioStatus_ = 0;  // the last failed file-system call since it was cleared
  bool closed_ = false;

  friend struct Io;
};

}  // namespace pellora
