#include "recorder/capture/app_naming.h"

#include <gtest/gtest.h>

#include "recorder/capture/testing/fake_naming_system.h"
#include "recorder/capture/xdg/desktop_apps.h"
#include "tests/capture/printers.h"

namespace pellora {
namespace {

using testing::FakeSystem;

const char kHintToTool[] =
    "HOME=/home/u\0GIO_LAUNCHED_DESKTOP_FILE_PID=400\0GIO_LAUNCHED_DESKTOP_FILE=";

class AppNamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An application installed in its own folder, with a helper and a renderer below it.
    meet = fake.addProgram("opt/meet/meet");
    const std::string helper = fake.addProgram("opt/meet/meet-helper");
    fake.addProcess(100, {.parent = 1, .comm = "meet", .exe = meet});
    fake.addProcess(101, {.parent = 100, .comm = "meet-helper", .exe = helper});
    fake.addProcess(102, {.parent = 101, .comm = "meet", .exe = meet});
    fake.addDesktopFile("meet.desktop", "Meet App", meet + " %U");
    // A hidden handler of the same program sorts first but is not the application.
    fake.addDesktopFile("a-meet-handler.desktop", "Meet Link Handler", meet + " --url",
                        "NoDisplay=true\n");

    // A bare command-line program started from a shell.
    fake.addProcess(200, {.parent = 1, .comm = "bash", .exe = "/usr/bin/bash"});
    fake.addProcess(201, {.parent = 200, .comm = "pw-record", .exe = "/usr/bin/pw-record"});

    // An application whose desktop file starts a launcher script beside it.
    fake.addProcess(300, {.parent = 1, .comm = "chat", .exe = fake.addProgram("opt/chat/chat")});
    chatLauncher = fake.addProgram("opt/chat/start-chat");
    fake.addDesktopFile("chat-app.desktop", "Chat", chatLauncher);

    // Started by a launcher that named its desktop file; a program started from it inherits
    // the hint but is not what was launched.
    const auto tool =
        fake.addDesktopFile("kde/tool.desktop", "Tool Deluxe", fake.addProgram("opt/tool/run"));
    const std::string hint = std::string(kHintToTool, sizeof kHintToTool - 1) + tool.string();
    fake.addProcess(400, {.parent = 1, .comm = "tool", .exe = "/usr/bin/tool", .environ = hint});
    fake.addProcess(
        401, {.parent = 400, .comm = "pw-record", .exe = "/usr/bin/pw-record", .environ = hint});

    // Sandboxes: Flatpak by its info file or by its scope, snap by its scope.
    fake.addProcess(499, {.parent = 1, .comm = "bwrap", .exe = "/usr/bin/bwrap"});
    fake.addProcess(500, {.parent = 499,
                          .comm = "zoom",
                          .exe = "/app/zoom/zoom",
                          .flatpakInfo = "[Application]\nname=us.zoom.Zoom\nruntime=x\n"});
    fake.addDesktopFile("us.zoom.Zoom.desktop", "Zoom Workplace",
                        fake.addProgram("bin/flatpak") + " run us.zoom.Zoom");
    fake.addProcess(501, {.parent = 1,
                          .comm = "notes",
                          .cgroup = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                    "app-flatpak-org.example.Notes-77.scope\n"});
    fake.addProcess(600, {.parent = 1,
                          .comm = "teams-for-linux",
                          .exe = "/snap/teams-for-linux/42/teams-for-linux",
                          .cgroup = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                                    "snap.teams-for-linux.teams-for-linux-"
                                    "1b2c3d4e-0000-4000-8000-00000000abcd.scope\n"});
    fake.addDesktopFile("teams-for-linux_teams-for-linux.desktop", "Teams for Linux",
                        fake.addProgram("snap/bin/teams-for-linux"));

    // Known only through the id its audio client gave.
    fake.addProcess(700, {.parent = 1, .comm = "parecord", .exe = "/usr/bin/parecord"});
    fake.addDesktopFile("org.example.Recorder.desktop", "Recorder", fake.addProgram("opt/rec/rec"));

    // An interpreter named in some desktop file's Exec line is not that application.
    const std::string python = fake.addProgram("bin/python3");
    fake.addDesktopFile("py-tool.desktop", "Py Tool", python + " /opt/py-tool/main.py");
    fake.addProcess(750, {.parent = 1, .comm = "python3", .exe = python});

    // Another user's process: no exe link; a command name that is not UTF-8.
    fake.addProcess(800, {.parent = 1, .comm = "rec\xFF"});
  }

  AppNaming naming() {
    return AppNaming({.proc = fake.proc(), .applications = {fake.applications()}});
  }

  FakeSystem fake;
  std::string meet;
  std::string chatLauncher;
};

TEST_F(AppNamingTest, FoldsHelpersIntoTheOutermostProcessOfTheSameApplication) {
  const struct {
    std::int32_t pid;
    std::int32_t app;
  } cases[] = {
      {102, 100},  // renderer -> helper -> main program, all in /opt/meet
      {101, 100}, {100, 100},
      {201, 201},              // a shell is not the same application as the program it starts
      {401, 401}, {500, 500},  // the sandbox's launcher outside it is not the application
      {999, 999},              // gone
  };
  AppNaming names = naming();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(names.outermostApp(c.pid), c.app);
  }
}

