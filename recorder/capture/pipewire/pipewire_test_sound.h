#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "recorder/capture/test_sound.h"

namespace pellora::pipewire {

// The test tone, interleaved stereo float at `toneRate`: a bell-like partial pair with a fast
// attack and an exponential decay, silent at both ends. Pure, so tests can check its shape.
inline constexpr std::uint32_t toneRate = 48000;
inline constexpr double toneSeconds = 0.6;
inline constexpr float tonePeak = 0.5f;
std::vector<float> makeTone();

// Copies the next frames of a cued tone into `out` (interleaved stereo) and silence after its
// end. `cue` 0 means stopped; a cue different from the one playing starts the tone over.
// Data thread only: no allocation, no lock.
class TonePlayer {
 public:
  explicit TonePlayer(std::span<const float> tone) : tone_(tone) {}
  void fill(std::uint32_t cue, std::span<float> out) noexcept;

 private:
  std::span<const float> tone_;
  std::uint32_t playingCue_ = 0;
  std::size_t position_ = 0;  // samples into tone_
};

}  // namespace pellora::pipewire
