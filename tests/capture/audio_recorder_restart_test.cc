// A recording across a restart of the audio service: suspended, resumed into the same file,
// the time without audio written as silence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/audio_recorder.h"
#include "recorder/capture/monotonic_clock.h"
#include "recorder/capture/testing/fake_audio_hardware.h"
#include "tests/capture/wav_test_support.h"

namespace pellora {
namespace {

using testing::readWav;
using testing::TempDir;

constexpr AudioObjectID kMic = 10;
// The new object keeps the uid "usb-mic", so the recorder can treat it as the same microphone.
constexpr AudioObjectID kMicAgain = 11;  // the same microphone after the restart
constexpr std::uint64_t kSecond = 1'000'000'000;

// Holds the writer thread inside its writes while closed: a disk that stopped answering.
class WriteGate {
 public:
  // The returned writer captures this, so the gate must outlive every recorder that uses it. While
  // the gate is closed, each write waits on changed_ until set(true).
  WavWriter::WriteFrames writeFrames() {
    return [this](WavFile& file, std::uint32_t frames, const AudioBufferList& list) {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return open_; });
      return file.write(list.buffers[0].data, frames);
    };
  }
  void set(bool open) {
    // Changing open_ under the lock and notifying every waiter wakes a writer blocked in wait.
    std::lock_guard guard(lock_);
    open_ = open;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
};

class AudioRecorderRestartTest : public ::testing::Test {
 protected:
  AudioRecorderRestartTest() {
    hardware.addDevice({kMic, "usb-mic", "USB Mic", {1}, {}, 48000});
    // This maps the test process's pid to audio process 500 on the fake.
    hardware.setProcessObject(std::int32_t(getpid()), 500);
    request.mic = InputDevice{kMic, "usb-mic", "USB Mic"};
    request.path = folder.file("meeting.wav");
  }

  std::unique_ptr<AudioRecorder> start() {
    return std::make_unique<AudioRecorder>(
        hardware, request, [this] { ++micLost; }, gate.writeFrames());
  }

  // One cycle of `frames` frames at `nanoseconds`: the microphone at `mic`, the tap silent.
  void deliver(const AudioRecorder& recorder, std::uint32_t frames, float mic,
               std::uint64_t nanoseconds) {
    deliverTo(hardware, recorder, frames, mic, nanoseconds);
  }
  static void deliverTo(FakeAudioHardware& hardware, const AudioRecorder& recorder,
                        std::uint32_t frames, float mic, std::uint64_t nanoseconds) {
    // Buffer 0 is a mono microphone at a constant level, and buffer 1 is a silent stereo tap of
    // the same frame count. The byte sizes are frames times channels times four.
    const std::vector<float> micSamples(frames, mic);
    const std::vector<float> tap(2 * frames, 0.0f);
    const AudioBuffer buffers[2] = {
        {1, std::uint32_t(micSamples.size() * sizeof(float)), micSamples.data()},
        {2, std::uint32_t(tap.size() * sizeof(float)), tap.data()},
    };
    ASSERT_TRUE(hardware.deliver(recorder.aggregateDevice(), AudioBufferList{2, buffers},
                                 AudioTimeStamp{nanoseconds, true}));
  }

  void expectNothingLive() {
    // After a stop or a suspend, no tap, aggregate device, IO proc or alive listener on kMic may
    // remain.
    EXPECT_TRUE(hardware.liveTaps.empty());
    EXPECT_TRUE(hardware.liveAggregates.empty());
    EXPECT_EQ(hardware.liveIOProcs(), 0u);
    EXPECT_EQ(hardware.listenerCount(kMic, AudioRecorder::aliveAddress), 0u);
  }

