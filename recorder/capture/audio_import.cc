#include "recorder/capture/audio_import.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "recorder/capture/ffmpeg/audio_decoder.h"
#include "recorder/capture/sndfile_ptr.h"
#include "recorder/common/private_files.h"
#include "recorder/common/unique_fd.h"

namespace pellora {

namespace {

namespace fs = std::filesystem;

// Frames gathered before each write: large writes keep the conversion bound by decoding.
constexpr size_t kWriteFrames = 32768;

std::system_error placementError(int error, const fs::path& output) {
  return std::system_error(error, std::generic_category(),
                           "Couldn't move the converted file to " + output.filename().string());
}

// A fresh folder beside the output, so the final move stays on one file system and is a
// rename. Removed with everything in it when the object goes; that removal may fail
// silently (the output is already in place or the conversion has already failed).
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const fs::path& output) {
    fs::path parent = output.parent_path();
    if (parent.empty()) parent = ".";
    std::string pattern = (parent / ".pellora-convert-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(
          errno, std::generic_category(),
          "Couldn't create a temporary folder next to " + output.filename().string());
    }
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A 16-bit PCM WAV file being written.
class WavFile {
 public:
  WavFile(const fs::path& path, int sampleRate, int channels) : channels_(channels) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // A new file for the owner alone: the converted meeting is as private as a recording.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
    if (!fd) {
      throw AudioImportError::conversionFailed(
          std::error_code(errno, std::generic_category()).message());
    }
    // From here libsndfile owns the descriptor and closes it with the file.
    file_.reset(sf_open_fd(fd.release(), SFM_WRITE, &info, SF_TRUE));
    if (!file_) throw AudioImportError::conversionFailed(sf_strerror(nullptr));
  }

  void write(const std::vector<int16_t>& samples) {
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels_);
    if (sf_writef_short(file_.get(), samples.data(), frames) != frames) {
      throw AudioImportError::conversionFailed(sf_strerror(file_.get()));
    }
  }

  // Writes the final header and closes the file.
  void close() {
    const int error = sf_close(file_.release());
    if (error != 0) throw AudioImportError::conversionFailed(sf_error_number(error));
  }

 private:
  SndFilePtr file_;
  int channels_;
};

void refuseExisting(const fs::path& output) {
  struct stat info {};
  if (::lstat(output.c_str(), &info) == 0) throw placementError(EEXIST, output);
}

}  // namespace

void AudioImport::moveWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw placementError(errno, to);
  // A file system that cannot rename without replacing: linking fails on an existing name
  // just the same. The temporary name goes with its folder.
  if (::link(from.c_str(), to.c_str()) != 0) throw placementError(errno, to);
}

void AudioImport::convertToWAV(const fs::path& input, const fs::path& output) {
  convertToWAV(input, output, ffmpegModuleCandidates());
}

void AudioImport::convertToWAV(const fs::path& input, const fs::path& output,
                               std::span<const fs::path> moduleCandidates) {
  if (output.filename().empty()) throw placementError(EISDIR, output);
  // Checked first so that an hour of decoding is not spent on a file that cannot be placed;
  // the move below stays the real guard.
  refuseExisting(output);

  FfmpegAudioDecoder decoder(input, moduleCandidates);
  const TemporaryFolder folder(output);
  const fs::path temporary = folder.path() / output.filename();
  {
    WavFile wav(temporary, decoder.sampleRate(), decoder.channels());
    const size_t chunk = kWriteFrames * static_cast<size_t>(decoder.channels());
    std::vector<int16_t> samples;
    samples.reserve(2 * chunk);
    bool decodedAny = false;
    while (decoder.decodeMore(samples)) {
      decodedAny = true;
      if (samples.size() >= chunk) {
        wav.write(samples);
        samples.clear();
      }
    }
    if (!decodedAny) throw AudioImportError::conversionFailed(AudioImportError::kNoSamples);
    if (!samples.empty()) wav.write(samples);
    wav.close();
  }
  moveWithoutReplacing(temporary, output);
}

double AudioImport::secondsOf(const fs::path& file) {
  SF_INFO info{};
  const SndFilePtr handle(sf_open(file.c_str(), SFM_READ, &info));
  if (!handle) throw std::runtime_error(sf_strerror(nullptr));
  if (info.samplerate <= 0) throw std::runtime_error("the file has no sample rate");
  return static_cast<double>(info.frames) / static_cast<double>(info.samplerate);
}

}  // namespace pellora
