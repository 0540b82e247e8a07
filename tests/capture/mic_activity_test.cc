/*
 * Tests the listing of processes that record from the microphone, built from a fake audio layer's
 * process objects and a fake process table with desktop files. The fixture runs a chat launcher
 * that matches chat.desktop, its audio helper as child pid 301, a recorder as 200 and a player as
 * 250. Each snapshot reads every listed object's pid and recording flag and names each pid from
 * the running apps. That identity is kept for as long as the pid stays in the layer's list.
 */
#include "recorder/capture/mic_activity.h"

#include <gtest/gtest.h>

#include "recorder/capture/testing/fake_audio_hardware.h"
#include "recorder/capture/testing/fake_naming_system.h"
#include "tests/capture/printers.h"

namespace pellora {
namespace {

using testing::FakeSystem;

class MicActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chat = fake.addProgram("opt/chat/chat");
    fake.addProcess(300, {.parent = 1, .comm = "chat", .exe = chat});
    fake.addProcess(
        301, {.parent = 300, .comm = "chat-audio", .exe = fake.addProgram("opt/chat/audio")});
    fake.addDesktopFile("chat.desktop", "Chat", chat);
    fake.addProcess(200, {.parent = 1, .comm = "pw-record", .exe = "/usr/bin/pw-record"});
    fake.addProcess(250, {.parent = 1, .comm = "player", .exe = "/usr/bin/player"});
  }

  // A process object of the layer.
  void addProcessObject(AudioObjectID object, std::int32_t pid, bool runningInput,
                        std::optional<std::string> bundleId = {},
                        std::optional<std::string> clientName = {}) {
    addProcessObject(hardware, object, pid, runningInput, bundleId, clientName);
  }
  // Static so a case can fill hardware other than the fixture's; bundle id and client name are set
  // only when given.
  static void addProcessObject(FakeAudioHardware& hardware, AudioObjectID object, std::int32_t pid,
                               bool runningInput, std::optional<std::string> bundleId = {},
                               std::optional<std::string> clientName = {}) {
    hardware.setValue(object, audio::kProcessPID, pid);
    hardware.setValue(object, audio::kProcessIsRunningInput, std::uint32_t(runningInput));
    if (bundleId) hardware.setString(object, audio::kProcessBundleID, *bundleId);
    if (clientName) hardware.setString(object, audio::kObjectName, *clientName);
  }

  MicActivity activity() { return activity(hardware); }
  // Whatever hardware is passed, the apps view reads the fixture's process table and desktop
  // files.
  MicActivity activity(FakeAudioHardware& on) {
    return MicActivity(on,
                       RunningApps({.proc = fake.proc(), .applications = {fake.applications()}}));
  }

  FakeSystem fake;
  FakeAudioHardware hardware;
  std::string chat;
};

TEST_F(MicActivityTest, ListsTheProcessesCapturingInputByPid) {
  addProcessObject(11, 301, true, std::nullopt, "Chat voice");
  addProcessObject(12, 250, false);
  addProcessObject(13, 200, true, "", "pw-record");
  addProcessObject(14, 4242, true);  // went away between listing and reading
  hardware.removeObject(14);
  addProcessObject(15, 280, true);
  hardware.failProperty(15, audio::kProcessIsRunningInput, audio::kBadObject);
  // Objects are listed out of pid order and include one removed after setup and one whose
  // recording flag fails with the bad-object code; both are skipped, as is 12, which is not
  // recording.
  hardware.setObjects(audio::kSystemObject, audio::kProcessObjects, {11, 12, 13, 14, 15});

  MicActivity mic = activity();
  // Output is sorted by pid, and 301 is named Chat with id chat through its parent process, not by
  // its own client name.
  EXPECT_EQ(mic.snapshot(),
            (std::vector<MicProcess>{{200, "pw-record", {}, true}, {301, "Chat", "chat", true}}));
}

TEST_F(MicActivityTest, FailsOnAnyOtherLayerFailure) {
  const struct {
    const char* name;
    std::function<void(FakeAudioHardware&)> fault;
    AudioObject::Failure failure;
  } cases[] = {
      {"listing",
       [](FakeAudioHardware& h) {
         h.failProperty(audio::kSystemObject, audio::kProcessObjects, -ECONNREFUSED);
       },
       {"size of the list of programs using audio", -ECONNREFUSED}},
      {"pid",
       [](FakeAudioHardware& h) {
         h.failProperty(11, audio::kProcessPID, audio::kUnspecifiedError);
       },
       {"read the process id", audio::kUnspecifiedError}},
      {"running input",
       [](FakeAudioHardware& h) { h.failProperty(11, audio::kProcessIsRunningInput, -EPIPE); },
       {"read whether the process records", -EPIPE}},
  };
  // Unlike a vanished object, these errors reach the caller as a Failure carrying the step's
  // description and the layer's code; each case builds fresh hardware so its fault stays its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHardware faulty;
    addProcessObject(faulty, 11, 200, true);
    faulty.setObjects(audio::kSystemObject, audio::kProcessObjects, {11});
    c.fault(faulty);
    MicActivity mic = activity(faulty);
    try {
      mic.snapshot();
      ADD_FAILURE() << "no failure";
    } catch (const AudioObject::Failure& failure) {
      EXPECT_EQ(failure, c.failure);
    }
  }
}

TEST_F(MicActivityTest, KeepsAnIdentityWhileThePidIsListed) {
  addProcessObject(11, 301, true);
  hardware.setObjects(audio::kSystemObject, audio::kProcessObjects, {11});
  MicActivity mic = activity();
  ASSERT_EQ(mic.snapshot(), (std::vector<MicProcess>{{301, "Chat", "chat", true}}));

  // Renamed on disk: the cached identity stays while the pid is listed, recording or not.
  fake.addDesktopFile("chat.desktop", "Chat Renamed", chat);
  // Moving the folder's timestamp lets a fresh lookup see the rename, as the last snapshot shows,
  // so the old name kept below can only come from the cache.
  std::filesystem::last_write_time(
      fake.applications(),
      std::filesystem::last_write_time(fake.applications()) + std::chrono::seconds(1));
  // Not recording drops the pid from the snapshot, but while it stays listed its identity is kept.
  hardware.setValue(11, audio::kProcessIsRunningInput, std::uint32_t(0));
  EXPECT_EQ(mic.snapshot(), std::vector<MicProcess>{});
  hardware.setValue(11, audio::kProcessIsRunningInput, std::uint32_t(1));
  EXPECT_EQ(mic.snapshot(), (std::vector<MicProcess>{{301, "Chat", "chat", true}}));
  EXPECT_EQ(mic.identities().size(), 1u);

  // Once the pid drops out of the list its identity goes; a reused pid is named afresh.
  hardware.setObjects(audio::kSystemObject, audio::kProcessObjects, {});
  EXPECT_EQ(mic.snapshot(), std::vector<MicProcess>{});
  EXPECT_TRUE(mic.identities().empty());
  // Listing the same pid again makes a fresh lookup, which now finds the renamed desktop file.
  hardware.setObjects(audio::kSystemObject, audio::kProcessObjects, {11});
  EXPECT_EQ(mic.snapshot(), (std::vector<MicProcess>{{301, "Chat Renamed", "chat", true}}));
}

}  // namespace
}  // namespace pellora
