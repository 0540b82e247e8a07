// Finding a meeting program on the accessibility bus and its version: what is asked again,
// what is kept, and what runs off the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "recorder/capture/testing/fake_naming_system.h"
#include "recorder/meeting/atspi/application_directory.h"
#include "recorder/meeting/atspi/executable_versions.h"
#include "recorder/meeting/atspi/process_targets.h"
#include "recorder/meeting/atspi/testing/fake_bus_directory.h"

namespace pellora::atspi {
namespace {

using namespace std::chrono_literals;
using Answer = BusDirectory::ProcessId;
using Kind = BusDirectory::ProcessId::Kind;

TEST(ApplicationDirectory, OnlyAnsweredNamesAreKeptAndAMissingAnswerIsNeverAbsence) {
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> registry;
    std::map<std::string, Answer> first;   // answers of the first lookup
    std::map<std::string, Answer> second;  // answers of the second lookup
    ApplicationDirectory::Found firstFound;
    ApplicationDirectory::Found secondFound;
    std::vector<std::string> asked;  // every name asked, over both lookups
  } cases[] = {
      {"found, then known without asking",
       std::vector<std::string>{":1.4", ":1.5"},
       {{":1.4", {Kind::pid, 7}}, {":1.5", {Kind::pid, 42}}},
       {},
       {":1.5", true},
       {":1.5", true},
       {":1.4", ":1.5"}},
      {"a late answer is asked again and then found",
       std::vector<std::string>{":1.5"},
       {},
       {{":1.5", {Kind::pid, 42}}},
       {std::nullopt, false},
       {":1.5", true},
       {":1.5", ":1.5"}},
      {"a name without a process is absence, and is not asked again",
       std::vector<std::string>{":1.5"},
       {{":1.5", {Kind::none}}},
       {{":1.5", {Kind::pid, 42}}},
       {std::nullopt, true},
       {std::nullopt, true},
       {":1.5"}},
      {"a silent registry says nothing of the process",
       std::nullopt,
       {},
       {},
       {std::nullopt, false},
       {std::nullopt, false},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBusDirectory bus;
    bus.registry = c.registry;
    ApplicationDirectory directory;
    bus.pids = c.first;
    EXPECT_EQ(directory.find(bus, 42), c.firstFound);
    bus.pids = c.second;
    EXPECT_EQ(directory.find(bus, 42), c.secondFound);
    EXPECT_EQ(bus.asked, c.asked);
    EXPECT_EQ(bus.registryLookups, 2);
  }
}

TEST(ApplicationDirectory, ANewConnectionAsksEveryNameAgain) {
  testing::FakeBusDirectory bus;
  bus.registry = std::vector<std::string>{":1.5"};
  bus.pids[":1.5"] = {Kind::none};
  ApplicationDirectory directory;
  EXPECT_EQ(directory.find(bus, 42), (ApplicationDirectory::Found{std::nullopt, true}));
  directory.forget();
  bus.pids[":1.5"] = {Kind::pid, 42};
  EXPECT_EQ(directory.find(bus, 42), (ApplicationDirectory::Found{":1.5", true}));
}

// A search that waits until the test lets it finish, or until it is told to stop.
struct HeldSearch {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> searches{0};

  ExecutableVersions::Search search() {
    return [this](const std::filesystem::path& executable, std::stop_token stop) {
      ++searches;
      // Wakes the wait below when the owner stops the worker.
      const std::stop_callback wake(stop, [this] {
        std::lock_guard guard(lock);
        changed.notify_all();
      });
      std::unique_lock guard(lock);
      changed.wait_for(guard, 20s, [&] { return released || stop.stop_requested(); });
      return std::optional<std::string>(executable.filename().string() + "-1.0");
    };
  }
  void release() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }
};

// Asks until the search has ended (the worker is a real thread).
std::optional<std::string> awaitVersion(ExecutableVersions& versions,
                                        const std::filesystem::path& executable) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto found = versions.version(executable)) return *found;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the search never ended";
  return std::nullopt;
}

