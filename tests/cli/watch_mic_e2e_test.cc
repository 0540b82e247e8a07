// Runs the built watch-mic against the test environment's PipeWire, with real recorders
// (pw-record) on its virtual microphone "test-mic".
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Subprocess;

namespace fs = std::filesystem;

// `name` looked up in PATH (the spawner takes paths only).
std::string programPath(const std::string& name) {
  // When PATH is unset, the search falls back to /usr/bin:/bin.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  // The search splits on ':' and returns the first entry where the name is executable. The last
  // entry has no colon, so npos takes the rest and then ends the loop; for "/a:/b" it tries
  // /a/name, then /b/name.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // If no entry holds an executable of that name, the bare name comes back unchanged.
  return name;
}

class WatchMicE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A watch that ends early must fail the test, not end it.
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Starts the recorder's watch-mic command with the given look interval in milliseconds. The env
  // entries are added to the child's environment.
  static std::unique_ptr<Subprocess> watch(std::int64_t intervalMs,
                                           std::vector<std::string> env = {}) {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{PELLORA_RECORDER_PATH, "watch-mic", "--interval-ms",
                                 std::to_string(intervalMs)},
        Subprocess::Options{.extraEnv = std::move(env)});
  }

  std::unique_ptr<Subprocess> record() {
    // Each call records into a new file in the test's directory (take0.wav, take1.wav, ...), so
    // two recorders in one test never share a file.
    const std::string file = (dir_ / ("take" + std::to_string(takes_++) + ".wav")).string();
    return std::make_unique<Subprocess>(std::vector<std::string>{
        programPath("pw-record"), "--record", "--target", "test-mic", file});
  }

  // Builds the exact object a watch line must equal. Pass nullptr as bundleId to expect a null
  // member.
  static json micInUse(const std::string& app, const json& bundleId, pid_t pid, bool active) {
    return {{"v", 1},     {"type", "micInUse"}, {"app", app}, {"bundleId", bundleId},
            {"pid", pid}, {"active", active}};
  }

  static std::vector<json> parsed(const std::vector<std::string>& lines) {
    std::vector<json> result;
    // json::parse throws on any line that isn't JSON, which fails the test.
    for (const auto& line : lines) result.push_back(json::parse(line));
    return result;
  }

  pellora::testing::TempDir temp_{"pellora-watchmic-e2e"};
  // dir_ must stay declared after temp_, since members are built in declaration order and dir_
  // reads temp_'s path.
  const fs::path dir_ = temp_.path();
  int takes_ = 0;
};

