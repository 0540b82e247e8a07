/*
 * Writes each record session message's fields into a JSON object under keys named after the
 * fields, and turns raw audio peaks into the level values that the levels message sends. Only the
 * warning message leaves a key out.
 */
#include "recorder/cli/session_messages.h"

#include <algorithm>
#include <cmath>

namespace pellora {

void StartedMessage::encode(Json& j) const {
  j["path"] = path;
  j["sampleRate"] = sampleRate;
  j["channels"] = channels;
  j["format"] = format;
  j["mic"] = mic;
  j["systemAudio"] = systemAudio;
}

void FirstAudioMessage::encode(Json& j) const { j["clock"] = clock; }

LevelsMessage LevelsMessage::fromPeaks(float you, float others) {
  auto level = [](float peak) {
    // NaN compares false everywhere and ends as 0, like silence.
    const double clamped = peak > 1.0f ? 1.0 : (peak > 0.0f ? static_cast<double>(peak) : 0.0);
    // Scaling by 1000 before rounding keeps three decimals: a peak of 0.4567 becomes 456.7, then
    // 457, then 0.457.
    return std::round(clamped * 1000.0) / 1000.0;
  };
  return {level(you), level(others)};
}

void LevelsMessage::encode(Json& j) const {
  j["you"] = you;
  j["others"] = others;
}

void AudioFlowMessage::encode(Json& j) const { j["flowing"] = flowing; }

void SavingMessage::encode(Json& j) const {
  j["saving"] = saving;
  j["failedWrites"] = failedWrites;
}

void WarningMessage::encode(Json& j) const {
  j["code"] = code;
  j["message"] = message;
  // A present count of zero is still written, since the test is on the optional and not on its
  // value.
  if (failedWrites) j["failedWrites"] = *failedWrites;
}

void StoppedMessage::encode(Json& j) const {
  j["path"] = path;
  j["frames"] = frames;
  j["seconds"] = seconds;
  j["failedWrites"] = failedWrites;
  j["reason"] = reason;
}

}  // namespace pellora
