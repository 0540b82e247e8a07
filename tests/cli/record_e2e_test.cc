// The built pellora-recorder recording from the real PipeWire session of scripts/test-env.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ranges>
#include <set>
#include <sstream>

#include "tests/cli/recorder_run.h"
#include "tests/support/audio_test_env.h"
#include "tests/support/file_modes.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;

class RecordE2ETest : public ::testing::Test {
 protected:
  // Every test here drives the real audio session, so each one checks for it first.
  void SetUp() override { PELLORA_REQUIRE_AUDIO_SESSION(); }

  // One fixed file inside the scratch folder; the stop-trigger test deletes it between its cases.
  std::filesystem::path out() const { return scratch.path() / "meeting.wav"; }

  // The checks every finished recording passes: a 48 kHz 16-bit stereo WAV whose length
  // the "stopped" line gives.
  WavContents expectCompleteFile(Recorder& recorder, const std::string& reason) {
    return expectCompleteFile(recorder, std::vector<std::string>{reason});
  }
  // `reasons`: the reasons the stop may give.
  WavContents expectCompleteFile(Recorder& recorder, const std::vector<std::string>& reasons) {
    // Exactly one stopped line is expected; with none, or with no readable file, the checks below
    // would have nothing to read, so an empty WavContents is returned after the failure is
    // recorded.
    const auto stopped = recorder.linesOf("stopped");
    EXPECT_EQ(stopped.size(), 1u);
    const auto file = WavContents::read(out());
    EXPECT_TRUE(file) << "no readable file";
    if (stopped.empty() || !file) return {};
    // The given reason must be one of the allowed ones.
    EXPECT_EQ(std::ranges::count(reasons, stopped[0]["reason"].get<std::string>()), 1)
        << stopped[0]["reason"];
    EXPECT_EQ(stopped[0]["path"], out().string());
    EXPECT_EQ(file->rate, 48000);
    EXPECT_EQ(file->channels, 2);
    EXPECT_EQ(file->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The frame count in the stopped line must match the file exactly, and seconds must be that
    // count over 48000, so 96000 frames give 2.0.
    EXPECT_EQ(stopped[0]["frames"].get<std::int64_t>(), file->frames);
    EXPECT_DOUBLE_EQ(stopped[0]["seconds"].get<double>(), double(file->frames) / 48000);
    return *file;
  }

  TempDir scratch;
};

TEST_F(RecordE2ETest, RecordsTheMicrophoneLeftAndEveryOtherProgramRight) {
  // One tone goes into the microphone feed and another to the speakers; both players are excluded
  // by PID, so neither may reach the right channel.
  auto micFeeder = play(toneFile(scratch.path(), 440), kMicFeed);
  auto excluded = play(toneFile(scratch.path(), 660), kSpeakers);
  Recorder recorder({"record", "--out", out().string(), "--levels-hz", "20", "--exclude-pid",
                     std::to_string(micFeeder->pid()), "--exclude-pid",
                     std::to_string(excluded->pid())});
  ASSERT_TRUE(recorder.waitFor("started"));
  // Starts after the recording began, and is captured.
  auto late = play(toneFile(scratch.path(), 1000), kSpeakers);
  // Waits up to 10 s for a levels line where both sides pass 0.1, which shows that microphone and
  // system audio both arrive.
  EXPECT_TRUE(recorder.waitFor("levels", 10s, [](const Json& line) {
    return line["you"].get<double>() > 0.1 && line["others"].get<double>() > 0.1;
  }));
  // At --levels-hz 20, two seconds should add about 40 lines; at least 20 leaves room for timing
  // jitter.
  const std::size_t levelsBefore = recorder.linesOf("levels").size();
  std::this_thread::sleep_for(2s);
  EXPECT_GE(recorder.linesOf("levels").size(), levelsBefore + 20);
  // The stop command is one JSON object on stdin, ended by a newline.
  recorder.process().write("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(recorder.wait(), 0) << recorder.process().stderrText();

  const auto started = recorder.linesOf("started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["systemAudio"], true);
  EXPECT_EQ(started[0]["mic"], "Test Mic");
  EXPECT_EQ(started[0]["sampleRate"], 48000);
  EXPECT_EQ(recorder.linesOf("power").size(), 1u);
  EXPECT_EQ(recorder.linesOf("firstAudio").size(), 1u);
  const auto flow = recorder.linesOf("audioFlow");
  ASSERT_FALSE(flow.empty());
  EXPECT_EQ(flow[0]["flowing"], true);
  // On failure, printing stdout shows which warning came.
  EXPECT_TRUE(recorder.linesOf("warning").empty()) << recorder.process().stdoutText();
  // The capture description is logged to stderr, naming the microphone and its uid.
  EXPECT_NE(recorder.process().stderrText().find("capture: mic \"Test Mic\" (test-mic)"),
            std::string::npos);

  const WavContents file = expectCompleteFile(recorder, "requested");
  // The tones are measured on the tail of each channel.
  const auto left = WavContents::tail(file.left, 1);
  const auto right = WavContents::tail(file.right, 1);
  // Left holds only the microphone's 440 Hz tone and right only the late 1000 Hz player; the
  // excluded 660 Hz player is in neither. 0.15 and 0.01 are the thresholds for present and absent.
  EXPECT_GT(toneAmplitude(left, 440), 0.15);
  EXPECT_LT(toneAmplitude(left, 1000), 0.01);
  EXPECT_LT(toneAmplitude(left, 660), 0.01);
  EXPECT_GT(toneAmplitude(right, 1000), 0.15);
  EXPECT_LT(toneAmplitude(right, 440), 0.01);
  EXPECT_LT(toneAmplitude(right, 660), 0.01);
}

TEST_F(RecordE2ETest, WithoutSystemAudioTheRightChannelIsSilent) {
  auto micFeeder = play(toneFile(scratch.path(), 440), kMicFeed);
  auto other = play(toneFile(scratch.path(), 1000), kSpeakers);
  Recorder recorder({"record", "--out", out().string(), "--no-system-audio"});
  // With --no-system-audio, others must be exactly zero in every levels line and in every
  // right-channel sample, even while another program plays.
  ASSERT_TRUE(recorder.waitFor("levels", 10s,
                               [](const Json& line) { return line["you"].get<double>() > 0.1; }));
  std::this_thread::sleep_for(1s);
  // Closing stdin is itself a stop trigger; it gives the stdin_closed reason.
  recorder.process().closeStdin();
  EXPECT_EQ(recorder.wait(), 0);
  EXPECT_EQ(recorder.linesOf("started").at(0)["systemAudio"], false);
  for (const Json& levels : recorder.linesOf("levels")) EXPECT_EQ(levels["others"], 0.0);
  const WavContents file = expectCompleteFile(recorder, "stdin_closed");
  EXPECT_GT(toneAmplitude(WavContents::tail(file.left, 0.5), 440), 0.15);
  EXPECT_EQ(*std::ranges::max_element(file.right), 0.0f);
  EXPECT_EQ(*std::ranges::min_element(file.right), 0.0f);
}

TEST_F(RecordE2ETest, ARecordingMapsItsOwnModuleAndNoWindowSystemOrVideoLibrary) {
  // Hours beside a meeting: the recorder process holds the audio module and nothing of the
  // window, video or accessibility side (their modules, or the libraries those link).
  Recorder recorder({"record", "--out", out().string()});
  ASSERT_TRUE(recorder.waitFor("started"));
  // /proc/<pid>/maps lists each mapped file; for each line naming a .so, the text after the last
  // slash is kept as a library name.
  std::ifstream maps("/proc/" + std::to_string(recorder.process().pid()) + "/maps");
  std::set<std::string> libraries;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    // The search for ".so" after the slash also matches versioned names such as libX.so.6, which
    // is why the checks below match by prefix.
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
      libraries.insert(line.substr(slash + 1));
    }
  }
  // The maps are read while the process is still recording, and only then is the recording
  // stopped.
  recorder.process().closeStdin();
  EXPECT_EQ(recorder.wait(), 0);

  // True when any mapped library name starts with the prefix.
  const auto mapped = [&libraries](std::string_view prefix) {
    return std::ranges::any_of(
        libraries, [prefix](const std::string& name) { return name.starts_with(prefix); });
  };
  EXPECT_TRUE(mapped("pellora-audio.so"));
  EXPECT_TRUE(mapped("libpipewire-0.3.so"));
  // A recording may map none of the other modules and none of these display, video and accelerator
  // libraries.
  for (const char* prefix :
       {"pellora-screens.so", "pellora-meeting.so", "pellora-ffmpeg.so", "libxcb", "libX11",
        "libwayland-client", "libturbojpeg", "libswscale", "libavutil", "libavcodec", "libva",
        "libvdpau", "libdrm", "libOpenCL"}) {
    EXPECT_FALSE(mapped(prefix)) << prefix;
  }
}

TEST_F(RecordE2ETest, AVirtualMicrophoneIsListedAndRecordedLeft) {
  // What noise-suppression tools offer as a microphone: a source with monitor outputs only.
  VirtualSource virtualMic("pellora-virtual-mic", "Virtual Mic");
  auto micFeeder = play(toneFile(scratch.path(), 440), kMicFeed);
  // The virtual source plays 523 Hz, apart from the default microphone's 440 Hz, so the left
  // channel shows which one was recorded.
  auto feeder = virtualMic.play(toneFile(scratch.path(), 523));

  // The devices one-shot must list the virtual source exactly once, not as the default, with two
  // channels.
  Recorder devices({"devices"});
  EXPECT_EQ(devices.wait(), 0);
  const auto listed = devices.linesOf("devices");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(std::ranges::count(listed[0]["inputs"],
                               Json::parse(R"({"uid":"pellora-virtual-mic","name":"Virtual Mic",
                                               "channels":2,"isDefault":false})")),
            1)
      << listed[0];

  // Both players are excluded, so neither tone reaches the right channel and only --mic decides
  // what is recorded on the left.
  Recorder recorder({"record", "--out", out().string(), "--mic", "pellora-virtual-mic",
                     "--exclude-pid", std::to_string(feeder->pid()), "--exclude-pid",
                     std::to_string(micFeeder->pid())});
  ASSERT_TRUE(recorder.waitFor("levels", 10s,
                               [](const Json& line) { return line["you"].get<double>() > 0.1; }))
      << recorder.process().stdoutText() << recorder.process().stderrText();
  std::this_thread::sleep_for(1s);
  recorder.process().write("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(recorder.wait(), 0) << recorder.process().stderrText();
  EXPECT_EQ(recorder.linesOf("started").at(0)["mic"], "Virtual Mic");
  const WavContents file = expectCompleteFile(recorder, "requested");
  const auto left = WavContents::tail(file.left, 0.5);
  EXPECT_GT(toneAmplitude(left, 523), 0.15);
  // 440 Hz on the left would mean the default microphone was used instead of the one asked for.
  EXPECT_LT(toneAmplitude(left, 440), 0.01) << "the default microphone was recorded";
  EXPECT_LT(toneAmplitude(WavContents::tail(file.right, 0.5), 523), 0.01);
}

TEST_F(RecordE2ETest, TheRecordingAndTheFoldersMadeForItAreTheOwnersAlone) {
  // Under umask 022 a plain create gives 0644 files and 0755 folders, so 0600 and 0700 below can
  // only come from the recorder setting them.
  const ScopedUmask umask(022);
  // The scratch folder starts at 0755, so its mode after the run shows whether it was touched.
  std::filesystem::permissions(scratch.path(), std::filesystem::perms(0755));
  // Two folder levels that do not exist yet; the recorder must make both.
  const auto file = scratch.path() / "new" / "deeper" / "meeting.wav";
  Recorder recorder({"record", "--out", file.string(), "--no-system-audio"});
  ASSERT_TRUE(recorder.waitFor("started"));
  // Private from its first byte, not only once finished.
  EXPECT_EQ(modeOf(file), 0600);
  recorder.process().closeStdin();
  EXPECT_EQ(recorder.wait(), 0);
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(file.parent_path()), 0700);
  EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700);
  EXPECT_EQ(modeOf(scratch.path()), 0755);  // already there: left as it was
}

