#include <algorithm>
#include <cstdint>

#include "recorder/capture/pipewire/pipewire_aggregate.h"
#include "recorder/capture/pipewire/pipewire_hardware.h"
#include "recorder/capture/pipewire/pipewire_listeners.h"

namespace pellora::pipewire {

void onFilterState(void* data, pw_filter_state /*old*/, pw_filter_state state,
                   const char* /*error*/) {
  auto* aggregate = static_cast<Aggregate*>(data);
  if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) {
    aggregate->filterFailed = true;
  }
  aggregate->owner->changed();
}
// Data thread: no allocation, no locks, no logging. Interleaves the filter's mono DSP ports
// into the scratch streams (microphone, then tap) and hands them to the callback.
void onFilterProcess(void* data, spa_io_position* position) {
  auto* aggregate = static_cast<Aggregate*>(data);
  if (position == nullptr) return;
  const std::uint32_t frames =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(position->clock.duration, kMaxFrames));
  const std::uint32_t micChannels = aggregate->micChannels;
  for (std::uint32_t c = 0; c < micChannels; ++c) {
    const auto* in =
        static_cast<const float*>(pw_filter_get_dsp_buffer(aggregate->micPorts[c], frames));
    float* out = aggregate->micScratch.data() + c;
    for (std::uint32_t f = 0; f < frames; ++f) out[f * micChannels] = in ? in[f] : 0.0f;
  }
  if (aggregate->hasTap) {
    for (std::uint32_t c = 0; c < 2; ++c) {
      const auto* in =
          static_cast<const float*>(pw_filter_get_dsp_buffer(aggregate->tapPorts[c], frames));
      float* out = aggregate->tapScratch.data() + c;
      for (std::uint32_t f = 0; f < frames; ++f) out[f * 2] = in ? in[f] : 0.0f;
    }
  }
  if (!aggregate->running.load(std::memory_order_acquire)) return;
  aggregate->rtBuffers[0] = {micChannels, frames * micChannels * std::uint32_t(sizeof(float)),
                             aggregate->micScratch.data()};
  aggregate->rtBuffers[1] = {2, frames * 2 * std::uint32_t(sizeof(float)),
                             aggregate->tapScratch.data()};
  const AudioBufferList list{aggregate->hasTap ? 2u : 1u, aggregate->rtBuffers};
  const AudioTimeStamp time{position->clock.nsec, position->clock.nsec != 0};
  aggregate->callback(list, time);
}

const pw_filter_events kFilterEvents = {
    .version = PW_VERSION_FILTER_EVENTS,
    .destroy = nullptr,
    .state_changed = onFilterState,
    .io_changed = nullptr,
    .param_changed = nullptr,
    .add_buffer = nullptr,
    .remove_buffer = nullptr,
    .process = onFilterProcess,
    .drained = nullptr,
#if PW_VERSION_FILTER_EVENTS >= 1
    .command = nullptr,
#endif
};

}  // namespace pellora::pipewire
