/*
 * Tests OutputDevice and OutputWatch against FakeAudioHardware: reading the default output's uid,
 * name and rate, describing it, and watching the system object's default-output property.
 * Notifications are checked after the fake's main queue runs. The watch reports only a move to a
 * device with a different uid. Its listener is removed once, however often stop is called and
 * whether or not the watch is then destroyed.
 */
#include "recorder/capture/output_device.h"

#include <gtest/gtest.h>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/testing/fake_audio_hardware.h"

namespace pellora {
namespace {

class OutputDeviceTest : public ::testing::Test {
 protected:
  OutputDeviceTest() {
    // Objects 20 and 21 carry a uid, a name and a nominal rate; 20 is the default output every
    // test starts from.
    hardware.addDevice({20, "speakers", "Speakers", {}, {2}, 48000});
    hardware.addDevice({21, "hdmi", "HDMI", {}, {8}, 44100});
    hardware.setDefaultOutput(20);
  }
  FakeAudioHardware hardware;
};

TEST_F(OutputDeviceTest, ReadsTheDefaultOutputAndDescribesIt) {
  EXPECT_EQ(OutputDevice::current(hardware), (OutputDevice{"speakers", "Speakers", 48000}));
  // A failing rate read leaves rate empty instead of failing the whole read, unlike a failing name
  // read below.
  hardware.failProperty(20, audio::kNominalSampleRate, -3);
  const OutputDevice device = OutputDevice::current(hardware);
  EXPECT_EQ(device.rate, std::nullopt);
  EXPECT_EQ(device.description(), "output \"Speakers\" (speakers) at unknown rate");
  // The fraction is dropped, not rounded: 44100.7 prints as 44100 Hz.
  EXPECT_EQ((OutputDevice{"hdmi", "HDMI", 44100.7}).description(),
            "output \"HDMI\" (hdmi) at 44100 Hz");
  EXPECT_EQ(device.movedMessage(), "System audio moved to Speakers; the recording goes on.");
}

TEST_F(OutputDeviceTest, UnreadableNameFailsTheRead) {
  hardware.failProperty(20, audio::kObjectName, audio::kBadObject);
  EXPECT_THROW(OutputDevice::current(hardware), AudioObject::Failure);
}

TEST_F(OutputDeviceTest, WatchReportsEachMoveToAnotherDeviceUntilStopped) {
  std::vector<OutputDevice> seen;
  auto watch = std::make_unique<OutputWatch>(
      hardware, [&](const OutputDevice& device) { seen.push_back(device); });
  const PropertyAddress address = OutputWatch::address;

  hardware.setDefaultOutput(21);
  hardware.notify(audio::kSystemObject, address);
  hardware.notify(audio::kSystemObject, address);  // the same device announced again
  FakeAudioHardware::runMainQueue();
  // One entry only, so a repeated announcement of the current uid is not reported.
  EXPECT_EQ(seen, (std::vector<OutputDevice>{OutputDevice{"hdmi", "HDMI", 44100}}));

  // Unreadable for a moment (no default while the session manager restarts), then the same
  // device as a new object: no move.
  hardware.failProperty(21, audio::kObjectName, audio::kBadObject);
  hardware.notify(audio::kSystemObject, address);
  // Object 22 has the same uid as 21, so switching to it is no move: uids are compared, not object
  // ids.
  hardware.addDevice({22, "hdmi", "HDMI", {}, {2}, 44100});
  hardware.setDefaultOutput(22);
  hardware.notify(audio::kSystemObject, address);
  FakeAudioHardware::runMainQueue();
  // Neither the unreadable moment nor the new object added a report.
  EXPECT_EQ(seen.size(), 1u);

  hardware.setDefaultOutput(20);
  hardware.notify(audio::kSystemObject, address);
  FakeAudioHardware::runMainQueue();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].uid, "speakers");

  watch->stop();
  // The second stop does not remove again: the count below shows removeListener ran once across
  // both stops and the destruction.
  watch->stop();
  EXPECT_EQ(hardware.listenerCount(audio::kSystemObject, address), 0u);
  watch.reset();
  EXPECT_EQ(std::count(hardware.calls.begin(), hardware.calls.end(), "removeListener"), 1);
}

TEST_F(OutputDeviceTest, ReleasingTheWatchRemovesItsListener) {
  {
    OutputWatch watch(hardware, [](const OutputDevice&) {});
  }
  EXPECT_EQ(hardware.listenerCount(audio::kSystemObject, OutputWatch::address), 0u);
}

TEST_F(OutputDeviceTest, WatchCreationFailure) {
  // The failure message joins the step's description with the system text for the code.
  hardware.failStep(FakeAudioHardware::Step::addListener, -12);
  try {
    OutputWatch watch(hardware, [](const OutputDevice&) {});
    // Reached only if construction did not throw.
    ADD_FAILURE() << "watching";
  } catch (const AudioObject::Failure& failure) {
    EXPECT_EQ(failure.message(), "watch the output device failed: Cannot allocate memory");
  }
}

}  // namespace
}  // namespace pellora
