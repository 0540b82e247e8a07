// The PipeWire hardware layer against the real PipeWire session of scripts/test-env.
#include "recorder/capture/pipewire/pipewire_audio_hardware.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <sndfile.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

#include "tests/support/audio_test_env.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Two-step read: ask for the size, then fill a buffer of that size. On failure the result is
// empty, and status, when given, receives the first failing code. On success the buffer is cut to
// the size the second call leaves in size.
std::vector<std::byte> readBytes(AudioHardware& hw, AudioObjectID object, FourCharCode selector,
                                 FourCharCode scope = audio::kScopeGlobal,
                                 std::span<const std::byte> qualifier = {},
                                 AudioStatus* status = nullptr) {
  std::uint32_t size = 0;
  const PropertyAddress address{selector, scope, 0};
  AudioStatus result = hw.propertyDataSize(object, address, qualifier, size);
  std::vector<std::byte> bytes(size);
  if (result == audio::kNoError)
    result = hw.propertyData(object, address, qualifier, size, bytes.data());
  bytes.resize(result == audio::kNoError ? size : 0);
  if (status) *status = result;
  return bytes;
}

template <class T>
T readValue(AudioHardware& hw, AudioObjectID object, FourCharCode selector,
            std::span<const std::byte> qualifier = {}) {
  // A failed read records a test failure and returns T's zero value, so callers see 0 for an
  // unknown object.
  T value{};
  std::uint32_t size = sizeof value;
  EXPECT_EQ(hw.propertyData(object, {selector, audio::kScopeGlobal, 0}, qualifier, size, &value),
            audio::kNoError);
  return value;
}

std::string readText(AudioHardware& hw, AudioObjectID object, FourCharCode selector) {
  const auto bytes = readBytes(hw, object, selector);
  // Text properties come back as raw bytes of a given length; an unreadable property yields an
  // empty string.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<AudioObjectID> devices(AudioHardware& hw) {
  const auto bytes = readBytes(hw, audio::kSystemObject, audio::kDevices);
  // The division drops any trailing bytes too few to make a whole id.
  std::vector<AudioObjectID> ids(bytes.size() / sizeof(AudioObjectID));
  std::memcpy(ids.data(), bytes.data(), ids.size() * sizeof(AudioObjectID));
  return ids;
}

AudioObjectID deviceWithUID(AudioHardware& hw, const std::string& uid) {
  for (const AudioObjectID id : devices(hw)) {
    if (readText(hw, id, audio::kDeviceUID) == uid) return id;
  }
  // 0 means no device has that uid; tests assert nonzero or poll until it appears.
  return 0;
}

// Sums the channel counts of all input streams; a device without input streams, such as the
// speakers, gives 0.
std::uint32_t inputChannels(AudioHardware& hw, AudioObjectID device) {
  std::vector<std::uint32_t> streams;
  EXPECT_TRUE(decodeStreamConfiguration(
      readBytes(hw, device, audio::kStreamConfiguration, audio::kScopeInput), streams));
  std::uint32_t sum = 0;
  for (const auto channels : streams) sum += channels;
  return sum;
}

AudioObjectID processObject(AudioHardware& hw, pid_t pid) {
  // The pid goes in as a 4-byte qualifier; tests poll until the result is nonzero, i.e. until
  // PipeWire knows the process.
  const std::int32_t qualifier = pid;
  return readValue<AudioObjectID>(hw, audio::kSystemObject, audio::kTranslatePIDToProcessObject,
                                  std::as_bytes(std::span(&qualifier, 1)));
}

// The last `seconds` of a recorded file, its channels averaged.
// The recorder's aggregate device: `mic` first, then the tap named by `tapUUID`, if any.
AggregateDeviceDescription aggregateOf(const std::string& uid, const std::string& mic,
                                       const std::string& tapUUID = {}) {
  // The mic is both the master and the only subdevice.
  AggregateDeviceDescription description;
  description.name = "Pellora Recorder";
  description.uid = uid;
  description.master = mic;
  description.subdevices = {{mic}};
  // An empty tapUUID gives a microphone-only device, as RefusesAnUnknownMicrophone uses.
  if (!tapUUID.empty()) description.taps = {{tapUUID, true}};
  return description;
}

