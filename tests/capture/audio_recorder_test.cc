/*
 * Tests AudioRecorder against FakeAudioHardware, which records the taps, aggregate devices, IO
 * procs, listeners and hardware calls a recorder makes, and lets a test hand buffers to a device's
 * input callback as if the device were running. A typical test builds the recorder from the
 * fixture's RecordingRequest, delivers interleaved float buffers (microphone streams first, the
 * system-audio tap last), stops it, and reads the WAV back. The expected file has the microphone
 * channels averaged on the left and the tap channels averaged on the right. Other tests script
 * failures in the fake to check what a failed start or stop releases, keeps or leaves on disk, and
 * cover the details text and the gaps message.
 */
#include "recorder/capture/audio_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/testing/fake_audio_hardware.h"
#include "tests/capture/wav_test_support.h"

namespace pellora {
namespace {

using testing::exactSample;
using testing::readWav;
using testing::TempDir;

constexpr AudioObjectID micID = 10;
constexpr AudioObjectID speakersID = 20;
// Process objects the fixture maps from this test's own pid and from otherPID, so a test can check
// that excluded pids come back translated into these ids.
constexpr AudioObjectID ownProcess = 500;
constexpr AudioObjectID otherProcess = 600;
constexpr std::int32_t otherPID = 4242;

class AudioRecorderTest : public ::testing::Test {
 protected:
  // The microphone has 2 input channels at 48000 Hz and the default output has 2 output channels
  // at 44100 Hz. 31337 has no process object, so it shows how the recorder treats an excluded pid
  // without audio.
  AudioRecorderTest() {
    hardware.addDevice({micID, "usb-mic", "USB Mic", {2}, {}, 48000});
    hardware.addDevice({speakersID, "speakers", "Speakers", {}, {2}, 44100});
    hardware.setDefaultOutput(speakersID);
    hardware.setProcessObject(std::int32_t(getpid()), ownProcess);
    hardware.setProcessObject(otherPID, otherProcess);
    request.mic = InputDevice{micID, "usb-mic", "USB Mic"};
    request.excludedPIDs = {otherPID, 31337};
    request.path = folder.file("meeting.wav");
  }

  std::unique_ptr<AudioRecorder> start() {
    // The constructor runs the whole start and throws AudioObject::Failure when a step fails. The
    // callback only counts loss notices, which the tests read back through micLost.
    return std::make_unique<AudioRecorder>(hardware, request, [this] { ++micLost; });
  }

  // One callback: stream 0 is the 2-channel microphone, stream 1 the stereo tap.
  void deliver(AudioObjectID device, const std::vector<float>& mic, const std::vector<float>& tap) {
    // The byte size is the float count times sizeof(float): 2 channels of 100 frames give 200
    // floats, or 800 bytes. Both buffers are declared as 2 channels.
    AudioBuffer buffers[2] = {
        {2, std::uint32_t(mic.size() * sizeof(float)), mic.data()},
        {2, std::uint32_t(tap.size() * sizeof(float)), tap.data()},
    };
    // An ASSERT inside a void helper returns only from the helper, so the calling test keeps
    // running after a failed delivery.
    ASSERT_TRUE(hardware.deliver(device, AudioBufferList{2, buffers}, AudioTimeStamp{}));
  }

  // Nothing of a recording is left behind.
  void expectNothingLeft() {
    EXPECT_TRUE(hardware.liveTaps.empty());
    EXPECT_TRUE(hardware.liveAggregates.empty());
    EXPECT_EQ(hardware.liveIOProcs(), 0u);
    EXPECT_EQ(hardware.listenerCount(micID, AudioRecorder::aliveAddress), 0u);
    // The output file counts as left behind, so a recording that fails must also remove the file
    // it created.
    EXPECT_FALSE(std::filesystem::exists(request.path));
  }

