// The running applications: when the process list is read, what is kept per process, which
// process stands for an application, and installed versions.
#include "recorder/capture/running_apps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "recorder/capture/testing/fake_naming_system.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

// A fake /proc with processes whose start time the test sets, a fake dpkg database.
class RunningAppsTest : public ::testing::Test {
 protected:
  void addProcess(std::int32_t pid, const testing::FakeSystem::Process& process,
                  const std::string& startTime) {
    fake.addProcess(pid, process);
    restart(pid, startTime);
  }
  // Field 22 of stat is the start time: a new value is a new process with the same id.
  void restart(std::int32_t pid, const std::string& startTime) {
    fake.write(fake.proc() / std::to_string(pid) / "stat",
               std::to_string(pid) + " (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + startTime +
                   " 0 0\n");
  }
  void writeMetainfo(std::int32_t pid, const std::string& version) {
    const auto folder = fake.proc() / std::to_string(pid) / "root/app/share/metainfo";
    std::filesystem::create_directories(folder);
    fake.write(folder / "us.zoom.Zoom.metainfo.xml",
               "<component><releases><release version=\"" + version +
                   "\" date=\"2024-01-01\"/></releases></component>\n");
  }
  std::optional<std::string> versionOf(RunningApps& apps, std::int32_t pid) {
    const std::string_view ids[] = {"us.zoom.Zoom"};
    const std::string_view executables[] = {"zoom"};
    apps.refresh();
    for (const RunningApp& app : apps.find(ids, executables)) {
      if (app.pid == pid) return app.version;
    }
    ADD_FAILURE() << "pid " << pid << " is not a target";
    return std::nullopt;
  }

  testing::FakeSystem fake;
  AppNaming::Roots roots{fake.proc(), {}, {}};
};

TEST_F(RunningAppsTest, AFlatpakVersionIsReadOncePerProcessStart) {
  addProcess(300, {.comm = "zoom", .flatpakInfo = "[Application]\nname=us.zoom.Zoom\n"}, "1000");
  writeMetainfo(300, "5.1");
  RunningApps targets(roots, {fake.path("dpkg"), fake.path("snap")});
  EXPECT_EQ(versionOf(targets, 300), "5.1");
  // An update on disk does not change what runs...
  writeMetainfo(300, "6.0");
  EXPECT_EQ(versionOf(targets, 300), "5.1");
  // ...until the program starts again.
  restart(300, "2000");
  EXPECT_EQ(versionOf(targets, 300), "6.0");
}

TEST_F(RunningAppsTest, APackagedVersionArrivesFromTheWorkerForEveryProcessOfTheExecutable) {
  std::filesystem::create_directories(fake.path("dpkg/info"));
  fake.write(fake.path("dpkg/info/other.list"), "/usr/bin/other\n");
  fake.write(fake.path("dpkg/info/zoom:amd64.list"), "/opt/zoom\n/opt/zoom/zoom\n");
  fake.write(fake.path("dpkg/status"),
             "Package: other\nVersion: 1\n\nPackage: zoom\nStatus: install ok installed\n"
             "Version: 6.2.11\n");
  addProcess(400, {.comm = "zoom", .exe = "/opt/zoom/zoom"}, "1000");
  addProcess(500, {.comm = "zoom", .exe = "/opt/zoom/zoom"}, "1000");
  RunningApps targets(roots, {fake.path("dpkg"), fake.path("snap")});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<std::string> version;
  while (!version && std::chrono::steady_clock::now() < deadline) {
    version = versionOf(targets, 400);
    if (!version) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(version, "6.2.11");
  EXPECT_EQ(versionOf(targets, 500), "6.2.11");
}

TEST_F(RunningAppsTest, TheProcessListIsReadAtARefreshAndAProcessIsNamedOncePerStart) {
  const std::string zoom = "[Application]\nname=us.zoom.Zoom\n";
  addProcess(300, {.comm = "zoom", .flatpakInfo = zoom}, "1000");
  RunningApps apps(roots);
  apps.refresh();
  EXPECT_EQ(apps.processesOf("us.zoom.Zoom"), (std::unordered_set<std::int32_t>{300}));

  // Between refreshes the answer is the last listing's, whatever runs meanwhile.
  addProcess(301, {.comm = "zoom", .flatpakInfo = zoom}, "1000");
  fake.removeProcess(300);
  EXPECT_EQ(apps.processesOf("us.zoom.Zoom"), (std::unordered_set<std::int32_t>{300}));
  apps.refresh();
  EXPECT_EQ(apps.processesOf("us.zoom.Zoom"), (std::unordered_set<std::int32_t>{301}));

  // A running process keeps its name; the same pid started again is named afresh.
  fake.write(fake.proc() / "301/root/.flatpak-info", "[Application]\nname=org.other.App\n");
  apps.refresh();
  EXPECT_EQ(apps.processesOf("us.zoom.Zoom"), (std::unordered_set<std::int32_t>{301}));
  restart(301, "2000");
  apps.refresh();
  EXPECT_TRUE(apps.processesOf("us.zoom.Zoom").empty());
  EXPECT_EQ(apps.processesOf("org.other.App"), (std::unordered_set<std::int32_t>{301}));
}

TEST_F(RunningAppsTest, AProcessIsNamedAfterTheOutermostProcessOfItsApplication) {
  fake.addProcess(500, {.comm = "zoom", .exe = "/opt/zoom/zoom"});
  fake.addProcess(501, {.parent = 500, .comm = "zoom_helper", .exe = "/opt/zoom/zoom_helper"});
  fake.addProcess(502, {.parent = 501, .comm = "sh", .exe = "/usr/bin/sh"});
  const struct {
    std::int32_t pid;
    std::optional<std::string> app;
  } cases[] = {
      {500, "zoom"},  // the application itself
      {501, "zoom"},  // a helper from the same application folder
      {502, "sh"},    // another program it started
      {503, std::nullopt},
  };
  RunningApps apps(roots);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(apps.appOf(c.pid), c.app);
  }
}

}  // namespace
}  // namespace pellora