// Reads the whole file, averages each frame's channels into one sample, and returns the last
// seconds × samplerate samples, e.g. 0.5 s at 48000 Hz is 24000. A file that fails to open gives
// an empty vector; a shorter file is returned whole.
std::vector<float> monoTail(const std::filesystem::path& file, double seconds) {
  SF_INFO info{};
  SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
  if (handle == nullptr || info.channels < 1) return {};
  std::vector<float> frames(std::size_t(info.frames) * std::size_t(info.channels));
  sf_readf_float(handle, frames.data(), info.frames);
  sf_close(handle);
  std::vector<float> mono;
  for (std::size_t i = 0; i < frames.size(); i += std::size_t(info.channels)) {
    float sum = 0;
    for (int c = 0; c < info.channels; ++c) sum += frames[i + std::size_t(c)];
    mono.push_back(sum / float(info.channels));
  }
  const std::size_t keep = std::min(mono.size(), std::size_t(seconds * info.samplerate));
  // keep is at most mono.size(), so the start iterator stays in range.
  return std::vector<float>(mono.end() - std::ptrdiff_t(keep), mono.end());
}

// What the input callback saw, written on the data thread into preallocated storage and read
// on the main thread after the device stopped.
struct Recording {
  // Twenty seconds at 48 kHz: 960000 floats per vector, allocated up front so the callback only
  // writes into existing storage.
  static constexpr std::size_t kCapacity = 48000 * 20;
  std::vector<float> mic = std::vector<float>(kCapacity);
  std::vector<float> left = std::vector<float>(kCapacity);
  std::vector<float> right = std::vector<float>(kCapacity);
  // The count of valid samples: stored with release after the samples are written, loaded with
  // acquire in tail.
  std::atomic<std::size_t> frames{0};
  std::atomic<std::uint32_t> cycles{0};
  // Cycles whose buffer layout or timestamp differ from what the test set up; the recording test
  // expects zero.
  std::atomic<std::uint32_t> badCycles{0};
  std::atomic<std::uint64_t> lastHostTime{0};

  // With tap the device must deliver two buffers, the mic with micChannels interleaved channels
  // and then a stereo tap; without tap, just the mic buffer. A mismatching cycle is counted and
  // skipped whole. Otherwise each frame's mic channels are averaged into mic, and the tap's
  // channels go to left and right. A null buffer gives zeros, and frames past kCapacity are
  // dropped.
  AudioInputCallback callback(std::uint32_t micChannels, bool tap) {
    return [this, micChannels, tap](const AudioBufferList& list, const AudioTimeStamp& time) {
      cycles.fetch_add(1, std::memory_order_relaxed);
      if (list.count != (tap ? 2u : 1u) || list.buffers[0].channels != micChannels ||
          (tap && list.buffers[1].channels != 2) || !time.hostTimeValid) {
        badCycles.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      lastHostTime.store(time.hostTime, std::memory_order_relaxed);
      // Frames from the mic buffer's size, e.g. 4096 bytes of stereo float is 4096 / (2 × 4) =
      // 512; the tap buffer is indexed with the same count.
      const std::size_t n = list.buffers[0].byteSize / (micChannels * sizeof(float));
      // Only this callback stores frames, so a relaxed load of its own last store is enough.
      std::size_t at = frames.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < n && at < kCapacity; ++i, ++at) {
        float sum = 0;
        for (std::uint32_t c = 0; c < micChannels; ++c) {
          sum += list.buffers[0].data ? list.buffers[0].data[i * micChannels + c] : 0;
        }
        mic[at] = sum / float(micChannels);
        left[at] = tap && list.buffers[1].data ? list.buffers[1].data[i * 2] : 0;
        right[at] = tap && list.buffers[1].data ? list.buffers[1].data[i * 2 + 1] : 0;
      }
      frames.store(at, std::memory_order_release);
    };
  }

