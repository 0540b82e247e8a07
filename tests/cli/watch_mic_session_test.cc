#include "recorder/cli/watch_mic_session.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "recorder/capture/audio_object.h"
#include "recorder/cli/recorder_failure.h"
#include "recorder/cli/testing/simulated_session_clock.h"

namespace pellora {
namespace {

using Snapshot = std::vector<MicProcess>;

// Answers from a script, one step per look; the last step repeats. A step may also do
// something (close stdin, fail) when it is reached.
class ScriptedSource : public MicSnapshotSource {
 public:
  struct Step {
    std::vector<Snapshot> snapshots;
    std::function<void()> action = {};
  };

  // The audio service as the source reports it; the steps' actions change it.
  struct Service {
    bool running = true;
    std::uint64_t returns = 0;
  };

  ScriptedSource(std::vector<Step> steps, std::vector<std::int64_t>& calls, Service& service)
      : steps_(std::move(steps)), calls_(calls), service_(service) {}

  bool serviceIsRunning() override { return service_.running; }
  std::uint64_t serviceReturns() override { return service_.returns; }

  std::vector<Snapshot> snapshots(std::int64_t afterMs) override {
    const std::size_t index = std::min(calls_.size(), steps_.size() - 1);
    const bool first = index == calls_.size();
    calls_.push_back(afterMs);
    if (first && steps_[index].action) steps_[index].action();
    return steps_[index].snapshots;
  }

 private:
  std::vector<Step> steps_;
  std::vector<std::int64_t>& calls_;
  Service& service_;
};

MicProcess active(std::int32_t pid, std::string app, std::optional<std::string> bundleId = {}) {
  return {pid, std::move(app), std::move(bundleId), true};
}

// Runs a session on simulated time with stdout sent to a temporary file and stdin on a pipe.
class WatchMicSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(input_, O_CLOEXEC), 0);
    capture_ = std::tmpfile();
    ASSERT_NE(capture_, nullptr);
  }
  // The read end stays open: a session's stdin reader may still be about to see the end of
  // input, and must not read from a later test's descriptor of the same number.
  void TearDown() override {
    closeInput();
    std::fclose(capture_);
  }

  void closeInput() {
    if (input_[1] >= 0) ::close(input_[1]);
    input_[1] = -1;
  }
  void writeInput(const std::string& text) {
    ASSERT_EQ(::write(input_[1], text.data(), text.size()), ssize_t(text.size()));
  }

  // Starts the session, lets `ticks` intervals pass, then runs the main queue until the
  // session ends: a stop arrives from the stdin reader thread as a post to the main queue.
  int run(std::vector<ScriptedSource::Step> steps, int ticks, std::int64_t intervalMs = 10) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(capture_), STDOUT_FILENO);
    auto session =
        WatchMicSession::make(WatchMicOptions{intervalMs},
                              std::make_unique<ScriptedSource>(std::move(steps), calls, service),
                              {.inputFd = input_[0], .ownPID = 7, .clock = &clock});
    std::optional<int> status = session->begin([&status](int ended) { status = ended; });
    for (int tick = 0; tick < ticks && !status; ++tick) {
      clock.advance(std::chrono::milliseconds(intervalMs));
    }
    while (!status) g_main_context_iteration(nullptr, TRUE);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return *status;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> result;
    std::rewind(capture_);
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, capture_) != nullptr) {
      std::string line = buffer;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      result.push_back(line);
    }
    return result;
  }

  std::vector<std::int64_t> calls;  // afterMs of every look
  ScriptedSource::Service service;
  testing::SimulatedSessionClock clock;

 private:
  int input_[2] = {-1, -1};
  std::FILE* capture_ = nullptr;
};

TEST_F(WatchMicSessionTest, PrintsOneLinePerStartAndStop) {
  const int status = run(
      {
          {{{}}},
          {{{active(40, "Zoom", "us.zoom.Zoom"), active(7, "pellora-recorder")}}},
          // Two snapshots in one answer are compared in order.
          {{{active(40, "Zoom", "us.zoom.Zoom"), active(30, "pw-record")},
            {active(40, "Zoom", "us.zoom.Zoom"), active(30, "pw-record")}}},
          {{{active(30, "pw-record")}}, [this] { closeInput(); }},
      },
      3);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          R"({"v":1,"type":"micInUse","app":"Zoom","bundleId":"us.zoom.Zoom","pid":40,"active":true})",
          R"({"v":1,"type":"micInUse","app":"pw-record","bundleId":null,"pid":30,"active":true})",
          R"({"v":1,"type":"micInUse","app":"Zoom","bundleId":"us.zoom.Zoom","pid":40,"active":false})",
      }));
}

