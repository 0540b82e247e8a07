#include <algorithm>
#include <cstdint>
#include <cstring>

#include "recorder/capture/pipewire/pipewire_aggregate.h"
#include "recorder/capture/pipewire/pipewire_hardware.h"
#include "recorder/capture/pipewire/pipewire_listeners.h"

namespace pellora::pipewire {

void onFilterState(void* data, pw_filter_state /*old*/, pw_filter_state state,
                   const char* /*error*/) {
  auto* aggregate = static_cast<Aggregate*>(data);
  if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) {
    // Our node failed or was destroyed by another client: whoever records from it is told
    // the device is gone.
    aggregate->owner->onAggregateLost(aggregate->id);
  }
  aggregate->owner->changed();
}
namespace {

// The longest cycle taken whole: a second at the highest rate PipeWire runs. A longer clock
// duration is nonsense from the driver; its frames count as dropped.
constexpr std::uint64_t kMaxCycleFrames = 768000;
// The longest run of skipped cycles filled with silence; a longer jump of the clock is a
// reset, not lost audio, and only counted.
constexpr std::uint64_t kMaxSkippedSeconds = 5;

Aggregate::PortSamples takeSamples(void* port) {
  Aggregate::PortSamples samples;
  if (port == nullptr) return samples;
  samples.buffer = pw_filter_dequeue_buffer(port);
  if (samples.buffer == nullptr || samples.buffer->buffer == nullptr ||
      samples.buffer->buffer->n_datas < 1) {
    return samples;
  }
  const spa_data& data = samples.buffer->buffer->datas[0];
  if (data.data == nullptr || data.chunk == nullptr) return samples;
  // The chunk is the peer's word: keep it inside the mapped memory.
  const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
  const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
  samples.data = reinterpret_cast<const float*>(static_cast<const char*>(data.data) + offset);
  samples.count = size / std::uint32_t(sizeof(float));
  return samples;
}

void reportLoss(Aggregate& aggregate) {
  if (aggregate.lossReported.exchange(true)) return;
  // Queued for the main loop without waiting or allocating; the id, not the pointer, travels,
  // since the aggregate may be gone by the time the main loop runs it.
  const AudioObjectID id = aggregate.id;
  pw_loop_invoke(
      aggregate.mainLoop,
      [](spa_loop*, bool, std::uint32_t, const void* data, size_t, void* owner) {
        AudioObjectID lost = 0;
        std::memcpy(&lost, data, sizeof lost);
        static_cast<PipeWireAudioHardware*>(owner)->onAggregateLost(lost);
        return 0;
      },
      0, &id, sizeof id, false, aggregate.owner);
}

// Hands `frames` frames from `offset` of this cycle's port samples to the callback, missing
// samples (all of them when `silent`) as silence.
void deliver(Aggregate& a, std::uint32_t offset, std::uint32_t frames, std::uint64_t nsec,
             bool silent = false) {
  const std::uint32_t micChannels = a.micChannels;
  const auto fill = [offset, frames, silent](const Aggregate::PortSamples& samples, float* out,
                                             std::uint32_t stride) {
    const std::uint32_t have = silent || samples.data == nullptr || samples.count <= offset
                                   ? 0
                                   : std::min<std::uint32_t>(frames, samples.count - offset);
    for (std::uint32_t f = 0; f < have; ++f) out[f * stride] = samples.data[offset + f];
    for (std::uint32_t f = have; f < frames; ++f) out[f * stride] = 0.0f;
  };
  for (std::uint32_t c = 0; c < micChannels; ++c) {
    fill(a.portSamples[c], a.micScratch.data() + c, micChannels);
  }
  if (a.hasTap) {
    for (std::uint32_t c = 0; c < 2; ++c) {
      fill(a.portSamples[micChannels + c], a.tapScratch.data() + c, 2);
    }
  }
  a.rtBuffers[0] = {micChannels, frames * micChannels * std::uint32_t(sizeof(float)),
                    a.micScratch.data()};
  a.rtBuffers[1] = {2, frames * 2 * std::uint32_t(sizeof(float)), a.tapScratch.data()};
  const AudioBufferList list{a.hasTap ? 2u : 1u, a.rtBuffers};
  const AudioTimeStamp time{nsec, nsec != 0};
  a.callback(list, time);
}

}  // namespace

// Data thread (or whichever thread runs the filter): no allocation, no locks, no logging.
// Interleaves the filter's mono ports into the scratch streams (microphone, then tap) and
// hands them to the callback in pieces of at most kMaxFrames, so a long cycle is split, not
// cut. A cycle at another rate than the one reported is never labelled with it: the device
// is reported lost instead.
void onFilterProcess(void* data, spa_io_position* position) {
  auto* a = static_cast<Aggregate*>(data);
  a->inCallback.fetch_add(1);
  const std::size_t ports = a->portSamples.size();
  for (std::size_t p = 0; p < ports; ++p) {
    void* port = p < a->micChannels ? a->micPorts[p] : a->tapPorts[p - a->micChannels];
    a->portSamples[p] = takeSamples(port);
  }
  if (position != nullptr && a->running.load()) {
    const spa_fraction rate = position->clock.rate;
    const std::uint64_t duration = position->clock.duration;
    if (rate.num != 1 || rate.denom != a->rate) {
      reportLoss(*a);
    } else if (duration > 0) {
      const std::uint64_t skipped =
          a->skips.observe(position->clock.id, position->clock.position, duration);
      if (skipped > 0) {
        const std::uint64_t filled = std::min(skipped, kMaxSkippedSeconds * a->rate);
        a->skippedFrames.fetch_add(filled, std::memory_order_relaxed);
        if (filled < skipped) {
          a->droppedFrames.fetch_add(skipped - filled, std::memory_order_relaxed);
        }
        const std::uint64_t nsec = position->clock.nsec;
        for (std::uint64_t done = 0; done < filled; done += kMaxFrames) {
          const auto frames = std::uint32_t(std::min<std::uint64_t>(kMaxFrames, filled - done));
          // Stamped with when those frames were due, before this cycle.
          const std::uint64_t before = (filled - done) * 1'000'000'000u / a->rate;
          deliver(*a, 0, frames, nsec > before ? nsec - before : 0, true);
        }
      }
      const std::uint64_t kept = std::min(duration, kMaxCycleFrames);
      if (kept < duration) a->droppedFrames.fetch_add(duration - kept, std::memory_order_relaxed);
      for (std::uint64_t offset = 0; offset < kept; offset += kMaxFrames) {
        const auto frames = std::uint32_t(std::min<std::uint64_t>(kMaxFrames, kept - offset));
        const std::uint64_t nsec =
            position->clock.nsec + offset * 1'000'000'000u / std::uint64_t(a->rate);
        deliver(*a, std::uint32_t(offset), frames, position->clock.nsec != 0 ? nsec : 0);
      }
    }
  }
  for (std::size_t p = 0; p < ports; ++p) {
    if (a->portSamples[p].buffer == nullptr) continue;
    void* port = p < a->micChannels ? a->micPorts[p] : a->tapPorts[p - a->micChannels];
    pw_filter_queue_buffer(port, a->portSamples[p].buffer);
    a->portSamples[p] = {};
  }
  a->inCallback.fetch_sub(1);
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