  // The last `seconds` of what was recorded.
  std::span<const float> tail(const std::vector<float>& samples, double seconds) const {
    // count = min(n, seconds × 48000): one second of 100000 frames is samples 52000 to 99999;
    // fewer frames than asked returns all of them.
    const std::size_t n = frames.load(std::memory_order_acquire);
    const std::size_t count = std::min(n, std::size_t(seconds * 48000));
    return std::span(samples).subspan(n - count, count);
  }
};

// A sine tone played by this very process: a PipeWire playback stream on a thread loop of its
// own, until destroyed.
class OwnTone {
 public:
  // The phase advance per sample at 48 kHz: 880 Hz gives 2π × 880 / 48000 ≈ 0.1152 rad.
  OwnTone(double hz, const char* target) : step_(2 * M_PI * hz / 48000) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("own-tone", nullptr);
    // The stream belongs to this test process, which lets the tap test include or exclude it by
    // pid; the target property sends it to the named sink.
    stream_ =
        pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "own-tone",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                               "Playback", PW_KEY_TARGET_OBJECT, target, nullptr),
                             events(), this);
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = 48000;
    format.channels = 1;
    // Offers a single format: mono 32-bit float at 48 kHz.
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // AUTOCONNECT has the session link the stream to its target, MAP_BUFFERS gives mapped data
    // pointers, and RT_PROCESS runs onProcess on the realtime data thread.
    pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                      PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    // The loop starts last, so no stream event is dispatched before setup is complete.
    pw_thread_loop_start(loop_);
  }
  ~OwnTone() {
    // The loop thread stops before the stream is destroyed, so onProcess cannot run on a stream
    // that is going away.
    pw_thread_loop_stop(loop_);
    pw_stream_destroy(stream_);
    pw_thread_loop_destroy(loop_);
  }
  OwnTone(const OwnTone&) = delete;
  OwnTone& operator=(const OwnTone&) = delete;

 private:
  // Fills the buffer's whole capacity with a sine of amplitude 0.3, carrying phase_ across calls
  // so the tone is continuous; with no free buffer it returns and waits for the next cycle.
  static void onProcess(void* data) {
    auto* self = static_cast<OwnTone*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) return;
    spa_data& out = buffer->buffer->datas[0];
    auto* samples = static_cast<float*>(out.data);
    // maxsize is in bytes; a mono float frame is 4 of them.
    const std::uint32_t frames = out.maxsize / sizeof(float);
    for (std::uint32_t i = 0; samples != nullptr && i < frames; ++i) {
      samples[i] = 0.3f * float(std::sin(self->phase_));
      self->phase_ += self->step_;
    }
    out.chunk->offset = 0;
    out.chunk->stride = sizeof(float);
    out.chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(self->stream_, buffer);
  }
  static const pw_stream_events* events() {
    // Built once on first use; the static table outlives every stream that points to it.
    static const pw_stream_events table = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = onProcess;
      return e;
    }();
    return &table;
  }

  double step_;
  double phase_ = 0;
  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
};

class PipeWireAudioHardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_AUDIO_SESSION();
    hw = makePipeWireAudioHardware();
  }

  TempDir scratch;
  std::unique_ptr<AudioHardware> hw;
};