  TempDir folder;
  FakeAudioHardware hardware;
  RecordingRequest request;
  WriteGate gate;
  int micLost = 0;
};

TEST_F(AudioRecorderRestartTest, TheOutageIsWrittenAsSilenceBetweenTheAudioAroundIt) {
  for (const bool diskStuck : {false, true}) {
    SCOPED_TRACE(diskStuck ? "writer stuck in the file system across the restart" : "writer free");
    // Each pass builds its own fake, so the second pass does not inherit the first pass's devices
    // or live objects.
    FakeAudioHardware hw;
    hw.addDevice({kMic, "usb-mic", "USB Mic", {1}, {}, 48000});
    AudioRecorder recorder(
        hw, request, [] {}, gate.writeFrames());
    // 480 frames at 48000 Hz last 10 ms.
    deliverTo(hw, recorder, 480, 0.5f, 10 * kSecond);  // ends at 10.01 s
    // With the gate closed, the writer thread sits inside a write through suspend and resume. The
    // silence must still land between the two stretches of audio.
    if (diskStuck) gate.set(false);

    recorder.suspend();
    EXPECT_TRUE(recorder.isSuspended());
    EXPECT_TRUE(hw.liveTaps.empty());
    EXPECT_TRUE(hw.liveAggregates.empty());
    EXPECT_EQ(hw.liveIOProcs(), 0u);
    EXPECT_EQ(hw.listenerCount(kMic, AudioRecorder::aliveAddress), 0u);
    // The same microphone comes back as a new object; 1.5 s passed without audio.
    hw.addDevice({kMicAgain, "usb-mic", "USB Mic", {1}, {}, 48000});
    recorder.resume(InputDevice{kMicAgain, "usb-mic", "USB Mic"});
    EXPECT_FALSE(recorder.isSuspended());
    EXPECT_EQ(hw.liveAggregates.size(), 1u);
    EXPECT_EQ(hw.liveTaps.size(), 1u);
    EXPECT_EQ(hw.listenerCount(kMicAgain, AudioRecorder::aliveAddress), 1u);
    // The next audio starts at 11.51 s, 1.5 s after the last ended. At 48000 Hz that gap is 72000
    // frames of silence, followed by two 480-frame cycles.
    deliverTo(hw, recorder, 480, 0.25f, 11 * kSecond + kSecond / 2 + kSecond / 100);
    deliverTo(hw, recorder, 480, 0.25f, 11 * kSecond + kSecond / 2 + 2 * kSecond / 100);
    gate.set(true);
    recorder.stop();

    EXPECT_EQ(recorder.failedWriteCount(), 0);
    const auto wav = readWav(request.path);
    ASSERT_EQ(wav.frames(), 480u + 72000u + 960u);
    // The file is interleaved stereo, so a frame's left sample sits at index 2 * frame.
    const auto left = [&](std::size_t frame) { return wav.samples[2 * frame]; };
    EXPECT_NEAR(left(0), 0.5f, 1e-3);
    EXPECT_NEAR(left(479), 0.5f, 1e-3);
    // Sampling every 997 frames spreads the checks over the whole 72000-frame gap without reading
    // each frame.
    for (std::size_t f = 480; f < 480 + 72000; f += 997) ASSERT_EQ(left(f), 0.0f) << f;
    EXPECT_EQ(left(480 + 71999), 0.0f);
    EXPECT_NEAR(left(480 + 72000), 0.25f, 1e-3);
    EXPECT_NEAR(left(480 + 72000 + 959), 0.25f, 1e-3);
  }
}

TEST_F(AudioRecorderRestartTest, AFailedResumeLeavesNothingLiveAndCanBeTriedAgain) {
  const struct {
    const char* name;
    std::function<void(FakeAudioHardware&)> arrange;
    std::string message;
  } cases[] = {
      {"no aggregate device yet",
       [](auto& hw) { hw.failStep(FakeAudioHardware::Step::createAggregateDevice, -ENOENT); },
       "create aggregate device failed: No such file or directory"},
      {"the service came back at another rate", [](auto& hw) { hw.aggregateRate = 44100; },
       "resume recording failed: the audio system runs at 44100 Hz now, the recording at 48000 "
       "Hz"},
      {"the microphone is gone again", [](auto& hw) { hw.removeObject(kMicAgain); },
       "size of stream configuration failed: the audio device went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHardware hw;
    hw.addDevice({kMic, "usb-mic", "USB Mic", {1}, {}, 48000});
    AudioRecorder recorder(hw, request, [] {});
    recorder.suspend();
    hw.addDevice({kMicAgain, "usb-mic", "USB Mic", {1}, {}, 48000});
    // The arrangement runs after kMicAgain is added, so the third case can remove it again.
    c.arrange(hw);
    try {
      recorder.resume(InputDevice{kMicAgain, "usb-mic", "USB Mic"});
      ADD_FAILURE() << "resumed";
    } catch (const AudioObject::Failure& failure) {
      EXPECT_EQ(failure.message(), c.message);
    }
    EXPECT_TRUE(recorder.isSuspended());
    EXPECT_TRUE(hw.liveTaps.empty());
    EXPECT_TRUE(hw.liveAggregates.empty());
    EXPECT_EQ(hw.liveIOProcs(), 0u);

    // Once the service is whole again the same recorder goes on.
    hw.clearFailures();
    // The rate override and the device are restored because a failed case may have changed or
    // removed them.
    hw.aggregateRate.reset();
    hw.addDevice({kMicAgain, "usb-mic", "USB Mic", {1}, {}, 48000});
    recorder.resume(InputDevice{kMicAgain, "usb-mic", "USB Mic"});
    EXPECT_FALSE(recorder.isSuspended());
    recorder.stop();
    EXPECT_TRUE(hw.liveAggregates.empty());
  }
}

TEST_F(AudioRecorderRestartTest, AStopDuringTheOutageKeepsTheTimelineOnlyWhenAsked) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "timeline kept to the stop" : "file ends with the audio");
    auto recorder = start();
    // The last audio ended two seconds ago.
    deliver(*recorder, 480, 0.5f, MonotonicClock::nanoseconds() - 2 * kSecond - kSecond / 100);
    recorder->suspend();
    if (keep) recorder->keepTimelineToNow();
    recorder->stop();
    expectNothingLive();
    const auto frames = readWav(request.path).frames();
    if (keep) {
      // With keepTimelineToNow, at least 2 s of silence (96000 frames) follows the audio, and less
      // than 3 s since the stop came within a second.
      EXPECT_GE(frames, 480u + 96000u);
      EXPECT_LT(frames, 480u + 96000u + 48000u);  // the stop came within a second
    } else {
      EXPECT_EQ(frames, 480u);
    }
  }
}

