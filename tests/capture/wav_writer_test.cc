/*
 * Exercises WavWriter: frames offered by a producer pass through a ring to a writer thread, writes
 * that don't fit are refused and later written as silent gaps, and the file is checked for
 * creation failures, modes, refused and disk-full writes, header refreshes, a bounded close,
 * resampling and clipping. Hooks in Options let the checks step, pause or refuse the writer
 * thread's work: DrainGate grants drain passes one at a time, and Stream produces recognisable
 * frames and records the samples the file should end with. Most checks close the writer and read
 * the file back with libsndfile to compare samples exactly.
 */
#include "recorder/capture/wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "recorder/capture/audio_object.h"
#include "recorder/capture/write_watch.h"
#include "tests/capture/wav_test_support.h"
#include "tests/support/file_modes.h"

namespace pellora {
namespace {

using testing::exactSample;
using testing::readWav;
using testing::TempDir;

// Lets the test decide when the writer thread drains: the writer waits at the top of every
// pass until it is given a pass, or until the gate is opened for good (close).
class DrainGate {
 public:
  // Called by the writer thread before every pass: records the arrival, wakes drainOnce, then
  // blocks until a permit is granted or the gate is open.
  void arrive() {
    std::unique_lock guard(lock_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_ || permits_ > 0; });
    if (permits_ > 0) --permits_;
  }
  // Runs exactly one drain pass and returns when it is over.
  void drainOnce() {
    std::unique_lock guard(lock_);
    // Waits until the writer is parked at the gate for a pass not yet granted.
    changed_.wait(guard, [this] { return arrivals_ > passes_; });
    ++permits_;
    ++passes_;
    changed_.notify_all();
    // Returns once the writer arrives again, which happens only after the granted pass ends:
    // arrivals 1 and passes 0 grant a permit, passes becomes 1, and the wait lasts until arrivals
    // reaches 2.
    changed_.wait(guard, [this] { return arrivals_ > passes_; });
  }
  void open() {
    std::lock_guard guard(lock_);
    // Once open, arrive never blocks, so close can drain as often as it needs.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  // arrivals_ greater than passes_ means the writer is waiting at the gate for a pass.
  std::uint64_t arrivals_ = 0;
  std::uint64_t passes_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

// The producer's stream: frame i holds (i + 1, -(i + 1)) / 32768, so every frame is
// recognisable in the file and never silent.
class Stream {
 public:
  // Frame values run 1..30000 over 32768, then repeat, so every frame is exact in 16 bits and
  // never zero.
  AudioStatus offer(WavWriter& writer, std::uint32_t count) {
    std::vector<float> frames(std::size_t(count) * 2);
    for (std::uint32_t i = 0; i < count; ++i) {
      frames[2 * i] = exactSample(std::int64_t(next_ + i) % 30000 + 1);
      frames[2 * i + 1] = -frames[2 * i];
    }
    const AudioStatus status = writer.write(frames.data(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // A refused write still advances the timeline: its frames are expected as zeros at their
      // place.
      expected_.push_back(status == 0 ? frames[2 * i] : 0.0f);
      expected_.push_back(status == 0 ? frames[2 * i + 1] : 0.0f);
    }
    next_ += count;
    // Counts refused calls, not frames, matching the writer's failed-write tally.
    if (status != 0) ++drops_;
    return status;
  }
  // The file's samples: every offered frame in order, dropped ones as silence.
  const std::vector<float>& expected() const { return expected_; }
  std::int64_t drops() const { return drops_; }

 private:
  std::uint64_t next_ = 0;
  std::vector<float> expected_;
  std::int64_t drops_ = 0;
};

struct Offer {
  std::uint32_t frames;
  AudioStatus expect;
};

struct Step {
  enum class Kind { write, drain } kind;
  Offer offer{0, 0};
  std::vector<Offer> betweenCounterLoads{};  // producer writes inside the drain
  // -1 leaves the file's frame count unchecked after this drain.
  std::int64_t fileFramesAfter = -1;         // frames handed to the file after this drain
};

Step write(std::uint32_t frames, AudioStatus expect = 0) {
  return {Step::Kind::write, {frames, expect}};
}
Step drain(std::int64_t fileFramesAfter = -1, std::vector<Offer> between = {}) {
  return {Step::Kind::drain, {}, std::move(between), fileFramesAfter};
}

// Status of a write refused because it did not fit.
constexpr AudioStatus ring = audio::kRingFull;

struct EdgeCase {
  const char* name;
  std::size_t ringFrames;
  std::size_t gapSlots;
  std::vector<Step> steps;
};

TEST(WavWriterTest, EdgeCasesKeepTheTimelineWithGapsAsSilence) {
  // Worked trace of the first case: ring 8; 5 frames fit, the next 4 find only 3 free and are
  // refused as a pending gap; the drain writes 5; 3 more fit; the next drain writes the 4 silent
  // gap frames and the 3, totalling 12.
  const EdgeCase cases[] = {
      {"a write larger than the free space is dropped whole",
       8,
       8,
       {write(5), write(4, ring), drain(5), write(3), drain(12)}},
      {"a zero-frame write publishes a pending gap",
       4,
       8,
       {write(4), write(2, ring), drain(4), write(0), drain(6)}},
      {"a zero-frame write with a pending gap and no slot is refused",
       4,
       1,
       {write(4), write(1, ring), drain(4), write(1), write(4, ring), write(0, ring), drain(),
        write(1)}},
      {"while a gap waits for a slot, writes are dropped though the ring has room",
       4,
       1,
       {write(4), write(1, ring), drain(4), write(1), write(4, ring), write(1, ring), drain(6),
        write(1), drain(12)}},
      {"a gap published between the drain's counter loads is written on the next drain",
       8,
       8,
       {write(3), drain(3, {{2, 0}, {10, ring}, {1, 0}}), drain(16)}},
      {"closing with a pending gap ends the file with that many silent frames",
       4,
       8,
       {write(4), write(3, ring)}},
      {"closing with a pending gap and a full gap table waits for the writer",
       4,
       1,
       {write(4), write(1, ring), drain(4), write(1), write(4, ring)}},
      {"the ring wraps around",
       5,
       8,
       {write(3), drain(3), write(4), drain(7), write(5), drain(12)}},
  };
  for (const EdgeCase& edge : cases) {
    SCOPED_TRACE(edge.name);
    TempDir folder;
    DrainGate gate;
    Stream stream;
    // The between-loads handshake: the drain announces it reached the hook and waits there
    // while the test thread, the only producer, writes.
    std::mutex betweenLock;
    std::condition_variable betweenSignal;
    bool armed = false, reached = false, released = false;
    // Frames handed to the file, gap silence included; atomic because the writer thread adds and
    // the test thread reads.
    std::atomic<std::int64_t> fileFrames{0};

    WavWriter::Options options;
    options.path = folder.file("edge.wav");
    options.deviceRate = 48000;
    options.ringFrames = edge.ringFrames;
    options.gapSlots = edge.gapSlots;
    options.drainInterval = std::chrono::milliseconds(1);
    // Every pass waits at the gate, so the writer drains only when a step asks.
    options.beforeEachDrain = [&] { gate.arrive(); };
    // Parks the drain between its counter loads only when a step armed it, and disarms afterwards
    // so later drains run straight through.
    options.betweenCounterLoads = [&] {
      std::unique_lock guard(betweenLock);
      if (!armed) return;
      reached = true;
      betweenSignal.notify_all();
      betweenSignal.wait(guard, [&] { return released; });
      armed = false;
    };
    options.writeFrames = [&](WavFile& file, std::uint32_t frames, const AudioBufferList& list) {
      fileFrames += frames;
      return file.write(list.buffers[0].data, frames);
    };
    WavWriter writer(options);

    for (const Step& step : edge.steps) {
      if (step.kind == Step::Kind::write) {
        EXPECT_EQ(stream.offer(writer, step.offer.frames), step.offer.expect);
        continue;
      }
      // The armed drain runs on a helper thread because drainOnce blocks until the pass ends,
      // while the test thread must stay free to produce during it.
      if (!step.betweenCounterLoads.empty()) {
        {
          std::lock_guard guard(betweenLock);
          armed = true;
          reached = released = false;
        }
        std::thread drainer([&] { gate.drainOnce(); });
        {
          std::unique_lock guard(betweenLock);
          betweenSignal.wait(guard, [&] { return reached; });
        }
        for (const Offer& offer : step.betweenCounterLoads) {
          EXPECT_EQ(stream.offer(writer, offer.frames), offer.expect);
        }
        {
          std::lock_guard guard(betweenLock);
          released = true;
        }
        betweenSignal.notify_all();
        drainer.join();
      } else {
        gate.drainOnce();
      }
      if (step.fileFramesAfter >= 0) {
        EXPECT_EQ(fileFrames.load(), step.fileFramesAfter);
      }
    }

    // Opening the gate lets close's final drains run without permits.
    gate.open();
    writer.close();
    // Each refused write counts once, so the tally equals Stream's drops.
    EXPECT_EQ(writer.failedWrites().total().failed, stream.drops());
    if (stream.drops() > 0) {
      EXPECT_EQ(writer.failedWrites().total().lastStatus, ring);
    }
    const auto contents = readWav(options.path);
    EXPECT_EQ(contents.rate, 48000);
    EXPECT_EQ(contents.channels, 2);
    EXPECT_EQ(contents.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The whole file must match: written frames in order and each refused frame as silence at its
    // place.
    EXPECT_EQ(contents.samples, stream.expected());
  }
}

TEST(WavWriterTest, CreationFailuresNameTheStep) {
  struct Case {
    const char* name;
    std::string file;  // relative to the folder
    double rate;
    std::optional<std::size_t> ringFrames;
    std::size_t gapSlots;
    std::string what;
    AudioStatus status;
    bool fileRemains;
  };
  // A zero ring, zero gap slots, or a zero rate with no ring size fail before any file exists,
  // with status -1; a NaN rate fails only after the file is created, so it remains.
  const Case cases[] = {
      {"no ring", "a.wav", 48000, 0, 16, "size the audio ring", -1, false},
      {"no gap slots", "a.wav", 48000, 64, 0, "size the audio ring", -1, false},
      {"no rate to size the ring from", "a.wav", 0, std::nullopt, 16, "size the audio ring", -1,
       false},
      {"missing folder", "missing/b.wav", 48000, 64, 16, "create b.wav", -ENOENT, false},
      {"unusable rate", "c.wav", std::nan(""), 64, 16, "set client format", -EINVAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    WavWriter::Options options;
    options.path = folder.file(c.file);
    options.deviceRate = c.rate;
    options.ringFrames = c.ringFrames;
    options.gapSlots = c.gapSlots;
    try {
      WavWriter writer(options);
      ADD_FAILURE() << "created";
    } catch (const AudioObject::Failure& failure) {
      EXPECT_EQ(failure.whatText(), c.what);
      EXPECT_EQ(failure.status(), c.status);
    }
    EXPECT_EQ(std::filesystem::exists(options.path), c.fileRemains);
  }
}

TEST(WavWriterTest, FilesAreTheOwnersAloneAndATemporaryNeverTakesAUsedName) {
  // A fixed umask of 022 makes the expected modes independent of the environment; a new recording
  // still comes out 0600, not the 0644 the umask would allow.
  const testing::ScopedUmask umask(022);
  enum class Before { nothing, file0644, danglingLink };
  struct Case {
    const char* name;
    Before before;
    WavFile::Creation creation;
    AudioStatus refusal;  // 0: written
    int mode;             // of what is at the path afterwards
  };
  using enum WavFile::Creation;
  // replacing writes over an existing file and keeps its mode; newOnly refuses any existing entry,
  // a dangling link included, with -EEXIST and leaves it untouched, the link keeping its own 0777.
  const Case cases[] = {
      {"a new recording", Before::nothing, replacing, 0, 0600},
      {"a recording over an older one keeps its mode", Before::file0644, replacing, 0, 0644},
      {"a temporary file", Before::nothing, newOnly, 0, 0600},
      {"a temporary name taken by a file", Before::file0644, newOnly, -EEXIST, 0644},
      {"a temporary name taken by a dangling link", Before::danglingLink, newOnly, -EEXIST, 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const std::filesystem::path path = folder.file("meeting.wav");
    const std::filesystem::path victim = folder.file("elsewhere");
    if (c.before == Before::file0644) {
      std::ofstream(path) << "older";
      std::filesystem::permissions(path, std::filesystem::perms(0644));
    } else if (c.before == Before::danglingLink) {
      // The link points at a path that does not exist; the check on victim shows the writer never
      // created its target.
      std::filesystem::create_symlink(victim, path);
    }
    WavWriter::Options options;
    options.path = path;
    options.creation = c.creation;
    options.ringFrames = 64;
    try {
      WavWriter writer(options);
      writer.close();
      EXPECT_EQ(c.refusal, 0);
      // A writer closed with nothing written still leaves a readable file of zero frames.
      EXPECT_EQ(readWav(path).frames(), 0u);
    } catch (const AudioObject::Failure& failure) {
      EXPECT_EQ(failure.whatText(), "create meeting.wav");
      EXPECT_EQ(failure.status(), c.refusal);
      if (c.before == Before::file0644) {
        // A refused temporary leaves the older file's five bytes as they were.
        EXPECT_EQ(std::filesystem::file_size(path), 5u);
      }
    }
    EXPECT_EQ(testing::modeOf(path), c.mode);
    EXPECT_FALSE(std::filesystem::exists(victim));
  }
}

TEST(WavWriterTest, FullDiskRefusalsCountAsDiskFull) {
  WavWriter::Options options;
  options.path = "/dev/full";  // every write: ENOSPC
  options.ringFrames = 64;
  WavWriter writer(options);
  const float frames[2 * 10] = {};
  // The write only queues frames in the ring, so it succeeds; the refusal surfaces at close.
  ASSERT_EQ(writer.write(frames, 10), 0);
  try {
    writer.close();
    ADD_FAILURE() << "closed";
  } catch (const AudioObject::Failure& failure) {
    EXPECT_EQ(failure.message(), "close file failed: the disk is full");
  }
  // The frames' write is refused; whether a header refresh was also tried (and refused) before
  // the close depends on when the writer thread drained, so at least one refusal is counted.
  EXPECT_GE(writer.failedWrites().total().failed, 1);
  EXPECT_EQ(writer.failedWrites().total().lastStatus, WavFile::diskFull);
  EXPECT_EQ(WriteWatch::kind(writer.failedWrites().total().lastStatus),
            "the disk is full or refused the write");
}

TEST(WavWriterTest, RefusedFileWritesAreCountedAndTheirFramesLost) {
  TempDir folder;
  int calls = 0;
  WavWriter::Options options;
  options.path = folder.file("refused.wav");
  options.ringFrames = 64;
  options.drainInterval = std::chrono::hours(1);  // drains only when closing
  options.writeFrames = [&](WavFile& file, std::uint32_t frames, const AudioBufferList& list) {
    // The drain's only file write is refused; later ones would go through.
    if (++calls == 1) return AudioStatus(WavFile::diskFull);
    return file.write(list.buffers[0].data, frames);
  };
  WavWriter writer(options);
  Stream stream;
  ASSERT_EQ(stream.offer(writer, 40), 0);
  writer.close();
  // One refused file write with status diskFull; unlike a ring drop, its 40 frames are lost rather
  // than written as silence, so the file holds 0 frames.
  EXPECT_EQ(writer.failedWrites().total(), (FailureTally::Counts{1, WavFile::diskFull}));
  EXPECT_EQ(readWav(options.path).frames(), 0u);
}

TEST(WavWriterTest, SecondCloseDoesNothing) {
  TempDir folder;
  WavWriter::Options options;
  options.path = folder.file("twice.wav");
  options.ringFrames = 64;
  WavWriter writer(options);
  Stream stream;
  ASSERT_EQ(stream.offer(writer, 10), 0);
  writer.close();
  // The file is removed between the closes; if the second close wrote anything, it would reappear.
  std::filesystem::remove(options.path);
  writer.close();
  EXPECT_FALSE(std::filesystem::exists(options.path));
}

TEST(WavWriterTest, HeaderOnDiskKeepsUpWithEveryDrainBeforeClose) {
  // What a process killed now would leave: the file as it is on disk, never closed.
  struct Case {
    const char* name;
    bool refreshesHeader;
    std::size_t framesSeen;
  };
  // 480 frames at 4 bytes each (16-bit stereo) give 1920 data bytes in a refreshed header, and 0
  // while the header is written only at close.
  const Case cases[] = {{"refreshed after each drain", true, 480}, {"only at close", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    WavWriter::Options options;
    options.path = folder.file("live.wav");
    options.ringFrames = 4096;
    options.drainInterval = std::chrono::milliseconds(1);
    options.refreshesHeader = c.refreshesHeader;
    std::mutex lock;
    std::condition_variable drained;
    int drains = 0;
    options.beforeEachDrain = [&] {
      std::lock_guard guard(lock);
      ++drains;
      drained.notify_all();
    };
    WavWriter writer(options);
    Stream stream;
    ASSERT_EQ(stream.offer(writer, 480), 0);
    {
      // Two passes after the write: the one that wrote and its header are complete.
      std::unique_lock guard(lock);
      // Counts from the arrivals already seen, so two fresh passes must start after the write.
      const int seen = drains;
      ASSERT_TRUE(
          drained.wait_for(guard, std::chrono::seconds(10), [&] { return drains >= seen + 2; }));
    }
    const auto header = testing::readWavHeaderSizes(options.path);
    EXPECT_EQ(header.data, c.framesSeen * 4);  // 16-bit stereo
    if (c.framesSeen > 0) {
      // The RIFF size covers everything after its own 8-byte id and size field.
      EXPECT_EQ(header.riff, header.fileBytes - 8);
      EXPECT_EQ(readWav(options.path).samples, stream.expected());
    }
    writer.close();
    // Close always writes the final header: 480 * 4 = 1920 bytes.
    EXPECT_EQ(testing::readWavHeaderSizes(options.path).data, 480u * 4);
  }
}

TEST(WavWriterTest, CloseOnAHungFileSystemIsBoundedAndReported) {
  TempDir folder;
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  WavWriter::Options options;
  options.path = folder.file("hung.wav");
  options.ringFrames = 64;
  // Only close drains, and its file write blocks in writeFrames until released.
  options.drainInterval = std::chrono::hours(1);
  // Close gives up after 50 ms instead of waiting for the blocked write.
  options.closeLimit = std::chrono::milliseconds(50);
  options.writeFrames = [&](WavFile& file, std::uint32_t frames, const AudioBufferList& list) {
    std::unique_lock guard(lock);
    released.wait(guard, [&] { return release; });
    return file.write(list.buffers[0].data, frames);
  };
  WavWriter writer(options);
  Stream stream;
  ASSERT_EQ(stream.offer(writer, 10), 0);
  try {
    writer.close();
    FAIL() << "close returned while the file system hung";
  } catch (const AudioObject::Failure& failure) {
    // The timeout is reported as a failed "close file" with ioError.
    EXPECT_EQ(failure, AudioObject::Failure("close file", WavFile::ioError));
  }
  EXPECT_TRUE(writer.hung());
  {
    // Releases the blocked writer thread so it can finish, since its hook refers to this scope's
    // lock and flag.
    std::lock_guard guard(lock);
    release = true;
  }
  released.notify_all();
}

TEST(WavWriterTest, ResamplesOnlyWhenTheDeviceRateIsNot48000) {
  struct Case {
    double rate;
    bool resamples;
  };
  for (const Case c : {Case{48000, false}, Case{44100, true}, Case{96000, true}}) {
    SCOPED_TRACE(c.rate);
    TempDir folder;
    WavWriter::Options options;
    options.path = folder.file("rate.wav");
    options.deviceRate = c.rate;
    WavWriter writer(options);
    EXPECT_EQ(writer.resamples(), c.resamples);
    // The ring holds 30 seconds at the device rate: 48000 * 30 = 1440000 frames, 44100 * 30 =
    // 1323000.
    EXPECT_EQ(writer.ringFrames(), std::size_t(c.rate * 30));
    // One second of a 1 kHz tone at half scale, in callback-sized pieces.
    std::vector<float> frames(std::size_t(c.rate) * 2);
    for (std::size_t i = 0; i < frames.size() / 2; ++i) {
      frames[2 * i] = frames[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 1000 * double(i) / c.rate);
    }
    // 480-frame pieces; at 44100 the last is 44100 - 91 * 480 = 420 frames.
    for (std::size_t done = 0; done < frames.size() / 2; done += 480) {
      const auto n = std::uint32_t(std::min<std::size_t>(480, frames.size() / 2 - done));
      ASSERT_EQ(writer.write(frames.data() + done * 2, n), 0);
    }
    writer.close();
    const auto contents = readWav(options.path);
    EXPECT_EQ(contents.rate, 48000);
    // One second at any rate becomes 48000 frames at 48 kHz: exact without resampling, within 2
    // frames with it.
    EXPECT_NEAR(double(contents.frames()), 48000.0, c.resamples ? 2.0 : 0.0);
    float peak = 0;
    for (float sample : contents.samples) peak = std::max(peak, std::fabs(sample));
    // The half-scale tone's peak must stay near 0.5 after resampling and 16-bit conversion.
    EXPECT_NEAR(peak, 0.5f, 0.01f);
  }
}

TEST(WavWriterTest, ClipsLoudFramesInsteadOfWrapping) {
  TempDir folder;
  WavWriter::Options options;
  options.path = folder.file("loud.wav");
  options.ringFrames = 16;
  WavWriter writer(options);
  // 1.5 and -3.0 are beyond full scale; they must come back as the extreme 16-bit values, just
  // under 1 and exactly -1, not wrapped to the opposite sign.
  const float frames[] = {1.5f, -3.0f};
  ASSERT_EQ(writer.write(frames, 1), 0);
  writer.close();
  const auto contents = readWav(options.path);
  ASSERT_EQ(contents.frames(), 1u);
  EXPECT_GT(contents.samples[0], 0.99f);
  EXPECT_LE(contents.samples[1], -1.0f);
}

// Producer and writer at full tilt with random stalls on both sides: every frame lands in
// order, and every dropped frame is a silent one at its place.
TEST(WavWriterStressTest, EveryFrameLandsInOrderWithGapsAsSilence) {
  // Two million frames offered in random pieces against a 4096-frame ring and only 4 gap slots.
  constexpr std::uint64_t totalFrames = 2'000'000;
  constexpr std::size_t ringFrames = 4096;
  TempDir folder;
  std::atomic<bool> holdWriter{false};
  std::atomic<bool> writerHeld{false};
  // Fixed seeds repeat the sequence of sizes and stall lengths; thread timing still varies between
  // runs.
  std::mt19937 writerRandom(7);
  WavWriter::Options options;
  options.path = folder.file("stress.wav");
  options.ringFrames = ringFrames;
  options.gapSlots = 4;
  options.drainInterval = std::chrono::milliseconds(1);
  // While held, the writer spins and reports writerHeld; otherwise about one pass in eight sleeps
  // up to 2 ms.
  options.beforeEachDrain = [&] {
    while (holdWriter.load()) {
      writerHeld = true;
      std::this_thread::yield();
    }
    if (writerRandom() % 8 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(writerRandom() % 2000));
    }
  };
  WavWriter writer(options);

  // Value k of frame i: (i mod 30000) + 1, so silence (0) is never a real frame.
  std::vector<float> block(std::size_t(1024) * 2);
  std::vector<bool> dropped(totalFrames, false);
  std::mt19937 random(11);
  std::int64_t drops = 0;
  std::uint64_t offered = 0;
  while (offered < totalFrames) {
    // Each piece is 1 to 1024 frames, cut to what is left of the total.
    const auto n =
        std::uint32_t(std::min<std::uint64_t>(1 + random() % 1024, totalFrames - offered));
    for (std::uint32_t i = 0; i < n; ++i) {
      block[2 * i] = exactSample(std::int64_t((offered + i) % 30000) + 1);
      block[2 * i + 1] = -block[2 * i];
    }
    if (writer.write(block.data(), n) != 0) {
      ++drops;
      for (std::uint32_t i = 0; i < n; ++i) dropped[offered + i] = true;
    }
    offered += n;
    // Roll 0 holds the writer; roll 1 releases it, but only once the writer has confirmed it is
    // held; rolls 2 to 7 stall the producer up to 300 µs.
    const auto roll = random() % 64;
    if (roll == 0) {
      // Hold the writer until more than a full ring has been offered: drops are certain.
      holdWriter = true;
    } else if (roll == 1 && holdWriter.load() && writerHeld.load()) {
      holdWriter = false;
      writerHeld = false;
    } else if (roll < 8) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    }
  }
  // Released before close so the final drains can run.
  holdWriter = false;
  writer.close();

  EXPECT_GT(drops, 0);
  EXPECT_EQ(writer.failedWrites().total().failed, drops);
  const auto contents = readWav(options.path);
  // Dropped frames are written as silence, so the file length equals every offered frame.
  ASSERT_EQ(contents.frames(), totalFrames);
  std::uint64_t mismatches = 0;
  for (std::uint64_t i = 0; i < totalFrames; ++i) {
    const float want = dropped[i] ? 0.0f : exactSample(std::int64_t(i % 30000) + 1);
    if (contents.samples[2 * i] != want || contents.samples[2 * i + 1] != -want) {
      // Only the first five mismatches are reported, to keep the output short.
      if (++mismatches <= 5) {
        ADD_FAILURE() << "frame " << i << " holds " << contents.samples[2 * i];
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace pellora
