/*
 * Writes the recording as a 16-bit stereo WAV through libsndfile, whose reads, writes and seeks go
 * through the Io callbacks on the object's own descriptor, so each failure leaves its
 * errno-derived status in ioStatus_. create opens the descriptor and attaches libsndfile. When the
 * device rate differs from the file rate, it also attaches a libsoxr resampler with a fixed output
 * buffer; write then pushes frames through the resampler, or straight through, to writeFileFrames.
 * refreshHeader and syncData may run between writes; close drains the resampler, finalises the
 * header, syncs and closes the descriptor, and the destructor calls it.
 */
#include "recorder/capture/wav_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "recorder/capture/audio_object.h"
#include "recorder/common/private_files.h"

namespace pellora {

namespace {

// Resampled frames per file write: the output buffer, allocated once.
constexpr std::size_t resampledFrames = 8192;
// create refuses any device rate above this as a bad client format.
constexpr double highestDeviceRate = 768000;

}  // namespace

// libsndfile's virtual I/O on our own descriptor, so that a refused write or seek keeps its
// errno.
struct WavFile::Io {
  // libsndfile passes back the WavFile given to sf_open_virtual as `self`.
  static sf_count_t length(void* self) {
    struct stat info {};
    if (fstat(static_cast<WavFile*>(self)->fd_.get(), &info) != 0) return -1;
    return info.st_size;
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* file = static_cast<WavFile*>(self);
    const off_t position = lseek(file->fd_.get(), offset, whence);
    // Every seek failure becomes positionError, whatever the errno.
    if (position < 0) file->ioStatus_ = positionError;
    return position;
  }
  static sf_count_t read(void* data, sf_count_t count, void* self) {
    auto* file = static_cast<WavFile*>(self);
    sf_count_t done = 0;
    while (done < count) {
      const ssize_t n =
          ::read(file->fd_.get(), static_cast<char*>(data) + done, size_t(count - done));
      // An interrupted read is retried; any other error is recorded, and end of file stops the
      // loop with the bytes read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) file->ioStatus_ = statusOfErrno(errno);
      if (n <= 0) break;
      done += n;
    }
    return done;
  }
  static sf_count_t write(const void* data, sf_count_t count, void* self) {
    auto* file = static_cast<WavFile*>(self);
    sf_count_t done = 0;
    while (done < count) {
      const ssize_t n =
          ::write(file->fd_.get(), static_cast<const char*>(data) + done, size_t(count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file->ioStatus_ = statusOfErrno(errno);
        break;
      }
      // A write that moves no bytes is taken as a full disk rather than looping forever.
      if (n == 0) {
        file->ioStatus_ = diskFull;
        break;
      }
      done += n;
    }
    return done;
  }
  static sf_count_t tell(void* self) {
    return lseek(static_cast<WavFile*>(self)->fd_.get(), 0, SEEK_CUR);
  }
};

// Any errno not listed comes back negated, so EACCES becomes -EACCES.
AudioStatus WavFile::statusOfErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return diskFull;
    case EIO:
      return ioError;
    case ESPIPE:
      return positionError;
    default:
      return -error;
  }
}

WavFile::WavFile(int fd, double deviceRate) : fd_(fd), deviceRate_(deviceRate) {}

std::unique_ptr<WavFile> WavFile::create(const std::string& path, double deviceRate,
                                         Creation creation) {
  const std::string name = std::filesystem::path(path).filename().string();
  // With O_EXCL the open fails on anything already at the path, and that file is left untouched.
  const int exclusive = creation == Creation::newOnly ? O_EXCL : 0;
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | exclusive, kPrivateFileMode);
  // This throws before any WavFile exists, so there is nothing to close.
  if (fd < 0) throw AudioObject::Failure("create " + name, statusOfErrno(errno));
  // From here the destructor disposes of the file (and closes fd) on every failure.
  std::unique_ptr<WavFile> file(new WavFile(fd, deviceRate));

  // One table serves every file; the WavFile pointer passed as user data tells the callbacks which
  // descriptor to use.
  static SF_VIRTUAL_IO io{Io::length, Io::seek, Io::read, Io::write, Io::tell};
  SF_INFO info{};
  info.samplerate = fileRate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  file->file_.reset(sf_open_virtual(&io, SFM_WRITE, &info, file.get()));
  if (file->file_ == nullptr) {
    // Nothing usable was made: take the empty file away again.
    ::unlink(path.c_str());
    // sf_open_virtual writes the header through Io::write, so ioStatus_ may hold the real cause;
    // without one the status is -EINVAL.
    throw AudioObject::Failure("create " + name,
                               file->ioStatus_ != 0 ? file->ioStatus_ : AudioStatus(-EINVAL));
  }

  SNDFILE* sndfile = file->file_.get();
  // A NaN, sub-1 or oversized rate is rejected here, after the file exists, so the caller gets
  // FailureAfterCreation. Clipping makes floats beyond ±1 saturate at the 16-bit limits instead of
  // wrapping.
  if (!std::isfinite(deviceRate) || deviceRate < 1 || deviceRate > highestDeviceRate ||
      sf_command(sndfile, SFC_SET_CLIPPING, nullptr, SF_TRUE) != SF_TRUE) {
    throw FailureAfterCreation("set client format", -EINVAL);
  }

  // At exactly 48000 Hz there is no resampler and write passes frames straight to libsndfile.
  if (deviceRate != fileRate) {
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (quality.e != nullptr) throw FailureAfterCreation("set converter quality", -EINVAL);
    const soxr_io_spec_t format = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t error = nullptr;
    file->resampler_.reset(
        soxr_create(deviceRate, fileRate, channels, &error, &format, &quality, nullptr));
    if (file->resampler_ == nullptr || error != nullptr) {
      throw FailureAfterCreation("read the sample-rate converter", -1);
    }
    if (soxr_clear(file->resampler_.get()) != nullptr) {
      throw FailureAfterCreation("re-sync the converter", -EINVAL);
    }
    // Allocated once here so that write never allocates.
    file->resampled_ = std::make_unique<float[]>(resampledFrames * channels);
  }
  return file;
}