TEST_F(AudioRecorderRestartTest, DevicesDyingWithTheServiceAreNotALostMicrophone) {
  auto recorder = start();
  // The service is marked stopped before the microphone reports itself dead, so the loss is put
  // down to the service.
  hardware.setValue(audio::kSystemObject, audio::kServiceIsRunning, std::uint32_t{0});
  hardware.setValue(kMic, audio::kDeviceIsAlive, std::uint32_t{0});
  hardware.notify(kMic, AudioRecorder::aliveAddress);
  // The listener's work runs only when the main queue is drained, so micLost is checked after
  // draining it.
  FakeAudioHardware::runMainQueue();
  EXPECT_EQ(micLost, 0);
  // With the service running the same news is a microphone unplugged.
  hardware.setValue(audio::kSystemObject, audio::kServiceIsRunning, std::uint32_t{1});
  hardware.notify(kMic, AudioRecorder::aliveAddress);
  FakeAudioHardware::runMainQueue();
  EXPECT_EQ(micLost, 1);
  recorder->stop();
}

TEST(WavWriterSilenceTest, SilenceLandsInOrderWithoutCountingAsAFailure) {
  TempDir folder;
  WavWriter::Options options;
  options.path = folder.file("silence.wav");
  WavWriter writer(options);
  // The buffer holds 100 stereo frames at 0.5, matching the two channels the file is read back
  // with.
  const std::vector<float> ones(2 * 100, 0.5f);
  ASSERT_EQ(writer.write(ones.data(), 100), 0);
  // A stretch longer than two silent chunks plus 7 frames, then 3 more frames, makes silenceFrames
  // * 2 + 10 frames in all.
  writer.writeSilence(WavWriter::silenceFrames * 2 + 7);  // longer than one silent chunk
  writer.writeSilence(3);
  ASSERT_EQ(writer.write(ones.data(), 100), 0);
  writer.close();
  // Silence writes add nothing to the failed-write count.
  EXPECT_EQ(writer.failedWrites().total().failed, 0);
  const auto wav = readWav(options.path);
  const std::size_t silent = WavWriter::silenceFrames * 2 + 10;
  ASSERT_EQ(wav.frames(), 200u + silent);
  EXPECT_NEAR(wav.samples[2 * 99], 0.5f, 1e-3);
  // The first silent frame follows straight after the last data frame at 99, and the last silent
  // frame sits just before the second block of data.
  EXPECT_EQ(wav.samples[2 * 100], 0.0f);
  EXPECT_EQ(wav.samples[2 * (99 + silent)], 0.0f);
  EXPECT_NEAR(wav.samples[2 * (100 + silent)], 0.5f, 1e-3);
}

}  // namespace
}  // namespace pellora
