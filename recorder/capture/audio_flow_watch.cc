/*
 * Reports each flowing or stalled edge once: a new cycle count means flowing, and a count
 * unchanged for stallSeconds means stalled.
 */
#include "recorder/capture/audio_flow_watch.h"

namespace pellora {

std::optional<bool> AudioFlowWatch::observe(std::uint64_t cycles, double now) {
  if (cycles == lastCycles_) {
    // The stall is timed from the last count change, or from construction before any callback.
    if (said_ != Said::stalled && now - lastChange_ >= stallSeconds) {
      said_ = Said::stalled;
      return false;
    }
    return std::nullopt;
  }
  lastCycles_ = cycles;
  lastChange_ = now;
  if (said_ == Said::flowing) return std::nullopt;
  said_ = Said::flowing;
  return true;
}

bool AudioFlowWatch::interrupt(std::uint64_t cycles, double now) {
  lastCycles_ = cycles;
  lastChange_ = now;
  if (said_ == Said::stalled) return false;
  said_ = Said::stalled;
  return true;
}

}  // namespace pellora