// The destructor discards close's status; callers that need it must call close first.
WavFile::~WavFile() { close(); }

AudioStatus WavFile::writeFileFrames(const float* frames, std::size_t count) {
  // Cleared so a failure from an earlier call is not reported for this one; a short write with no
  // recorded failure answers ioError.
  ioStatus_ = 0;
  const sf_count_t done = sf_writef_float(file_.get(), frames, sf_count_t(count));
  if (done == sf_count_t(count)) return 0;
  return ioStatus_ != 0 ? ioStatus_ : ioError;
}

AudioStatus WavFile::write(const float* frames, std::uint32_t count) {
  if (closed_ || file_ == nullptr) return -EBADF;
  if (count == 0) return 0;  // a null input would mean "end of stream" to the resampler
  if (resampler_ == nullptr) return writeFileFrames(frames, count);
  // Only the first failed write is reported, but the loop still consumes all input so the
  // resampler stays in step.
  AudioStatus status = 0;
  soxr_t resampler = resampler_.get();
  std::size_t remaining = count;
  // soxr takes as much input as fits the output buffer; go round until all is consumed and
  // nothing more comes out.
  while (true) {
    std::size_t used = 0;
    std::size_t produced = 0;
    soxr_process(resampler, frames, remaining, &used, resampled_.get(), resampledFrames, &produced);
    if (produced > 0) {
      const AudioStatus written = writeFileFrames(resampled_.get(), produced);
      if (status == 0) status = written;
    }
    // Interleaved input: `used` frames span used * channels floats.
    frames += used * channels;
    remaining -= used;
    // A full output buffer means more may be pending, so the loop goes round again even with no
    // input left. At 8000 Hz, for example, 2000 frames yield about 12000 output frames, more than
    // 8192, so it takes at least two passes.
    if (remaining == 0 && produced < resampledFrames) break;
    // Guards against spinning when soxr neither consumes nor produces.
    if (used == 0 && produced == 0) break;
  }
  return status;
}

AudioStatus WavFile::refreshHeader() {
  if (closed_ || file_ == nullptr) return -EBADF;
  ioStatus_ = 0;
  // libsndfile seeks to the header, rewrites the sizes and seeks back to the end.
  sf_command(file_.get(), SFC_UPDATE_HEADER_NOW, nullptr, 0);
  // The status is whatever the seek and write callbacks recorded during the rewrite.
  return ioStatus_;
}

AudioStatus WavFile::syncData() {
  if (closed_ || !fd_) return -EBADF;
  if (::fdatasync(fd_.get()) != 0) return statusOfErrno(errno);
  return 0;
}

AudioStatus WavFile::close() {
  if (closed_) return 0;
  // Set first, so that after a failing close every later call answers 0.
  closed_ = true;
  AudioStatus status = 0;
  if (file_ != nullptr) {
    if (resampler_ != nullptr) {
      std::size_t produced = 0;
      do {
        // A null input tells soxr the stream has ended; the loop drains its buffered tail until
        // nothing more comes out.
        soxr_process(resampler_.get(), nullptr, 0, nullptr, resampled_.get(), resampledFrames,
                     &produced);
        if (produced > 0) {
          const AudioStatus written = writeFileFrames(resampled_.get(), produced);
          if (status == 0) status = written;
        }
      } while (produced > 0);
    }
    ioStatus_ = 0;
    // sf_close frees the handle, so ownership is released to it.
    const int error = sf_close(file_.release());
    // libsndfile does not report a failed header rewrite from sf_close; the I/O calls do.
    if (status == 0 && ioStatus_ != 0) status = ioStatus_;
    if (status == 0 && error != 0) status = ioError;
    // A write-back error of any page of the recording surfaces here, not after "stopped".
    if (::fsync(fd_.get()) != 0 && status == 0) status = statusOfErrno(errno);
  }
  // The descriptor is closed even after earlier failures; release keeps UniqueFd from closing it a
  // second time.
  if (::close(fd_.release()) != 0 && status == 0) status = statusOfErrno(errno);
  return status;
}

}  // namespace pellora