// Checks names, input channel counts, defaults, rate and liveness of the test environment's mic
// and speakers. Then it checks two errors: an unknown object id gives kBadObject, and a 4-byte
// buffer for an 8-byte double gives kBadPropertySize.
TEST_F(PipeWireAudioHardwareTest, DescribesDevicesAndDefaults) {
  const AudioObjectID mic = deviceWithUID(*hw, kTestMic);
  const AudioObjectID speakers = deviceWithUID(*hw, kSpeakers);
  ASSERT_NE(mic, 0u);
  ASSERT_NE(speakers, 0u);
  EXPECT_EQ(readText(*hw, mic, audio::kObjectName), "Test Mic");
  EXPECT_EQ(readText(*hw, speakers, audio::kObjectName), "Speakers");
  EXPECT_EQ(inputChannels(*hw, mic), 2u);
  EXPECT_EQ(inputChannels(*hw, speakers), 0u);  // monitors are not inputs
  EXPECT_EQ(readValue<AudioObjectID>(*hw, audio::kSystemObject, audio::kDefaultInputDevice), mic);
  EXPECT_EQ(readValue<AudioObjectID>(*hw, audio::kSystemObject, audio::kDefaultOutputDevice),
            speakers);
  EXPECT_EQ(readValue<double>(*hw, mic, audio::kNominalSampleRate), 48000.0);
  EXPECT_EQ(readValue<std::uint32_t>(*hw, mic, audio::kDeviceIsAlive), 1u);

  AudioStatus status = 0;
  readBytes(*hw, 987654, audio::kDeviceUID, audio::kScopeGlobal, {}, &status);
  EXPECT_EQ(status, audio::kBadObject);
  double rate = 0;
  std::uint32_t small = 4;
  EXPECT_EQ(
      hw->propertyData(mic, {audio::kNominalSampleRate, audio::kScopeGlobal, 0}, {}, small, &rate),
      audio::kBadPropertySize);
}