// Each case starts a fresh watch that looks every 250 ms and lets a few looks pass, then applies
// one trigger. Exit 0 with empty stdout and stderr shows the trigger ended the watch and no look
// printed anything.
TEST_F(WatchMicE2ETest, AStopTriggerEndsAQuietWatchWithNothingPrinted) {
  const struct {
    const char* name;
    std::function<void(Subprocess&)> trigger;
  } cases[] = {
      {"stop command", [](Subprocess& p) { p.write("{\"cmd\":\"stop\"}\n"); }},
      {"SIGTERM", [](Subprocess& p) { p.signal(SIGTERM); }},
      {"end of stdin", [](Subprocess& p) { p.closeStdin(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto watcher = watch(250);
    std::this_thread::sleep_for(700ms);  // a few looks at a system where nothing records
    c.trigger(*watcher);
    EXPECT_EQ(watcher->wait(10s), 0);
    EXPECT_EQ(watcher->stdoutText(), "");
    EXPECT_EQ(watcher->stderrText(), "");
  }
}

// For a native and a PulseAudio client alike, the watch must print one active line, naming the
// program with the recorder's own pid, and then one inactive line once the recorder is terminated.
TEST_F(WatchMicE2ETest, ReportsARecorderWhenItStartsAndWhenItStops) {
  const struct {
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"pw-record", {"--record", "--target", "test-mic"}},  // a native PipeWire client
      {"parecord", {"--device=test-mic"}},                  // a PulseAudio client
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto watcher = watch(250);
    std::vector<std::string> argv{programPath(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back((dir_ / (c.program + ".wav")).string());
    Subprocess recorder(argv);

    // The 15 s wait covers the recorder's start-up plus at least one 250 ms look.
    const auto started = parsed(watcher->waitForLines(1, 15s));
    ASSERT_EQ(started.size(), 1u) << watcher->stderrText();
    EXPECT_EQ(started[0], micInUse(c.program, nullptr, recorder.pid(), true));

    recorder.signal(SIGTERM);
    recorder.wait(10s);
    const auto lines = parsed(watcher->waitForLines(2, 15s));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], micInUse(c.program, nullptr, recorder.pid(), false));

    // Closing stdin ends the watch. The final count checks that no line came after the inactive
    // one.
    watcher->closeStdin();
    EXPECT_EQ(watcher->wait(10s), 0);
    EXPECT_EQ(watcher->stdoutLines().size(), 2u);
  }
}

// Both recorders start before any watch does. With a 10 s interval, each watch makes only its
// first look within the 1.5 s wait, so a watch that saw fewer than two recorders is replaced, up
// to 20 times.
TEST_F(WatchMicE2ETest, RecordersSeenInOneLookComeInPidOrder) {
  auto first = record();
  auto second = record();
  const pid_t low = std::min(first->pid(), second->pid());
  const pid_t high = std::max(first->pid(), second->pid());
  // Only the first look of each watch counts: both must already be recording by then.
  std::vector<json> lines;
  for (int attempt = 0; attempt < 20 && lines.size() < 2; ++attempt) {
    auto watcher = watch(10000);
    lines = parsed(watcher->waitForLines(2, 1500ms));
    watcher->closeStdin();
    EXPECT_EQ(watcher->wait(10s), 0);
  }
  ASSERT_EQ(lines.size(), 2u);
  // The lines must come lowest pid first, whichever recorder was started first.
  EXPECT_EQ(lines[0], micInUse("pw-record", nullptr, low, true));
  EXPECT_EQ(lines[1], micInUse("pw-record", nullptr, high, true));
}

// The recording helper is a child of the shell copy. The watch must name it after the desktop file
// found under XDG_DATA_HOME, whose Exec line points at the main program.
TEST_F(WatchMicE2ETest, AHelperIsReportedUnderItsInstalledApplication) {
  // An application folder with a main program (a copy of the shell) that starts a recording
  // helper (a copy of pw-cat), and a desktop file naming the application.
  const fs::path app = dir_ / "meetapp";
  fs::create_directories(app);
  fs::copy_file(fs::canonical("/bin/sh"), app / "meetapp");
  fs::copy_file(fs::canonical(programPath("pw-record")), app / "rec-helper");
  const fs::path applications = dir_ / "share" / "applications";
  fs::create_directories(applications);
  {
    std::ofstream desktop(applications / "org.example.MeetApp.desktop");
    desktop << "[Desktop Entry]\nType=Application\nName=Meet App\nExec="
            << (app / "meetapp").string() << " %U\n";
  }

  auto watcher = watch(250, {"XDG_DATA_HOME=" + (dir_ / "share").string()});
  // The -c script runs $0, the helper copy, in the background with $1 as its output file, then
  // waits. main exits only after the helper does.
  Subprocess main({(app / "meetapp").string(), "-c",
                   "\"$0\" --record --target test-mic \"$1\" & wait", (app / "rec-helper").string(),
                   (dir_ / "helper.wav").string()});
  const auto lines = parsed(watcher->waitForLines(1, 15s));
  ASSERT_EQ(lines.size(), 1u) << watcher->stderrText();
  // The reported pid is the helper's, not main's: the process that records is reported, under the
  // application of the program that started it.
  const pid_t helper = lines[0]["pid"].get<pid_t>();
  EXPECT_NE(helper, main.pid());
  EXPECT_EQ(lines[0], micInUse("Meet App", "org.example.MeetApp", helper, true));

  ::kill(helper, SIGTERM);
  // The helper is signalled directly. A bare wait in the shell returns 0, so main's status is 0
  // whatever the helper's is.
  EXPECT_EQ(main.wait(10s), 0);
  const auto all = parsed(watcher->waitForLines(2, 15s));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], micInUse("Meet App", "org.example.MeetApp", helper, false));
  watcher->signal(SIGTERM);
  EXPECT_EQ(watcher->wait(10s), 0);
}

// The server is started with its own PIPEWIRE_CORE name. The test waits up to 100 × 50 ms = 5 s
// for that name to appear in XDG_RUNTIME_DIR, then points the watch at it through PIPEWIRE_REMOTE.
TEST_F(WatchMicE2ETest, ASoundServerThatGoesAwayIsWaitedForAndSaidOnce) {
  // A private PipeWire daemon of its own, so stopping it leaves the shared one alone.
  const std::string core = "pellora-watchmic-" + std::to_string(::getpid());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  Subprocess server({programPath("pipewire")}, {.extraEnv = {"PIPEWIRE_CORE=" + core}});
  for (int i = 0; i < 100 && !fs::exists(fs::path(runtime) / core); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(fs::path(runtime) / core)) << server.stderrText();

  auto watcher = watch(250, {"PIPEWIRE_REMOTE=" + core});
  std::this_thread::sleep_for(700ms);
  // After 700 ms of looks the server is stopped, and it is never started again.
  server.signal(SIGTERM);
  server.wait(10s);
  // Gone for good: the watch goes on trying, says so once, and still stops when asked.
  std::this_thread::sleep_for(2s);
  watcher->write("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(watcher->wait(10s), 0);
  EXPECT_EQ(watcher->stdoutText(), "");
  const std::string said = watcher->stderrText();
  // A single newline in all of stderr means the loss was told once across the 2 s of retries, with
  // nothing else written there.
  EXPECT_TRUE(said.starts_with("watch-mic: lost the audio service (") &&
              said.ends_with("); watching again once it is back\n") &&
              std::count(said.begin(), said.end(), '\n') == 1)
      << said;
}

}  // namespace
}  // namespace pellora
