#include "recorder/capture/pipewire/pipewire_test_sound.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/pipewire/pipewire_hardware.h"
#include "recorder/capture/pipewire/pipewire_ptr.h"

namespace pellora {
namespace pipewire {

std::vector<float> makeTone() {
  const std::size_t frames = std::size_t(toneSeconds * toneRate);
  std::vector<float> tone(frames * 2);
  // A fundamental and its octave at a third of its strength; 5 ms linear attack, 120 ms decay
  // time constant, and a 20 ms raised-cosine fade so the end is not a click.
  constexpr double fundamental = 880.0;
  constexpr double attack = 0.005;
  constexpr double decay = 0.12;
  constexpr double fade = 0.02;
  constexpr double mixPeak = 1.0 + 1.0 / 3.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / toneRate;
    double envelope = std::min(1.0, t / attack) * std::exp(-t / decay);
    const double left = toneSeconds - t;
    if (left < fade) envelope *= 0.5 - 0.5 * std::cos(std::numbers::pi * left / fade);
    const double phase = 2 * std::numbers::pi * fundamental * t;
    const double wave = (std::sin(phase) + std::sin(2 * phase) / 3.0) / mixPeak;
    const float sample = float(tonePeak * envelope * wave);
    tone[2 * i] = sample;
    tone[2 * i + 1] = sample;
  }
  return tone;
}

void TonePlayer::fill(std::uint32_t cue, std::span<float> out) noexcept {
  if (cue != playingCue_) {
    playingCue_ = cue;
    position_ = 0;
  }
  std::size_t copied = 0;
  if (cue != 0 && position_ < tone_.size()) {
    copied = std::min(out.size(), tone_.size() - position_);
    std::copy_n(tone_.begin() + std::ptrdiff_t(position_), copied, out.begin());
    position_ += copied;
  }
  std::fill(out.begin() + std::ptrdiff_t(copied), out.end(), 0.0f);
}

namespace {

constexpr std::uint32_t kChannels = 2;

AudioObject::Failure failure(int status) {
  const AudioStatus known = status < 0 ? status : -EIO;
  return AudioObject::Failure("play test sound", known, pipewire::describePipeWireStatus(known));
}

// The test tone as this process's own playback stream, linked by the session manager to the
// default output. It lives on the hardware layer's connection: its events come from the
// layer's main-loop source, its process callback runs on the layer's data thread.
//
// Threads: construction, restart, stop and destruction on the main thread; `onProcess` on the
// data thread, which owns `player_`. The two meet only in `cue_`: the main thread publishes a
// new cue with release, the data thread reads it with acquire. `tone_` is written once, before
// the stream exists, and outlives it.
class PipeWireTestSound final : public TestSound {
 public:
  explicit PipeWireTestSound(PipeWireAudioHardware& hardware) : tone_(makeTone()), player_(tone_) {
    pw_core* core = hardware.core();
    if (core == nullptr) throw failure(hardware.connectionStatus());

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             "Playback", PW_KEY_MEDIA_NAME, "Test sound",
                                             PW_KEY_NODE_NAME, "pellora-test-sound", nullptr);
    stream_.reset(pw_stream_new(core, "Pellora test sound", props));
    if (!stream_) throw failure(-errno);
    pw_stream_add_listener(stream_.get(), &listener_, &kStreamEvents, this);

    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = toneRate;
    info.channels = kChannels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const int connected =
        pw_stream_connect(stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
    if (connected < 0) throw failure(connected);
  }

  ~PipeWireTestSound() override {
    // Disconnecting waits for the data thread to leave the stream, which onProcess reaches
    // through stream_: it must stay set until then (unique_ptr::reset clears it first).
    if (stream_) pw_stream_disconnect(stream_.get());
    stream_.reset();
  }

  void restart() override {
    // 0 is "stopped", so the cue skips it when it wraps.
    if (++lastCue_ == 0) ++lastCue_;
    cue_.store(lastCue_, std::memory_order_release);
  }

  void stop() override { cue_.store(0, std::memory_order_release); }

 private:
  static void onProcess(void* data) {
    auto* self = static_cast<PipeWireTestSound*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_.get());
    if (buffer == nullptr) return;
    spa_data& d = buffer->buffer->datas[0];
    if (d.data != nullptr) {
      constexpr std::uint32_t stride = sizeof(float) * kChannels;
      std::uint32_t frames = d.maxsize / stride;
      if (buffer->requested != 0) frames = std::min<std::uint32_t>(frames, buffer->requested);
      self->player_.fill(self->cue_.load(std::memory_order_acquire),
                         std::span(static_cast<float*>(d.data), frames * kChannels));
      d.chunk->offset = 0;
      d.chunk->stride = stride;
      d.chunk->size = frames * stride;
    }
    pw_stream_queue_buffer(self->stream_.get(), buffer);
  }

  static constexpr pw_stream_events kStreamEvents = {
      .version = PW_VERSION_STREAM_EVENTS,
      .destroy = nullptr,
      .state_changed = nullptr,
      .control_info = nullptr,
      .io_changed = nullptr,
      .param_changed = nullptr,
      .add_buffer = nullptr,
      .remove_buffer = nullptr,
      .process = onProcess,
      .drained = nullptr,
      .command = nullptr,
      .trigger_done = nullptr,
  };

  const std::vector<float> tone_;
  TonePlayer player_;                  // data thread
  std::atomic<std::uint32_t> cue_{0};  // main thread stores, data thread loads
  std::uint32_t lastCue_ = 0;          // main thread

  // On the hardware layer's connection, which outlives it (the layer is the process's).
  pipewire::StreamPtr stream_;
  spa_hook listener_{};
};

}  // namespace
}  // namespace pipewire

std::unique_ptr<TestSound> makeSystemTestSound() {
  return std::make_unique<pipewire::PipeWireTestSound>(
      static_cast<pipewire::PipeWireAudioHardware&>(systemAudioHardware()));
}

}  // namespace pellora