TEST_F(PipeWireAudioHardwareTest, RecordsMicrophoneAndEveryOtherProgramOnOneClock) {
  // The microphone hears 440 Hz, played into its feed by a program that the tap excludes.
  // An excluded shell, silent when the tap is made, starts a child playing 660 Hz a second
  // later. 1 kHz starts only once the device runs.
  auto micFeeder = play(toneFile(scratch.path(), 440), kMicFeed);
  const auto shortTone = toneFile(scratch.path(), 660, 6);
  // Only the shell's process object is excluded below; silence at 660 Hz in the tap shows that a
  // child it starts later is kept out too.
  auto excluded = spawn({"sh", "-c",
                         "sleep 1; pw-play --target speakers " + shortTone.string() +
                             " >/dev/null 2>&1 & trap 'kill $!' TERM; wait"});
  // Waits until the feeder's stream gives it a process object.
  ASSERT_TRUE(pumpUntil([&] { return processObject(*hw, micFeeder->pid()) != 0; }));
  ASSERT_NE(processObject(*hw, excluded->pid()), 0u);
  const auto started = std::chrono::steady_clock::now();
  const AudioObjectID feederProcess = processObject(*hw, micFeeder->pid());
  EXPECT_EQ(readValue<std::int32_t>(*hw, feederProcess, audio::kProcessPID), micFeeder->pid());
  // The feeder plays and does not record, so it is not running input.
  EXPECT_EQ(readValue<std::uint32_t>(*hw, feederProcess, audio::kProcessIsRunningInput), 0u);

  AudioObjectID tap = 0;
  // Excludes the feeder and the shell; the aggregate names the tap by this uuid.
  ProcessTapDescription tapDescription{{feederProcess, processObject(*hw, excluded->pid())},
                                       "5A1F0D6E-0000-4000-8000-000000000001",
                                       "Pellora system audio"};
  ASSERT_EQ(hw->createProcessTap(tapDescription, tap), audio::kNoError);
  const AggregateDeviceDescription description =
      aggregateOf("id.brantel.pellora.recorder.test-1", kTestMic, tapDescription.uuid);
  AudioObjectID device = 0;
  ASSERT_EQ(hw->createAggregateDevice(description, device), audio::kNoError);
  // Two mic channels plus the stereo tap.
  EXPECT_EQ(inputChannels(*hw, device), 4u);
  EXPECT_EQ(readText(*hw, device, audio::kDeviceUID), description.uid);
  // The aggregate is absent from the system's device list, yet its properties read by id.
  EXPECT_EQ(std::ranges::count(devices(*hw), device), 0);

  Recording recording;
  IOProcID proc = 0;
  // callback(2, true) makes every cycle check for a 2-channel mic buffer and a stereo tap buffer.
  ASSERT_EQ(hw->createIOProc(device, recording.callback(2, true), proc), audio::kNoError);
  ASSERT_EQ(hw->startDevice(device, proc), audio::kNoError);
  // Starts after the device runs, so the tap has to pick up streams that appear later.
  auto late = play(toneFile(scratch.path(), 1000), kSpeakers);
  // Poll until the late stream has been heard for a while, then keep one second of it.
  EXPECT_TRUE(pumpUntil([&] {
    // More than one second recorded, so the one-second tails below are full.
    return recording.frames.load() > 48000 &&
           toneAmplitude(recording.tail(recording.right, 0.5), 1000) > 0.1;
  }));
  // Meanwhile the speakers still play what is being recorded.
  const auto heard = scratch.path() / "speakers.wav";
  // Recording the sink with capture-sink set captures what the speakers play, showing the tap
  // leaves them their audio.
  auto listener = spawn(
      {"pw-record", "-P", "{ stream.capture.sink = true }", "--target", kSpeakers, heard.string()});
  // A pause until 3 s after the process objects appeared, at most 5 s; the result is ignored.
  pumpUntil([&] { return std::chrono::steady_clock::now() - started > 3s; }, 5s);
  // SIGINT lets pw-record finish its file before the wait.
  listener->signal(SIGINT);
  listener->wait();
  EXPECT_GT(toneAmplitude(monoTail(heard, 0.5), 1000), 0.15);
  ASSERT_EQ(hw->stopDevice(device, proc), audio::kNoError);
  // Any callback after stopDevice returned would grow frames during these 200 ms.
  const std::size_t stoppedAt = recording.frames.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recording.frames.load(), stoppedAt) << "callback ran after stopDevice returned";
  EXPECT_EQ(recording.badCycles.load(), 0u);
  // Host times are taken as nanoseconds; the last cycle's time must be within 2 s of now.
  const double hostSeconds = double(hw->currentHostTime()) / 1e9;
  EXPECT_NEAR(double(recording.lastHostTime.load()) / 1e9, hostSeconds, 2.0);

  const auto mic = recording.tail(recording.mic, 1);
  const auto left = recording.tail(recording.left, 1);
  const auto right = recording.tail(recording.right, 1);
  EXPECT_GT(toneAmplitude(mic, 440), 0.15);
  // The speakers' 1000 Hz must not reach the mic buffer, and the tap must carry it but neither
  // excluded tone.
  EXPECT_LT(toneAmplitude(mic, 1000), 0.01);
  for (const auto side : {left, right}) {
    EXPECT_GT(toneAmplitude(side, 1000), 0.15);
    EXPECT_LT(toneAmplitude(side, 440), 0.01);
    EXPECT_LT(toneAmplitude(side, 660), 0.01);
  }

  // The shell takes its player with it, so that no tone outlives the test.
  excluded->signal(SIGTERM);
  excluded->wait();
  // Teardown reverses creation: IOProc, then aggregate, then tap.
  EXPECT_EQ(hw->destroyIOProc(device, proc), audio::kNoError);
  EXPECT_EQ(hw->destroyAggregateDevice(device), audio::kNoError);
  EXPECT_EQ(hw->destroyProcessTap(tap), audio::kNoError);
  // No graph object named by the aggregate's uid is left behind.
  EXPECT_EQ(graphDump().find(description.uid), std::string::npos);
}