TEST_F(RecordE2ETest, EachStopTriggerGivesItsReasonAndOneStoppedLine) {
  const struct {
    std::string name;
    std::function<void(Subprocess&)> stop;
    std::string reason;
  } cases[] = {
      {"stop command", [](Subprocess& p) { p.write("{\"cmd\":\"stop\"}\n"); }, "requested"},
      {"SIGTERM", [](Subprocess& p) { p.signal(SIGTERM); }, "signal"},
      {"stdin closed", [](Subprocess& p) { p.closeStdin(); }, "stdin_closed"},
      // Whichever reaches the main queue first wins; there is one "stopped" either way.
      {"stop command, then SIGINT and end of stdin",
       [](Subprocess& p) {
         p.write("{\"cmd\":\"stop\"}\n");
         p.signal(SIGINT);
         p.closeStdin();
       },
       "requested|signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file, so a file left by the previous case cannot pass the file
    // checks.
    std::filesystem::remove(out());
    Recorder recorder({"record", "--out", out().string()});
    // The trigger is sent only once audio flows, so each stop ends a recording that has audio in
    // it.
    ASSERT_TRUE(recorder.waitFor("audioFlow"));
    c.stop(recorder.process());
    EXPECT_EQ(recorder.wait(), 0);
    // The allowed reasons are split at '|', so "requested|signal" accepts either one.
    std::vector<std::string> reasons;
    std::istringstream parts(c.reason);
    for (std::string part; std::getline(parts, part, '|');) reasons.push_back(part);
    expectCompleteFile(recorder, reasons);
  }
}

TEST_F(RecordE2ETest, ALostMicrophoneEndsTheRecordingWithACompleteFile) {
  // A remapped source over the mic feed's monitor gives a microphone that the test can remove in
  // the middle of a recording.
  PulseModule mic(
      {"module-remap-source", "master=test-mic-feed.monitor", "source_name=pellora-e2e-mic"});
  Recorder recorder({"record", "--out", out().string(), "--mic", "pellora-e2e-mic"});
  ASSERT_TRUE(recorder.waitFor("audioFlow"));
  // Removing the source must still end with exit status 0, reason mic_lost and a readable file
  // with frames in it.
  mic.unload();
  EXPECT_EQ(recorder.wait(), 0);
  const WavContents file = expectCompleteFile(recorder, "mic_lost");
  EXPECT_GT(file.frames, 0);
}

TEST_F(RecordE2ETest, FailedStartsReportTheirErrorAndLeaveNoFile) {
  // A plain file that the second case tries to use as a folder.
  std::ofstream(scratch.path() / "a-file") << "x";
  const struct {
    std::string name;
    std::vector<std::string> arguments;
    std::filesystem::path file;
    std::string code;
    std::string message;
    int status;
  } cases[] = {
      {"unknown microphone",
       {"--mic", "nosuch"},
       out(),
       "device_not_found",
       "The microphone wasn't found: nosuch.",
       4},
      {"folder under a file",
       {},
       scratch.path() / "a-file" / "sub" / "x.wav",
       "file_io_failed",
       "Couldn't write the recording: Not a directory.",
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes to its own path, with its extra arguments after it.
    std::vector<std::string> arguments{"record", "--out", c.file.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Recorder recorder(arguments);
    EXPECT_EQ(recorder.wait(), c.status);
    const auto lines = recorder.lines();
    // A failed start writes exactly one line, the error, and no started line.
    ASSERT_EQ(lines.size(), 1u) << recorder.process().stdoutText();
    EXPECT_EQ(lines[0],
              (Json{{"v", 1}, {"type", "error"}, {"code", c.code}, {"message", c.message}}));
    // No file is left behind, whichever way the start failed.
    EXPECT_FALSE(std::filesystem::exists(c.file));
  }
}

TEST_F(RecordE2ETest, TheTimeLimitStopsWithACompleteFile) {
  // 0.0006 h = 2.16 s.
  Recorder recorder({"record", "--out", out().string(), "--max-hours", "0.0006"});
  // 7 is the limit_reached status, so even a limit that ends the file properly exits non-zero.
  EXPECT_EQ(recorder.wait(), 7);
  // Only three types are kept, in order: the limit_near warning first, then stopped, then the
  // error, so the error comes after a complete stop.
  std::vector<std::string> types;
  for (const Json& line : recorder.lines()) {
    if (line["type"] == "warning" || line["type"] == "stopped" || line["type"] == "error") {
      types.push_back(line["type"]);
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"warning", "stopped", "error"}));
  EXPECT_EQ(recorder.linesOf("warning").at(0)["code"], "limit_near");
  EXPECT_EQ(recorder.linesOf("error").at(0)["code"], "limit_reached");
  const WavContents file = expectCompleteFile(recorder, "limit");
  // More than 48000 frames, one second at 48 kHz, shows the recording ran most of the way to its
  // 2.16 s limit.
  EXPECT_GT(file.frames, 48000);
}

TEST_F(RecordE2ETest, SwitchingTheDefaultOutputIsReportedAndTheRecordingGoesOn) {
  // A mono output: a playing stream that follows the default is re-made with one port, and
  // the recording must link it again.
  PulseModule headphones({"module-null-sink", "sink_name=pellora-e2e-headphones", "channels=1",
                          "channel_map=mono",
                          "sink_properties='device.description=\"E2E Headphones\"'"});
  // pw-play follows the default output, so the switch below moves it.
  auto other = spawn({"pw-play", toneFile(scratch.path(), 1000).string()});
  Recorder recorder({"record", "--out", out().string(), "--levels-hz", "20"});
  // The switch happens only once system audio is heard, so the check afterwards shows the audio
  // coming back.
  ASSERT_TRUE(recorder.waitFor(
      "levels", 10s, [](const Json& line) { return line["others"].get<double>() > 0.1; }));
  tool({"pactl", "set-default-sink", "pellora-e2e-headphones"});
  // The warning names the new output by its description.
  EXPECT_TRUE(recorder.waitFor("warning", 10s, [](const Json& line) {
    return line["code"] == "device_changed" &&
           line["message"] == "System audio moved to E2E Headphones; the recording goes on.";
  }));
  // The stream now plays on the mono output, through a port made after the switch.
  EXPECT_TRUE(pollUntil([] {
    return tool({"pw-link", "-o"}).find("output_MONO") != std::string::npos;
  }));
  std::this_thread::sleep_for(200ms);
  // Only levels lines from here on count, so a loud line from before the switch cannot pass the
  // check below.
  const std::size_t before = recorder.linesOf("levels").size();
  EXPECT_TRUE(pollUntil([&] {
    const auto levels = recorder.linesOf("levels");
    for (std::size_t i = before; i < levels.size(); ++i) {
      if (levels[i]["others"].get<double>() > 0.1) return true;
    }
    return false;
  }));
  // The speakers are made the default again, so that later tests find the session as it was.
  tool({"pactl", "set-default-sink", kSpeakers});
  recorder.process().write("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(recorder.wait(), 0);
  expectCompleteFile(recorder, "requested");
}

TEST_F(RecordE2ETest, NothingOfTheRecorderOutlivesIt) {
  Recorder recorder({"record", "--out", out().string()});
  ASSERT_TRUE(recorder.waitFor("audioFlow"));
  // While recording, the graph holds objects whose names start with the recorder's prefix.
  EXPECT_NE(graphDump().find("id.brantel.pellora.recorder."), std::string::npos);
  // SIGKILL leaves the recorder no chance to clean up, so its objects may only vanish because the
  // server drops the lost client.
  recorder.process().signal(SIGKILL);
  recorder.wait();
  EXPECT_TRUE(pollUntil(
      [] { return graphDump().find("id.brantel.pellora.recorder.") == std::string::npos; }));
}

// A small tmpfs that the test fills, then frees.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& where) : path_(where) {
    std::filesystem::create_directories(path_);
    // The mount needs privilege; when it fails, mounted_ stays false and the test falls back to
    // the refusing driver.
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH unmounts lazily, so it succeeds even while a file on the disk is still open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

TEST_F(RecordE2ETest, AFullDiskIsReportedAndWritingResumesOnceThereIsRoom) {
  // A real full disk where the machine lets the test mount one; otherwise the real session
  // with a file write that refuses with the disk-full status while `refuse` exists.
  SmallDisk disk(scratch.path() / "disk");
  const auto refuse = scratch.path() / "refuse";
  const auto file = disk.path() / "meeting.wav";
  std::unique_ptr<Recorder> running;
  std::function<void()> makeRoom;
  // The filler leaves 96 KiB of the 1 MiB free; at 192000 bytes a second for 16-bit stereo at 48
  // kHz, that is about half a second of audio.
  if (disk.mounted()) {
    // Room for about half a second of audio.
    std::ofstream(disk.path() / "filler", std::ios::binary)
        << std::string(1024 * 1024 - 96 * 1024, 'x');
    running =
        std::make_unique<Recorder>(std::vector<std::string>{"record", "--out", file.string()});
    makeRoom = [&] { std::filesystem::remove(disk.path() / "filler"); };
  } else {
    // The refusing driver refuses writes for as long as this file exists; removing it makes room.
    std::ofstream(refuse) << "";
    running = std::make_unique<Recorder>(std::vector<std::string>{"record", "--out", file.string()},
                                         REFUSING_RECORD_DRIVER_PATH, refuse.string());
    makeRoom = [&] { std::filesystem::remove(refuse); };
  }
  Recorder& recorder = *running;
  // The first refused writes give a write_gaps warning whose text names the disk-full status -34.
  EXPECT_TRUE(recorder.waitFor("warning", 15s, [](const Json& line) {
    return line["code"] == "write_gaps" &&
           line["message"].get<std::string>().starts_with(
               "Audio couldn't be written: the disk is full or refused the write (OSStatus -34).");
  })) << recorder.process().stdoutText();
  // saving false says that no audio reaches the file any more.
  EXPECT_TRUE(
      recorder.waitFor("saving", 15s, [](const Json& line) { return line["saving"] == false; }));
  // Once room is made, saving must turn true again without a restart.
  makeRoom();
  EXPECT_TRUE(
      recorder.waitFor("saving", 15s, [](const Json& line) { return line["saving"] == true; }));
  recorder.process().write("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(recorder.wait(), 0) << recorder.process().stderrText();
  const auto stopped = recorder.linesOf("stopped");
  ASSERT_EQ(stopped.size(), 1u);
  // The stopped line counts the refused writes, and its frames must still match the file.
  EXPECT_GT(stopped[0]["failedWrites"].get<std::int64_t>(), 0);
  const auto contents = WavContents::read(file);
  ASSERT_TRUE(contents);
  EXPECT_EQ(stopped[0]["frames"].get<std::int64_t>(), contents->frames);
}

// Each one-shot writes exactly one line; request-mic answers with the same permissions line as
// permissions.
TEST_F(RecordE2ETest, OneShotsAnswerFromTheAudioSession) {
  const struct {
    std::string command;
    Json line;
  } cases[] = {
      {"devices", Json::parse(R"({"v":1,"type":"devices","inputs":[{"uid":"test-mic",
                                  "name":"Test Mic","channels":2,"isDefault":true}],
                                  "defaultInput":"test-mic"})")},
      {"permissions",
       Json::parse(
           R"({"v":1,"type":"permissions","microphone":"granted","systemAudio":"unknown"})")},
      {"request-mic",
       Json::parse(
           R"({"v":1,"type":"permissions","microphone":"granted","systemAudio":"unknown"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Recorder probe({c.command});
    EXPECT_EQ(probe.wait(), 0);
    const auto lines = probe.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }
  // The power reading depends on the machine, so only the line's type and the kind of onBattery
  // are checked.
  Recorder power({"power"});
  EXPECT_EQ(power.wait(), 0);
  const auto lines = power.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["type"], "power");
  EXPECT_TRUE(lines[0]["onBattery"].is_boolean());
}

}  // namespace
}  // namespace pellora
