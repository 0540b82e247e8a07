/*
 * Tests listing, default lookup and channel counting of input devices against fake hardware whose
 * devices carry per-stream input and output channel counts.
 */
#include "recorder/capture/input_devices.h"

#include <gtest/gtest.h>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/testing/fake_audio_hardware.h"

namespace pellora {
namespace {

class InputDevicesTest : public ::testing::Test {
 protected:
  InputDevicesTest() {
    hardware.addDevice({3, "usb", "USB Mic", {1}, {}, 48000});
    hardware.addDevice({4, "speakers", "Speakers", {}, {2}, 48000});  // output only
    hardware.addDevice({5, "silent", "No Inputs", {0}, {2}, 48000});
    hardware.addDevice({6, "array", "Mic Array", {2, 2}, {}, 16000});
    hardware.addDevice({8, "broken", "Broken", {1}, {}, 48000});
    hardware.failProperty(8, audio::kStreamConfiguration, audio::kBadObject);
    hardware.setDefaultInput(6);
  }
  FakeAudioHardware hardware;
};

TEST_F(InputDevicesTest, ListsDevicesWithInputChannelsInOrder) {
  // Only 3 and 6 have input channels: 4 has no input streams, 5 has a zero-channel stream, and 8,
  // whose stream layout can't be read, is left out rather than failing the list.
  EXPECT_EQ(InputDevices::all(hardware),
            (std::vector<InputDevice>{{3, "usb", "USB Mic"}, {6, "array", "Mic Array"}}));
}

TEST_F(InputDevicesTest, UnreadableNameFailsTheWholeList) {
  // An unreadable name, unlike an unreadable stream layout, throws for the whole list.
  hardware.failProperty(6, audio::kObjectName, audio::kBadObject);
  EXPECT_THROW(InputDevices::all(hardware), AudioObject::Failure);
}

TEST_F(InputDevicesTest, DefaultInputAndChannelCount) {
  const InputDevice device = InputDevices::defaultInput(hardware);
  EXPECT_EQ(device, (InputDevice{6, "array", "Mic Array"}));
  // The default's two input streams of two channels each add up to 4.
  EXPECT_EQ(InputDevices::channelCount(hardware, device), 4u);
  hardware.removeObject(6);
  // Once the default device is gone, asking for it throws.
  EXPECT_THROW(InputDevices::defaultInput(hardware), AudioObject::Failure);
}

}  // namespace
}  // namespace pellora