  // Members are destroyed in reverse order, so the recorder's hardware and request go before the
  // temporary folder holding the file.
  TempDir folder;
  FakeAudioHardware hardware;
  RecordingRequest request;
  int micLost = 0;
};

TEST_F(AudioRecorderTest, MixesMicrophoneLeftAndTapRight) {
  auto recorder = start();
  const AudioObjectID device = recorder->aggregateDevice();
  // Interleaved stereo: frame i holds its two channels at 2 * i and 2 * i + 1.
  std::vector<float> mic(2 * 100), tap(2 * 100);
  for (int i = 0; i < 100; ++i) {
    mic[2 * i] = exactSample(2 * i);
    mic[2 * i + 1] = exactSample(4 * i);
    tap[2 * i] = exactSample(-2 * i);
    tap[2 * i + 1] = exactSample(-6 * i);
  }
  deliver(device, mic, tap);
  EXPECT_EQ(recorder->meter().cycles(), 1u);
  // The levels are the peak of each side over the callback. At i = 99 the microphone average is 3
  // * 99 = 297 and the tap average has magnitude 4 * 99 = 396, so the right level is positive even
  // though the tap samples are negative.
  EXPECT_EQ(recorder->meter().take(), (LevelMeter::Levels{exactSample(297), exactSample(396)}));
  // Stop before reading, so the file is complete on disk.
  recorder->stop();

  const auto contents = readWav(request.path);
  ASSERT_EQ(contents.frames(), 100u);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(contents.samples[2 * i], exactSample(3 * i));       // (m1 + m2) / 2
    EXPECT_EQ(contents.samples[2 * i + 1], exactSample(-4 * i));  // (tL + tR) / 2
  }
}

// The channel count per stream varies, and the microphone may span several streams. The left
// channel must be the mean over every microphone channel of every stream, and the right the mean
// over the tap's channels.
TEST_F(AudioRecorderTest, AveragesMicrophoneAndTapChannelsOfAnyStreamLayout) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> micStreams;
    std::uint32_t tapChannels;
  };
  const Case cases[] = {
      {"mono mic, stereo tap", {1}, 2},
      {"mic of two streams (1 + 2 channels), mono tap", {1, 2}, 1},
      {"six-channel mic, four-channel tap", {6}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case keeps the devices and live objects of one case out of the next.
    FakeAudioHardware fresh;
    fresh.addDevice({micID, "usb-mic", "USB Mic", c.micStreams, {}, 48000});
    // This sets how many channels the fake gives the tap stream.
    fresh.tapChannels = c.tapChannels;
    // This fake maps no pid to a process object.
    request.excludedPIDs.clear();
    AudioRecorder recorder(fresh, request, [] {});
    // Channel k of every stream holds 0.1 * (k + 1) on the mic side, -0.05 * (k + 1) on the tap.
    std::vector<std::uint32_t> streams = c.micStreams;
    streams.push_back(c.tapChannels);
    constexpr std::uint32_t frames = 8;
    std::vector<std::vector<float>> data;
    std::vector<AudioBuffer> buffers;
    double micSum = 0, micChannels = 0, tapSum = 0;
    for (std::size_t s = 0; s < streams.size(); ++s) {
      // The tap is always the last stream, after all the microphone streams.
      const bool tap = s + 1 == streams.size();
      std::vector<float> samples(frames * streams[s]);
      // k restarts at 0 in each stream, so two microphone streams can both hold 0.1 in their first
      // channel.
      for (std::uint32_t k = 0; k < streams[s]; ++k) {
        const float value = tap ? -0.05f * float(k + 1) : 0.1f * float(k + 1);
        // The layout is interleaved: channel k of frame i sits at i * channels + k.
        for (std::uint32_t i = 0; i < frames; ++i) samples[i * streams[s] + k] = value;
        (tap ? tapSum : micSum) += value;
        if (!tap) ++micChannels;
      }
      data.push_back(std::move(samples));
    }
    for (std::size_t s = 0; s < streams.size(); ++s) {
      buffers.push_back(
          {streams[s], std::uint32_t(data[s].size() * sizeof(float)), data[s].data()});
    }
    ASSERT_TRUE(fresh.deliver(recorder.aggregateDevice(),
                              AudioBufferList{std::uint32_t(buffers.size()), buffers.data()},
                              AudioTimeStamp{}));
    recorder.stop();
    const auto contents = readWav(request.path);
    ASSERT_EQ(contents.frames(), frames);
    // For the two-stream case, the mic sum is 0.1 + 0.1 + 0.2 over 3 channels, about 0.1333. The
    // tolerance lets the written sample differ from the exact mean by one part in 32768.
    EXPECT_NEAR(contents.samples[0], micSum / micChannels, 1.0 / 32768);
    // For the stereo tap case this is (-0.05 - 0.1) / 2 = -0.075.
    EXPECT_NEAR(contents.samples[1], tapSum / c.tapChannels, 1.0 / 32768);
  }
}

