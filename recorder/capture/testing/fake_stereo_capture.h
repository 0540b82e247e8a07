#pragma once

#include <optional>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/stereo_capture.h"

namespace pellora {

// A capture with canned figures, for session tests. Tests feed `meter()` themselves.
class FakeStereoCapture : public StereoCapture {
 public:
  LevelMeter& meter() override { return meter_; }
  double sampleRate() const override { return 48000; }
  std::int64_t failedWriteCount() const override { return failedWrites; }
  AudioStatus lastFailedWriteStatus() const override { return lastStatus; }
  void stop() override {
    ++stopCalls;
    if (stopCalls == 1 && stopFailure) throw *stopFailure;
  }
  const CaptureDetails& details() const override { return captureDetails; }

  std::int64_t failedWrites = 0;
  AudioStatus lastStatus = 0;
  std::optional<AudioObject::Failure> stopFailure;
  int stopCalls = 0;
  CaptureDetails captureDetails;

 private:
  LevelMeter meter_;
};

}  // namespace pellora
