/*
 * Loads the FFmpeg decoding module with `dlopen` and takes its function table from the module's
 * entry symbol. It then opens the input through that table, and the decoder forwards sample rate,
 * channel count and decode calls to it. Failures the module reports arrive as a
 * `PelloraFfmpegError` and are rethrown as `AudioImportError`, `std::system_error` or
 * `std::bad_alloc`. The decoder handle is freed by the module's own close function when the state
 * goes.
 */
#include "recorder/capture/ffmpeg/audio_decoder.h"

#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "recorder/capture/audio_import.h"
#include "recorder/capture/ffmpeg/decoder_module_api.h"
#include "recorder/common/program_module.h"

namespace pellora {

namespace {

namespace fs = std::filesystem;

// The module's function table. A module that loads stays loaded: a decoder may still be open
// elsewhere in the process, and FFmpeg keeps global state that must not be unmapped.
const PelloraFfmpegModule& loadModule(std::span<const fs::path> candidates) {
  if (candidates.empty()) {
    throw AudioImportError::conversionFailed("no place to look for the FFmpeg decoding module");
  }
  const fs::path path = chooseProgramModule(candidates);
  const auto failure = [&path](const std::string& reason) {
    return AudioImportError::conversionFailed("couldn't load the FFmpeg decoding module " +
                                              path.string() + ": " + reason);
  };
  // Binding every symbol now reports a missing FFmpeg library here, not mid-conversion.
  ProgramModuleHandle library(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) throw failure(programModuleError(path));
  ::dlerror();
  void* entry = ::dlsym(library.get(), PELLORA_FFMPEG_MODULE_ENTRY);
  if (entry == nullptr) throw failure(programModuleError(path));
  // The entry symbol is a function that returns the table; a null table means the module has no
  // decoder to offer.
  const PelloraFfmpegModule* module = reinterpret_cast<PelloraFfmpegModuleEntry>(entry)();
  if (module == nullptr) throw failure("the module offers no decoder");
  // Released only once the table is in hand; on every throw above, the handle still owns the
  // library.
  library.release();
  return *module;
}

// Rethrows a failure reported by the module as the errors the conversion reports.
[[noreturn]] void rethrow(const PelloraFfmpegError& error, const fs::path& input) {
  const std::string name = input.filename().string();
  switch (error.kind) {
    case PELLORA_FFMPEG_NO_AUDIO_TRACK:
      throw AudioImportError::noAudioTrack(name);
    case PELLORA_FFMPEG_SYSTEM_ERROR:
      throw std::system_error(error.system_error, std::generic_category(), "Couldn't open " + name);
    case PELLORA_FFMPEG_OUT_OF_MEMORY:
      throw std::bad_alloc();
    default: {
      // `strnlen` is bounded by the array size, so a message without a terminator is not read past
      // its end. An empty message becomes `kNoReason`.
      const std::string reason(error.message, ::strnlen(error.message, sizeof error.message));
      throw AudioImportError::conversionFailed(reason.empty() ? AudioImportError::kNoReason
                                                              : reason);
    }
  }
}

}  // namespace

std::vector<fs::path> ffmpegModuleCandidates() {
  return programModuleCandidates(kFfmpegModuleName);
}

struct FfmpegAudioDecoder::State {
  const PelloraFfmpegModule& module;
  fs::path input;
  std::unique_ptr<PelloraFfmpegDecoder, void (*)(PelloraFfmpegDecoder*)> decoder;
};

FfmpegAudioDecoder::FfmpegAudioDecoder(const fs::path& input,
                                       std::span<const fs::path> moduleCandidates) {
  const PelloraFfmpegModule& module = loadModule(moduleCandidates);
  PelloraFfmpegError error{};
  std::unique_ptr<PelloraFfmpegDecoder, void (*)(PelloraFfmpegDecoder*)> decoder(
      module.open(input.c_str(), &error), module.close);
  if (!decoder) rethrow(error, input);
  // Braces: clang 14 has no parenthesised aggregate initialisation (make_unique would need it).
  state_.reset(new State{module, input, std::move(decoder)});
}

FfmpegAudioDecoder::~FfmpegAudioDecoder() = default;

int FfmpegAudioDecoder::sampleRate() const {
  return state_->module.sample_rate(state_->decoder.get());
}
int FfmpegAudioDecoder::channels() const { return state_->module.channels(state_->decoder.get()); }

bool FfmpegAudioDecoder::decodeMore(std::vector<int16_t>& samples) {
  const int16_t* decoded = nullptr;
  size_t count = 0;
  PelloraFfmpegError error{};
  // A negative result is a failure, zero is the end of the track, and a positive result leaves
  // `count` samples at `decoded`, which are copied out at once.
  const int result = state_->module.decode(state_->decoder.get(), &decoded, &count, &error);
  if (result < 0) rethrow(error, state_->input);
  if (result == 0) return false;
  samples.insert(samples.end(), decoded, decoded + count);
  return true;
}

}  // namespace pellora