TEST_F(AppNamingTest, NamesProcessesAfterTheirApplication) {
  const struct {
    std::int32_t pid;
    std::optional<std::string> bundleId;
    std::optional<std::string> applicationName;
    AppIdentity expected;
  } cases[] = {
      {102, {}, "meet-renderer", {"Meet App", "meet"}},
      {201, {}, {}, {"pw-record", {}}},
      {201, {}, "pw-record-client", {"pw-record-client", {}}},
      {300, {}, {}, {"Chat", "chat-app"}},
      {400, {}, {}, {"Tool Deluxe", "kde-tool"}},
      {401, {}, {}, {"pw-record", {}}},
      {500, "us.zoom.Zoom", "ZOOM VoiceEngine", {"Zoom Workplace", "us.zoom.Zoom"}},
      {501, {}, {}, {"notes", "org.example.Notes"}},
      {600, {}, {}, {"Teams for Linux", "teams-for-linux"}},
      {700, "org.example.Recorder", {}, {"Recorder", "org.example.Recorder"}},
      {700, "org.example.Recorder.desktop", {}, {"Recorder", "org.example.Recorder"}},
      {700, "com.example.NotInstalled", "Cool Rec", {"Cool Rec", {}}},
      {750, {}, {}, {"python3", {}}},
      {800, {}, {}, {"rec\xEF\xBF\xBD", {}}},
      {999, {}, {}, {"Unknown app", {}}},
      {999, {}, "", {"Unknown app", {}}},
  };
  AppNaming names = naming();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pid << " " << c.bundleId.value_or("-"));
    EXPECT_EQ(names.identity(c.pid, c.bundleId, c.applicationName), c.expected);
  }
}

// The kernel keeps 15 bytes of a command name; a name that long is made whole from the
// executable's file name, else from argv[0], but only by a name that begins with it.
TEST_F(AppNamingTest, ACommandNameTheKernelCutIsMadeWhole) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    FakeSystem::Process process;
    std::string expected;
  } cases[] = {
      {"the executable's name",
       {.comm = "screens_x_test_", .exe = "/opt/tests/screens_x_test_client"},
       "screens_x_test_client"},
      {"an executable replaced on disk",
       {.comm = "recording_helpe", .exe = "/opt/rec/recording_helper_v2 (deleted)"},
       "recording_helper_v2"},
      {"no exe link: argv[0]'s first word",
       {.comm = "recording_helpe", .cmdline = "/opt/rec/recording_helper --quiet\0-x\0"s},
       "recording_helper"},
      {"an interpreter's exe, argv[0] naming the program",
       {.comm = "meeting_minutes",
        .exe = "/usr/bin/python3.12",
        .cmdline = "/usr/local/bin/meeting_minutes_tool\0--fast\0"s},
       "meeting_minutes_tool"},
      {"a script run by its interpreter: nothing begins with the name",
       {.comm = "meeting_minutes",
        .exe = "/usr/bin/python3.12",
        .cmdline = "python3\0/usr/local/bin/meeting_minutes.py\0"s},
       "meeting_minutes"},
      {"a whole name is kept",
       {.comm = "notes-helper", .exe = "/usr/bin/python3.12", .cmdline = "notes-helper\0"s},
       "notes-helper"},
      {"an empty name, a kernel thread", {.comm = "", .cmdline = ""}, "Unknown app"},
      {"an empty name, an executable", {.comm = "", .exe = "/usr/bin/tool"}, "tool"},
  };
  std::int32_t pid = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.addProcess(++pid, c.process);
    EXPECT_EQ(naming().identity(pid), (AppIdentity{c.expected, {}}));
  }
}

TEST_F(AppNamingTest, AnEarlierFolderShadowsLaterOnesEvenByHidingAnEntry) {
  const auto user = fake.path("user-applications");
  std::filesystem::create_directories(user);
  FakeSystem::write(user / "chat-app.desktop",
                    "[Desktop Entry]\nType=Application\nName=Chat\n"
                    "Exec=" +
                        chatLauncher + "\nHidden=true\n");
  FakeSystem::write(user / "meet.desktop",
                    "[Desktop Entry]\nType=Application\nName=My Meet\nExec=" + meet + "\n");
  AppNaming names({.proc = fake.proc(), .applications = {user, fake.applications()}});

  EXPECT_EQ(names.identity(300), (AppIdentity{"chat", {}}));
  EXPECT_EQ(names.identity(100), (AppIdentity{"My Meet", "meet"}));
}

TEST_F(AppNamingTest, SeesApplicationsInstalledAfterTheFirstLookup) {
  const std::string newapp = fake.addProgram("opt/newapp/newapp");
  fake.addProcess(900, {.parent = 1, .comm = "newapp", .exe = newapp});
  AppNaming names = naming();
  EXPECT_EQ(names.identity(900), (AppIdentity{"newapp", {}}));
  EXPECT_EQ(names.identity(100), (AppIdentity{"Meet App", "meet"}));
  EXPECT_EQ(names.desktopApps().scans(), 1u);

  fake.addDesktopFile("newapp.desktop", "New App", newapp);
  // The kernel's timestamps are coarse; make the folder's change visible for certain.
  const auto folder = fake.applications();
  std::filesystem::last_write_time(
      folder, std::filesystem::last_write_time(folder) + std::chrono::seconds(1));
  EXPECT_EQ(names.identity(900), (AppIdentity{"New App", "newapp"}));
}

}  // namespace
}  // namespace pellora