// Both cases reuse one uuid and uid, so each pass must destroy its tap and aggregate before the
// next pass creates them again.
TEST_F(PipeWireAudioHardwareTest, TheTapHearsThisProcessUnlessItIsExcluded) {
  OwnTone tone(880, kSpeakers);
  // Waits until this process's own stream gives it a process object.
  ASSERT_TRUE(pumpUntil([&] { return processObject(*hw, getpid()) != 0; }));
  const struct {
    bool excludeOwn;
    bool heard;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excludeOwn ? "own process excluded" : "own process included");
    // No exclusions by default; only the second case adds this process.
    ProcessTapDescription tapDescription{
        {}, "5A1F0D6E-0000-4000-8000-000000000003", "Pellora system audio"};
    if (c.excludeOwn) tapDescription.excludedProcesses = {processObject(*hw, getpid())};
    AudioObjectID tap = 0;
    ASSERT_EQ(hw->createProcessTap(tapDescription, tap), audio::kNoError);
    const AggregateDeviceDescription description =
        aggregateOf("id.brantel.pellora.recorder.test-3", kTestMic, tapDescription.uuid);
    AudioObjectID device = 0;
    ASSERT_EQ(hw->createAggregateDevice(description, device), audio::kNoError);
    Recording recording;
    IOProcID proc = 0;
    ASSERT_EQ(hw->createIOProc(device, recording.callback(2, true), proc), audio::kNoError);
    ASSERT_EQ(hw->startDevice(device, proc), audio::kNoError);
    // A case that should hear the tone gets up to 10 s; one that should not gives up after 3 s.
    const bool heard = pumpUntil(
        [&] {
          return recording.frames.load() > 48000 &&
                 toneAmplitude(recording.tail(recording.right, 0.5), 880) > 0.1;
        },
        c.heard ? 10s : 3s);
    ASSERT_EQ(hw->stopDevice(device, proc), audio::kNoError);
    EXPECT_EQ(heard, c.heard);
    if (!c.heard) {
      // Silence must come with recorded frames, so a device that delivered nothing does not pass
      // as exclusion.
      EXPECT_GT(recording.frames.load(), 48000u);
    }
    EXPECT_EQ(hw->destroyIOProc(device, proc), audio::kNoError);
    EXPECT_EQ(hw->destroyAggregateDevice(device), audio::kNoError);
    EXPECT_EQ(hw->destroyProcessTap(tap), audio::kNoError);
  }
}

// Makes a source through the PulseAudio compatibility layer, listens to its alive property, and
// unloads it. It then checks that the listener fires, alive reads 0, the device leaves the list,
// and a new listener on the dead id is refused.
TEST_F(PipeWireAudioHardwareTest, ReportsARemovedMicrophoneAsDead) {
  PulseModule lostMic(
      {"module-remap-source", "master=test-mic-feed.monitor", "source_name=pellora-lost-mic"});
  ASSERT_TRUE(pumpUntil([&] { return deviceWithUID(*hw, "pellora-lost-mic") != 0; }));
  const AudioObjectID mic = deviceWithUID(*hw, "pellora-lost-mic");
  int calls = 0;
  ListenerID listener = 0;
  const PropertyAddress alive{audio::kDeviceIsAlive, audio::kScopeGlobal, 0};
  ASSERT_EQ(hw->addPropertyListener(
                mic, alive, [&] { ++calls; }, listener),
            audio::kNoError);
  lostMic.unload();
  ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
  // The removed device's id still answers the alive property, with 0.
  EXPECT_EQ(readValue<std::uint32_t>(*hw, mic, audio::kDeviceIsAlive), 0u);
  EXPECT_EQ(deviceWithUID(*hw, "pellora-lost-mic"), 0u);
  EXPECT_EQ(hw->removePropertyListener(mic, alive, listener), audio::kNoError);
  ListenerID again = 0;
  EXPECT_EQ(hw->addPropertyListener(
                mic, alive, [] {}, again),
            audio::kBadObject);
}

