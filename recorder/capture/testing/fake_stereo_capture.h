/*
 * Stands in for a stereo capture in session tests: each figure it reports is a public field the
 * test sets, and suspend, resume and keepTimelineToNow append to `calls` so their order can be
 * checked. Stop and resume can be scripted to throw a failure.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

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
    // Only the first stop throws the scripted failure; later calls just count, so a retried stop
    // succeeds.
    if (stopCalls == 1 && stopFailure) throw *stopFailure;
  }
  const CaptureDetails& details() const override { return captureDetails; }
  void suspend() override {
    calls.push_back("suspend");
    suspended = true;
  }
  void resume(const InputDevice& mic) override {
    calls.push_back("resume " + mic.uid);
    // The call is logged before the throw, and a failed resume leaves `suspended` as it was.
    if (resumeFailure) throw *resumeFailure;
    suspended = false;
  }
  bool isSuspended() const override { return suspended; }
  void keepTimelineToNow() override { calls.push_back("keepTimelineToNow"); }

  std::int64_t failedWrites = 0;
  AudioStatus lastStatus = 0;
  std::optional<AudioObject::Failure> stopFailure;
  int stopCalls = 0;
  CaptureDetails captureDetails;
  bool suspended = false;
  std::optional<AudioObject::Failure> resumeFailure;  // every resume throws it while set
  std::vector<std::string> calls;                     // "suspend", "resume <uid>", ...

 private:
  LevelMeter meter_;
};

}  // namespace pellora