TEST_F(WatchMicSessionTest, PrintsNothingWhileNothingRecords) {
  const int status = run({{{{}}}, {{{}}}, {{{}}}, {{{}}, [this] { closeInput(); }}}, 3);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(WatchMicSessionTest, LooksAtStartThenEveryInterval) {
  const int status =
      run({{{{}}}, {{{}}}, {{{}}, [this] { writeInput("{\"cmd\":\"stop\"}\n"); }}}, 2, 250);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls, (std::vector<std::int64_t>{0, 250, 500}));
  // Stopped: the interval timer is gone and time passing looks no more.
  EXPECT_EQ(clock.activeTimers(), 0u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(WatchMicSessionTest, AFailingFirstLookEndsWithItsOwnReport) {
  const struct {
    const char* name;
    std::function<void()> fail;
    std::string line;
    int status;
  } cases[] = {
      {"layer failure",
       [] { throw AudioObject::Failure("size of the list of programs using audio", -111); },
       R"({"v":1,"type":"error","code":"capture_failed","message":"Recording failed: size of the list of programs using audio failed: Connection refused."})",
       5},
      {"recorder failure", [] { throw RecorderFailure::deviceNotFound("gone"); },
       R"({"v":1,"type":"error","code":"device_not_found","message":"The microphone wasn't found: gone."})",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    TearDown();
    SetUp();
    EXPECT_EQ(run({{{}, c.fail}}, 0), c.status);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(WatchMicSessionTest, AFailingPollReportsCaptureFailedWithStatus5) {
  const int status = run(
      {
          {{{active(30, "pw-record")}}},
          {{}, [] { throw AudioObject::Failure("read whether the process records", -32); }},
      },
      1);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          R"({"v":1,"type":"micInUse","app":"pw-record","bundleId":null,"pid":30,"active":true})",
          R"({"v":1,"type":"error","code":"capture_failed","message":"Recording failed: read whether the process records failed: Broken pipe."})",
      }));
}

TEST_F(WatchMicSessionTest, AnAudioServiceRestartIsWaitedOutAndOnlyRealChangesAreSaid) {
  const auto lost = [this] {
    service.running = false;
    throw AudioObject::Failure("size of the list of programs using audio", -EPIPE);
  };
  // Looks every 100 ms: two before the restart, three failing, then the service back.
  std::vector<ScriptedSource::Step> steps = {
      {{{active(30, "Zoom"), active(40, "pw-record")}}},
      {{{active(30, "Zoom"), active(40, "pw-record")}}},
      {{}, lost},
      {{}, lost},
      {{}, lost},
      // Back: Zoom has not re-opened its stream yet, pw-record ended meanwhile, and a new
      // program records.
      {{{active(50, "arecord")}},
       [this] {
         service.running = true;
         service.returns = 1;
       }},
  };
  // Zoom is back after a second; the rest stays. 5 s after the return stops are said again.
  for (int i = 0; i < 10; ++i) steps.push_back({{{active(50, "arecord")}}});
  for (int i = 0; i < 60; ++i) steps.push_back({{{active(30, "Zoom"), active(50, "arecord")}}});
  steps.push_back({{{active(30, "Zoom"), active(50, "arecord")}}, [this] { closeInput(); }});
  const int status = run(std::move(steps), 76, 100);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          R"({"v":1,"type":"micInUse","app":"Zoom","bundleId":null,"pid":30,"active":true})",
          R"({"v":1,"type":"micInUse","app":"pw-record","bundleId":null,"pid":40,"active":true})",
          R"({"v":1,"type":"micInUse","app":"arecord","bundleId":null,"pid":50,"active":true})",
          R"({"v":1,"type":"micInUse","app":"pw-record","bundleId":null,"pid":40,"active":false})",
      }));
  // pw-record's stop is said once the settling time after the return has passed.
  EXPECT_EQ(calls.size(), 77u);
}

TEST_F(WatchMicSessionTest, ARestartBetweenTwoLooksHoldsStopsAsWell) {
  std::vector<ScriptedSource::Step> steps = {
      {{{active(30, "Zoom")}}},
      // The service went and came back between two looks: Zoom's stream is not back yet.
      {{{}}, [this] { service.returns = 1; }},
      {{{active(30, "Zoom")}}, [this] { closeInput(); }},
  };
  EXPECT_EQ(run(std::move(steps), 2, 100), 0);
  EXPECT_EQ(
      lines(),
      std::vector<std::string>{
          R"({"v":1,"type":"micInUse","app":"Zoom","bundleId":null,"pid":30,"active":true})"});
}

}  // namespace
}  // namespace pellora
