#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "recorder/capture/audio_hardware.h"
#include "recorder/capture/failure_tally.h"
#include "recorder/capture/wav_file.h"

namespace pellora {

// Turns the stereo float stream of the real-time thread into a WAV file. Frames pass through
// a lock-free single-producer single-consumer ring to a writer thread that drains it into the
// file every drain interval or when woken. Frames that find no room are dropped whole,
// remembered as a gap, and written later as as many silent frames, so the file's timeline
// keeps step with real time.
//
// Durability: after every drain that wrote frames the header is rewritten for what the file
// holds, so a process killed at any moment leaves a valid WAV at most one drain behind; the
// data is fdatasync'd every sync interval and the file fsync'd at close. All of it on the
// writer thread, never the real-time one.
//
// Threads: `write` — the one producer (real-time) thread; the drain — the writer thread
// "pellora-wav"; construction, `close` and the readers — the owner's (main) thread, `close`
// only after the producer has stopped.
class WavWriter {
 public:
  // One write into the file; 0 = success. The buffer list has one buffer of 2 channels.
  using WriteFrames =
      std::function<AudioStatus(WavFile& file, std::uint32_t frames, const AudioBufferList&)>;

  struct Options {
    std::string path;
    WavFile::Creation creation = WavFile::Creation::replacing;
    double deviceRate = 48000;
    std::optional<std::size_t> ringFrames;  // absent: 30 seconds of device frames
    std::size_t gapSlots = 4096;
    std::chrono::nanoseconds drainInterval = std::chrono::milliseconds(100);
    std::chrono::nanoseconds syncInterval = std::chrono::seconds(10);
    // How long close waits for the last drain, the header and the fsync before it reports
    // the file system as hung.
    std::chrono::nanoseconds closeLimit = std::chrono::seconds(10);
    bool refreshesHeader = true;                // false: the header only at close
    std::function<void()> beforeEachDrain;      // writer thread, top of every pass
    std::function<void()> betweenCounterLoads;  // writer thread, inside a drain
    WriteFrames writeFrames;                    // empty: WavFile::write
  };

  static constexpr std::size_t silenceFrames = 4800;
  static constexpr std::size_t ringSeconds = 30;

  // Creates the file and starts the writer thread. Throws AudioObject::Failure ("size the
  // audio ring", then WavFile's creation failures).
  explicit WavWriter(Options options);
  // Stops the writer thread if close was never called; the file is then disposed as is.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Producer thread. 0 when queued, audio::kRingFull when dropped. Never blocks, never
  // allocates; a write is queued whole or dropped whole.
  AudioStatus write(const float* frames, std::uint32_t count) noexcept;

  // Producer thread. `count` frames of silence where audio could not be had (the audio
  // service was away): written in order with the frames around them, taking no room in the
  // ring and counting as no failed write. Never blocks, never allocates.
  void writeSilence(std::uint64_t count) noexcept;

  // Owner thread, after the producer stopped: one last drain, then the final header and an
  // fsync, all on the writer thread, waited for at most `closeLimit`. Throws
  // AudioObject::Failure "close file" (with the file layer's I/O error when the limit passed).
  // A second call does nothing.
  void close();
  // True after a close that timed out: the writer thread is stuck in the file system and
  // still uses this object, so the owner must leak it rather than destroy it.
  bool hung() const { return hung_; }

  FailureTally& failedWrites() { return tally_; }
  const FailureTally& failedWrites() const { return tally_; }
  std::size_t ringFrames() const { return ringFrames_; }
  std::size_t gapSlots() const { return gapSlots_; }
  bool resamples() const { return file_->resamples(); }

 private:
  // The counter block: absolute counts that only grow. The producer's words share the first
  // 128 bytes, the writer thread's start at byte 128, so the sides never write one line.
  enum Word : std::size_t {
    written = 0,        // producer: frames copied into the ring
    pendingGap = 1,     // producer: frames dropped since the last published gap
    gapsPublished = 2,  // producer: gap slots filled
    drained = 16,       // writer: frames taken out of the ring
    gapsDrained = 17,   // writer: gap slots consumed
  };
  struct alignas(128) Counters {
    std::atomic<std::uint64_t> words[32];
  };
  struct Gap {
    std::uint64_t position;  // `written` when the gap was published
    std::uint64_t length;
  };

  std::atomic<std::uint64_t>& word(Word w) const { return counters_->words[w]; }
  AudioStatus drop(std::uint32_t count) noexcept;
  bool publishPendingGap() noexcept;
  bool drain();  // true when it wrote frames
  void writeChunk(const float* frames, std::uint64_t count);
  void keepDurable(bool wrote, bool finalPass);
  void run();
  void signalWake();
  bool stopRequested();

  std::unique_ptr<WavFile> file_;
  FailureTally tally_;
  std::unique_ptr<float[]> ring_;
  std::size_t ringFrames_;
  std::unique_ptr<Counters> counters_;
  std::unique_ptr<Gap[]> gaps_;
  std::size_t gapSlots_;
  std::unique_ptr<float[]> silence_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds syncInterval_;
  std::chrono::nanoseconds closeLimit_;
  bool refreshesHeader_;
  std::function<void()> beforeEachDrain_;
  std::function<void()> betweenCounterLoads_;
  WriteFrames writeFrames_;

  std::mutex wakeLock_;
  std::condition_variable wakeSignal_;
  std::uint64_t wakes_ = 0;  // guarded by wakeLock_

  std::mutex stopLock_;
  std::condition_variable finishedSignal_;
  bool stopRequested_ = false;   // guarded by stopLock_
  bool finished_ = false;        // guarded by stopLock_: the thread closed the file
  AudioStatus closeStatus_ = 0;  // guarded by stopLock_, set with finished_
  bool hung_ = false;

  std::chrono::steady_clock::time_point lastSync_;  // writer thread
  bool unsynced_ = false;                           // writer thread

  std::thread thread_;
};

}  // namespace pellora
