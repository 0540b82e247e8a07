// The generated test tone and the player that the sound's data thread runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "recorder/capture/pipewire/pipewire_test_sound.h"

namespace pellora::pipewire {
namespace {

// Largest absolute sample value, or 0 for an empty span.
float peakOf(std::span<const float> samples) {
  float peak = 0;
  for (const float s : samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

TEST(TestTone, IsAShortLoudRingThatStartsAndEndsInSilence) {
  const std::vector<float> tone = makeTone();
  // Interleaved stereo: seconds times rate frames, two samples each.
  ASSERT_EQ(tone.size(), std::size_t(toneSeconds * toneRate) * 2);
  const float peak = peakOf(tone);
  EXPECT_LE(peak, tonePeak);
  EXPECT_GT(peak, tonePeak * 0.8f);
  EXPECT_EQ(tone[0], 0.0f);
  EXPECT_LT(std::fabs(tone[tone.size() - 1]), 1e-6f);
  // Decays: the last tenth is far quieter than the first.
  const std::size_t tenth = tone.size() / 10;
  // The first tenth's peak must be more than twenty times the last tenth's.
  EXPECT_LT(peakOf(std::span(tone).last(tenth)), peakOf(std::span(tone).first(tenth)) / 20);
  // Steps over frames, checking that left and right carry the same sample.
  for (std::size_t i = 0; i < tone.size(); i += 2) ASSERT_EQ(tone[i], tone[i + 1]) << i;
}

// The tone is three frames and each fill asks for two. The first fill of a cue gives frames 1 and
// 2, the next gives frame 3 and then silence.
TEST(TonePlayer, RestartsOnEveryNewCueAndIsSilentWhenStopped) {
  const std::vector<float> tone = {0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f};
  TonePlayer player(tone);
  std::vector<float> out(4);
  struct Step {
    const char* name;
    std::uint32_t cue;
    std::vector<float> expected;
  };
  const Step steps[] = {
      {"stopped", 0, {0, 0, 0, 0}},
      {"first cue starts", 1, {0.1f, 0.1f, 0.2f, 0.2f}},
      {"same cue goes on, then silence", 1, {0.3f, 0.3f, 0, 0}},
      {"after the end", 1, {0, 0, 0, 0}},
      {"new cue starts over", 2, {0.1f, 0.1f, 0.2f, 0.2f}},
      {"stop cuts it", 0, {0, 0, 0, 0}},
      {"cue after stop starts over", 3, {0.1f, 0.1f, 0.2f, 0.2f}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Prefilling with 9 proves the player writes every sample, silent ones included.
    std::fill(out.begin(), out.end(), 9.0f);
    // The same cue continues, a different nonzero cue restarts from the beginning, and cue 0
    // silences the output.
    player.fill(step.cue, out);
    EXPECT_EQ(out, step.expected);
  }
}

}  // namespace
}  // namespace pellora::pipewire