// All microphone samples are positive and all tap samples negative. The sign of each output side
// therefore shows which buffer fed it, whatever channel counts the device reports.
TEST_F(AudioRecorderTest, MicrophoneIsTheFirstBufferWhateverTheChannelCounts) {
  // The device's stream configuration and the delivered buffers may disagree (a microphone
  // re-created with another layout mid-recording): the tap must never reach the left side.
  struct Case {
    const char* name;
    std::uint32_t micDeviceChannels;
    std::uint32_t micBufferChannels;
    std::uint32_t tapChannels;
  };
  const Case cases[] = {
      {"equal counts", 2, 2, 2},
      {"device claims more than buffer 0 holds", 4, 2, 2},
      {"mono buffer, mono tap", 1, 1, 1},
      {"device claims one, buffer 0 holds two like the tap", 1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHardware fresh;
    fresh.addDevice({micID, "usb-mic", "USB Mic", {c.micDeviceChannels}, {}, 48000});
    fresh.tapChannels = c.tapChannels;
    request.excludedPIDs.clear();
    AudioRecorder recorder(fresh, request, [] {});
    constexpr std::uint32_t frames = 16;
    const std::vector<float> mic(frames * c.micBufferChannels, 0.25f);
    const std::vector<float> tap(frames * c.tapChannels, -0.5f);
    AudioBuffer buffers[2] = {
        {c.micBufferChannels, std::uint32_t(mic.size() * sizeof(float)), mic.data()},
        {c.tapChannels, std::uint32_t(tap.size() * sizeof(float)), tap.data()},
    };
    ASSERT_TRUE(
        fresh.deliver(recorder.aggregateDevice(), AudioBufferList{2, buffers}, AudioTimeStamp{}));
    recorder.stop();
    const auto contents = readWav(request.path);
    ASSERT_EQ(contents.frames(), frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      // The left side is positive only if it was taken from buffer 0, even when buffer 0 has the
      // tap's channel count or differs from the device's claim.
      ASSERT_GT(contents.samples[2 * i], 0.0f) << "frame " << i;
      ASSERT_LT(contents.samples[2 * i + 1], 0.0f) << "frame " << i;
    }
  }
}

// 20000 frames arrive in one callback. Only 16384 reach the file, and the other 3616 are dropped
// rather than queued for later.
TEST_F(AudioRecorderTest, LongCallbackQueuesOnlyTheFirst16384Frames) {
  auto recorder = start();
  deliver(recorder->aggregateDevice(), std::vector<float>(2 * 20000, 0.25f),
          std::vector<float>(2 * 20000, 0.5f));
  recorder->stop();
  EXPECT_EQ(readWav(request.path).frames(), 16384u);
}

TEST_F(AudioRecorderTest, DescribesTapAndAggregateDevice) {
  auto recorder = start();
  ASSERT_EQ(hardware.tapsCreated.size(), 1u);
  const ProcessTapDescription& tap = hardware.tapsCreated[0];
  // Our own process first; a pid without audio is skipped.
  EXPECT_EQ(tap.excludedProcesses, (std::vector<AudioObjectID>{ownProcess, otherProcess}));
  EXPECT_EQ(tap.name, "Pellora system audio");
  EXPECT_TRUE(tap.isPrivate);
  EXPECT_EQ(tap.muteBehavior, 0);
  EXPECT_EQ(tap.uuid.size(), 36u);
  // The uuid has 36 characters and none of them is a lowercase a to f.
  EXPECT_EQ(tap.uuid.find_first_of("abcdef"), std::string::npos);

  ASSERT_EQ(hardware.aggregatesCreated.size(), 1u);
  const AggregateDeviceDescription& device = hardware.aggregatesCreated[0];
  EXPECT_EQ(device.name, "Pellora Recorder");
  // rfind from position 0 matches only at the start, so this checks the uid prefix.
  EXPECT_EQ(device.uid.rfind("id.brantel.pellora.recorder.", 0), 0u);
  // The prefix is followed by exactly 36 characters, the length of a uuid.
  EXPECT_EQ(device.uid.size(), std::string("id.brantel.pellora.recorder.").size() + 36);
  // The master sub-device is named by the microphone's uid, not its id.
  EXPECT_EQ(device.master, "usb-mic");
  EXPECT_TRUE(device.isPrivate);
  EXPECT_FALSE(device.isStacked);
  EXPECT_EQ(device.subdevices, (std::vector<AggregateSubdevice>{{"usb-mic"}}));
  // The aggregate device refers to the tap by the same uuid the tap was created with.
  EXPECT_EQ(device.taps, (std::vector<AggregateTap>{{tap.uuid, true}}));

  const CaptureDetails& details = recorder->details();
  EXPECT_EQ(details.micChannels, 2u);
  EXPECT_EQ(details.systemChannels, 2u);
  // The device rate is read from the aggregate device. In this fixture it matches the microphone's
  // 48000 Hz, while the output keeps its own 44100 Hz.
  EXPECT_EQ(details.deviceRate, 48000);
  EXPECT_EQ(details.micRate, 48000);
  EXPECT_EQ(details.output, (OutputDevice{"speakers", "Speakers", 44100}));
  EXPECT_EQ(recorder->sampleRate(), 48000);
  EXPECT_TRUE(hardware.isRunning(recorder->aggregateDevice()));
  // Exactly one alive listener is registered on the microphone; expectNothingLeft later needs it
  // gone.
  EXPECT_EQ(hardware.listenerCount(micID, AudioRecorder::aliveAddress), 1u);
}

// With includesSystemAudio off, the recorder creates no tap and the callback receives a single
// microphone buffer.
TEST_F(AudioRecorderTest, WithoutSystemAudioThereIsNoTapAndTheRightChannelIsSilent) {
  request.includesSystemAudio = false;
  auto recorder = start();
  EXPECT_TRUE(hardware.tapsCreated.empty());
  ASSERT_EQ(hardware.aggregatesCreated.size(), 1u);
  EXPECT_TRUE(hardware.aggregatesCreated[0].taps.empty());
  EXPECT_EQ(recorder->details().systemChannels, 0u);
  EXPECT_FALSE(recorder->details().output.has_value());
  const std::vector<float> mic(2 * 10, 0.5f);
  AudioBuffer buffer{2, std::uint32_t(mic.size() * sizeof(float)), mic.data()};
  ASSERT_TRUE(
      hardware.deliver(recorder->aggregateDevice(), AudioBufferList{1, &buffer}, AudioTimeStamp{}));
  recorder->stop();
  const auto contents = readWav(request.path);
  ASSERT_EQ(contents.frames(), 10u);
  EXPECT_EQ(contents.samples[0], 0.5f);
  // The right channel is written as silence, not left out, so the file stays stereo.
  EXPECT_EQ(contents.samples[1], 0.0f);
}

// Each case fails one step of the start. The expected message names that step and the reason the
// layer gives. Whatever the start had already created must be gone afterwards.
TEST_F(AudioRecorderTest, StartFailuresLeaveNothingBehind) {
  using Step = FakeAudioHardware::Step;
  struct Case {
    const char* name;
    std::function<void(FakeAudioHardware&)> script;
    std::string message;
  };
  const AudioStatus nope = audio::kIllegalOperation;
  const std::string nopeText = "the audio system refused it";
  // Ids the fake hands out: the tap first, then the aggregate device.
  constexpr AudioObjectID aggregate = 1001;
  const Case cases[] = {
      {"microphone configuration",
       [](auto& hw) { hw.failProperty(micID, audio::kStreamConfiguration, audio::kBadObject); },
       "size of stream configuration failed: the audio device went away"},
      {"excluded process lookup",
       [](auto& hw) {
         hw.failProperty(audio::kSystemObject, audio::kTranslatePIDToProcessObject, -5);
       },
       "find the audio process of " + std::to_string(getpid()) + " failed: Input/output error"},
      {"tap", [&](auto& hw) { hw.failStep(Step::createProcessTap, nope); },
       "create system audio tap failed: " + nopeText},
      {"aggregate device", [&](auto& hw) { hw.failStep(Step::createAggregateDevice, nope); },
       "create aggregate device failed: " + nopeText},
      {"device rate",
       [](auto& hw) { hw.failProperty(aggregate, audio::kNominalSampleRate, audio::kBadObject); },
       "read the sample rate failed: the audio device went away"},
      {"input callback", [&](auto& hw) { hw.failStep(Step::createIOProc, nope); },
       "create IOProc failed: " + nopeText},
      {"input callback without a handle", [](auto& hw) { hw.ioProcAnswersNoHandle = true; },
       "create IOProc failed: no usable answer"},
      {"device start", [&](auto& hw) { hw.failStep(Step::startDevice, nope); },
       "start recording failed: " + nopeText},
      {"microphone listener", [&](auto& hw) { hw.failStep(Step::addListener, nope); },
       "watch the microphone failed: " + nopeText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHardware fresh;
    fresh.addDevice({micID, "usb-mic", "USB Mic", {2}, {}, 48000});
    fresh.setProcessObject(std::int32_t(getpid()), ownProcess);
    // The failure is scripted before construction, so it fires during the constructor's start.
    c.script(fresh);
    try {
      AudioRecorder recorder(fresh, request, [] {});
      // This line runs only if the constructor did not throw.
      ADD_FAILURE() << "started";
    } catch (const AudioObject::Failure& failure) {
      EXPECT_EQ(failure.message(), c.message);
    }
    EXPECT_TRUE(fresh.liveTaps.empty());
    EXPECT_TRUE(fresh.liveAggregates.empty());
    EXPECT_EQ(fresh.liveIOProcs(), 0u);
    // The aggregate is checked by id, even in cases where it was never created.
    EXPECT_FALSE(fresh.isRunning(aggregate));
    EXPECT_EQ(fresh.listenerCount(micID, AudioRecorder::aliveAddress), 0u);
    EXPECT_FALSE(std::filesystem::exists(request.path));
  }
}

// The missing subfolder makes the writer fail after the tap, the aggregate device and their setup
// already exist. The message names only the file, not its folder.
TEST_F(AudioRecorderTest, WriterFailureAfterTheDeviceExistsLeavesNothingBehind) {
  request.path = folder.file("missing/meeting.wav");
  try {
    start();
    ADD_FAILURE() << "started";
  } catch (const AudioObject::Failure& failure) {
    EXPECT_EQ(failure.message(), "create meeting.wav failed: No such file or directory");
  }
  expectNothingLeft();
}

TEST_F(AudioRecorderTest, DoesNotRemoveAFileItNeverCreated) {
  // The device rate cannot be read: the start fails before the writer touches the path.
  { std::ofstream(request.path) << "earlier recording"; }
  // 1001 is the aggregate device, so the start fails at the rate read, before any file is created.
  hardware.failProperty(1001, audio::kNominalSampleRate, audio::kBadObject);
  EXPECT_THROW(start(), AudioObject::Failure);
  // A start that fails must not delete a file it did not create, even at the requested path.
  EXPECT_TRUE(std::filesystem::exists(request.path));
}

// The two removeListener calls are the microphone's and the aggregate device's alive listeners.
// The second stop must add no calls, so each teardown step happens once.
TEST_F(AudioRecorderTest, StopTearsDownInOrderAndOnlyOnce) {
  auto recorder = start();
  hardware.calls.clear();
  recorder->stop();
  recorder->stop();
  EXPECT_EQ(hardware.calls, (std::vector<std::string>{
                                "removeListener", "removeListener", "stopDevice", "destroyIOProc",
                                "destroyAggregateDevice", "destroyProcessTap"}));
  EXPECT_TRUE(hardware.liveTaps.empty());
  EXPECT_TRUE(hardware.liveAggregates.empty());
  EXPECT_TRUE(std::filesystem::exists(request.path));
  // The file survives the stop with the device rate, 48000 Hz.
  EXPECT_EQ(readWav(request.path).rate, 48000);
}

TEST_F(AudioRecorderTest, AStopThatCannotEndTheCallbackFailsAndKeepsAllItUses) {
  auto recorder = start();
  const AudioObjectID device = recorder->aggregateDevice();
  // The stop of the device times out, so the callback may still be running.
  hardware.failStep(FakeAudioHardware::Step::stopDevice, -ETIMEDOUT);
  hardware.calls.clear();
  try {
    recorder->stop();
    FAIL() << "stop reported success while the callback may still run";
  } catch (const AudioObject::Failure& failure) {
    // Failures compare equal by action text and status.
    EXPECT_EQ(failure, AudioObject::Failure("stop recording", -ETIMEDOUT));
  }
  // Teardown ends at the failed stop. The IO proc, aggregate device and tap stay, because the
  // callback might still use them.
  EXPECT_EQ(hardware.calls,
            (std::vector<std::string>{"removeListener", "removeListener", "stopDevice"}));
  recorder.reset();
  // The callback the layer could not wait out goes on after the recorder is gone: its
  // scratch buffer, meter and writer are still there (AddressSanitizer sees any use after
  // free), and so are its IO proc and device.
  const std::vector<float> mic(2048, 0.25f);
  const std::vector<float> tap(2048, 0.5f);
  deliver(device, mic, tap);
  EXPECT_EQ(hardware.liveIOProcs(), 1u);
  EXPECT_EQ(hardware.liveAggregates.count(device), 1u);
}

// The loss callback is posted to the main queue, not run from the listener. It fires only when the
// alive value reads 0 or cannot be read.
TEST_F(AudioRecorderTest, UnpluggedMicrophoneIsReportedOnTheMainQueue) {
  auto recorder = start();
  hardware.notify(micID, AudioRecorder::aliveAddress);  // still alive
  FakeAudioHardware::runMainQueue();
  EXPECT_EQ(micLost, 0);

  hardware.setValue(micID, audio::kDeviceIsAlive, std::uint32_t{0});
  hardware.notify(micID, AudioRecorder::aliveAddress);
  EXPECT_EQ(micLost, 0);  // not before the main queue runs
  FakeAudioHardware::runMainQueue();
  EXPECT_EQ(micLost, 1);

  hardware.removeObject(micID);  // a failed read counts as gone
  hardware.notify(micID, AudioRecorder::aliveAddress);
  FakeAudioHardware::runMainQueue();
  EXPECT_EQ(micLost, 2);

  recorder->stop();
  // The listener was removed by stop, so this notice is not counted.
  hardware.notify(micID, AudioRecorder::aliveAddress);
  FakeAudioHardware::runMainQueue();
  EXPECT_EQ(micLost, 2);
}

TEST_F(AudioRecorderTest, LossOfTheCaptureDeviceEndsTheRecordingLikeALostMicrophone) {
  auto recorder = start();
  const AudioObjectID device = recorder->aggregateDevice();
  // The aggregate device has its own alive listener. Its loss reaches the same callback as a lost
  // microphone.
  hardware.setValue(device, audio::kDeviceIsAlive, std::uint32_t{1});
  hardware.notify(device, AudioRecorder::aliveAddress);
  FakeAudioHardware::runMainQueue();
  EXPECT_EQ(micLost, 0);

  hardware.setValue(device, audio::kDeviceIsAlive, std::uint32_t{0});
  hardware.notify(device, AudioRecorder::aliveAddress);
  FakeAudioHardware::runMainQueue();
  EXPECT_EQ(micLost, 1);
  recorder->stop();
  // Stop removes the device's listener too, and the file still has the device rate.
  EXPECT_EQ(hardware.listenerCount(device, AudioRecorder::aliveAddress), 0u);
  EXPECT_EQ(readWav(request.path).rate, 48000);
}

// The fake runs the aggregate's callback on its own thread, either at real-time pace or as fast as
// it can. Every cycle must be counted by the meter and written without a failed write.
TEST_F(AudioRecorderTest, SimulatedDeviceThreadRecordsEveryFrame) {
  struct Case {
    bool realTimePace;
    std::uint64_t cycles;
  };
  for (const Case c : {Case{false, 200}, Case{true, 10}}) {
    SCOPED_TRACE(c.realTimePace ? "real-time pace" : "as fast as possible");
    FakeAudioHardware fresh;
    fresh.addDevice({micID, "usb-mic", "USB Mic", {2}, {}, 48000});
    const AudioObjectID aggregate = 1001;
    // Two stereo streams, 1024 frames per cycle at 48000 Hz. The generator gives frame index
    // modulo 1000 on stream 0 and its negative on stream 1.
    fresh.simulate(aggregate, {{2, 2},
                               1024,
                               48000,
                               c.realTimePace,
                               c.cycles,
                               [](std::uint64_t frame, std::uint32_t stream, std::uint32_t) {
                                 const float value = exactSample(std::int64_t(frame % 1000));
                                 return stream == 0 ? value : -value;
                               }});
    request.excludedPIDs.clear();
    AudioRecorder recorder(fresh, request, [] {});
    ASSERT_EQ(recorder.aggregateDevice(), aggregate);
    // Wait for all cycles before stopping; an earlier stop could end the stream before the
    // expected frame count.
    fresh.waitForSimulation(aggregate);
    recorder.stop();
    EXPECT_EQ(recorder.meter().cycles(), c.cycles);
    EXPECT_TRUE(recorder.meter().firstAudioClock().has_value());
    EXPECT_EQ(recorder.failedWriteCount(), 0);
    const auto contents = readWav(request.path);
    // 200 cycles of 1024 frames give 204800 frames.
    ASSERT_EQ(contents.frames(), c.cycles * 1024);
    // Sampling every 997th frame checks positions spread across the whole file.
    for (std::uint64_t i = 0; i < contents.frames(); i += 997) {
      EXPECT_EQ(contents.samples[2 * i], exactSample(std::int64_t(i % 1000)));
      EXPECT_EQ(contents.samples[2 * i + 1], -exactSample(std::int64_t(i % 1000)));
    }
  }
}

// Fields in order: microphone name, uid, microphone rate, device rate, microphone channels, system
// channels, output.
TEST(CaptureDetailsTest, Description) {
  struct Case {
    CaptureDetails details;
    std::string text;
  };
  const OutputDevice speakers{"spk", "Speakers", 44100};
  const Case cases[] = {
      {{"USB Mic", "usb-mic", 48000, 48000, 2, 2, speakers},
       "mic \"USB Mic\" (usb-mic) at 48000 Hz, 2 ch; system audio 2 ch, output \"Speakers\" "
       "(spk) at 44100 Hz; capture device at 48000 Hz"},
      {{"USB Mic", "usb-mic", std::nullopt, 44100.9, 1, 0, std::nullopt},
       "mic \"USB Mic\" (usb-mic) at unknown rate, 1 ch; no system audio; capture device at "
       "44100 Hz"},
      {{"M", "m", 16000.5, 48000, 1, 2, std::nullopt},
       "mic \"M\" (m) at 16000 Hz, 1 ch; system audio 2 ch; capture device at 48000 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.details.description(), c.text);
  }
}

TEST(AudioRecorderGapsTest, GapsProblem) {
  // Zero failed writes give no message. The count picks buffer or buffers: 1 buffer, 12 buffers.
  EXPECT_EQ(AudioRecorder::gapsProblem(0), std::nullopt);
  EXPECT_EQ(AudioRecorder::gapsProblem(1),
            "Some audio couldn't be written (1 buffer). The recording may have gaps.");
  EXPECT_EQ(AudioRecorder::gapsProblem(12),
            "Some audio couldn't be written (12 buffers). The recording may have gaps.");
}

}  // namespace
}  // namespace pellora
