/*
 * These tests cover how AudioObject reads values, texts, object lists and channel counts from a
 * FakeAudioHardware. They also cover how its Failure turns a step name and a status into one
 * message. Failures are provoked by breaking single properties on a fresh fake and then matching
 * the message that names the failing step. The last test round-trips the stream configuration
 * encoding and checks that truncated bytes are rejected.
 */
#include "recorder/capture/audio_object.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "recorder/capture/testing/fake_audio_hardware.h"

namespace pellora {
namespace {

TEST(AudioObjectFailureTest, MessageNamesStepAndStatusInWords) {
  struct Case {
    AudioObject::Failure failure;
    const char* message;
  };
  const Case cases[] = {
      {{"create aggregate device", -1}, "create aggregate device failed: no usable answer"},
      {{"read the device's uid", audio::kBadObject},
       "read the device's uid failed: the audio device went away"},
      {{"create meeting.wav", -ENOENT}, "create meeting.wav failed: No such file or directory"},
      {{"close file", -34}, "close file failed: the disk is full"},
      {{"play test sound", -EPIPE, "PipeWire closed the connection (Broken pipe)"},
       "play test sound failed: PipeWire closed the connection (Broken pipe)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.failure.message(), c.message);
  // A reader names the property in words and takes the layer's own words for its status.
  FakeAudioHardware hardware;
  // Only the size query of the list fails here, so the step is named as the list's size and the
  // errno's text comes from the layer.
  hardware.failProperty(audio::kSystemObject, audio::kProcessObjects, -EPIPE);
  try {
    AudioObject(hardware).readObjects(audio::kSystemObject, audio::kProcessObjects);
    ADD_FAILURE() << "read";
  } catch (const AudioObject::Failure& failure) {
    EXPECT_EQ(failure.message(), "size of the list of programs using audio failed: Broken pipe");
    EXPECT_EQ(failure.status(), -EPIPE);
  }
  // The same value is written both ways: fourCharCode puts the first character in the highest
  // byte. kRingFull equals 0x72696E67 in decimal.
  EXPECT_EQ(fourCharCode("ring"), 0x72696E67u);
  EXPECT_EQ(audio::kRingFull, 1919512167);
}

class AudioObjectTest : public ::testing::Test {
 protected:
  // Device 7 has the uid "mic-uid", runs at 44100 Hz and has streams of 2 and 1 input channels.
  AudioObjectTest() { hardware.addDevice({7, "mic-uid", "Mic", {2, 1}, {}, 44100}); }

  FakeAudioHardware hardware;
  AudioObject reader{hardware};
};

TEST_F(AudioObjectTest, ReadsValuesTextsListsAndChannels) {
  // The type of the last argument sets the type read: a double for the rate, a 32-bit integer for
  // the alive flag.
  EXPECT_EQ(reader.read(7, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0), 44100.0);
  EXPECT_EQ(reader.read(7, audio::kDeviceIsAlive, audio::kScopeGlobal, std::uint32_t{0}), 1u);
  EXPECT_EQ(reader.readString(7, audio::kDeviceUID), "mic-uid");
  EXPECT_EQ(reader.readObjects(audio::kSystemObject, audio::kDevices),
            std::vector<AudioObjectID>{7});
  // The two input streams, 2 and 1 channels, sum to 3.
  EXPECT_EQ(reader.inputChannelCount(7), 3u);
  hardware.setProcessObject(99, 123);
  EXPECT_EQ(reader.processObject(99), 123u);
  // A pid that has no audio process reads as object 0, not as a Failure.
  EXPECT_EQ(reader.processObject(100), 0u);  // no audio: absent, not a failure
}

TEST(AudioObjectFailuresTest, FailuresNameTheStep) {
  using Hardware = FakeAudioHardware;
  struct Case {
    const char* name;
    std::function<void(Hardware&)> script;
    std::function<void(const AudioObject&)> read;
    AudioObject::Failure expected;
  };
  const AudioStatus gone = audio::kBadObject;
  // Each list read is two steps. failProperty breaks the size query and failPropertyData breaks
  // the data read, and each step has its own wording.
  const Case cases[] = {
      {"value",
       [](Hardware& hw) { hw.removeObject(7); },
       [](const AudioObject& r) { r.read(7, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0); },
       {"read the sample rate", gone}},
      {"text",
       [](Hardware& hw) { hw.failProperty(7, audio::kObjectName, -5); },
       [](const AudioObject& r) { r.readString(7, audio::kObjectName); },
       {"read the name", -5}},
      {"empty text",
       [](Hardware& hw) { hw.setString(7, audio::kProcessBundleID, ""); },
       [](const AudioObject& r) { r.readString(7, audio::kProcessBundleID); },
       {"read the application id", -1}},
      {"list size",
       [](Hardware& hw) { hw.failProperty(audio::kSystemObject, audio::kDevices, -5); },
       [](const AudioObject& r) { r.readObjects(audio::kSystemObject, audio::kDevices); },
       {"size of the device list", -5}},
      {"list data",
       [](Hardware& hw) { hw.failPropertyData(audio::kSystemObject, audio::kDevices, -6); },
       [](const AudioObject& r) { r.readObjects(audio::kSystemObject, audio::kDevices); },
       {"read the device list", -6}},
      {"configuration size",
       [&](Hardware& hw) { hw.failProperty(7, audio::kStreamConfiguration, gone); },
       [](const AudioObject& r) { r.inputChannelCount(7); },
       {"size of stream configuration", gone}},
      {"configuration data",
       [](Hardware& hw) { hw.failPropertyData(7, audio::kStreamConfiguration, -7); },
       [](const AudioObject& r) { r.inputChannelCount(7); },
       {"read stream configuration", -7}},
      {"process",
       [](Hardware& hw) {
         hw.failProperty(audio::kSystemObject, audio::kTranslatePIDToProcessObject, -8);
       },
       [](const AudioObject& r) { r.processObject(4242); },
       {"find the audio process of 4242", -8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh fake with device 7, so a broken property cannot carry into the next
    // case.
    Hardware hardware;
    hardware.addDevice({7, "mic-uid", "Mic", {2, 1}, {}, 44100});
    c.script(hardware);
    const AudioObject reader(hardware);
    try {
      c.read(reader);
      ADD_FAILURE() << "read";
    } catch (const AudioObject::Failure& failure) {
      // Messages are compared rather than the Failure values, since the message holds both the
      // step and the status in words.
      EXPECT_EQ(failure.message(), c.expected.message());
    }
  }
}

TEST(StreamConfigurationTest, RoundTripsAndRejectsShortData) {
  const std::vector<std::uint32_t> channels{2, 6, 1};
  std::vector<std::uint32_t> decoded;
  ASSERT_TRUE(decodeStreamConfiguration(encodeStreamConfiguration(channels), decoded));
  EXPECT_EQ(decoded, channels);
  auto bytes = encodeStreamConfiguration(channels);
  // Dropping the final byte leaves data one byte short, which decoding must reject, as it must
  // reject no bytes at all.
  bytes.pop_back();
  EXPECT_FALSE(decodeStreamConfiguration(bytes, decoded));
  EXPECT_FALSE(decodeStreamConfiguration({}, decoded));
}

}  // namespace
}  // namespace pellora
