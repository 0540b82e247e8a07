#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/audio_object.h"
#include "recorder/capture/sndfile_ptr.h"
#include "recorder/common/unique_fd.h"

namespace pellora {

// The recording's file: 16-bit PCM WAV, 48 000 Hz, stereo, written through libsndfile from
// interleaved float frames at the device rate (resampled with libsoxr at high quality when
// that rate is not 48 000; clipped, not wrapped, on the way to 16 bits). The header is
// brought up to date by `refreshHeader` (so a killed process leaves a playable file) and
// becomes final at close, which also makes the file durable. One thread at a time.
//
// Statuses: 0, or the file layer's codes: no space or quota -34, I/O error -36, failed seek
// -40, other errors their negative errno.
class WavFile {
 public:
  static constexpr int fileRate = 48000;
  static constexpr int channels = 2;

  // A failure after the file was made at its path: it exists (empty, closed) and is the
  // caller's to keep or remove.
  class FailureAfterCreation : public AudioObject::Failure {
   public:
    using AudioObject::Failure::Failure;
  };

  // How the file comes to be: `replacing` truncates a file already at the path (it keeps its
  // mode); `newOnly` refuses anything already there, even a dangling link (O_EXCL), as a
  // temporary file in a shared folder must.
  enum class Creation { replacing, newOnly };

  // Creates the file at `path`, readable and writable by its owner alone (0600, whatever the
  // umask). Throws AudioObject::Failure "create <name>", or FailureAfterCreation: "set client
  // format", "read the sample-rate converter", "set converter quality", "re-sync the
  // converter".
  static std::unique_ptr<WavFile> create(const std::string& path, double deviceRate,
                                         Creation creation = Creation::replacing);

  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Appends `count` device-rate frames. No allocation.
  AudioStatus write(const float* frames, std::uint32_t count);
  // Rewrites the RIFF and data sizes for what has been written so far, in place.
  AudioStatus refreshHeader();
  // Makes the data written so far durable (fdatasync); a write-back error shows here.
  AudioStatus syncData();
  // Flushes the resampler, writes the final header and fsyncs; later calls answer 0.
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

  UniqueFd fd_;
  double deviceRate_;
  SndFilePtr file_;
  SoxrPtr resampler_;
  std::unique_ptr<float[]> resampled_;
  AudioStatus ioStatus_ = 0;  // the last failed file-system call since it was cleared
  bool closed_ = false;

  friend struct Io;
};

}  // namespace pellora