TEST(ExecutableVersions, EachExecutableIsSearchedOnceWithoutHoldingTheCaller) {
  HeldSearch held;
  ExecutableVersions versions(held.search());
  // Answered at once while the search runs, however often asked.
  EXPECT_EQ(versions.version("/opt/zoom/zoom"), std::nullopt);
  EXPECT_EQ(versions.version("/opt/zoom/zoom"), std::nullopt);
  held.release();
  EXPECT_EQ(awaitVersion(versions, "/opt/zoom/zoom"), "zoom-1.0");
  EXPECT_EQ(awaitVersion(versions, "/usr/bin/teams"), "teams-1.0");
  EXPECT_EQ(versions.version("/opt/zoom/zoom"), std::optional<std::string>("zoom-1.0"));
  EXPECT_EQ(held.searches, 2);
}

TEST(ExecutableVersions, GoingAwayStopsASearchInProgress) {
  HeldSearch held;
  const auto started = std::chrono::steady_clock::now();
  {
    ExecutableVersions versions(held.search());
    EXPECT_EQ(versions.version("/opt/zoom/zoom"), std::nullopt);
    while (held.searches == 0) std::this_thread::sleep_for(1ms);
  }
  // Far below the search's own 20 s wait: the stop reached it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A fake /proc with processes whose start time the test sets, a fake dpkg database.
class ProcessTargetsTest : public ::testing::Test {
 protected:
  void addProcess(std::int32_t pid, const pellora::testing::FakeSystem::Process& process,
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
  std::optional<std::string> versionOf(ProcessTargets& targets, std::int32_t pid) {
    const std::string_view ids[] = {"us.zoom.Zoom"};
    const std::string_view executables[] = {"zoom"};
    for (const MeetingTarget& target : targets.list(ids, executables)) {
      if (target.pid == pid) return target.appVersion;
    }
    ADD_FAILURE() << "pid " << pid << " is not a target";
    return std::nullopt;
  }

  pellora::testing::FakeSystem fake;
  AppNaming::Roots roots{fake.proc(), {}, {}};
};

TEST_F(ProcessTargetsTest, AFlatpakVersionIsReadOncePerProcessStart) {
  addProcess(300, {.comm = "zoom", .flatpakInfo = "[Application]\nname=us.zoom.Zoom\n"}, "1000");
  writeMetainfo(300, "5.1");
  ProcessTargets targets(roots, {fake.path("dpkg"), fake.path("snap")});
  EXPECT_EQ(versionOf(targets, 300), "5.1");
  // An update on disk does not change what runs...
  writeMetainfo(300, "6.0");
  EXPECT_EQ(versionOf(targets, 300), "5.1");
  // ...until the program starts again.
  restart(300, "2000");
  EXPECT_EQ(versionOf(targets, 300), "6.0");
}

TEST_F(ProcessTargetsTest, APackagedVersionArrivesFromTheWorkerForEveryProcessOfTheExecutable) {
  std::filesystem::create_directories(fake.path("dpkg/info"));
  fake.write(fake.path("dpkg/info/other.list"), "/usr/bin/other\n");
  fake.write(fake.path("dpkg/info/zoom:amd64.list"), "/opt/zoom\n/opt/zoom/zoom\n");
  fake.write(fake.path("dpkg/status"),
             "Package: other\nVersion: 1\n\nPackage: zoom\nStatus: install ok installed\n"
             "Version: 6.2.11\n");
  addProcess(400, {.comm = "zoom", .exe = "/opt/zoom/zoom"}, "1000");
  addProcess(500, {.comm = "zoom", .exe = "/opt/zoom/zoom"}, "1000");
  ProcessTargets targets(roots, {fake.path("dpkg"), fake.path("snap")});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<std::string> version;
  while (!version && std::chrono::steady_clock::now() < deadline) {
    version = versionOf(targets, 400);
    if (!version) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(version, "6.2.11");
  EXPECT_EQ(versionOf(targets, 500), "6.2.11");
}

}  // namespace
}  // namespace pellora::atspi