TEST_F(PipeWireAudioHardwareTest, FollowsTheDefaultOutput) {
  // A listener hears of changes after it was added, not of what came before.
  int calls = 0;
  ListenerID listener = 0;
  const PropertyAddress defaultOutput{audio::kDefaultOutputDevice, audio::kScopeGlobal, 0};
  ASSERT_EQ(hw->addPropertyListener(
                audio::kSystemObject, defaultOutput, [&] { ++calls; }, listener),
            audio::kNoError);
  PulseModule headphones({"module-null-sink", "sink_name=pellora-headphones"});
  ASSERT_TRUE(pumpUntil([&] { return deviceWithUID(*hw, "pellora-headphones") != 0; }));
  // A 200 ms pause so a stray notification from adding the sink would arrive before asserting none
  // came.
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(calls, 0);
  tool({"pactl", "set-default-sink", "pellora-headphones"});
  // The session manager makes the choice the default; on a loaded machine (the sanitizer runs)
  // that has taken over 10 s. On failure, the session's own view, and this layer's after two
  // more seconds, tell a session manager that did not switch (or switched late) from a change
  // this layer missed.
  const bool heard = pumpUntil([&] { return calls > 0; }, 30s);
  EXPECT_TRUE(heard) << "pactl get-default-sink: " << tool({"pactl", "get-default-sink"})
                     << "; metadata: " << tool({"pw-metadata", "0"}) << "; 2 s later, calls "
                     << (pumpUntil([&] { return calls > 0; }, 2s), calls);
  EXPECT_EQ(readValue<AudioObjectID>(*hw, audio::kSystemObject, audio::kDefaultOutputDevice),
            deviceWithUID(*hw, "pellora-headphones"));
  // Restores the speakers as default for later tests, polling because the switch is asynchronous.
  tool({"pactl", "set-default-sink", kSpeakers});
  EXPECT_TRUE(pumpUntil([&] {
    return readValue<AudioObjectID>(*hw, audio::kSystemObject, audio::kDefaultOutputDevice) ==
           deviceWithUID(*hw, kSpeakers);
  }));
  EXPECT_EQ(hw->removePropertyListener(audio::kSystemObject, defaultOutput, listener),
            audio::kNoError);
}

// Starts pw-record on the test mic, then waits until its process object reports running input, and
// after the process ends, until that object leaves the process list.
TEST_F(PipeWireAudioHardwareTest, KnowsWhichProcessesRecordAMicrophone) {
  auto recorder =
      spawn({"pw-record", "--target", kTestMic, (scratch.path() / "heard.wav").string()});
  AudioObjectID process = 0;
  EXPECT_TRUE(pumpUntil([&] {
    process = processObject(*hw, recorder->pid());
    return process != 0 &&
           readValue<std::uint32_t>(*hw, process, audio::kProcessIsRunningInput) == 1;
  }));
  // The name the program gives its streams, for naming it when no desktop file does.
  EXPECT_EQ(readText(*hw, process, audio::kObjectName), "pw-record");
  recorder.reset();
  // The id may linger until the session notices the process ended, so this polls.
  EXPECT_TRUE(pumpUntil([&] {
    const auto bytes = readBytes(*hw, audio::kSystemObject, audio::kProcessObjects);
    std::vector<AudioObjectID> ids(bytes.size() / sizeof(AudioObjectID));
    std::memcpy(ids.data(), bytes.data(), bytes.size());
    return std::ranges::count(ids, process) == 0;
  }));
}

// An aggregate whose master uid matches no device is refused with kBadObject.
TEST_F(PipeWireAudioHardwareTest, RefusesAnUnknownMicrophone) {
  const AggregateDeviceDescription description =
      aggregateOf("id.brantel.pellora.recorder.test-2", "nosuch");
  AudioObjectID device = 0;
  EXPECT_EQ(hw->createAggregateDevice(description, device), audio::kBadObject);
}

}  // namespace
}  // namespace pellora
